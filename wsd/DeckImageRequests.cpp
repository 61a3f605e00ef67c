// Picture requests in a transform: each "GenerateImage.N" becomes a loading
// placeholder, and the slide it lands on is found by following the slide
// moves of the command list the way the office core will run them.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/DeckCommands.hpp"

namespace DeckSpec
{
namespace
{
constexpr std::string_view RequestPrefix = "GenerateImage.";

/// Slide position while the list runs; wide so that no count can overflow.
struct SlideTracker
{
    int64_t current = 0;
    int64_t count = 0;
};

/// A leading decimal as strtol reads it, when there is one that fits 32 bits.
std::optional<int32_t> readInt32(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

/// The value's text form; empty for null, which has none.
std::string textOf(const Poco::Dynamic::Var& value)
{
    try
    {
        return value.convert<std::string>();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

int32_t narrowed(int64_t value)
{
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

void trackSlideMove(const JsonUtil::ObjectPtr& command, SlideTracker& slides)
{
    if (command->has("JumpToSlide"))
    {
        // A null target is no number either: warn and stay rather than stop
        // halfway through a list that is already partly rewritten.
        const std::string target = textOf(command->get("JumpToSlide"));
        if (target == "last")
            slides.current = slides.count - 1;
        else if (const std::optional<int32_t> index = readInt32(target))
            slides.current = *index;
        else
            Log::warn("TransformImageGen: invalid JumpToSlide value: ", Protocol::abbreviateMessage(target));
    }
    else if (command->has("InsertMasterSlide") || command->has("InsertMasterSlideByName"))
    {
        ++slides.count;
        ++slides.current;
    }
    else if (command->has("DeleteSlide") && slides.count > 1)
        --slides.count;
}

ImageInsertion requestOf(const JsonUtil::ObjectPtr& command, const std::string& key)
{
    ImageInsertion insertion;
    const Poco::Dynamic::Var value = command->get(key);
    if (const JsonUtil::ObjectPtr request = command->getObject(key); !request.isNull())
    {
        JsonUtil::findJSONValue(request, "prompt", insertion.prompt);
        JsonUtil::findJSONValue(request, "alt", insertion.alt);
    }
    else if (!value.isEmpty())
        insertion.prompt = textOf(value);
    return insertion;
}

void rewriteRequests(JsonUtil::ObjectPtr command, const SlideTracker& slides, const std::string& placeholderUrl,
                     std::vector<ImageInsertion>& result)
{
    const std::vector<std::string> keys = command->getNames();
    for (const std::string& key : keys)
    {
        if (!key.starts_with(RequestPrefix))
            continue;
        const std::optional<int32_t> objectIndex = readInt32(key.substr(RequestPrefix.size()));
        if (!objectIndex)
        {
            Log::warn("TransformImageGen: invalid GenerateImage key: ", Protocol::abbreviateMessage(key));
            continue;
        }
        ImageInsertion insertion = requestOf(command, key);
        insertion.slideIndex = narrowed(slides.current);
        insertion.placeholderIndex = *objectIndex;
        result.push_back(std::move(insertion));
        command->remove(key);
        command->set("InsertImage." + std::to_string(*objectIndex), placeholderUrl);
    }
}
} // namespace

std::vector<ImageInsertion> rewriteGenerateImageCommands(const JsonUtil::ObjectPtr& transform, int32_t slideCount,
                                                         const std::string& placeholderUrl)
{
    std::vector<ImageInsertion> result;
    const JsonUtil::ObjectPtr transforms = transform.isNull() ? nullptr : transform->getObject("Transforms");
    const ArrayPtr commands = transforms.isNull() ? nullptr : transforms->getArray("SlideCommands");
    if (commands.isNull())
        return result;

    SlideTracker slides{0, slideCount};
    for (std::size_t i = 0; i < commands->size(); ++i)
    {
        const JsonUtil::ObjectPtr command = commands->getObject(static_cast<unsigned>(i));
        if (command.isNull())
            continue;
        trackSlideMove(command, slides);
        rewriteRequests(command, slides, placeholderUrl, result);
    }
    return result;
}
} // namespace DeckSpec
