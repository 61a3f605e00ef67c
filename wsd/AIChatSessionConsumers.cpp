// The kit's answers to the assistant's commands, offered by the client
// session before it handles them itself: each completes the waiting tool
// call it belongs to; design templates start the waiting request or deck;
// a truncated document makes the user choose a scope.

#include "wsd/AIChatSession.hpp"

#include <algorithm>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Message.hpp"
#include "wsd/AIUtil.hpp"

namespace
{
// The caps on layouts and masters limit how many elements are looked at, not how many are kept.
constexpr unsigned MaxLayouts = 100;
constexpr unsigned MaxMasters = 50;
constexpr std::size_t MaxArtDirectionBytes = 300;
// The longest UTF-8 character has 4 bytes, which bounds how far a cut may run past the limit.
constexpr std::size_t MaxArtDirectionCharBytes = 4;

// Tools whose kit answer is not a transform result.
bool isReadTool(const std::string& toolName)
{
    return toolName == "evaluate_formula" || toolName == "list_calc_functions" ||
           toolName == "extract_link_targets" || toolName == "extract_document_structure";
}

// Keeps the order of first appearance. The linear search is cheap, as the callers look at no more
// than 100 and 50 elements.
void appendOnce(std::vector<std::string>& list, const std::string& value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// On one line, runs of blanks and control bytes made one blank, cut after 300 bytes on a character boundary.
std::string cleanArtDirection(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and be
        // taken for control bytes below.
        const auto byte = static_cast<unsigned char>(c);
        if (out.size() >= MaxArtDirectionBytes)
        {
            // Past the limit only continuation bytes (0x80 to 0xBF) are added, to finish a
            // character already begun. With 299 bytes written, a 3-byte character still goes in
            // whole and gives 302; the next character stops the loop. The second bound ends a
            // malformed run of continuation bytes at 304.
            if (byte < 0x80 || byte > 0xBF || out.size() >= MaxArtDirectionBytes + MaxArtDirectionCharBytes)
                break;
            out += c;
        }
        else if (byte < 0x21 || byte == 0x7F)
        {
            // Adds a blank only after a non-blank, which drops leading blanks and shrinks each run
            // to one.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        }
        else
            out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// A missing, zero or negative budget leaves the optional as it was, so "no limit given" stays
// distinct from a number.
void readBudget(const Poco::JSON::Object::Ptr& budgets, const std::string& key, std::optional<int32_t>& out)
{
    int value = 0;
    if (JsonUtil::findJSONValue(budgets, key, value) && value > 0)
        out = value;
}

// Section targets of a text document, depth first, names in byte order.
void collectSectionChoices(const Poco::JSON::Object::Ptr& node, Poco::JSON::Array::Ptr choices)
{
    std::vector<std::string> names = node->getNames();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        if (const Poco::JSON::Object::Ptr child = node->getObject(name))
        {
            collectSectionChoices(child, choices);
            continue;
        }
        std::string value;
        // A value that cannot be converted to a string is skipped; the other targets are still
        // collected.
        try
        {
            value = node->get(name).convert<std::string>();
        }
        catch (const Poco::Exception&)
        {
            continue;
        }
        // Filters by the type at the end of the target: "Intro|outline" becomes a choice,
        // "Sales|table" does not.
        if (value.ends_with("|outline") || value.ends_with("|region"))
        {
            Poco::JSON::Object::Ptr choice = new Poco::JSON::Object();
            choice->set("label", name);
            choice->set("value", value);
            choices->add(choice);
        }
    }
}

// This text is shown to the user, the next one goes to the model in the same sendChatResult call.
// Both describe the same two ways on, so they need to change together.
const char* const NarrowSheetDisplay =
    "This sheet is too large to read in full. To narrow it down, you can:\n\n"
    "- Select a range of cells in the sheet, then ask your question again\n"
    "- Reply with a range to focus on, like `A1:D100`";

const char* const NarrowSheetForModel =
    "The sheet is too large to read in full. The user is currently choosing how to narrow down the read. They "
    "will either "
    "select a range and send the question again (the selection then arrives inline as "
    "\"[Selected text from document: ...]\" and you can answer without making another tool call), or reply with a "
    "range "
    "such as 'A1:D100', in which case call extract_document_structure with filter='text' and "
    "range='<their range>'. Do not call extract_document_structure without a range argument again on this "
    "document.";
} // namespace

// Takes only what it recognises and leaves the rest at its defaults. A null argument gives a
// default DesignInfo, so callers can pass the result of getObject unchecked.
DesignInfo parseDesignInfo(const Poco::JSON::Object::Ptr& commandValues)
{
    DesignInfo design;
    if (!commandValues)
        return design;
    if (const Poco::JSON::Array::Ptr layouts = commandValues->getArray("layouts"))
    {
        for (unsigned i = 0; i < std::min<std::size_t>(layouts->size(), MaxLayouts); ++i)
        {
            // Fetched as a Var because the array may hold other types; elements that are not
            // strings, and unknown layout names, are left out.
            const Poco::Dynamic::Var element = layouts->get(i);
            if (element.isString() && AIUtil::isKnownLayoutName(element.toString()))
                appendOnce(design.layouts, element.toString());
        }
    }
    if (const Poco::JSON::Array::Ptr masters = commandValues->getArray("masters"))
    {
        for (unsigned i = 0; i < std::min<std::size_t>(masters->size(), MaxMasters); ++i)
        {
            const std::string role = DeckSpec::stringField(masters->getObject(i), "role");
            if (!role.empty() && role != "other")
                appendOnce(design.masterRoles, role);
        }
    }
    design.artDirection = cleanArtDirection(DeckSpec::stringField(commandValues, "artDirection"));
    if (const Poco::JSON::Object::Ptr budgets = commandValues->getObject("budgets"))
    {
        readBudget(budgets, "maxSlides", design.maxSlides);
        readBudget(budgets, "maxItemsPerBullets", design.maxItemsPerBullets);
        readBudget(budgets, "maxItemLength", design.maxItemLength);
        readBudget(budgets, "maxTitleLength", design.maxTitleLength);
    }
    return design;
}

// The common test for whether an answer belongs to the running tool call. It is false without a
// loop, so a true result also means _toolLoop may be dereferenced.
bool AIChatSession::awaitsKitReplyFor(const std::string& toolName) const
{
    return _toolLoop && _toolLoop->awaitingKitReply && _toolLoop->pendingToolName == toolName;
}

// Needs a running loop, which callers establish through awaitsKitReplyFor. The flag is cleared
// first, so the wait is over by the time the result is handed on.
void AIChatSession::completeKitWait(const std::string& content)
{
    _toolLoop->awaitingKitReply = false;
    completeToolCall(_toolLoop->pendingToolCallId, content);
}

// Pairs an answer with the oldest open question, relying on answers coming in the order of the
// questions. If question 7 was given up and 8 is waiting, the first answer takes 7 off the queue
// and is stale, and the second takes 8 and goes to the tool. Each call uses up one question, so
// call it once per answer.
AIChatSession::StructureAnswer AIChatSession::takeStructureAnswer()
{
    const bool toolWaits = awaitsKitReplyFor("extract_document_structure");
    // With no question on record the answer goes to a waiting tool call, if there is one;
    // otherwise it was not asked for here.
    if (_structureQuestions.empty())
        return toolWaits ? StructureAnswer::Tool : StructureAnswer::Unasked;
    const uint64_t question = _structureQuestions.front();
    _structureQuestions.pop_front();
    if (_deckExpansion && _deckExpansion->presentationQuestion == question)
        return StructureAnswer::Deck;
    if (toolWaits && _toolLoop->structureQuestion == question)
        return StructureAnswer::Tool;
    Log::debug("AIChat: dropping the kit's answer to a document-structure question given up");
    return StructureAnswer::Stale;
}

// Settles all cases but the tool's own. True means the answer is used up, false leaves it to the
// client session, and no value tells the caller to complete the waiting tool call itself. An
// absent structure means the kit reported an error instead.
std::optional<bool> AIChatSession::settleStructureAnswer(const std::optional<std::string>& structure,
                                                        const std::string& error)
{
    switch (takeStructureAnswer())
    {
        case StructureAnswer::Deck:
            if (!structure)
                Log::warn("AIChat: the kit could not tell the presentation's slides (", error,
                          "); the deck's first slide is added after the last");
            // Called for an error too, so the deck goes on without knowing the existing slides
            // rather than waiting forever.
            answerPresentationQuestion(structure);
            return true;
        case StructureAnswer::Stale:
            return true;
        case StructureAnswer::Unasked:
            return false;
        case StructureAnswer::Tool:
            break;
    }
    return std::nullopt;
}

bool AIChatSession::tryConsumeKitError(const std::string& command, const std::string& kind)
{
    // An error answers a question just as a structure does, so it must take its place off the
    // queue; otherwise the next answer would be paired with the wrong question. Only the tool's
    // own case goes on to the table below.
    if (command == "extractdocumentstructure")
    {
        if (const std::optional<bool> settled = settleStructureAnswer(std::nullopt, kind))
            return *settled;
    }
    // Maps the kit's command name to the tool that waits for it. Errors of commands not listed
    // here are left to the client session.
    static const std::pair<const char*, const char*> Commands[] = {
        {"extractlinktargets", "extract_link_targets"},
        {"extractdocumentstructure", "extract_document_structure"},
        {"transformdocumentstructure", "transform_document_structure"},
    };
    const auto row = std::find_if(std::begin(Commands), std::end(Commands),
                                  [&](const auto& entry) { return command == entry.first; });
    if (row == std::end(Commands) || !awaitsKitReplyFor(row->second))
        return false;
    Log::warn("AIToolLoop: kit error for ", command, ": ", kind);
    completeKitWait(toolError(command + " failed: " + kind));
    return true;
}

// Two tools get their answers as command values. The tool that waits decides which command name is
// accepted, so values the client asked for itself pass through to the session.
bool AIChatSession::tryConsumeCommandValues(const std::shared_ptr<Message>& message)
{
    const bool formula = awaitsKitReplyFor("evaluate_formula");
    if (!formula && !awaitsKitReplyFor("list_calc_functions"))
        return false;
    const std::string payload = message->getJsonPayload();
    JsonUtil::ObjectPtr object;
    // Compared by prefix, so a command name that continues after it still matches.
    if (!JsonUtil::parseJSON(payload, object) || !object ||
        !DeckSpec::stringField(object, "commandName")
             .starts_with(formula ? ".uno:EvaluateFormula" : ".uno:CalcFunctionList"))
        return false;
    completeKitWait(payload);
    return true;
}

bool AIChatSession::tryConsumeLinkTargets(const std::shared_ptr<Message>& message)
{
    if (!awaitsKitReplyFor("extract_link_targets"))
        return false;
    completeKitWait(message->getJsonPayload());
    return true;
}

bool AIChatSession::tryConsumeDocumentStructure(const std::shared_ptr<Message>& message)
{
    // Beyond this point the answer is the waiting tool's, which also guarantees that _toolLoop is
    // set.
    if (const std::optional<bool> settled = settleStructureAnswer(message->getJsonPayload(), std::string()))
        return *settled;
    _toolLoop->awaitingKitReply = false;
    const std::string payload = message->getJsonPayload();
    // If choices were offered, the loop has been reset and there is no call left to complete;
    // touching _toolLoop then would dereference null.
    if (!offerScopeChoicesIfTruncated(payload))
        completeToolCall(_toolLoop->pendingToolCallId, payload);
    return true;
}

// Serves two stages of one tool call: first the reply to the transform itself, then the replies to
// the image insertions that follow it. The call completes only after the last stage it needs.
bool AIChatSession::tryConsumeTransformedDocumentStructure(const std::shared_ptr<Message>& message)
{
    if (!_toolLoop)
        return false;
    ToolLoopState& loop = *_toolLoop;
    if (loop.awaitingKitReply && !isReadTool(loop.pendingToolName))
    {
        loop.awaitingKitReply = false;
        const std::string payload = message->getJsonPayload();
        if (!loop.imagesPending)
            completeToolCall(loop.pendingToolCallId, payload);
        else if (_owner.hasDocumentBroker())
        {
            // The reply is held back while images are made, and becomes the tool's result once
            // they are done.
            loop.transformReply = payload;
            generateNextTransformImage();
        }
        else
        {
            // Without a document broker no images can be inserted, so the call completes with the
            // transform's reply alone.
            loop.imagesPending = false;
            completeToolCall(loop.pendingToolCallId, payload);
        }
        return true;
    }
    if (!loop.imagesPending)
        return false;
    // Counts down one reply per insertion: with two pending, the first reply leaves 1 and returns,
    // the second reaches 0 and goes on to the check below. A failed insertion is logged and still
    // counted, so it cannot hold up the call.
    if (loop.pendingImageInsertions > 0)
    {
        --loop.pendingImageInsertions;
        const std::string payload = message->getJsonPayload();
        JsonUtil::ObjectPtr result;
        bool success = false;
        if (JsonUtil::parseJSON(payload, result) && result)
        {
            JsonUtil::findJSONValue(result, "success", success);
            if (!success)
                Log::warn("Image insertion transform failed: ", Protocol::abbreviateMessage(payload));
        }
        if (loop.pendingImageInsertions > 0)
            return true;
    }
    // Completes only when no image job is left to start; until then the reply is consumed and the
    // call stays open.
    if (loop.nextImageJob >= loop.imageJobs.size())
    {
        loop.imagesPending = false;
        completeToolCall(loop.pendingToolCallId, transformResultWithImageNote(loop.transformReply));
    }
    return true;
}

// Returns true if it ended the request by asking the user to narrow the read; the loop is gone
// then. False means the payload should go to the model as it is, which includes truncated
// documents with no section to offer.
bool AIChatSession::offerScopeChoicesIfTruncated(const std::string& payload)
{
    JsonUtil::ObjectPtr object;
    if (!_toolLoop || !JsonUtil::parseJSON(payload, object) || !object)
        return false;
    const Poco::JSON::Object::Ptr docStructure = object->getObject("DocStructure");
    const Poco::JSON::Object::Ptr bodyText = docStructure ? docStructure->getObject("BodyText") : nullptr;
    bool truncated = false;
    if (!bodyText || !JsonUtil::findJSONValue(bodyText, "truncated", truncated) || !truncated)
        return false;
    const std::string requestId = _toolLoop->requestId;
    if (_toolLoop->docType == "spreadsheet")
    {
        // The model's text comes first and the user's third: the model learns how to read the
        // coming reply, the user sees only the options.
        sendChatResult(NarrowSheetForModel, requestId, NarrowSheetDisplay, "narrowSheet");
        _toolLoop.reset();
        return true;
    }
    const Poco::JSON::Object::Ptr targets = bodyText->getObject("link_targets");
    if (_toolLoop->docType != "text" || !targets)
        return false;
    Poco::JSON::Array::Ptr choices = new Poco::JSON::Array();
    collectSectionChoices(targets, choices);
    // An empty list would leave the user with nothing to pick, so the truncated text is passed on
    // instead.
    if (choices->size() == 0)
        return false;

    Poco::JSON::Object::Ptr offer = new Poco::JSON::Object();
    offer->set("choices", choices);
    offer->set("context", "writer-section");
    offer->set("requestId", requestId);
    _owner.sendChatFrame("aichatchoices: " + JsonUtil::objectToString(offer));

    std::string values;
    std::string list;
    for (unsigned i = 0; i < choices->size(); ++i)
    {
        const Poco::JSON::Object::Ptr choice = choices->getObject(i);
        // The model gets the exact target strings, joined like "Intro|outline, Notes|region"; the
        // user's list shows only the labels.
        values += (i ? ", " : "") + choice->getValue<std::string>("value");
        list += "- " + choice->getValue<std::string>("label") + "\n";
    }
    sendChatResult("The document is too large to read in full. The user is picking which section to scope the read "
                   "by. Available section target strings: " +
                       values +
                       ". When the user picks one, call extract_document_structure with that exact target string as "
                       "the target argument. Then answer the user's earlier request using only the content of the "
                       "chosen section.",
                   requestId, "This document is too large to read in full. Pick a section to focus on:\n\n" + list,
                   "pickSection", {list});
    // The request ends here without a tool result. The pick comes as a new message, and the text
    // above tells the model what to do with it.
    _toolLoop.reset();
    return true;
}

// Matches the answer by command name to the chat request or the deck that waits for it. An answer
// for another design is left to the client session, and the waiting one keeps waiting.
bool AIChatSession::tryConsumeDesignTemplates(const std::shared_ptr<Message>& message)
{
    if (!_pendingChatRequest && !_pendingDeckExpansion)
        return false;
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(message->getJsonPayload(), object) || !object)
        return false;
    const std::string commandName = DeckSpec::stringField(object, "commandName");
    if (_pendingChatRequest && _pendingChatRequest->designCommand == commandName)
    {
        const DesignInfo design = parseDesignInfo(object->getObject("commandValues"));
        // Moved out before the launch, which empties the member: a repeated answer finds nothing
        // waiting and cannot start the request twice.
        const std::unique_ptr<PendingChatRequest> request = std::move(_pendingChatRequest);
        launchChatRequest(*request, design);
        return true;
    }
    if (!_pendingDeckExpansion || _pendingDeckExpansion->designCommand != commandName)
        return false;
    const DesignInfo design = parseDesignInfo(object->getObject("commandValues"));
    const std::unique_ptr<PendingDeckExpansion> pending = std::move(_pendingDeckExpansion);
    // The deck needs a running loop. If that has ended meanwhile, the answer is still consumed and
    // the stored outline is dropped.
    if (_toolLoop)
    {
        // The design's budgets must be in place before the first slide is expanded.
        applyDeckBudgets(design);
        startDeckExpansion(pending->outline);
    }
    return true;
}
