// Chat-completions requests: the body built from the running loop, posted
// through the host's transport, and the completion brought back onto the
// document broker's thread and judged by its HTTP status.

#include "wsd/AIChatSession.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/AIHttpTransport.hpp"
#include "common/ConfigUtil.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "net/SocketPoll.hpp"
#include "wsd/AIUtil.hpp"

namespace
{
constexpr int DefaultTimeoutSecs = 300;
constexpr int MinTimeoutSecs = 10;
constexpr int FullToolSteps = 13;
/// The head of an error reply that the document's thread reads; providers send a short JSON error.
constexpr std::size_t MaxErrorReplyBytes = 64 * 1024;
} // namespace

int parseRequestTimeout(const std::string& text)
{
    if (text.empty())
        return DefaultTimeoutSecs;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return DefaultTimeoutSecs;
    return value <= MinTimeoutSecs ? MinTimeoutSecs : static_cast<int>(value);
}

bool isTemperatureRejected(const std::string& reply)
{
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(reply, object) || !object)
        return false;
    const Poco::JSON::Object::Ptr error = object->getObject("error");
    return error && DeckSpec::stringField(error, "param") == "temperature";
}

int AIChatSession::requestTimeoutSeconds() const
{
    return parseRequestTimeout(_owner.getAIChatSettings().requestTimeout);
}

void AIChatSession::callLLMAPI()
{
    if (!_toolLoop)
        return;
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object();
    body->set("model", _toolLoop->model);
    body->set("messages", _toolLoop->conversation);
    body->set("tools", buildToolDefinitions(_toolLoop->docType));
    if (!_toolLoop->omitTemperature)
        body->set("temperature", 0.1);
    body->set("tool_choice", "auto");

    // The owner (and this assistant with it) lives until the completion ran or was dropped.
    std::shared_ptr<void> keepAlive = _owner.keepAlive();
    const uint64_t generation = _toolLoop->generation;
    auto refused = std::make_shared<std::size_t>(0);
    postChatCompletion(
        JsonUtil::objectToString(body),
        [this, keepAlive, generation, refused](int status, const std::string& reply, const std::string&)
        { onChatCompletion(generation, status, reply, *refused); },
        refused);
}

void AIChatSession::postChatCompletion(std::string body, ChatCompletion completion,
                                       std::shared_ptr<std::size_t> refused)
{
    if (!_toolLoop)
        return;
    const std::string authorization = "Bearer " + _toolLoop->apiKey;
    Log::debug("AIToolLoop: sending request [", _toolLoop->requestId, "] round ",
               FullToolSteps - _toolLoop->toolStepsLeft, " to ", AIUtil::loggableUrl(_toolLoop->endpointUrl));
    // Copied: a completion that runs at once may end the loop.
    const std::string url = _toolLoop->endpointUrl;
    // A reply of very many tool calls, or a large one, is cut on the request thread: this thread only
    // ever reads the bound.
    std::function<void(std::string&)> prepare = [refused](std::string& reply)
    {
        const std::size_t cut = boundToolCalls(reply);
        if (refused)
            *refused = cut;
    };
    postViaTransport(
        _owner.getBrokerPoll(), url, authorization, std::move(body),
        [completion = std::move(completion)](int status, std::string reply) { completion(status, reply, std::string()); },
        std::move(prepare));
}

void AIChatSession::postViaTransport(const std::weak_ptr<SocketPoll>& brokerPoll, const std::string& url,
                                     const std::string& authorization, std::string body, TransportDone done,
                                     std::function<void(std::string& reply)> prepare)
{
    const AIHttpTransport& transport = getAIHttpTransport();
    if (!transport)
    {
        Log::warn("AIChat: no HTTP transport registered for the desktop app");
        done(-1, std::string());
        return;
    }
    // Called once on the request thread: hands done over to the broker's poll,
    // so that its references are released there and not on the request thread.
    // The poll's own reference travels along: once the broker let go of it, the
    // request thread would otherwise destroy the poll, also while the process ends.
    // A poll that is stopping refuses the reply and keeps it for the thread that
    // joins it: released here, it could be the poll's or the session's last reference.
    // A provider may echo a key (its own or another that it was sent): every key this view or the
    // configuration holds is taken out of the reply before anything reads it, on the request thread.
    std::vector<std::string> keys = knownKeys();
    if (authorization.starts_with("Bearer "))
        keys.push_back(authorization.substr(7));
    auto pending = std::make_shared<TransportDone>(std::move(done));
    AIHttpCompletion wrapper =
        [brokerPoll, pending, keys = std::move(keys), prepare = std::move(prepare)](int status, std::string reply)
    {
        reply = AIUtil::redactKeys(std::move(reply), keys);
        if (prepare && status == 200)
            prepare(reply);
        // An error is read for its message alone: what a long one holds beyond its head stays here.
        else if (status != 200 && reply.size() > MaxErrorReplyBytes)
            reply.resize(MaxErrorReplyBytes);
        TransportDone callback = std::move(*pending);
        std::shared_ptr<SocketPoll> poll = brokerPoll.lock();
        if (!poll)
            return;
        SocketPoll& target = *poll;
        target.addCallbackOrKeep([poll = std::move(poll), callback = std::move(callback), status,
                                  reply = std::move(reply)] { callback(status, reply); });
    };
    transport(AIHttpRequest{url, std::move(body), authorization, requestTimeoutSeconds()}, std::move(wrapper));
}

void AIChatSession::onChatCompletion(uint64_t generation, int status, const std::string& reply,
                                     std::size_t refusedToolCalls)
{
    if (!_toolLoop || _toolLoop->generation != generation)
    {
        Log::debug("AIChat: dropping the provider reply of a request that has ended");
        return;
    }
    if (status == 200)
    {
        handleLLMResponse(reply, refusedToolCalls);
        return;
    }
    if (status == 400 && !_toolLoop->omitTemperature && isTemperatureRejected(reply))
    {
        Log::warn("AIChat: model rejected 'temperature'; retrying without it [", _toolLoop->requestId, "]");
        _toolLoop->omitTemperature = true;
        callLLMAPI();
        return;
    }
    if (status == 0)
    {
        failRequest("requestTimeout", "Request timeout");
        return;
    }
    if (status == -1)
    {
        failRequest("networkError", "Network error - please check your connection");
        return;
    }
    Log::warn("AIChat: provider returned HTTP ", status, " for request [", _toolLoop->requestId, "] (",
              reply.size(), " bytes): ", Protocol::abbreviateMessage(reply.data(), reply.size()));
    const ProviderError error = mapProviderError(status, reply);
    sendChatError(error.code, error.message, _toolLoop->requestId, error.arg);
    _toolLoop.reset();
}

void AIChatSession::failRequest(const std::string& code, const std::string& message)
{
    if (!_toolLoop)
        return;
    sendChatError(code, message, _toolLoop->requestId);
    _toolLoop.reset();
}

std::vector<std::string> AIChatSession::knownKeys() const
{
    std::vector<std::string> keys{_owner.getAIChatSettings().apiKey, _owner.getAIImageSettings().apiKey,
                                  ConfigUtil::getRegisteredValue<std::string>("ai.api_key", std::string()),
                                  ConfigUtil::getRegisteredValue<std::string>("ai.image_api_key", std::string())};
    if (_toolLoop)
        keys.push_back(_toolLoop->apiKey);
    return keys;
}

std::string AIChatSession::redactApiKey(std::string text) const
{
    return AIUtil::redactKeys(std::move(text), knownKeys());
}
