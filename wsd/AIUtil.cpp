/*
 * Keeps the table of slide commands and layouts, and the helpers that build provider URLs and read
 * the arguments of tool calls. One table serves two ends: it produces the reference text sent to
 * the model and decides which commands are accepted when the model answers. toolArgumentsText()
 * yields the text of a call, parseLenientArgs() can turn such text into an object, and
 * validateTransformPayload() checks the shape of a transform. Bad input is reported through return
 * values, as false, a null pointer or a message. The only thing kept between calls is the
 * reference text, built once.
 */
#include "wsd/AIUtil.hpp"

#include <array>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/URI.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/DeckSpec.hpp"

namespace AIUtil
{
namespace
{
// These headings group the rows of the reference. reference() prints one whenever it differs from
// the row before, so the rows of a section must stay together or its heading appears twice.
constexpr const char* Navigation = "Navigation:";
constexpr const char* SlideManagement = "Slide management (inserts after current slide and jumps to new slide):";
constexpr const char* LayoutSection = "Layout (applied to current slide):";
constexpr const char* TextContent = "Text content:";
constexpr const char* ImageGeneration = "Image generation (inserts AI-generated image into a placeholder):";
constexpr const char* ObjectSelection = "Object selection:";
constexpr const char* RichText = "Rich text editing:";

// Names are stored without the ".N" suffix that some commands take. A row with empty documentation
// is accepted by the lookup but left out of the reference. The size must match the number of rows:
// too many do not compile, and too few leave rows with null pointers that the loops below would
// read.
const std::array<SlideCommandInfo, 20> SlideCommands{{
    {"JumpToSlide", true, Navigation,
     R"(- {"JumpToSlide": N} - jump to 0-based slide index; use "last" for last slide)"},
    {"JumpToSlideByName", true, Navigation, R"(- {"JumpToSlideByName": "name"} - jump to named slide)"},
    {"InsertMasterSlide", true, SlideManagement,
     R"(- {"InsertMasterSlide": N} - insert slide based on master slide at index N)"},
    {"InsertMasterSlideByName", true, SlideManagement,
     R"(- {"InsertMasterSlideByName": "name"} - insert slide by master slide name)"},
    {"DeleteSlide", true, SlideManagement, R"(- {"DeleteSlide": N} - delete slide at index; use "" for current slide)"},
    {"DuplicateSlide", true, SlideManagement,
     R"(- {"DuplicateSlide": N} - duplicate slide at index; use "" for current)"},
    {"MoveSlide", true, SlideManagement,
     "- {\"MoveSlide\": N} - move current slide to position N\n"
     "- {\"MoveSlide.X\": N} - move slide at index X to position N"},
    {"RenameSlide", true, SlideManagement, R"(- {"RenameSlide": "name"} - rename current slide (must be unique))"},
    {"ChangeLayoutByName", true, LayoutSection, R"(- {"ChangeLayoutByName": "name"} - set layout by name)"},
    {"ChangeLayout", true, LayoutSection, R"(- {"ChangeLayout": N} - set layout by numeric ID)"},
    {"SetText", true, TextContent,
     R"(- {"SetText.N": "text"} - set text of placeholder N on current slide (0=title, 1=first content, )"
     R"(2=second content, etc.). Use \n for paragraph breaks.)"},
    {"SetNotes", true, TextContent, R"(- {"SetNotes": "text"} - set the speaker notes of the current slide)"},
    {"GenerateImage", true, ImageGeneration,
     R"(- {"GenerateImage.N": "prompt"} - generate an image from the text prompt with the AI image provider )"
     R"(and insert it into placeholder N of the current slide, replacing the placeholder's content. N is the )"
     R"(0-based object index, the same as for SetText.N. A loading placeholder is inserted at once when the )"
     R"(transform is applied, and the real image replaces it when generation completes. Descriptive prompts )"
     R"(that name the subject, setting, style and mood work best. Example: {"GenerateImage.1": "a )"
     R"(watercolour lighthouse on a rocky coast at dawn, soft pastel light"})"},
    {"MarkObject", true, ObjectSelection, R"(- {"MarkObject": N} - select object at index on current slide)"},
    {"UnMarkObject", true, ObjectSelection, R"(- {"UnMarkObject": N} - deselect object at index)"},
    {"EditTextObject", true, RichText,
     "- {\"EditTextObject.N\": [...]} - edit text object N with sub-commands:\n"
     "  - {\"SelectText\": []} - select all text; [para] selects paragraph; [para,startChar,endPara,endChar] "
     "selects range; [para,char] positions cursor\n"
     "  - {\"SelectParagraph\": N} - select paragraph N\n"
     "  - {\"InsertText\": \"text\"} - insert/replace text at selection\n"
     "  - {\"UnoCommand\": \"cmd\"} - apply UNO command to selection"},
    {"UnoCommand", true, "", ""},
    {"ApplyTemplate", false, "", ""},
    {"SetSlidePart", true, "", ""},
    {"SetSlideIntent", true, "", ""},
}};

// The number is what "ChangeLayout" takes and the name is what "ChangeLayoutByName" takes. The ids
// have gaps and are not sorted, so they cannot be derived from the position; the rows are shown to
// the model in this order.
const std::array<LayoutInfo, 16> Layouts{{
    {"AUTOLAYOUT_TITLE", 0, "title + subtitle. Use for opening or closing slides."},
    {"AUTOLAYOUT_TITLE_CONTENT", 1,
     "title + one content area below. The default layout for bullet points, text, or a single diagram."},
    {"AUTOLAYOUT_TITLE_2CONTENT", 3,
     "title + two content areas side by side. Use for comparisons, pros/cons, or before/after."},
    {"AUTOLAYOUT_TITLE_CONTENT_2CONTENT", 12,
     "title + one large content left + two smaller content areas stacked right."},
    {"AUTOLAYOUT_TITLE_CONTENT_OVER_CONTENT", 14,
     "title + two content areas stacked vertically. Use when two blocks need equal width."},
    {"AUTOLAYOUT_TITLE_2CONTENT_CONTENT", 15,
     "title + two smaller content areas stacked left + one large content right."},
    {"AUTOLAYOUT_TITLE_2CONTENT_OVER_CONTENT", 16,
     "title + two content areas side by side over one full-width content area."},
    {"AUTOLAYOUT_TITLE_4CONTENT", 18,
     "title + four content areas in a 2x2 grid. Use for dashboards or quadrant layouts."},
    {"AUTOLAYOUT_TITLE_ONLY", 19, "title only, no content placeholders. Use for section dividers or title cards."},
    {"AUTOLAYOUT_NONE", 20, "blank slide, no placeholders at all. Use for fully custom or image-only slides."},
    {"AUTOLAYOUT_ONLY_TEXT", 32,
     "one centered text area, no title. Use for quotes, key statements, or transition text."},
    {"AUTOLAYOUT_TITLE_6CONTENT", 34, "title + six content areas in a 3x2 grid."},
    {"AUTOLAYOUT_VTITLE_VCONTENT", 28, "vertical title + vertical content. For vertical/CJK text."},
    {"AUTOLAYOUT_VTITLE_VCONTENT_OVER_VCONTENT", 27, "vertical title + two vertical content areas."},
    {"AUTOLAYOUT_TITLE_VCONTENT", 29, "horizontal title + vertical content below."},
    {"AUTOLAYOUT_TITLE_2VTEXT", 30, "title + two vertical text columns."},
}};

// Accepts only a whole last segment: "/api/v1" and "/api/V1" match, "/apiv1" and "/api/v10" do
// not. "/api/v1/" does not match either, so trailing slashes must be dropped first. The length
// test guards the three index reads.
bool endsWithV1(const std::string& path)
{
    const std::size_t n = path.size();
    return n >= 3 && path[n - 3] == '/' && (path[n - 2] == 'v' || path[n - 2] == 'V') && path[n - 1] == '1';
}

// A path of slashes only becomes empty.
void dropTrailingSlashes(std::string& path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
}

// The members of the array's objects in one object, later names winning.
Poco::JSON::Object::Ptr mergeObjects(const Poco::JSON::Array::Ptr& array)
{
    // Created before the loop, so an empty array gives an empty object and not a null pointer.
    Poco::JSON::Object::Ptr merged = new Poco::JSON::Object();
    for (std::size_t i = 0; i < array->size(); ++i)
    {
        // An element that is not an object comes back as null and is skipped. For example [{"a":
        // 1}, 7, {"a": 2, "b": 3}] gives {"a": 2, "b": 3}.
        const Poco::JSON::Object::Ptr element = array->getObject(static_cast<unsigned>(i));
        if (!element)
            continue;
        for (const auto& member : *element)
            merged->set(member.first, member.second);
    }
    return merged;
}

// Writes the command table as text for the model, with a blank line and a heading before each
// section.
std::string reference()
{
    std::string text;
    std::string lastSection;
    for (const SlideCommandInfo& row : SlideCommands)
    {
        // Commands without documentation print nothing, not even a heading. "UnoCommand" is one of
        // them; FormattingGuide in AIChatSessionTools.cpp explains it.
        if (*row.documentation == '\0')
            continue;
        if (row.section != lastSection)
        {
            text += '\n';
            text += row.section;
            text += '\n';
            lastSection = row.section;
        }
        text += row.documentation;
        text += '\n';
        // "ChangeLayout" is the last row of the layout section, so the list of names lands inside
        // that section. Moving the row would move the list with it. The conversion to std::string
        // makes this a comparison of text, not of pointers.
        if (std::string(row.name) == "ChangeLayout")
        {
            text += "Available layouts (use ChangeLayoutByName with these names):\n";
            for (const LayoutInfo& layout : Layouts)
                text += std::string("- ") + layout.name + " (id=" + std::to_string(layout.id) + ") - " +
                        layout.description + '\n';
        }
    }
    return text;
}

// Returns nothing for an acceptable entry and otherwise a message that names its position, counted
// from 0, so the model can find the entry. The values of the commands are not examined.
std::optional<std::string> validateSlideCommand(const Poco::Dynamic::Var& element, std::size_t index)
{
    const std::string prefix = "SlideCommands[" + std::to_string(index) + "]";
    // Has to come before extract(), which throws when the stored type is a different one.
    if (element.type() != typeid(Poco::JSON::Object::Ptr))
        return prefix + " must be a JSON object.";
    const Poco::JSON::Object::Ptr command = element.extract<Poco::JSON::Object::Ptr>();
    if (!command || command->size() == 0)
        return prefix + " is empty; each entry needs exactly one command.";
    for (const auto& member : *command)
    {
        // The lookup ignores any suffix, so "SetText.1" is known through "SetText". It also finds
        // names the model may not emit; isServerOnlySlideCommand() is the separate test for those.
        if (!findSlideCommand(member.first))
            return prefix + " uses unknown command \"" + member.first +
                   "\". Use only the documented SlideCommands operations.";
    }
    return std::nullopt;
}
} // namespace

// The base may be given with or without its version segment: the paths "/api/v1/" and "/api" both
// become "/api" before the endpoint is added. The endpoint must start with a slash, since the
// normalized path never ends with one. On false, out keeps its old value.
bool buildEndpointUrl(const std::string& base, const std::string& endpoint, Poco::URI& out)
{
    if (base.empty())
        return false;
    try
    {
        Poco::URI uri(base);
        // Parsing alone is not enough, because a plain relative path is also a valid URI but has
        // neither scheme nor host.
        if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty())
            return false;
        // Replaces the path only; a port or a query given with the base stays in the result.
        uri.setPath(normalizeBasePath(uri.getPath()) + endpoint);
        out = std::move(uri);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// "/proxy/v1/" becomes "/proxy", and "/v1" or "/" becomes empty. Only one version segment is
// removed, so "/v1/v1" becomes "/v1".
std::string normalizeBasePath(const std::string& path)
{
    std::string result = path;
    dropTrailingSlashes(result);
    if (endsWithV1(result))
    {
        // Cuts the three characters of "/v1". The second pass over the slashes is for a path such
        // as "/api//v1", which would otherwise keep one at its end.
        result.resize(result.size() - 3);
        dropTrailingSlashes(result);
    }
    return result;
}

// Accepts an object, or an array whose objects are merged into one, since a model may split its
// arguments: [{"transform": "x"}, {"summary": "y"}] is read as one object with both members. out
// is assigned only when the result is true.
bool parseLenientArgs(const std::string& text, Poco::JSON::Object::Ptr& out)
{
    JsonUtil::ObjectPtr object;
    if (JsonUtil::parseJSON(text, object) && object)
    {
        out = object;
        return true;
    }
    try
    {
        // This second parse keeps the result as a general value, so its type can be examined and
        // an array told from an object.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler());
        const Poco::Dynamic::Var result = parser.parse(text);
        if (result.type() == typeid(Poco::JSON::Object::Ptr))
        {
            out = result.extract<Poco::JSON::Object::Ptr>();
            return true;
        }
        if (result.type() == typeid(Poco::JSON::Array::Ptr))
        {
            out = mergeObjects(result.extract<Poco::JSON::Array::Ptr>());
            return true;
        }
    }
    catch (const Poco::Exception& error)
    {
        // The model's text: its first line's head only.
        Log::error("parseLenientArgs: JSON parser threw while parsing tool args: ",
                   Protocol::abbreviateMessage(error.displayText()), "; argsSize=", text.size(),
                   " argsHead=", Protocol::abbreviateMessage(text));
    }
    // Also reached without a log entry by valid JSON of another type, such as a lone number.
    return false;
}

// Cuts the key at its first dot, so "EditTextObject.1" is looked up as "EditTextObject"; a key
// without a dot is used whole. The comparison is case-sensitive. The pointer refers to the
// constant table and must not be deleted; it is null for an unknown name.
const SlideCommandInfo* findSlideCommand(const std::string& key)
{
    const std::string name = key.substr(0, key.find('.'));
    for (const SlideCommandInfo& row : SlideCommands)
    {
        if (name == row.name)
            return &row;
    }
    return nullptr;
}

// An unknown command gives false as well, so false does not mean that the model may use it.
bool isServerOnlySlideCommand(const std::string& key)
{
    const SlideCommandInfo* row = findSlideCommand(key);
    return row && !row->modelMayEmit;
}

// Expects the full name in its exact case; a numeric id is not recognized.
bool isKnownLayoutName(const std::string& name)
{
    for (const LayoutInfo& layout : Layouts)
    {
        if (name == layout.name)
            return true;
    }
    return false;
}

// The text is built on the first call and then shared. C++ guarantees that the initialization of a
// local static runs once even with several threads, and the returned reference stays valid until
// the program's statics are destroyed.
const std::string& slideCommandsReference()
{
    static const std::string text = reference();
    return text;
}

// An empty result means the payload is accepted; otherwise the text says what to change. Only the
// outer shape and the names of the slide commands are checked.
std::optional<std::string> validateTransformPayload(const Poco::JSON::Object::Ptr& payload)
{
    if (!payload)
        return std::string("Transform payload is not a JSON object.");
    if (!payload->has("Transforms") && !payload->has("UnoCommand"))
        return std::string("Transform must contain a \"Transforms\" object and/or a top-level \"UnoCommand\".");
    // A lone "UnoCommand" is enough, and its content is not examined here.
    if (!payload->has("Transforms"))
        return std::nullopt;
    const Poco::JSON::Object::Ptr transforms = payload->getObject("Transforms");
    if (!transforms)
        return std::string("\"Transforms\" must be a JSON object.");
    // Transforms without slide commands are accepted as they are; content control selectors are
    // written that way.
    if (!transforms->has("SlideCommands"))
        return std::nullopt;
    const Poco::JSON::Array::Ptr commands = transforms->getArray("SlideCommands");
    if (!commands)
        return std::string("\"SlideCommands\" must be a JSON array. Put every slide operation in a single "
                           "SlideCommands array.");
    // Stops at the first bad entry, so one message is returned even if several entries are wrong.
    for (std::size_t i = 0; i < commands->size(); ++i)
    {
        if (std::optional<std::string> error = validateSlideCommand(commands->get(static_cast<unsigned>(i)), i))
            return error;
    }
    return std::nullopt;
}

std::string loggableUrl(const std::string& url)
{
    std::string result = url.substr(0, url.find_first_of("?#"));
    const std::size_t authority = result.find("://");
    // Skips the three characters of "://"; a text without them is treated as starting with the
    // host.
    const std::size_t start = authority == std::string::npos ? 0 : authority + 3;
    const std::size_t end = result.find('/', start);
    // Searches backwards from the first slash after the host, so an @ later in the path is left
    // alone. Taking the last @ before that slash also removes a password that contains one.
    const std::size_t at = result.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start)
        result.erase(start, at + 1 - start);
    return result;
}

// The arguments may arrive as a JSON object or as a string holding JSON; both are returned as
// text, so later steps need to handle one form only. The function object must not be null.
std::string toolArgumentsText(const Poco::JSON::Object::Ptr& function)
{
    if (const Poco::JSON::Object::Ptr object = function->getObject("arguments"))
        return JsonUtil::objectToString(object);
    return DeckSpec::stringField(function, "arguments");
}

// The lookup's own result is dropped and value starts out empty, so a caller cannot tell a missing
// member from an empty one.
std::string readString(const Poco::JSON::Object::Ptr& object, const std::string& key)
{
    std::string value;
    JsonUtil::findJSONValue(object, key, value);
    return value;
}
} // namespace AIUtil
