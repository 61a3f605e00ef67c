// The slide commands of ".uno:TransformDocumentStructure" on a stand-in
// presentation, as far as the stand-in keeps slides: a slide is lines of
// text, one for each of its objects.

#include "platform/officecore/StandInDocument.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include "platform/officecore/CoreArguments.hpp"

using CoreArguments::str;

namespace
{
/// More objects than a slide layout has.
constexpr std::size_t MaxObjects = 100;

/// The slide commands of the command's arguments {"DataJson":{"type":"string","value":<transform>}}, the
/// transform as JSON or percent-encoded, as the kit passes it on; null when there are none.
Poco::JSON::Array::Ptr slideCommands(const char* arguments)
{
    try
    {
        const auto object = Poco::JSON::Parser().parse(str(arguments)).extract<Poco::JSON::Object::Ptr>();
        std::string transform = object->getObject("DataJson")->getValue<std::string>("value");
        if (!transform.starts_with('{'))
        {
            std::string decoded;
            Poco::URI::decode(transform, decoded);
            transform = decoded;
        }
        const auto root = Poco::JSON::Parser().parse(transform).extract<Poco::JSON::Object::Ptr>();
        return root->getObject("Transforms")->getArray("SlideCommands");
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

/// The text with line N replaced by line, its own line breaks made blanks.
std::string withLine(const std::string& text, std::size_t index, std::string line)
{
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::vector<std::string> lines;
    for (std::size_t start = 0;;)
    {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (lines.size() <= index)
        lines.resize(index + 1);
    lines[index] = line;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i ? "\n" : "") + lines[i];
    return joined;
}
} // namespace

// "JumpToSlide" (an index or "last"), "InsertMasterSlide" (an empty slide after the current one, which it
// becomes) and "SetText.N" (line N of the current slide) change the presentation; other commands are
// taken and change nothing. Every list starts on the first slide.
void StandInDocument::transformSlides(const char* arguments, bool notify)
{
    const std::string name = ".uno:TransformDocumentStructure";
    const Poco::JSON::Array::Ptr commands = slideCommands(arguments);
    if (!commands)
        return commandResult(name, notify, false);
    const std::string before = _model.serialize();
    rememberForUndo();
    int slide = 0;
    bool inserted = false;
    bool success = true;
    try
    {
        for (unsigned i = 0; i < commands->size(); ++i)
        {
            const Poco::JSON::Object::Ptr command = commands->getObject(i);
            if (!command || command->size() != 1)
                continue;
            const std::string key = command->begin()->first;
            const Poco::Dynamic::Var value = command->begin()->second;
            if (key == "JumpToSlide")
                slide = value.toString() == "last" ? _model.partCount() - 1
                                                   : std::clamp(value.convert<int>(), 0, _model.partCount() - 1);
            else if (key == "InsertMasterSlide")
            {
                _model.insertParts(++slide, {std::string()});
                inserted = true;
            }
            else if (key.rfind("SetText.", 0) == 0)
            {
                const std::size_t object = std::stoul(key.substr(8));
                if (object >= MaxObjects)
                    throw std::out_of_range(key);
                const std::string text = withLine(_model.part(slide), object, value.toString());
                _model.erase(slide, 0, _model.part(slide).size());
                _model.insert(slide, 0, text);
            }
        }
    }
    catch (const std::exception&)
    {
        // What ran before stays done, as in a core.
        success = false;
    }
    if (_model.serialize() == before)
    {
        _undo.pop_back();
        return commandResult(name, notify, success);
    }
    _redo.clear();
    for (auto& entry : _views)
    {
        View& view = entry.second;
        view.part = std::min(view.part, _model.partCount() - 1);
        // Another text stands there now: the cursor must not fall inside one of its characters.
        view.cursor = _model.boundary(view.part, view.cursor);
        view.anchor.reset();
    }
    invalidateChangedParts(TextModel(_model.type(), before));
    notifyModified(true);
    if (inserted)
        emitAll(KIT_CALLBACK_PRESENTATION_INFO, "");
    commandResult(name, notify, success);
}
