/*
 * Collects the members of the status text in a sorted map whose values are finished pieces of
 * JSON, then joins them into one object. getDocumentStatus first adds what does not depend on the
 * document type, stops there for a resized page, and otherwise picks by type which helpers add
 * details. The helpers write into that one map, and those that read part information also hand
 * back the mode, which is added last. Nothing here switches views, so the caller's current view is
 * the one described.
 */
#include "kit/DocumentStatus.hpp"

#include <cstdlib>
#include <map>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/BoolText.hpp"
#include "common/Util.hpp"
#include "kit/TOKit.hpp"

namespace
{
/// Member name -> member text, already JSON.
using DocumentStatus = std::map<std::string, std::string>;

// Nothing is escaped, so text must be free of quotes, backslashes and control characters.
std::string quoted(const std::string& text) { return '"' + text + '"'; }

// Throws a Poco exception for broken JSON and also for valid JSON whose root is not an object,
// since extract does not convert.
Poco::JSON::Object::Ptr parseObject(const std::string& json)
{
    Poco::JSON::Parser parser;
    return parser.parse(json).extract<Poco::JSON::Object::Ptr>();
}

std::string compact(const Poco::JSON::Array::Ptr& array)
{
    std::ostringstream out;
    array->stringify(out, 0);
    return out.str();
}

std::string toText(const DocumentStatus& status)
{
    std::string text = "{";
    for (const auto& [name, value] : status)
        text += '"' + name + "\": " + value + ',';
    // Each member left a comma behind, and the last one becomes the closing brace. That needs at
    // least one member: with none, the opening brace would be overwritten.
    text.back() = '}';
    return text;
}

/// "readonly" and "externallinksdisabled": present when the core answers at all.
void addFlagFromCommand(DocumentStatus& status, TOKitDocument& document, const char* command, const char* name)
{
    const std::string values = document.commandValues(command);
    if (!values.empty())
        status[name] = Util::boolText(values.find("true") != std::string::npos);
}

void addPartDimensions(DocumentStatus& status, TOKitDocument& document)
{
    const std::string values = document.commandValues(".uno:AllPageSize");
    if (values.empty())
        return;
    const Poco::JSON::Object::Ptr object = parseObject(values);
    if (object->has("parts"))
        status["partdimensions"] = compact(object->getArray("parts"));
}

/// The "mode" member of a part's information, read as atoi reads its text.
int modeOf(const Poco::JSON::Object::Ptr& info)
{
    return info->has("mode") ? std::atoi(info->get("mode").toString().c_str()) : 0;
}

void addPartsList(DocumentStatus& status, TOKitDocument& document, int& mode)
{
    const int count = document.partCount();
    std::string parts = "[";
    for (int i = 0; i < count; ++i)
    {
        const std::string info = document.partInfo(i);
        if (i > 0)
            parts += ", ";
        // The core's text goes in as it stands; just the first part is parsed, and its mode stands
        // for the whole document. With no parts the list is [] and the caller's mode is left
        // alone.
        parts += info;
        if (i == 0)
            mode = modeOf(parseObject(info));
    }
    status["parts"] = parts + "]";
}

void addSheetDetails(DocumentStatus& status, TOKitDocument& document, const std::string& selectedPart)
{
    int lastColumn = 0;
    int lastRow = 0;
    // selectedPart is a number in text form: "2" asks for the data area of part 2.
    document.dataArea(std::atoi(selectedPart.c_str()), lastColumn, lastRow);
    status["lastcolumn"] = std::to_string(lastColumn);
    status["lastrow"] = std::to_string(lastRow);

    const std::string printRanges = document.commandValues(".uno:DefinePrintArea");
    if (!printRanges.empty())
        status["printranges"] = printRanges;
}

void addTextDetails(DocumentStatus& status, TOKitDocument& document, int& mode, bool& hasComments)
{
    // Semicolons separate the pages: "0, 0, 10, 20;0, 30, 10, 20" becomes [ [0, 0, 10, 20], [0,
    // 30, 10, 20] ].
    status["pagerectangles"] = "[ [" + Util::replaceAll(document.pageRectangles(), ";", "], [") + "] ]";

    const Poco::JSON::Object::Ptr info = parseObject(document.partInfo(0));
    mode = modeOf(info);
    // Comparing the text accepts both a JSON true and the string "true".
    if (info->has("partHasComments"))
        hasComments = info->get("partHasComments").toString() == "true";
}
} // namespace

std::string getDocumentTypeAsString(int type)
{
    switch (type)
    {
        case TOKIT_DOCTYPE_TEXT: return "text";
        case TOKIT_DOCTYPE_SPREADSHEET: return "spreadsheet";
        case TOKIT_DOCTYPE_PRESENTATION: return "presentation";
        case TOKIT_DOCTYPE_DRAWING: return "drawing";
        default: return "other-" + std::to_string(type);
    }
}

std::string getDocumentStatus(TOKitDocument& document, bool currentPageResized)
{
    DocumentStatus status;
    // The core is asked in this order: type, part count, current part, size, view.
    const int type = document.documentType();
    const int partCount = document.partCount();
    const std::string selectedPart = document.currentPart();
    int64_t width = 0;
    int64_t height = 0;
    document.documentSize(width, height);

    status["type"] = quoted(getDocumentTypeAsString(type));
    status["partscount"] = std::to_string(partCount);
    status["selectedpart"] = quoted(selectedPart);
    status["width"] = std::to_string(width);
    status["height"] = std::to_string(height);
    status["viewid"] = std::to_string(document.currentView());

    addFlagFromCommand(status, document, ".uno:ReadOnly", "readonly");
    addFlagFromCommand(status, document, ".uno:ExternalLinksDisabled", "externallinksdisabled");
    addPartDimensions(status, document);

    // The resized variant also goes without mode and partHasComments, which are added below.
    if (currentPageResized)
    {
        status["currentpageresized"] = "true";
        return toText(status);
    }

    int mode = 0;
    bool hasComments = false;
    switch (type)
    {
        case TOKIT_DOCTYPE_TEXT: addTextDetails(status, document, mode, hasComments); break;
        case TOKIT_DOCTYPE_SPREADSHEET:
            addSheetDetails(status, document, selectedPart);
            addPartsList(status, document, mode);
            break;
        case TOKIT_DOCTYPE_PRESENTATION:
        case TOKIT_DOCTYPE_DRAWING: addPartsList(status, document, mode); break;
        default: break;
    }

    status["mode"] = std::to_string(mode);
    status["partHasComments"] = Util::boolText(hasComments);
    return toText(status);
}
