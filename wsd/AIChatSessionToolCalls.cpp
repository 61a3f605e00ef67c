// The model's tool calls carried out against the document: answered at once,
// sent to the kit for this view, or proposed to the user for approval.

#include "wsd/AIChatSession.hpp"

#include <sstream>

#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "wsd/AIUtil.hpp"

namespace
{
// Caps how much of the model's text a debug line quotes when its formulas do not parse.
constexpr std::size_t LoggedPayloadBytes = 200;
// '&' and '#' would end the query value early in the kit's command line.
constexpr const char* QueryValueReserved = "&#";

// The arguments as one object; empty when they do not parse, so every argument counts as absent.
JsonUtil::ObjectPtr parseArguments(const std::string& text)
{
    Poco::JSON::Object::Ptr arguments;
    // A successful parse that leaves a null object is treated like a failed one. The result is
    // therefore never null, and the tool methods use it without checking.
    if (AIUtil::parseLenientArgs(text, arguments) && arguments)
        return arguments;
    return new Poco::JSON::Object();
}

// Dereferences the array without a check, so it must not be null. No indent is given, so the text
// stays compact.
std::string arrayToString(const Poco::JSON::Array::Ptr& array)
{
    std::ostringstream os;
    array->stringify(os);
    return os.str();
}

// A range is put into the kit's filter unencoded: it must not split the command or the filter.
bool isSafeRange(const std::string& range)
{
    for (const char c : range)
    {
        // Where char is signed, a byte of 0x80 or more would be negative and fall under the 0x20
        // test, so a sheet name with an umlaut would be refused. A comma would start another
        // filter part: "A1:B5" passes, "A1,target:x" does not. An empty range passes and is simply
        // not added.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '&' || c == '#' || c == ',' || c == '%')
            return false;
    }
    return true;
}

// Raw tabs and line breaks inside JSON strings, as models write them, made escapes.
std::string repairControlCharacters(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"' && (i == 0 || text[i - 1] != '\\'))
            inString = !inString;
        // Only characters inside a string are escaped, because JSON forbids them raw there.
        // Between tokens tabs and line breaks are legal whitespace and are copied as they are, so
        // pretty-printed JSON comes through unchanged.
        if (inString && c == '\t')
            out += "\\t";
        else if (inString && c == '\r')
            out += "\\r";
        else if (inString && c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Every key of the command must be a jump: an object holding "JumpToSlide" and one other key is
// refused as a whole. A null pointer or an empty object is no jump either.
bool isJumpCommand(const Poco::JSON::Object::Ptr& command)
{
    if (!command || command->size() == 0)
        return false;
    for (const auto& member : *command)
    {
        if (member.first != "JumpToSlide" && member.first != "JumpToSlideByName")
            return false;
    }
    return true;
}

// Only slide jumps, and nothing else anywhere in the transform, may skip the user's approval.
bool isPureNavigation(const JsonUtil::ObjectPtr& transform)
{
    // The size checks carry the rule: a second key beside "Transforms", or beside "SlideCommands"
    // within it, makes the transform need approval whatever the slide commands are. The transform
    // itself must not be null.
    const Poco::JSON::Object::Ptr transforms = transform->getObject("Transforms");
    if (transform->size() != 1 || !transforms || transforms->size() != 1)
        return false;
    const Poco::JSON::Array::Ptr commands = transforms->getArray("SlideCommands");
    if (!commands || commands->size() == 0)
        return false;
    for (std::size_t i = 0; i < commands->size(); ++i)
    {
        // An element that is not an object comes back as null, which isJumpCommand refuses, so one
        // stray value is enough to require approval.
        if (!isJumpCommand(commands->getObject(static_cast<unsigned>(i))))
            return false;
    }
    return true;
}

// The approval sentence for a text-mode read of the document.
std::string inspectionSummary(const std::string& range, const std::string& target)
{
    // A target takes precedence over a range when both are given, although the command then
    // carries both.
    if (!target.empty())
    {
        // Cuts at the last bar, so that a name with bars of its own stays whole: "a|b|heading" is
        // shown as "a|b". Without a bar the whole target is shown.
        const std::size_t bar = target.rfind('|');
        const std::string name = bar == std::string::npos ? target : target.substr(0, bar);
        return "Read the \"" + name + "\" section of your document to answer your request.";
    }
    if (!range.empty())
        return "Read the \"" + range + "\" range of your document to answer your request.";
    return "Read the full text of your document to answer your request.";
}
} // namespace

// The JSON is encoded to stay one argument of the command. Both ways to the kit in this class,
// with and without images, build the command here and so send the same form.
std::string transformCommand(const std::string& transformJson)
{
    return "transformdocumentstructure url=interactive transform=" + Uri::encode(transformJson, "");
}

// For the model, as the result of its tool call, and not for the client; sendChatError serves the
// client. Building it as JSON escapes any quotes in the text.
std::string AIChatSession::toolError(const std::string& text)
{
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object();
    error->set("error", text);
    return JsonUtil::objectToString(error);
}

// Returns false only when no loop is running. True means the call was dealt with, which includes
// errors and the cases that end the whole request, so the loop may be gone afterwards.
bool AIChatSession::executeToolCall(const std::string& id, const std::string& name, const std::string& arguments)
{
    if (!_toolLoop)
        return false;
    // A copy, because some branches below reset the loop, and its requestId with it, while the id
    // is still needed.
    const std::string requestId = _toolLoop->requestId;
    if (name == "generate_image")
    {
        const std::string prompt = AIUtil::readString(parseArguments(arguments), "prompt");
        // Image generation ends the loop: what follows reports to the client by request id and
        // gives the model no tool result. The prompt is read before this point and held in a local
        // string.
        _toolLoop.reset();
        if (prompt.empty())
            sendChatError("imageNoPrompt", "Image generation failed: no prompt from model", requestId);
        else
            handleImageGeneration(prompt, requestId);
        return true;
    }
    // The tools below work through the document's broker. Without one the request ends with an
    // error to the client, instead of a tool error that the model could answer with another call.
    if (!_owner.hasDocumentBroker())
    {
        sendChatError("documentNotAvailable", "Document not available", requestId);
        _toolLoop.reset();
        return true;
    }

    using ToolRunner = void (AIChatSession::*)(const std::string& id, const std::string& arguments);
    // The runners share one signature so that they fit this table, which is why some take
    // arguments they ignore. A tool that is offered to the model but has no row here ends as
    // "Unknown tool".
    static const std::pair<const char*, ToolRunner> Tools[] = {
        {"propose_outline", &AIChatSession::proposeOutline},
        {"evaluate_formula", &AIChatSession::evaluateFormula},
        {"set_cell_formula", &AIChatSession::proposeCellFormulas},
        {"list_calc_functions", &AIChatSession::listCalcFunctions},
        {"extract_link_targets", &AIChatSession::extractLinkTargets},
        {"extract_document_structure", &AIChatSession::proposeDocumentInspection},
        {"transform_document_structure", &AIChatSession::transformDocumentStructure},
    };
    for (const auto& [toolName, runner] : Tools)
    {
        if (name == toolName)
        {
            (this->*runner)(id, arguments);
            return true;
        }
    }
    // The name is the model's own text and may be long, so the log gets it shortened. The call
    // still gets a result, since a chat completion expects an answer to each tool call.
    Log::warn("AIToolLoop: model called unknown tool '", Protocol::abbreviateMessage(name), "' [", requestId, "]");
    completeToolCall(id, toolError("Unknown tool: " + name));
    return true;
}

// Needs a running loop, which it does not check. Callers set this state before they send anything,
// so that the answer, from the user or the kit, finds the loop waiting. The id is kept to complete
// the right call later.
void AIChatSession::waitForTool(const std::string& id, const std::string& name, bool forUser)
{
    (forUser ? _toolLoop->awaitingApproval : _toolLoop->awaitingKitReply) = true;
    _toolLoop->pendingToolCallId = id;
    _toolLoop->pendingToolName = name;
}

void AIChatSession::proposeOutline(const std::string& id, const std::string& arguments)
{
    const JsonUtil::ObjectPtr args = parseArguments(arguments);
    JsonUtil::ObjectPtr outline = args->getObject("outline");
    // Models send the outline in three shapes: as an object under "outline", as JSON text under
    // "outline", or with "slides" at the top level. In the last case the arguments themselves are
    // taken as the outline.
    if (!outline)
    {
        const std::string text = AIUtil::readString(args, "outline");
        if (!text.empty())
            JsonUtil::parseJSON(text, outline);
        else if (args->has("slides"))
            outline = args;
    }
    if (!outline)
    {
        completeToolCall(id, toolError("No outline parameter provided"));
        return;
    }
    // The validator's message goes back to the model as the tool result, so it can correct the
    // outline. An invalid outline is refused even when no retries are left; the count then only
    // decides whether a warning is logged.
    if (const std::optional<std::string> error = DeckSpec::validateOutline(outline, _toolLoop->deckBudgets))
    {
        if (_toolLoop->validationRetriesLeft > 0)
            --_toolLoop->validationRetriesLeft;
        else
            Log::warn("AIToolLoop: outline still invalid after retries [", _toolLoop->requestId, "]: ",
                      Protocol::abbreviateMessage(*error));
        completeToolCall(id, toolError(*error));
        return;
    }
    waitForTool(id, "propose_outline", true);
    // The whole validated outline is kept with the loop, while the client is sent just its slides
    // and title to show to the user.
    _toolLoop->pendingPayload = JsonUtil::objectToString(outline);
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object();
    message->set("requestId", _toolLoop->requestId);
    message->set("slides", outline->get("slides"));
    message->set("title", AIUtil::readString(outline, "title"));
    _owner.sendChatFrame("aichatoutline: " + JsonUtil::objectToString(message));
}

void AIChatSession::evaluateFormula(const std::string& id, const std::string& arguments)
{
    const JsonUtil::ObjectPtr args = parseArguments(arguments);
    const std::string cell = AIUtil::readString(args, "cell");
    const std::string formula = AIUtil::readString(args, "formula");
    // A missing argument and an empty one are treated alike, and the model is told before any wait
    // state is set.
    if (cell.empty() || formula.empty())
    {
        completeToolCall(id, toolError("Missing cell or formula parameter"));
        return;
    }
    waitForTool(id, "evaluate_formula", false);
    sendProgress("evaluate_formula", "Evaluating formula...", "evaluatingFormula");
    // Without the reserved characters encoded, a formula such as =A1&B1 would reach the kit as
    // =A1, with B1 taken for another query parameter.
    _owner.forwardToKit("commandvalues command=.uno:EvaluateFormula?cell=" + Uri::encode(cell, QueryValueReserved) +
                        "&formula=" + Uri::encode(formula, QueryValueReserved));
}

// A non-empty "formulas" wins over a single "cell" and "formula". Both forms end in the same list
// of pairs, so summary, payload and approval work alike for one cell and for many.
void AIChatSession::proposeCellFormulas(const std::string& id, const std::string& arguments)
{
    const JsonUtil::ObjectPtr args = parseArguments(arguments);
    Poco::JSON::Array::Ptr pairs = new Poco::JSON::Array();
    const std::string formulas = AIUtil::readString(args, "formulas");
    if (!formulas.empty())
    {
        Poco::JSON::Array::Ptr list;
        std::string problem = "not an array";
        try
        {
            // Malformed JSON throws while parsing, and valid JSON of another kind, such as a lone
            // object, throws in the extract. Both are Poco exceptions, so either way the list
            // stays null and the model gets the error below.
            list = Poco::JSON::Parser().parse(formulas).extract<Poco::JSON::Array::Ptr>();
        }
        catch (const Poco::Exception& error)
        {
            problem = error.displayText();
        }
        if (!list)
        {
            Log::debug("set_cell_formula: invalid 'formulas' JSON: ", problem,
                       ", payload head: ", formulas.substr(0, LoggedPayloadBytes));
            completeToolCall(id, toolError("Invalid JSON in formulas parameter. Must be an array of {cell, formula} "
                                           "objects."));
            return;
        }
        for (std::size_t i = 0; i < list->size(); ++i)
        {
            // Elements that are no object, or lack a cell or formula, are skipped without failing
            // the batch: of three elements with one incomplete, two are proposed. The call fails
            // only if no pair is left.
            const Poco::JSON::Object::Ptr element = list->getObject(static_cast<unsigned>(i));
            if (element)
                addIfComplete(*pairs, AIUtil::readString(element, "cell"), AIUtil::readString(element, "formula"));
        }
    }
    else
        addIfComplete(*pairs, AIUtil::readString(args, "cell"), AIUtil::readString(args, "formula"));
    if (pairs->size() == 0)
    {
        completeToolCall(id, toolError("No valid cell/formula pairs provided. Use 'cell'+'formula' for one cell or "
                                       "'formulas' array for batch."));
        return;
    }
    // The user approves what is written: every cell and formula, the model's own words only beside them.
    std::string summary;
    // Built from the collected pairs and not from the model's text, so the user sees the same
    // pairs that go into pendingPayload. A pair reads "- B2: `=SUM(A1:A3)`".
    for (std::size_t i = 0; i < pairs->size(); ++i)
    {
        const Poco::JSON::Object::Ptr pair = pairs->getObject(static_cast<unsigned>(i));
        summary += "- " + AIUtil::readString(pair, "cell") + ": `" + AIUtil::readString(pair, "formula") + "`\n";
    }
    // Each pair's line already ends in a line break, so the one added here leaves a blank line
    // before the model's words.
    const std::string modelSummary = AIUtil::readString(args, "summary");
    if (!modelSummary.empty())
        summary += "\n" + modelSummary;
    waitForTool(id, "set_cell_formula", true);
    // Summary and payload are stored before the approval request goes out, as the call below
    // passes on only the tool's name.
    _toolLoop->summary = summary;
    _toolLoop->pendingPayload = arrayToString(pairs);
    sendApprovalRequest("set_cell_formula", std::string());
}

Poco::JSON::Object::Ptr AIChatSession::makeFormulaPair(const std::string& cell, const std::string& formula)
{
    Poco::JSON::Object::Ptr pair = new Poco::JSON::Object();
    pair->set("cell", cell);
    pair->set("formula", formula);
    return pair;
}

// Checks for emptiness only; whether the cell address or the formula is valid is not decided here.
void AIChatSession::addIfComplete(Poco::JSON::Array& pairs, const std::string& cell,
                                  const std::string& formula)
{
    if (!cell.empty() && !formula.empty())
        pairs.add(makeFormulaPair(cell, formula));
}

// Needs no approval: it asks for the catalog of functions and not for the document's content.
void AIChatSession::listCalcFunctions(const std::string& id, const std::string& /*arguments*/)
{
    waitForTool(id, "list_calc_functions", false);
    sendProgress("list_calc_functions", "Loading function catalog...", "loadingFunctionCatalog");
    _owner.forwardToKit("commandvalues command=.uno:CalcFunctionList?english=true");
}

void AIChatSession::extractLinkTargets(const std::string& id, const std::string& /*arguments*/)
{
    waitForTool(id, "extract_link_targets", false);
    sendProgress("extract_link_targets", "Extracting link targets...", "extractingLinkTargets");
    _owner.forwardToKit("extractlinktargets url=interactive");
}

// Nothing goes to the kit here. The finished command is stored as pendingKitCommand and the user
// is asked first, because the reply would hand the document's content to the model.
void AIChatSession::proposeDocumentInspection(const std::string& id, const std::string& arguments)
{
    const JsonUtil::ObjectPtr args = parseArguments(arguments);
    std::string filter = AIUtil::readString(args, "filter");
    const std::string range = AIUtil::readString(args, "range");
    const std::string target = AIUtil::readString(args, "target");
    // Range and target count only for a filter that begins with "text". For other filters they are
    // ignored, which is why an unsafe range is not refused there.
    const bool textMode = filter.size() >= 4 && filter.compare(0, 4, "text") == 0;
    if (textMode && !isSafeRange(range))
    {
        completeToolCall(id, toolError("Invalid range parameter"));
        return;
    }
    if (textMode && !range.empty())
        filter += ",range:" + range;
    // Unlike the range, the target may hold any text, so it is encoded, commas and percent signs
    // included. A heading such as "Costs, 2nd part" then stays one filter part.
    if (textMode && !target.empty())
        filter += ",target:" + Uri::encode(target, "%|,/?:@&=+$#");
    std::string command = "extractdocumentstructure url=interactive";
    if (!filter.empty())
        command += " filter=" + filter;
    waitForTool(id, "extract_document_structure", true);
    _toolLoop->pendingKitCommand = command;
    // Outside text mode the summary is set to empty, which also clears what an earlier tool call
    // of this loop may have left.
    _toolLoop->summary = textMode ? inspectionSummary(range, target) : std::string();
    sendApprovalRequest("extract_document_structure", std::string());
}

void AIChatSession::transformDocumentStructure(const std::string& id, const std::string& arguments)
{
    const JsonUtil::ObjectPtr args = parseArguments(arguments);
    // Models vary the names of the arguments, so a second spelling is tried when the first gives
    // nothing. The same goes for the summary.
    std::string text = AIUtil::readString(args, "transform");
    if (text.empty())
        text = AIUtil::readString(args, "Transforms");
    std::string summary = AIUtil::readString(args, "summary");
    if (summary.empty())
        summary = AIUtil::readString(args, "Summary");
    if (text.empty())
    {
        completeToolCall(id, toolError("No transform parameter provided"));
        return;
    }
    JsonUtil::ObjectPtr transform;
    // The repair has to come before parsing, since a raw line break inside a string would make the
    // parser reject an otherwise good transform.
    if (!JsonUtil::parseJSON(repairControlCharacters(text), transform) || !transform)
    {
        completeToolCall(id, toolError("Invalid JSON in transform parameter. All slides must be in a single "
                                       "SlideCommands array within one Transforms object. Use InsertMasterSlide to "
                                       "add slides within the same array."));
        return;
    }
    // The text is written anew from the parsed object, so a jump sent to the kit below has exactly
    // the content that was checked, not the model's raw wording.
    text = JsonUtil::objectToString(transform);
    if (const std::optional<std::string> error = AIUtil::validateTransformPayload(transform))
    {
        // The budget is shared with outline validation. With two retries left, two invalid
        // transforms go back to the model with the reason; a third is logged and carries on to the
        // steps below.
        if (_toolLoop->validationRetriesLeft > 0)
        {
            --_toolLoop->validationRetriesLeft;
            completeToolCall(id, toolError(*error));
            return;
        }
        Log::warn("AIToolLoop: transform still structurally invalid after retries [", _toolLoop->requestId,
                  "]: ", Protocol::abbreviateMessage(*error));
    }
    // Slide jumps only move the view, so they go straight to the kit, and the loop waits for its
    // reply instead of the user's.
    if (isPureNavigation(transform))
    {
        waitForTool(id, "transform_document_structure", false);
        _owner.forwardToKit(transformCommand(text));
        return;
    }
    // Any transform that is not pure navigation ends up here and is put to the user, together with
    // the model's summary.
    requestTransformApproval(id, "transform_document_structure", transform, summary);
}
