// The tools offered to the model with every chat request, chosen by the
// document's kind, in the provider's function-calling form.

#include "wsd/AIChatSession.hpp"

#include "wsd/AIUtil.hpp"

namespace
{
using Properties = std::vector<std::pair<std::string, std::pair<std::string, std::string>>>;

// Opens the tool's description for every kind of document. extractTool() appends the parts below,
// and each of them begins with a blank so that the sentences join without a separator.
const std::string ExtractHead = "Inspect the open document as JSON.";

// The two-step read told here depends on extract_link_targets, which buildToolDefinitions() offers
// for text documents and for an empty type, the same two cases that get this part. Target strings
// such as "Summary|region" have the name|kind form that LinkTargetsText describes. Tool names are
// plain prose in these texts, so renaming a tool means searching all of them.
const std::string ExtractTextPart =
    " For Writer documents, filter=\"text\" returns the body as markdown, for summarizing the document or "
    "answering questions about it. To answer about one part only, first call extract_link_targets to find the "
    "heading or section target, then call this tool with filter=\"text\" and that target (for example "
    "\"Introduction|outline\" for a heading's section or \"Summary|region\" for a named section). When the "
    "document is too large, filter=\"text\" without a target returns no body but link_targets and an "
    "instruction: show the sections to the user, wait for their pick, then call again with the chosen target. "
    "An empty link_targets means the document has no navigable structure, and the instruction says to ask the "
    "user to select the relevant text. The tool can also return content controls (filter=\"contentcontrol\"), "
    "charts, document properties and tracked changes. Headings, bookmarks, tables, frames and images for "
    "navigation come from extract_link_targets instead.";

// The cell range mentioned here travels in the "range" parameter that extractTool() declares.
const std::string ExtractSpreadsheetPart =
    " For a spreadsheet, filter=\"text\" returns the active sheet as markdown, optionally limited to a cell range, "
    "for summarizing or answering questions about the data.";

// Describes two filters with different results: "text" gives prose for reading, "slides" gives
// names, layouts and placeholder flags for planning an edit.
const std::string ExtractPresentationPart =
    " For Impress presentations, filter=\"text\" returns the text of every slide as markdown, one section per "
    "slide. filter=\"slides\" returns each slide's name, layout and master, the master slides with their theme, "
    "and each object with its placeholder kind (Title, Outline, Graphic, ...), an Empty flag for placeholders "
    "still awaiting content, and its text.";

// Ends without a line break because each section that may follow starts with two of its own.
const std::string TransformHead =
    "Transform the currently-open document's structure using a JSON command sequence.\n\n"
    "JSON transformation commands. The top-level object can contain \"Transforms\" and/or \"UnoCommand\" objects "
    "in any order.";

// Has to stand before the text of AIUtil::slideCommandsReference(), since "available layouts
// below" points at the list printed there. It ends with one line break and the reference starts
// with another, which leaves a blank line between them.
const std::string TransformPresentationSection =
    "\n\n--- Impress/ODP Presentations ---\n"
    "This tool edits a presentation that already has slides: move to a slide, then change it. Use "
    "{\"Transforms\": {\"SlideCommands\": [...]}}, an array of operations applied in order. There is always a "
    "current slide (index 0 by default) on which most commands act; \"JumpToSlide\" changes it. Put every "
    "operation into one SlideCommands array and never send several JSON objects. \"InsertMasterSlide\" adds one "
    "slide after the current one and makes it current. Choose the layout that fits the content from the "
    "available layouts below. When a design template is in use, leave the styling to its master slides.\n";

// The colour rule can be checked on the samples: 255*65536 + 255*256 + 0 = 16776960 is yellow, and
// 0*65536 + 0*256 + 255 = 255 is blue. In the string form of "UnoCommand" the source has three
// backslashes before a quote so that the model sees \", as JSON inside a JSON string needs. The
// layout named in the closing example must exist in the layout table of AIUtil.cpp.
const std::string FormattingGuide =
    "\nText formatting inside \"EditTextObject\" uses UNO commands on the selected text:\n"
    "- Toggles: .uno:Bold, .uno:Italic, .uno:Underline, .uno:Strikeout, .uno:Shadowed, .uno:OutlineFont, "
    ".uno:SuperScript, .uno:SubScript\n"
    "- Lists (whole paragraphs): .uno:DefaultBullet, .uno:DefaultNumbering\n"
    "- Alignment: .uno:LeftPara, .uno:CenterPara, .uno:RightPara, .uno:JustifyPara\n"
    "- Spacing: .uno:SpacePara1, .uno:SpacePara15, .uno:SpacePara2\n"
    "- Font: .uno:CharFontName with {\"CharFontName.FamilyName\":{\"type\":\"string\",\"value\":\"Arial\"}}\n"
    "- Size: .uno:FontHeight with {\"FontHeight.Height\":{\"type\":\"float\",\"value\":24}}\n"
    "- Colour: .uno:Color with {\"Color.Color\":{\"type\":\"long\",\"value\":255}}; background: "
    ".uno:CharBackColor with {\"CharBackColor.Color\":{\"type\":\"long\",\"value\":16776960}}; a colour value is "
    "R*65536 + G*256 + B\n"
    "\"UnoCommand\" has three places:\n"
    "1. Inside \"EditTextObject.N\" it applies to the selected text. A command with arguments is one string: the "
    "command, a blank and its JSON arguments, as in \".uno:Color {\\\"Color.Color\\\":{\\\"type\\\":\\\"long\\\","
    "\\\"value\\\":255}}\".\n"
    "2. Inside SlideCommands outside EditTextObject it applies in the context of the current slide.\n"
    "3. At top level, {\"UnoCommand\": {\"name\": \".uno:TrackChanges\", \"arguments\": {}}}, for document-wide "
    "settings.\n"
    "Prefer the dedicated slide operations (\"SetText\", \"ChangeLayout\", \"EditTextObject\") over a raw "
    "UnoCommand.\n"
    "Example: {\"Transforms\": {\"SlideCommands\": [{\"JumpToSlide\": 2}, {\"ChangeLayoutByName\": "
    "\"AUTOLAYOUT_TITLE_CONTENT\"}, {\"SetText.0\": \"Quarterly results\"}, {\"EditTextObject.1\": "
    "[{\"SelectParagraph\": 0}, {\"UnoCommand\": \".uno:Bold\"}]}]}}\n";

// Sends the model to extract_document_structure with filter="contentcontrol" first, because a
// selector needs an index, tag or alias that only the document can supply. That filter is
// described in ExtractTextPart.
const std::string ContentControlSection =
    "\n\n--- Writer Content Controls ---\n"
    "Address the content controls of a text document by selector: {\"Transforms\": "
    "{\"ContentControls.ByIndex.0\": {\"content\": \"new value\"}}}. Selectors: \"ContentControls.ByIndex.N\", "
    "\"ContentControls.ByTag.tagname\" and \"ContentControls.ByAlias.aliasname\". Call "
    "extract_document_structure with filter=\"contentcontrol\" first to discover them. A top-level UnoCommand "
    "dispatches a document-wide command: {\"UnoCommand\": {\"name\": \".uno:CommandName\", \"arguments\": "
    "{\"ArgName\": {\"type\": \"string|long|boolean\", \"value\": \"...\"}}}}, for example \".uno:TrackChanges\".\n";

// The words allowed for "part" and "intent" are listed again in SlideFormat in
// AIChatSlideRequest.cpp, so a word added or dropped here must change there too. The text ends
// with a blank line because outlineTool() appends the slide limit as a paragraph of its own.
const std::string OutlineText =
    "Propose a slide-by-slide outline for a new presentation deck. The user reviews and edits the outline before "
    "any slide is built. Call this to build a new deck of any size; after the user approves, the server builds "
    "the slides itself. Pass \"outline\" as {\"title\": \"deck title\", \"slides\": [ ... ]}. Each slide entry is "
    "an object with \"part\" (one of \"opening\", \"divider\", \"body\", \"closing\": the slide's role in the "
    "deck), \"intent\" (one of \"title\", \"agenda\", \"bullets\", \"two-column\", \"comparison\", \"quote\", "
    "\"big-number\", \"image\", \"section\", \"closing\": what the slide is for; the intent chooses the layout), "
    "\"title\" (a short slide title, required) and \"gist\" (one or two sentences on what the slide should "
    "cover; it drives the content the server writes, so make it concrete).\n\n";

// The target strings returned by this tool are what the "target" parameter of
// extract_document_structure takes, so the sample format must stay the same in both descriptions.
const std::string LinkTargetsText =
    "Extract all link targets of the document as a JSON object with the categories Headings, Bookmarks, Tables, "
    "Frames, Images, Sections, OLE objects and Drawing objects. Each entry maps a name to a target string, for "
    "example \"Table1\": \"Table1|table\". The targets can be used to open the document at that position or to "
    "read one part of it.";

// Promises US English names because the two formula tools below ask for formulas written with
// exactly those names.
const std::string CalcFunctionsText =
    "List all spreadsheet functions available in the current spreadsheet, grouped by category, with their US "
    "English names and signatures whatever the user's language. Call it to verify that a function exists or to "
    "find the right function for a task before writing a formula. It only works for spreadsheets.";

// The order of evaluating first and inserting afterwards is a request to the model, made here and
// again in AIChatTexts::spreadsheetGuidance. Change both together, or the model reads two
// different rules.
const std::string EvaluateText =
    "Evaluate a spreadsheet formula without inserting it and return the computed result. Always call this before "
    "set_cell_formula to check that the formula gives the expected result. Use US English syntax with comma "
    "separators between arguments and English function names.";

// Describes two ways to call one tool: 'cell' with 'formula', or 'formulas' alone. The choice is
// explained in prose because the parameter schema marks none of them as required.
const std::string SetFormulaText =
    "Set formulas or values in one or more cells of the open spreadsheet. Use US English formula syntax: commas "
    "between arguments and a period as the decimal separator. Formulas always begin with =, for example "
    "=AVERAGE(A1:A10); plain text and numbers are allowed too. Only works for spreadsheets. For one cell give "
    "'cell' and 'formula'. For several cells give 'formulas' as a JSON array of objects with 'cell' and 'formula' "
    "keys, for example [{\"cell\":\"E1\",\"formula\":\"Total\"}, {\"cell\":\"E2\",\"formula\":\"=SUM(A2:D2)\"}]. "
    "Always prefer the batch array for more than one cell.";

// Yields an object schema with empty "properties" and an empty "required" array, so a tool without
// arguments still carries a "parameters" member like the others.
Poco::JSON::Object::Ptr noParameters() { return makeObjectSchema({}, {}); }

// The description varies with the document's kind while the parameters stay the same. That is why
// the parameter texts say for themselves which kind they apply to, such as "Calc only" for the
// range.
Poco::JSON::Object::Ptr extractTool(const std::string& docType)
{
    std::string description = ExtractHead;
    // An empty type means the kind is not known, and it passes all three tests, so the model gets
    // every part. With "text" it gets the head and this part only; with a value that matches none
    // of the three names it gets the head alone.
    if (docType == "text" || docType.empty())
        description += ExtractTextPart;
    if (docType == "spreadsheet" || docType.empty())
        description += ExtractSpreadsheetPart;
    if (docType == "presentation" || docType.empty())
        description += ExtractPresentationPart;
    // No parameter is required: a call with empty arguments is valid and asks for the full
    // structure, as the filter's description says.
    return makeToolDefinition(
        "extract_document_structure", description,
        makeObjectSchema(
            {{"filter",
              {"string", "Filter the result to one structure type. 'text' reads the body as markdown (the whole "
                         "prose of a text document, the active sheet of a spreadsheet, the text of every slide of "
                         "a presentation) for summarizing or answering questions; 'slides' for presentations; "
                         "'contentcontrol' for text documents. Omit it to get the full structure."}},
             {"range",
              {"string", "Calc only, used with filter='text': limit reading to a cell range like 'A1:D100'. Omit "
                         "to read the active sheet's used range."}},
             {"target",
              {"string", "Text documents only, used with filter='text': read only one slice of the body, given by "
                         "a target string taken from extract_link_targets, such as 'Introduction|outline' for a "
                         "heading's section or 'Summary|region' for a named section. Omit it to read the whole "
                         "body."}}},
            {}));
}

// Builds the description from sections by kind. "presentation" gets the slide commands, "text"
// gets the content controls, and an empty type gets both, slides first.
Poco::JSON::Object::Ptr transformTool(const std::string& docType)
{
    std::string description = TransformHead;
    // The order of the three pieces matters: the introduction refers to the layouts below it, and
    // the formatting guide explains "EditTextObject" and "UnoCommand", the first of which the
    // reference has just introduced.
    if (docType == "presentation" || docType.empty())
        description += TransformPresentationSection + AIUtil::slideCommandsReference() + FormattingGuide;
    // Tests for "not a presentation" instead of "text", so the empty type is included without a
    // second condition.
    if (docType != "presentation")
        description += ContentControlSection;
    // "transform" is declared as a string, so the model sends its JSON as text inside the JSON
    // arguments, and that text has to be parsed a second time. "summary" is optional in the
    // schema, although presentationGuidance asks for it on every call.
    return makeToolDefinition(
        "transform_document_structure", description,
        makeObjectSchema({{"transform", {"string", "JSON transformation commands"}},
                          {"summary",
                           {"string", "Markdown summary of the changes for the user to review before approving. "
                                      "List each slide with its title and key content points."}}},
                         {"transform"}));
}

// Writes the limit into the description as a sentence; a value of 12 reads "Give at most 12
// slides." The schema itself sets no bound on the "slides" array, so this sentence is how the
// model learns of it.
Poco::JSON::Object::Ptr outlineTool(int32_t maxSlides)
{
    return makeToolDefinition(
        "propose_outline",
        OutlineText + "Give at most " + std::to_string(maxSlides) +
            " slides. Open with an opening title slide and end with a closing slide.",
        makeObjectSchema(
            {{"outline", {"object", "The outline: an object with a \"title\" and a \"slides\" array."}}},
            {"outline"}));
}

// Takes no document type because the tool is the same for every kind.
Poco::JSON::Object::Ptr imageTool()
{
    return makeToolDefinition("generate_image",
                              "Generate an image based on the user's description. Call this when the user asks to "
                              "create, draw, generate, sketch, or make an image or picture.",
                              makeObjectSchema({{"prompt", {"string", "A detailed description of the image to generate"}}},
                                               {"prompt"}));
}

// Adds to the caller's array: the pointer is passed by value, but both copies refer to the same
// array, which must not be null. The tools go in the order in which the model should use them:
// find a function, try the formula, insert it.
void appendCalcTools(Poco::JSON::Array::Ptr tools)
{
    tools->add(makeToolDefinition("list_calc_functions", CalcFunctionsText, noParameters()));
    // Both parameters are required, since a formula is evaluated in the context of a cell even
    // though nothing is written there.
    tools->add(makeToolDefinition(
        "evaluate_formula", EvaluateText,
        makeObjectSchema({{"cell", {"string", "Cell address for evaluation context, e.g. 'G1'"}},
                          {"formula", {"string", "The formula to evaluate, starting with ="}}},
                         {"cell", "formula"})));
    // The required list stays empty because it could only demand names in every call, and here
    // either 'cell' and 'formula' or 'formulas' is given. 'formulas' is a string holding a JSON
    // array, not an array in the schema.
    tools->add(makeToolDefinition(
        "set_cell_formula", SetFormulaText,
        makeObjectSchema(
            {{"cell", {"string", "Target cell address for a single cell, e.g. 'A1', 'B5'"}},
             {"formula", {"string", "The formula or value for a single cell"}},
             {"formulas", {"string", "JSON array of {cell, formula} objects for batch operations"}},
             {"summary", {"string", "Brief human-readable description of the changes, shown to the user for approval"}}},
            {})));
}
} // namespace

// Gives {"type": "function", "function": {"name", "description", "parameters"}}. It stands outside
// the unnamed namespace because the slide request builds its write_slide tool with it as well. The
// parameters object is stored by pointer, so changing it afterwards would change the tool too.
Poco::JSON::Object::Ptr makeToolDefinition(const std::string& name, const std::string& description,
                                           const Poco::JSON::Object::Ptr& parameters)
{
    Poco::JSON::Object::Ptr function = new Poco::JSON::Object();
    function->set("name", name);
    function->set("description", description);
    function->set("parameters", parameters);
    Poco::JSON::Object::Ptr tool = new Poco::JSON::Object();
    tool->set("type", "function");
    tool->set("function", function);
    return tool;
}

// Turns the flat list into a JSON schema. {{"cell", {"string", "Address"}}} with {"cell"} gives
// {"type": "object", "properties": {"cell": {"type": "string", "description": "Address"}},
// "required": ["cell"]}. The names in the second argument are not compared with the properties, so
// a misspelt one goes out as it is.
Poco::JSON::Object::Ptr makeObjectSchema(const Properties& properties, const std::vector<std::string>& required)
{
    // A Poco object created this way keeps its members sorted by name, so the order of the list
    // has no effect on the request. A name given twice keeps its last entry.
    Poco::JSON::Object::Ptr props = new Poco::JSON::Object();
    for (const auto& [name, typeAndDescription] : properties)
    {
        Poco::JSON::Object::Ptr property = new Poco::JSON::Object();
        property->set("type", typeAndDescription.first);
        property->set("description", typeAndDescription.second);
        props->set(name, property);
    }
    // Filled from the list and set even when empty, so "required" is present in every schema.
    Poco::JSON::Array::Ptr names = new Poco::JSON::Array();
    for (const std::string& name : required)
        names->add(name);
    Poco::JSON::Object::Ptr schema = new Poco::JSON::Object();
    schema->set("type", "object");
    schema->set("properties", props);
    schema->set("required", names);
    return schema;
}

// The resulting sets are: "spreadsheet" gets image, extract and the three formula tools; "text"
// gets image, extract, transform and link targets; "presentation" gets those four and the outline.
// An empty type gets the four and the formula tools, but no outline.
Poco::JSON::Array::Ptr AIChatSession::buildToolDefinitions(const std::string& docType) const
{
    Poco::JSON::Array::Ptr tools = new Poco::JSON::Array();
    const bool spreadsheet = docType == "spreadsheet";
    tools->add(imageTool());
    tools->add(extractTool(docType));
    if (!spreadsheet)
        tools->add(transformTool(docType));
    // Asks for the exact type, so an unknown kind gets no outline tool. Without a running tool
    // loop there are no budgets to read, and the defaults of DeckBudgets supply the limit.
    if (docType == "presentation")
        tools->add(outlineTool(_toolLoop ? _toolLoop->deckBudgets.maxSlides : DeckBudgets().maxSlides));
    if (!spreadsheet)
    {
        // Also offered for the empty type, whose extract description tells the model to call it.
        tools->add(makeToolDefinition("extract_link_targets", LinkTargetsText, noParameters()));
        if (!docType.empty())
            return tools;
    }
    // Reached by spreadsheets and by the empty type; a known type of another kind has returned
    // above.
    appendCalcTools(tools);
    return tools;
}
