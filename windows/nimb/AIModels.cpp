/*
 * Turns a page's JSON request for a model list into an HTTP GET to the chosen provider and sends
 * the answer back as the call's reply. fetchAIModels runs the thread: it passes the payload to
 * fetchAIModelsReply, which parses it, gets the URL from modelListEndpoint and makes the request.
 * Problems found on the way travel as ready-made error JSON, so a caller can forward the text
 * without looking into it.
 */
#include "windows/nimb/AIModels.hpp"

#include <map>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/ProcUtil.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/WinHttpTransport.hpp"

namespace
{
constexpr int RequestTimeoutSecs = 30;

// The message goes into the JSON unescaped, so callers pass fixed literals without quotes or
// backslashes.
std::string errorReply(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }

const std::map<std::string, std::string>& providerPresets()
{
    // Each base stands without a trailing slash and without "/v1", since modelListEndpoint appends
    // "/v1/models"; the "groq" path thus becomes "/openai/v1/models".
    static const std::map<std::string, std::string> presets{
        { "openai", "https://api.openai.com" },
        { "groq", "https://api.groq.com/openai" },
        { "together", "https://api.together.xyz" },
        { "mistral", "https://api.mistral.ai" },
    };
    return presets;
}

/// The key is read without the trace line that would put it in the log.
std::string apiKeyOf(const JsonUtil::ObjectPtr& object)
{
    std::string key;
    if (!object->has("apiKey"))
        JsonUtil::findJSONValue(object, "apiKey", key); // logs the missing member only
    else if (!object->isNull("apiKey"))
        key = object->get("apiKey").convert<std::string>();
    return key;
}
} // namespace

ModelListEndpoint modelListEndpoint(const std::string& provider, const std::string& baseUrl)
{
    std::string base;
    if (provider == "custom")
    {
        if (baseUrl.empty())
            return { "", errorReply("Missing baseUrl for custom provider") };
        base = baseUrl;
    }
    else
    {
        const auto preset = providerPresets().find(provider);
        if (preset == providerPresets().end())
            return { "", errorReply("Unknown provider") };
        base = preset->second;
    }
    // A custom base may end in a slash: "/api/" becomes "/api" here and then "/api/v1/models", not
    // "/api//v1/models".
    if (base.ends_with('/'))
        base.pop_back();
    return { base + "/v1/models", "" };
}

std::string fetchAIModelsReply(const std::string& payload)
{
    JsonUtil::ObjectPtr object;
    if (!JsonUtil::parseJSON(payload, object))
        return errorReply("Invalid payload");
    std::string provider;
    std::string baseUrl;
    std::string apiKey;
    try
    {
        JsonUtil::findJSONValue(object, "provider", provider);
        apiKey = apiKeyOf(object);
        JsonUtil::findJSONValue(object, "baseUrl", baseUrl);
    }
    catch (const Poco::Exception&)
    {
        return errorReply("Invalid payload");
    }
    if (provider.empty() || apiKey.empty())
        return errorReply("Missing provider or apiKey");
    const ModelListEndpoint endpoint = modelListEndpoint(provider, baseUrl);
    if (!endpoint.error.empty())
        return endpoint.error;
    const HttpResult result = winHttpRequest(u"GET", endpoint.url, "Bearer " + apiKey, "", RequestTimeoutSecs);
    // A status of 100 or more means the provider answered, so its body is passed on even for an
    // HTTP error such as 401. Only a lower status with an empty body counts as unreachable.
    if (result.status >= 100 || !result.body.empty())
        return result.body;
    return errorReply("Failed to reach the AI provider");
}

// The payload is taken by value so that the thread owns its copy; window, viewId and callId only
// address the reply.
void fetchAIModels(std::string payload, Platform::HWND window, int viewId, int callId)
{
    ProcUtil::setThreadName("aimodels");
    std::string reply;
    // An exception that left a thread's body would end the process, and the page's call would get
    // no reply.
    try
    {
        reply = fetchAIModelsReply(payload);
    }
    catch (const std::exception&)
    {
        reply = errorReply("Invalid payload");
    }
    sendCallReply(window, viewId, callId, Poco::Dynamic::Var(reply));
}
