/*
 * Holds the constant intent table and the plain-text pieces built around a deck outline: field
 * reading, sanitising and prompts. Outline fields are read through stringField, so missing or null
 * values become empty text instead of exceptions. sanitizeOutline copies an outline into a fresh
 * object of fixed shape, and buildSlidePrompt reads entries with those same four keys. Lookup and
 * intentNamesText walk the same table, so the names accepted and the names listed to the model
 * cannot drift apart.
 */
#include "wsd/DeckSpec.hpp"

#include <array>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

namespace DeckSpec
{
namespace
{
// Columns follow SlideIntent: name, layout, minimum and maximum bullets blocks, minimum and
// maximum text blocks, image needed. "title" thus takes no bullets and at most one text block. The
// size must equal the number of rows: a larger one would leave rows with a null name, which the
// lookup cannot compare.
constexpr std::array<SlideIntent, 10> Intents{{
    {"title", "AUTOLAYOUT_TITLE", 0, 0, 0, 1, false},
    {"agenda", "AUTOLAYOUT_TITLE_CONTENT", 1, 1, 0, 0, false},
    {"bullets", "AUTOLAYOUT_TITLE_CONTENT", 1, 1, 0, 0, false},
    {"two-column", "AUTOLAYOUT_TITLE_2CONTENT", 2, 2, 0, 0, false},
    {"comparison", "AUTOLAYOUT_TITLE_2CONTENT", 2, 2, 0, 0, false},
    {"quote", "AUTOLAYOUT_TITLE_CONTENT", 0, 0, 1, 1, false},
    {"big-number", "AUTOLAYOUT_TITLE_CONTENT", 0, 0, 1, 1, false},
    {"image", "AUTOLAYOUT_TITLE_CONTENT", 0, 0, 0, 0, true},
    {"section", "AUTOLAYOUT_TITLE_ONLY", 0, 0, 0, 0, false},
    {"closing", "AUTOLAYOUT_TITLE", 0, 0, 0, 1, false},
}};

/// Titles and gists go into one-line prompt fields.
std::string withoutLineBreaks(std::string text)
{
    for (char& c : text)
        if (c == '\0' || c == '\n' || c == '\r')
            c = ' ';
    return text;
}
} // namespace

// The match is exact and case-sensitive. The result points into the constant table, so callers may
// keep it but must not free it.
const SlideIntent* findSlideIntent(const std::string& name)
{
    for (const SlideIntent& intent : Intents)
        if (name == intent.name)
            return &intent;
    return nullptr;
}

std::string stringField(const JsonUtil::ObjectPtr& object, const std::string& key)
{
    if (object.isNull() || !object->has(key))
        return std::string();
    try
    {
        // Values that are not strings are converted where possible, so a numeric title 2024 reads
        // as "2024".
        return object->get(key).convert<std::string>();
    }
    catch (const Poco::Exception&)
    {
        // A null value has no text form: the checks then see an empty text.
        return std::string();
    }
}

std::string slideErrorPrefix(int32_t index, const std::string& intent)
{
    // Widened before adding one, so the largest index cannot overflow; index 0 gives "Slide 1".
    std::string prefix = "Slide " + std::to_string(static_cast<int64_t>(index) + 1);
    if (!intent.empty())
        prefix += " (intent \"" + intent + "\")";
    return prefix + ": ";
}

// Must list the same names as isPartName accepts, because the fault for a bad part quotes this
// text.
std::string partNamesText() { return "opening, divider, body, closing"; }

std::string intentNamesText()
{
    std::string text;
    for (const SlideIntent& intent : Intents)
    {
        if (!text.empty())
            text += ", ";
        text += intent.name;
    }
    return text;
}

JsonUtil::ObjectPtr sanitizeOutline(const JsonUtil::ObjectPtr& outline)
{
    JsonUtil::ObjectPtr result = new Poco::JSON::Object();
    result->set("title", withoutLineBreaks(stringField(outline, "title")));
    Poco::JSON::Array::Ptr slides = new Poco::JSON::Array();
    // The pointer is shared, so entries added later appear in result, and the early return below
    // still delivers an empty "slides" array.
    result->set("slides", slides);

    const Poco::JSON::Array::Ptr entries = outline.isNull() ? nullptr : outline->getArray("slides");
    if (entries.isNull())
        return result;
    for (std::size_t i = 0; i < entries->size(); ++i)
    {
        const JsonUtil::ObjectPtr entry = entries->getObject(static_cast<unsigned>(i));
        // Entries that are not objects are dropped and the later ones move up: an object, a number
        // and an object give two slides.
        if (entry.isNull())
            continue;
        JsonUtil::ObjectPtr clean = new Poco::JSON::Object();
        clean->set("part", stringField(entry, "part"));
        clean->set("intent", stringField(entry, "intent"));
        clean->set("title", withoutLineBreaks(stringField(entry, "title")));
        clean->set("gist", withoutLineBreaks(stringField(entry, "gist")));
        slides->add(clean);
    }
    return result;
}

std::string buildLimitsPrompt(const DeckLimits& limits)
{
    return "\n\nLimits: at most " + std::to_string(limits.maxSlides) + " slides, at most " +
           std::to_string(limits.maxItemsPerBullets) +
           " items per bullets block, and keep each item short. Do not prefix items with \"- \"; bullet markers are "
           "added for you, so put only the items themselves in each block.";
}

std::string buildSlidePrompt(const JsonUtil::ObjectPtr& outlineSlide, int32_t number, int32_t count,
                             const std::string& rejectionReason)
{
    std::string prompt = "Write slide " + std::to_string(number) + " of " + std::to_string(count) +
                         ". part: " + stringField(outlineSlide, "part") +
                         "; intent: " + stringField(outlineSlide, "intent") +
                         "; title: " + stringField(outlineSlide, "title") +
                         "; gist: " + stringField(outlineSlide, "gist") +
                         " . Provide the blocks this intent expects.";
    // An empty reason means there is no rejected attempt to mention.
    if (!rejectionReason.empty())
        prompt += " Your previous attempt was rejected: " + rejectionReason + ". Fix exactly that.";
    return prompt;
}
} // namespace DeckSpec
