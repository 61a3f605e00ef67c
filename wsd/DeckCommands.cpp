/*
 * Turns a slide described in JSON into an ordered list of commands, and wraps that list as the
 * text of a transform. slideToCommands does this for one slide with a list of its own, while
 * appendSlideCommands adds to the caller's list, which serializeSlideCommands can wrap afterwards.
 * Order matters: the slide is chosen first, then its layout, then the text, and formatting comes
 * after the text it selects. Object 0 is the title and the blocks count from 1, an index that the
 * text and formatting commands must share. A separate check reads a structure answer to tell
 * whether a document is still one empty slide.
 */
#include "wsd/DeckCommands.hpp"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "wsd/DeckSpec.hpp"

namespace DeckSpec
{
namespace
{
// Each command gets an object of its own, because a JSON object holds a key once and Poco's does
// not keep insertion order by default. The array keeps the order and lets a name such as
// EditTextObject.1 occur twice.
template <typename T> void addCommand(ArrayPtr commands, const std::string& name, const T& value)
{
    JsonUtil::ObjectPtr command = new Poco::JSON::Object();
    command->set(name, value);
    commands->add(command);
}

std::string objectName(const char* command, int32_t objectIndex)
{
    return std::string(command) + "." + std::to_string(objectIndex);
}

// One key per object here too, so that a SelectText stays ahead of the UnoCommand that acts on its
// selection.
JsonUtil::ObjectPtr step(const std::string& name, const Poco::Dynamic::Var& value)
{
    JsonUtil::ObjectPtr result = new Poco::JSON::Object();
    result->set(name, value);
    return result;
}

/// Every line feed ends a line; what follows the last one is a line too.
void appendLines(std::vector<std::string>& lines, const std::string& text)
{
    // "a\nb\n" gives "a", "b" and an empty line; an empty text gives one empty line.
    std::size_t start = 0;
    for (std::size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', start))
    {
        lines.push_back(text.substr(start, feed - start));
        start = feed + 1;
    }
    lines.push_back(text.substr(start));
}

// Without an items array the result is empty, yet the block still takes an object index in
// appendBlockCommands.
std::vector<std::string> bulletLines(const JsonUtil::ObjectPtr& block)
{
    std::vector<std::string> lines;
    const ArrayPtr items = block->getArray("items");
    if (items.isNull())
        return lines;
    for (std::size_t i = 0; i < items->size(); ++i)
    {
        try
        {
            // An item holding a line feed is several paragraphs in the
            // document: count them so its spans land on the right one.
            appendLines(lines, items->get(static_cast<unsigned>(i)).convert<std::string>());
        }
        catch (const Poco::Exception&)
        {
            // Null has no text form: such an item is left out.
        }
    }
    return lines;
}

/// One object per text or bullets block; returns the bullets objects' indices.
std::vector<int32_t> appendBlockCommands(ArrayPtr commands, const JsonUtil::ObjectPtr& slide)
{
    std::vector<int32_t> bulletObjects;
    const ArrayPtr blocks = slide->getArray("blocks");
    // Index 0 is the title. A block of another kind uses up no index: text, other, bullets become
    // SetText.1 and SetText.2, and the returned list is {2}.
    int32_t objectIndex = 1;
    for (std::size_t i = 0; !blocks.isNull() && i < blocks->size(); ++i)
    {
        const JsonUtil::ObjectPtr block = blocks->getObject(static_cast<unsigned>(i));
        const std::string kind = stringField(block, "kind");
        std::vector<std::string> lines;
        if (kind == "text")
            appendLines(lines, stringField(block, "text"));
        else if (kind == "bullets")
        {
            lines = bulletLines(block);
            bulletObjects.push_back(objectIndex);
        }
        else
            continue;
        // Lines are parsed together so that each span carries its paragraph number. The text is
        // set before the spans are applied, since they select positions within it.
        const ParagraphText parsed = parseEmphasisLines(lines);
        addTextCommand(commands, objectName("SetText", objectIndex), parsed.text);
        addEmphasisCommands(commands, objectIndex, parsed.spans);
        ++objectIndex;
    }
    return bulletObjects;
}

// Adds nothing when the slide has no image object. A brief "a red kite" with the art direction
// "flat colours" gives the prompt "a red kite. Style: flat colours".
void appendImageRequest(ArrayPtr commands, const JsonUtil::ObjectPtr& slide,
                        const SlideConversionOptions& options)
{
    const JsonUtil::ObjectPtr image = slide->getObject("image");
    if (image.isNull())
        return;
    std::string prompt = stringField(image, "brief");
    if (!options.artDirection.empty())
        prompt += ". Style: " + options.artDirection;
    JsonUtil::ObjectPtr request = new Poco::JSON::Object();
    request->set("prompt", prompt);
    request->set("alt", stringField(image, "alt"));
    addCommand(commands, "GenerateImage.1", request);
}
} // namespace

// A null slide still gives a well-formed transform with an empty command list. slidesBuilt is the
// number of slides made so far: at 0 the current slide is filled, otherwise a new one is inserted.
std::string slideToCommands(const JsonUtil::ObjectPtr& slide, int32_t slidesBuilt,
                            const SlideConversionOptions& options)
{
    ArrayPtr commands = new Poco::JSON::Array();
    if (!slide.isNull())
    {
        // Moves to the end before the insert, so that the new slide follows those already built
        // wherever the current slide was.
        if (slidesBuilt != 0)
            addTextCommand(commands, "JumpToSlide", "last");
        appendSlideCommands(commands, slide, slidesBuilt == 0, options);
    }
    return serializeSlideCommands(commands);
}

// An unknown intent returns before the first command is added, so the list never holds half a
// slide. This method does not jump: unless reuseCurrentSlide is set, it inserts from whichever
// slide is current.
void appendSlideCommands(ArrayPtr commands, const JsonUtil::ObjectPtr& slide, bool reuseCurrentSlide,
                         const SlideConversionOptions& options)
{
    const std::string intentName = stringField(slide, "intent");
    const SlideIntent* intent = findSlideIntent(intentName);
    if (!intent)
        return;
    const std::string part = stringField(slide, "part");
    const std::string title = stringField(slide, "title");

    if (!reuseCurrentSlide)
        addCommand(commands, "InsertMasterSlide", 0);
    // The layout comes before any SetText, because those address the slide's objects by index.
    addTextCommand(commands, "ChangeLayoutByName", intent->layout);
    // Only the parsed text is used; emphasis spans in the title are dropped, as they are for the
    // notes below.
    addTextCommand(commands, "SetText.0", parseEmphasis(title).text);
    const std::vector<int32_t> bulletObjects = appendBlockCommands(commands, slide);
    if (intent->needsImage)
        appendImageRequest(commands, slide, options);
    const std::string notes = stringField(slide, "notes");
    if (!notes.empty())
        addTextCommand(commands, "SetNotes", parseEmphasis(notes).text);
    // Without a design template the whole title is made bold, which has to follow SetText.0 so
    // that there is text to format.
    if (!options.designTemplateApplied)
        addPlaceholderUnoCommand(commands, 0, ".uno:Bold");
    for (const int32_t objectIndex : bulletObjects)
        addPlaceholderUnoCommand(commands, objectIndex, ".uno:DefaultBullet");
    addTextCommand(commands, "SetSlidePart", part);
    addTextCommand(commands, "SetSlideIntent", intentName);
}

// The result has the form {"Transforms":{"SlideCommands":[...]}}.
std::string serializeSlideCommands(ArrayPtr commands)
{
    JsonUtil::ObjectPtr slideCommands = new Poco::JSON::Object();
    slideCommands->set("SlideCommands", commands);
    JsonUtil::ObjectPtr transform = new Poco::JSON::Object();
    transform->set("Transforms", slideCommands);
    return JsonUtil::objectToString(transform);
}

// Fixes the value type to std::string; a literal such as "last" passed straight to addCommand
// would be deduced as a char array.
void addTextCommand(ArrayPtr commands, const std::string& name, const std::string& text)
{
    addCommand(commands, name, text);
}

// All spans of an object share one EditTextObject, and each selects its range anew before
// formatting it. A bold span in paragraph 1 from 4 to 9 gives SelectText [1,4,1,9] and then
// .uno:Bold. Without spans no command is added.
void addEmphasisCommands(ArrayPtr commands, int32_t objectIndex, const std::vector<ParagraphSpan>& spans)
{
    if (spans.empty())
        return;
    ArrayPtr steps = new Poco::JSON::Array();
    for (const ParagraphSpan& span : spans)
    {
        ArrayPtr range = new Poco::JSON::Array();
        range->add(span.paragraph);
        range->add(span.start);
        range->add(span.paragraph);
        range->add(span.end);
        steps->add(step("SelectText", range));
        if (span.bold)
            steps->add(step("UnoCommand", std::string(".uno:Bold")));
        if (span.italic)
            steps->add(step("UnoCommand", std::string(".uno:Italic")));
    }
    addCommand(commands, objectName("EditTextObject", objectIndex), steps);
}

// The empty SelectText range takes in the object's whole text, so no paragraph or length has to be
// known.
void addPlaceholderUnoCommand(ArrayPtr commands, int32_t objectIndex, const std::string& unoCommand)
{
    ArrayPtr steps = new Poco::JSON::Array();
    steps->add(step("SelectText", ArrayPtr(new Poco::JSON::Array())));
    steps->add(step("UnoCommand", unoCommand));
    addCommand(commands, objectName("EditTextObject", objectIndex), steps);
}

// Unreadable JSON, a missing DocStructure or any number of parts other than one gives false, so
// true means the answer itself showed an empty slide.
bool isSingleEmptySlide(const std::string& structureJson)
{
    JsonUtil::ObjectPtr answer;
    if (!JsonUtil::parseJSON(structureJson, answer) || !answer)
        return false;
    const JsonUtil::ObjectPtr structure = answer->getObject("DocStructure");
    const ArrayPtr parts = structure ? structure->getArray("parts") : ArrayPtr();
    if (!parts || parts->size() != 1)
        return false;
    // Blanks and line breaks are the user's typing too: only a slide without any text is empty.
    const Poco::Dynamic::Var text = parts->get(0);
    // The type is tested first because extract throws on a mismatch; a part that is not a string
    // counts as not empty.
    return text.isString() && text.extract<std::string>().empty();
}
} // namespace DeckSpec
