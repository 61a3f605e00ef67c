// The assistant's "aichatresult: " and "aichatprogress: " frames and the
// mapping of a provider's failed reply to an error for the client.

#include "wsd/AIChatSession.hpp"

#include "common/JsonUtil.hpp"

namespace
{
// Keeps the order of the values, which matters because the client receives them as positional
// arguments. An empty vector would give "[]", so both callers test for emptiness first and leave
// the key out instead.
Poco::JSON::Array::Ptr toArray(const std::vector<std::string>& values)
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    for (const std::string& value : values)
        array->add(value);
    return array;
}

// The pointer is passed by value, but both copies refer to the same object, so the key set here
// shows up in the caller's. An empty value leaves the key out altogether rather than sending "".
void setIfNotEmpty(Poco::JSON::Object::Ptr object, const std::string& key, const std::string& value)
{
    if (!value.empty())
        object->set(key, value);
}

// True when the 429 body's "error" says by "code" or "type" that the quota is used up.
bool isQuotaExhausted(const std::string& reply)
{
    JsonUtil::ObjectPtr object;
    // A body that is no JSON object, or has no "error" object, counts as not exhausted, so
    // mapProviderError reports that 429 as plain rate limiting.
    if (!JsonUtil::parseJSON(reply, object) || !object)
        return false;
    const Poco::JSON::Object::Ptr error = object->getObject("error");
    if (!error)
        return false;
    std::string code;
    JsonUtil::findJSONValue(error, "code", code);
    if (code == "insufficient_quota")
        return true;
    std::string type;
    JsonUtil::findJSONValue(error, "type", type);
    return type == "insufficient_quota";
}
} // namespace

// Leaves the tool loop alone: the request is named by the parameter, and ending the loop is up to
// the caller.
void AIChatSession::sendChatResult(const std::string& content, const std::string& requestId,
                                   const std::string& displayContent, const std::string& displayCode,
                                   const std::vector<std::string>& displayArgs)
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object();
    result->set("success", true);
    result->set("content", content);
    setIfNotEmpty(result, "displayContent", displayContent);
    // The arguments belong to the code, so without a displayCode they are dropped even when given.
    if (!displayCode.empty())
    {
        result->set("displayCode", displayCode);
        if (!displayArgs.empty())
            result->set("displayArgs", toArray(displayArgs));
    }
    result->set("requestId", requestId);
    _owner.sendChatFrame("aichatresult: " + JsonUtil::objectToString(result));
}

// Shares the "aichatresult: " prefix with sendChatResult; "success" tells the two apart. The
// parameters are references, and callers such as failRequest pass the loop's own requestId, so
// they may reset the loop only after this returns.
void AIChatSession::sendChatError(const std::string& code, const std::string& message, const std::string& requestId,
                                  const std::string& arg)
{
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object();
    error->set("success", false);
    error->set("error", message);
    setIfNotEmpty(error, "errorCode", code);
    setIfNotEmpty(error, "errorArg", arg);
    error->set("requestId", requestId);
    _owner.sendChatFrame("aichatresult: " + JsonUtil::objectToString(error));
}

// Takes the request id from the running loop, so it must be called before the loop is reset;
// without a loop no frame goes out.
void AIChatSession::sendProgress(const std::string& toolName, const std::string& status,
                                 const std::string& statusKey, const std::vector<std::string>& statusArgs)
{
    if (!_toolLoop)
        return;
    Poco::JSON::Object::Ptr progress = new Poco::JSON::Object();
    progress->set("requestId", _toolLoop->requestId);
    progress->set("toolName", toolName);
    progress->set("status", status);
    if (!statusKey.empty())
    {
        progress->set("statusKey", statusKey);
        if (!statusArgs.empty())
            progress->set("statusArgs", toArray(statusArgs));
    }
    _owner.sendChatFrame("aichatprogress: " + JsonUtil::objectToString(progress));
}

// Expects a real HTTP status: onChatCompletion has already dealt with 200, 0 (timeout) and -1
// (network error). The reply is read only for a 429, since there the status alone does not tell
// which error applies.
ProviderError mapProviderError(int status, const std::string& reply)
{
    switch (status)
    {
        case 400:
            return {"apiInvalidRequest", "Invalid request", ""};
        case 401:
            return {"apiInvalidKey", "Invalid API key", ""};
        case 403:
            return {"apiKeyPermissions", "API key lacks permissions", ""};
        case 429:
            if (isQuotaExhausted(reply))
                return {"apiQuotaExceeded", "API quota exceeded - check your plan and billing details", ""};
            return {"apiRateLimited", "Rate limited - please wait a moment and retry", ""};
        case 500:
            return {"apiServerError", "API server error - try again later", ""};
        case 503:
            return {"apiServiceUnavailable", "Service temporarily unavailable", ""};
        default:
        {
            // The status goes out both inside the text and as the argument: 502 gives "API error
            // (502)" with the argument "502".
            const std::string arg = std::to_string(status);
            return {"apiError", "API error (" + arg + ")", arg};
        }
    }
}
