// The tool loop: each provider reply is read, a final answer goes to the
// client, the turn's tool calls run one after another and their results are
// fed back to the model within the turn and nudge budgets.

#include "wsd/AIChatSession.hpp"

#include <algorithm>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/AIChatTexts.hpp"
#include "wsd/AIUtil.hpp"

namespace
{
constexpr std::size_t LoggedReplyBytes = 2000;
/// Tool calls run from one reply; a model asks for a handful, and each may cost a kit round trip.
constexpr uint32_t MaxToolCallsPerTurn = 32;
/// A reply up to this size that cannot hold more calls than the bound reaches the document's thread as it came.
constexpr std::size_t MaxUnreadReplyBytes = 64 * 1024;

/// Whether text may hold an array of more elements than the bound: it takes as many commas, which
/// JSON never escapes.
bool mayHoldMoreThanTheBound(const std::string& text)
{
    std::size_t commas = 0;
    for (const char c : text)
        if (c == ',' && ++commas >= MaxToolCallsPerTurn)
            return true;
    return false;
}

Poco::JSON::Object::Ptr makeMessage(const std::string& role, const std::string& content)
{
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object();
    message->set("role", role);
    message->set("content", content);
    return message;
}
} // namespace

std::size_t AIChatSession::boundToolCalls(std::string& reply)
{
    // A reply that may hold more calls than the bound, or that is large, is read here, on the request
    // thread, whatever escapes its keys are written in: the document's thread gets only what it reads,
    // the first choice with at most the bound of calls, whatever those calls hold.
    if (reply.size() <= MaxUnreadReplyBytes && !mayHoldMoreThanTheBound(reply))
        return 0;
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(reply, object) || !object)
    {
        // No reply to read: its head tells the document's thread as much as the whole.
        if (reply.size() > MaxUnreadReplyBytes)
            reply.resize(MaxUnreadReplyBytes);
        return 0;
    }
    const Poco::JSON::Array::Ptr choices = object->getArray("choices");
    const Poco::JSON::Object::Ptr choice = choices && choices->size() > 0 ? choices->getObject(0) : nullptr;
    Poco::JSON::Object::Ptr message = choice ? choice->getObject("message") : nullptr;
    const Poco::JSON::Array::Ptr toolCalls = message ? message->getArray("tool_calls") : nullptr;
    std::size_t refused = 0;
    if (toolCalls && toolCalls->size() > MaxToolCallsPerTurn)
    {
        Poco::JSON::Array::Ptr kept = new Poco::JSON::Array();
        for (unsigned i = 0; i < MaxToolCallsPerTurn; ++i)
            kept->add(toolCalls->get(i));
        refused = toolCalls->size() - MaxToolCallsPerTurn;
        message->set("tool_calls", kept);
    }
    else if (reply.size() <= MaxUnreadReplyBytes)
        return 0;
    if (reply.size() > MaxUnreadReplyBytes)
    {
        // Only the first choice's message and finish reason are read: the rest stays here.
        Poco::JSON::Object::Ptr read = new Poco::JSON::Object();
        if (choice)
        {
            Poco::JSON::Object::Ptr first = new Poco::JSON::Object();
            for (const char* key : {"finish_reason", "message"})
                if (choice->has(key))
                    first->set(key, choice->get(key));
            Poco::JSON::Array::Ptr only = new Poco::JSON::Array();
            only->add(first);
            read->set("choices", only);
        }
        object = read;
    }
    reply = JsonUtil::objectToString(object);
    return refused;
}

void AIChatSession::handleLLMResponse(const std::string& body, std::size_t refusedToolCalls)
{
    if (!_toolLoop)
        return;
    const std::string requestId = _toolLoop->requestId;
    Log::debug("AIToolLoop: raw LLM response [", requestId, "] (", body.size(),
               " bytes): ", redactApiKey(body).substr(0, LoggedReplyBytes));
    JsonUtil::ObjectPtr reply;
    if (!JsonUtil::parseJSON(body, reply) || !reply)
    {
        Log::warn("AIToolLoop: LLM response is not valid JSON [", requestId, "], bodySize=", body.size(),
                  " bodyHead=", Protocol::abbreviateMessage(body));
        failRequest("noResponse", "No response from AI");
        return;
    }
    const Poco::JSON::Array::Ptr choices = reply->getArray("choices");
    if (!choices || choices->size() == 0)
    {
        Log::warn("AIToolLoop: LLM response missing or empty 'choices' [", requestId,
                  "], bodyHead=", Protocol::abbreviateMessage(body));
        failRequest("noResponse", "No response from AI");
        return;
    }
    const Poco::JSON::Object::Ptr choice = choices->getObject(0);
    if (!choice)
    {
        Log::warn("AIToolLoop: LLM response choices[0] is null [", requestId, "]");
        failRequest("noResponse", "No response from AI");
        return;
    }
    const std::string finishReason = DeckSpec::stringField(choice, "finish_reason");
    const Poco::JSON::Object::Ptr message = choice->getObject("message");
    if (!message)
    {
        Log::warn("AIToolLoop: LLM response choices[0].message is null [", requestId, "], finishReason='",
                  Protocol::abbreviateMessage(finishReason), "'");
        failRequest("noResponse", "No response from AI");
        return;
    }
    const Poco::JSON::Array::Ptr toolCalls = message->getArray("tool_calls");
    if (toolCalls && toolCalls->size() > 0)
        handleToolTurn(message, refusedToolCalls);
    else
        handleTextTurn(message, finishReason, body.size());
}

void AIChatSession::handleToolTurn(Poco::JSON::Object::Ptr message, std::size_t refusedToolCalls)
{
    if (_toolLoop->toolStepsLeft < 1)
    {
        failRequest("tooManyToolSteps", "AI used too many tool steps");
        return;
    }
    --_toolLoop->toolStepsLeft;
    const std::string content = DeckSpec::stringField(message, "content");
    if (!content.empty())
        _toolLoop->summary = content;

    // The turn keeps only the calls that are queued, so that each one the model sees gets a result.
    // The calls beyond the bound are neither kept nor answered one by one: a reply of any size
    // costs the next round and this thread no more than the bound.
    Poco::JSON::Array::Ptr queued = new Poco::JSON::Array();
    const Poco::JSON::Array::Ptr toolCalls = message->getArray("tool_calls");
    const std::vector<PendingToolCall> calls = queueToolCalls(toolCalls, queued);
    _toolLoop->pendingToolCalls.assign(calls.begin(), calls.end());
    _toolLoop->refusedToolCalls =
        refusedToolCalls + (toolCalls->size() - std::min<std::size_t>(toolCalls->size(), MaxToolCallsPerTurn));
    if (_toolLoop->refusedToolCalls > 0)
        Log::warn("AIToolLoop: refused ", _toolLoop->refusedToolCalls, " tool calls of one reply [",
                  _toolLoop->requestId, "]");
    if (queued->size() == 0)
        message->remove("tool_calls");
    else
        message->set("tool_calls", queued);
    _toolLoop->conversation->add(message);
    processNextPendingToolCall();
}

std::vector<PendingToolCall> AIChatSession::queueToolCalls(const Poco::JSON::Array::Ptr& toolCalls,
                                                         Poco::JSON::Array::Ptr queued)
{
    // The first calls of the bound, whatever they hold: those that cannot run are skipped.
    std::vector<PendingToolCall> calls;
    for (std::size_t i = 0; i < toolCalls->size() && i < MaxToolCallsPerTurn; ++i)
    {
        const Poco::JSON::Object::Ptr call = toolCalls->getObject(static_cast<unsigned>(i));
        const Poco::JSON::Object::Ptr function = call ? call->getObject("function") : Poco::JSON::Object::Ptr();
        if (!function)
            continue;
        calls.push_back(PendingToolCall{DeckSpec::stringField(call, "id"), DeckSpec::stringField(function, "name"),
                                        AIUtil::toolArgumentsText(function)});
        queued->add(call);
    }
    return calls;
}

void AIChatSession::handleTextTurn(const Poco::JSON::Object::Ptr& message, const std::string& finishReason,
                                   std::size_t bodySize)
{
    const std::string content = DeckSpec::stringField(message, "content");
    const std::string reasoning = DeckSpec::stringField(message, "reasoning");
    const std::string requestId = _toolLoop->requestId;
    if (!content.empty() || (!reasoning.empty() && _toolLoop->nudgesLeft <= 0))
    {
        if (content.empty())
            Log::warn("AIToolLoop: model still produced only reasoning after a nudge [", requestId,
                      "], surfacing reasoning as the answer");
        sendChatResult(content.empty() ? reasoning : content, requestId);
        _toolLoop.reset();
        return;
    }
    if (!reasoning.empty())
    {
        --_toolLoop->nudgesLeft;
        _toolLoop->conversation->add(makeMessage("user", AIChatTexts::nudge));
        Log::debug("AIToolLoop: reasoning-only turn [", requestId, "], nudging the model to continue");
        callLLMAPI();
        return;
    }
    if (finishReason == "length")
        failRequest("outOfTokens", "The model ran out of tokens before producing output. Try a shorter input or a "
                                   "model with a larger output budget.");
    else if (!finishReason.empty())
        failRequest("noResponse", "No response from AI");
    else
    {
        Log::warn("AIToolLoop: provider returned zero-token blank [", requestId, "], bodySize=", bodySize);
        failRequest("emptyResponse", "The model returned an empty response (no tokens generated). This is usually a "
                                     "temporary provider issue \xE2\x80\x94 please retry, or try a different model.");
    }
}

void AIChatSession::processNextPendingToolCall()
{
    if (!_toolLoop)
        return;
    // A tool that answers at once completes inside executeToolCall: the loop below goes on with
    // the next call instead of recursing, so a long list of calls cannot exhaust the stack.
    if (_toolLoop->runningToolCalls)
    {
        _toolLoop->toolCallCompleted = true;
        return;
    }
    const uint64_t generation = _toolLoop->generation;
    const auto sameLoop = [this, generation] { return _toolLoop && _toolLoop->generation == generation; };
    while (!_toolLoop->pendingToolCalls.empty())
    {
        const PendingToolCall call = std::move(_toolLoop->pendingToolCalls.front());
        _toolLoop->pendingToolCalls.pop_front();
        Log::debug("AIToolLoop: tool call [", call.name, "] id=", call.id, " for request [", _toolLoop->requestId,
                   "]");
        _toolLoop->runningToolCalls = true;
        _toolLoop->toolCallCompleted = false;
        executeToolCall(call.id, call.name, call.arguments);
        if (!sameLoop())
            return;
        _toolLoop->runningToolCalls = false;
        // It waits for the kit or the user, whose answer completes it later.
        if (!_toolLoop->toolCallCompleted)
            return;
    }
    if (_toolLoop->refusedToolCalls > 0)
    {
        _toolLoop->conversation->add(makeMessage(
            "user", "Too many tool calls in one reply: only the first " + std::to_string(MaxToolCallsPerTurn) +
                        " were run and the other " + std::to_string(_toolLoop->refusedToolCalls) +
                        " were refused. Call fewer tools at a time."));
        _toolLoop->refusedToolCalls = 0;
    }
    sendProgress(_toolLoop->pendingToolName, "Thinking...", "thinking");
    callLLMAPI();
}

void AIChatSession::appendToolResult(const std::string& toolCallId, const std::string& content)
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object();
    result->set("role", "tool");
    result->set("tool_call_id", toolCallId);
    result->set("content", content);
    _toolLoop->conversation->add(result);
}

void AIChatSession::completeToolCall(const std::string& toolCallId, const std::string& content)
{
    if (!_toolLoop)
        return;
    if (_deckExpansion)
    {
        onExpansionSlideApplied(content);
        return;
    }
    appendToolResult(toolCallId, content);
    _toolLoop->awaitingKitReply = false;
    _toolLoop->awaitingApproval = false;
    processNextPendingToolCall();
}

void AIChatSession::sendApprovalRequest(const std::string& toolName, const std::string& transformJson)
{
    if (!_toolLoop)
        return;
    Poco::JSON::Object::Ptr approval = new Poco::JSON::Object();
    approval->set("requestId", _toolLoop->requestId);
    if (!_toolLoop->summary.empty())
        approval->set("summary", _toolLoop->summary);
    approval->set("toolName", toolName);
    approval->set("transformJson", transformJson);
    _owner.sendChatFrame("aichatapproval: " + JsonUtil::objectToString(approval));
}

void AIChatSession::requestTransformApproval(const std::string& toolCallId, const std::string& toolName,
                                             const Poco::JSON::Object::Ptr& transform, std::string summary)
{
    if (!_toolLoop)
        return;
    spliceSlideCommands(transform);
    const std::string json = JsonUtil::objectToString(transform);
    _toolLoop->awaitingApproval = true;
    _toolLoop->pendingToolCallId = toolCallId;
    _toolLoop->pendingToolName = toolName;
    _toolLoop->pendingPayload = json;
    _toolLoop->summary = std::move(summary);
    sendApprovalRequest(toolName, json);
}

void AIChatSession::spliceSlideCommands(const Poco::JSON::Object::Ptr& transform)
{
    Poco::JSON::Object::Ptr transforms = transform->getObject("Transforms");
    const Poco::JSON::Array::Ptr commands = transforms ? transforms->getArray("SlideCommands") : Poco::JSON::Array::Ptr();
    if (!commands || !_toolLoop)
        return;
    Poco::JSON::Array::Ptr spliced = new Poco::JSON::Array();
    if (!_toolLoop->designTemplate.empty())
    {
        Poco::JSON::Object::Ptr apply = new Poco::JSON::Object();
        apply->set("ApplyTemplate", _toolLoop->designTemplate);
        spliced->add(apply);
    }
    for (std::size_t i = 0; i < commands->size(); ++i)
    {
        const Poco::Dynamic::Var element = commands->get(static_cast<unsigned>(i));
        Poco::JSON::Object::Ptr command = commands->getObject(static_cast<unsigned>(i));
        if (!command)
        {
            spliced->add(element);
            continue;
        }
        std::vector<std::string> serverOnly;
        for (const auto& member : *command)
        {
            if (AIUtil::isServerOnlySlideCommand(member.first))
                serverOnly.push_back(member.first);
        }
        if (!serverOnly.empty())
        {
            Log::warn("AIToolLoop: dropping model-emitted server-only command '",
                      Protocol::abbreviateMessage(serverOnly.front()), "' [", _toolLoop->requestId, "]");
            for (const std::string& key : serverOnly)
                command->remove(key);
            if (command->size() == 0)
                continue;
        }
        spliced->add(command);
    }
    transforms->set("SlideCommands", spliced);
}
