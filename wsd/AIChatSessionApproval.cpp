// The user's decision on a pending tool call, the start of a deck from an
// approved outline (with its design fetched first), the step after each
// applied slide, and the cancellation of the running request.

#include "wsd/AIChatSession.hpp"

#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/AIUtil.hpp"

namespace
{
// Both prefix lengths count the blank after the colon: "aichatapprove" has 13 characters, the
// colon and the blank make 15. Payloads are cut out by these lengths alone, so a changed command
// name needs a changed number.
constexpr std::size_t ApprovePrefixLength = 15; // "aichatapprove: "
constexpr std::size_t CancelPrefixLength = 14;  // "aichatcancel: "
// The comparison in handleApprove is strict, so a payload of exactly 5,242,880 bytes is still
// accepted.
constexpr std::size_t MaxApprovalBytes = 5 * 1024 * 1024;

// The text is written for the model, not the user: it goes back as the error of the rejected tool
// call and tells the model how to carry on. Tools without a text of their own get the last one.
std::string rejectionText(const std::string& toolName)
{
    if (toolName == "set_cell_formula")
        return "User rejected the formula insertion. Show them the formula in a code block so they can copy it "
               "manually, and ask if they would like a different formula.";
    if (toolName == "extract_document_structure")
        return "User declined document inspection. Answer their request directly without inspecting the "
               "document. If the request is to create new content, just generate it.";
    return "User rejected the document modification. Explain what you wanted to do and ask if they would like a "
           "different approach.";
}

// A command argument of type string; the value is already escaped for JSON.
std::string typedString(const std::string& escapedValue)
{
    return "{\"type\":\"string\",\"value\":\"" + escapedValue + "\"}";
}
} // namespace

// Checks the message first and the session's state second, then routes the decision by tool. It
// returns true on each path, so a message that is dropped with a warning still counts as handled.
bool AIChatSession::handleApprove(const std::string& message)
{
    // Throws out_of_range for a message shorter than its prefix; the session's handler logs it.
    const std::string payload = message.substr(ApprovePrefixLength);
    if (payload.size() > MaxApprovalBytes)
    {
        Log::warn("AIChatApprove: payload too large: ", payload.size());
        return true;
    }
    JsonUtil::ObjectPtr approval;
    if (!JsonUtil::parseJSON(payload, approval) || !approval)
    {
        Log::warn("AIChatApprove: invalid JSON");
        return true;
    }
    // Only the exact word "approve" approves; any other action is treated as a rejection.
    const bool approved = AIUtil::readString(approval, "action") == "approve";
    // The flag is cleared once a decision is taken, so a second decision on the same call, such as
    // a double click, ends here and does not run the tool twice.
    if (!_toolLoop || !_toolLoop->awaitingApproval)
    {
        Log::warn("AIChatApprove: no pending approval");
        return true;
    }
    std::string requestId;
    // The id is optional: a decision without one applies to the running request, while one that
    // names another request is dropped and leaves the pending call waiting.
    if (JsonUtil::findJSONValue(approval, "requestId", requestId) && requestId != _toolLoop->requestId)
    {
        Log::warn("AIChatApprove: approval for request [", Protocol::abbreviateMessage(requestId),
                  "] does not match the running request [", _toolLoop->requestId, "]");
        return true;
    }
    // Copies, because some branches below reset the loop that owns the originals.
    const std::string callId = _toolLoop->pendingToolCallId;
    const std::string toolName = _toolLoop->pendingToolName;
    // An outline has its own path because its decision may carry an edited outline and a design,
    // and because approval starts a whole deck rather than a single command.
    if (toolName == "propose_outline")
    {
        decideOutline(approval, approved, callId);
        return true;
    }
    if (!approved)
    {
        // A rejection still completes the tool call, with an error as its result, so the model
        // gets an answer to the call it made.
        _toolLoop->awaitingApproval = false;
        completeToolCall(callId, toolError(rejectionText(toolName)));
        return true;
    }
    if (!_owner.hasDocumentBroker())
    {
        // The error goes out before the reset because the request id is read from the loop.
        sendChatError("documentNotAvailable", "Document not available", _toolLoop->requestId);
        _toolLoop.reset();
        return true;
    }
    _toolLoop->awaitingApproval = false;
    // A stored command means the tool's work is done by the kit: the call stays open until the
    // matching tryConsume method gets the reply.
    if (!_toolLoop->pendingKitCommand.empty())
    {
        // A moved-from string has an unspecified value, so it is cleared explicitly; the emptiness
        // test above relies on that.
        const std::string command = std::move(_toolLoop->pendingKitCommand);
        _toolLoop->pendingKitCommand.clear();
        _toolLoop->awaitingKitReply = true;
        // The kit's answer is paired with its question: a late one of a question given up is not this one's.
        _toolLoop->structureQuestion = ++_requestTags;
        _structureQuestions.push_back(_toolLoop->structureQuestion);
        sendProgress(toolName, "Working...", "working");
        _owner.forwardToKit(command);
    }
    else if (toolName == "set_cell_formula")
        writeApprovedFormulas(callId);
    else
        processTransformImageGenerations(1);
    return true;
}

// Ends in one of three ways: a rejection completes the tool call with an error, an invalid outline
// ends the request, and a valid one starts the deck, at once or after its design has arrived.
void AIChatSession::decideOutline(const JsonUtil::ObjectPtr& approval, bool approved, const std::string& callId)
{
    if (!approved)
    {
        _toolLoop->awaitingApproval = false;
        completeToolCall(callId, toolError("User rejected the proposed outline. Ask what they would like changed "
                                           "and propose a new outline."));
        return;
    }
    // An outline sent along with the decision, which the user may have edited, wins over the one
    // stored when the approval was asked for.
    JsonUtil::ObjectPtr outline = approval->getObject("outline");
    if (!outline)
        JsonUtil::parseJSON(_toolLoop->pendingPayload, outline);
    // Edits can break the budgets, so the outline is checked here whichever source it came from. A
    // failure is reported to the user and drops the loop; the model gets no tool result.
    if (const std::optional<std::string> error = DeckSpec::validateOutline(outline, _toolLoop->deckBudgets))
    {
        sendChatError("outlineInvalid", "The edited outline is not valid: " + *error, _toolLoop->requestId, *error);
        _toolLoop.reset();
        return;
    }
    outline = DeckSpec::sanitizeOutline(outline);
    _toolLoop->awaitingApproval = false;
    // True means the start is deferred: tryConsumeDesignTemplates then starts the deck from the
    // stored outline. Starting it here as well would run it twice.
    if (!fetchDesignTemplatesForDeck(approval, outline))
        startDeckExpansion(outline);
}

// Sends one command per stored formula and completes the call straight away. The result lists what
// was sent; no answer from the kit is awaited.
void AIChatSession::writeApprovedFormulas(const std::string& callId)
{
    Poco::JSON::Array::Ptr formulas;
    std::string problem = "not an array";
    // Malformed JSON and a top-level value that is no array both throw a Poco exception, which
    // leaves the pointer null for the single check below.
    try
    {
        formulas = Poco::JSON::Parser().parse(_toolLoop->pendingPayload).extract<Poco::JSON::Array::Ptr>();
    }
    catch (const Poco::Exception& error)
    {
        problem = error.displayText();
    }
    if (!formulas)
    {
        Log::warn("handleApprove: failed to parse stored formulas (internal bug): ", problem);
        completeToolCall(callId, toolError("Internal error parsing stored formulas"));
        return;
    }
    sendProgress("set_cell_formula", "Setting formulas...", "settingFormulas");
    Poco::JSON::Array::Ptr cells = new Poco::JSON::Array();
    std::string lastCell;
    for (std::size_t i = 0; i < formulas->size(); ++i)
    {
        // An element that is not an object gives a null pointer and is skipped.
        const Poco::JSON::Object::Ptr pair = formulas->getObject(static_cast<unsigned>(i));
        if (!pair)
            continue;
        const std::string cell = AIUtil::readString(pair, "cell");
        const std::string formula = AIUtil::readString(pair, "formula");
        // Kept in escaped form, as it is pasted into command text both here and after the loop.
        // The result pair below takes the unescaped strings.
        lastCell = JsonUtil::escapeJSONString(cell);
        _owner.forwardToKit("uno .uno:SetCellFormula {\"Cell\":" + typedString(lastCell) +
                            ",\"Formula\":" + typedString(JsonUtil::escapeJSONString(formula)) + "}");
        cells->add(makeFormulaPair(cell, formula));
    }
    // Moves the cursor to the cell of the last pair. With an empty array nothing was written, so
    // there is no move, and the call completes with an empty list.
    if (!lastCell.empty())
        _owner.forwardToKit("uno .uno:GoToCell {\"ToPoint\":" + typedString(lastCell) + "}");
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object();
    result->set("cells", cells);
    result->set("success", true);
    completeToolCall(callId, JsonUtil::objectToString(result));
}

// Returns true if the deck must wait for its design, false if the caller should start it now. It
// waits only for a valid design name, in a presentation with a document broker, when the request
// has no design yet.
bool AIChatSession::fetchDesignTemplatesForDeck(const Poco::JSON::Object::Ptr& approval,
                                                const Poco::JSON::Object::Ptr& outline)
{
    const std::string name = AIUtil::readString(approval, "designTemplate");
    if (name.empty() || !_toolLoop->designTemplate.empty() || _toolLoop->docType != "presentation" ||
        !isValidDesignName(name) || !_owner.hasDocumentBroker())
        return false;
    _toolLoop->designTemplate = name;
    auto pending = std::make_unique<PendingDeckExpansion>();
    pending->outline = outline;
    pending->designCommand = designCommandFor(name);
    // Stored before the request goes out, because the answer is recognised by comparing its
    // command name with the stored one.
    _pendingDeckExpansion = std::move(pending);
    requestDesignTemplates(_pendingDeckExpansion->designCommand);
    return true;
}

// Replaces any earlier expansion with a fresh one built from the outline, then hands over to
// expandNextSlide, so the state has to be in place before that call.
void AIChatSession::startDeckExpansion(const Poco::JSON::Object::Ptr& outline)
{
    if (!_toolLoop || !outline)
        return;
    auto deck = std::make_unique<DeckExpansionState>();
    deck->title = AIUtil::readString(outline, "title");
    deck->slides = outline->getArray("slides");
    deck->outlineJson = JsonUtil::objectToString(outline);
    _deckExpansion = std::move(deck);
    expandNextSlide();
}

// Books the result of one slide and moves on to the next. A failed slide is recorded and skipped,
// so it does not stop the rest of the deck.
void AIChatSession::onExpansionSlideApplied(const std::string& result)
{
    if (!_deckExpansion || !_toolLoop)
        return;
    DeckExpansionState& deck = *_deckExpansion;
    // The loop's list covers the slide just applied, the deck's list all slides so far. Moving
    // leaves hollow strings behind, hence the clear; without it they would be collected again with
    // the next slide.
    for (std::string& prompt : _toolLoop->failedImagePrompts)
        deck.failedImagePrompts.push_back(std::move(prompt));
    _toolLoop->failedImagePrompts.clear();

    // The kit's reply comes first; a note on failed pictures may follow it.
    JsonUtil::ObjectPtr object;
    bool success = false;
    // Without a note, find returns npos and substr keeps the whole text. With one, only the JSON
    // before the blank line is parsed. A reply that does not parse leaves success false and counts
    // as a failed slide.
    if (JsonUtil::parseJSON(result.substr(0, result.find("\n\nNote: ")), object) && object)
        JsonUtil::findJSONValue(object, "success", success);
    if (success)
        ++deck.slidesApplied;
    else
    {
        // The index starts at 0 and the reported number at 1: a failure at index 2 is listed as
        // slide 3.
        deck.skippedSlides.push_back(static_cast<int32_t>(deck.currentSlide + 1));
        Log::warn("AIChat: deck expansion could not apply slide ", deck.currentSlide + 1, ": ",
                  Protocol::abbreviateMessage(result));
    }
    ++deck.currentSlide;
    // The retry state belongs to the slide just finished and must not carry over to the next.
    deck.retrying = false;
    deck.retryReason.clear();
    expandNextSlide();
}

bool AIChatSession::handleCancel(const std::string& message)
{
    const std::string requestId = message.substr(CancelPrefixLength);
    Log::debug("AIChatCancel: cancelling request [", requestId, "]");
    // The queue of structure questions is left alone on purpose of pairing: with loop and deck
    // gone, an answer still on its way is taken off the queue and dropped as stale by
    // takeStructureAnswer.
    _deckExpansion.reset();
    _pendingDeckExpansion.reset();
    _toolLoop.reset();
    // A request still waiting for its design must not start after the user cancelled it.
    _pendingChatRequest.reset();
    return true;
}
