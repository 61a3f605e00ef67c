// A view's settings from its page: the AI provider settings resolved against
// the configuration, the signing material kept for the kit, and the settings
// echoed to the page without the credentials. Broker thread.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include "common/ConfigUtil.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"

namespace
{
/// The public API hosts of hosted AI chat providers; a self-hosted model is rated higher.
constexpr std::array<std::string_view, 8> HostedProviderHosts{
    "api.openai.com",  "api.anthropic.com", "generativelanguage.googleapis.com", "api.mistral.ai",
    "api.groq.com",    "api.deepseek.com",  "api.x.ai",                          "api.cohere.com"};

std::string configured(const std::string& key)
{
    return ConfigUtil::getRegisteredValue<std::string>(key, std::string());
}

bool userSettingsAllowed() { return ConfigUtil::getBool("ai.allow_user_settings", true); }

/// The view's own value of key, when the configuration lets views choose.
std::string viewValue(const JsonUtil::ObjectPtr& settings, const std::string& key)
{
    std::string value;
    if (userSettingsAllowed() && !settings.isNull())
        JsonUtil::findJSONValue(settings, key, value);
    return value;
}

std::string readValue(const JsonUtil::ObjectPtr& settings, const std::string& key)
{
    std::string value;
    JsonUtil::findJSONValue(settings, key, value);
    return value;
}

bool isHostedProvider(const std::string& url)
{
    try
    {
        const std::string host = Util::toLower(Poco::URI(url).getHost());
        return std::find(HostedProviderHosts.begin(), HostedProviderHosts.end(), host) != HostedProviderHosts.end();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

/// "C" for models known to be closed, "B" for other models of a hosted provider, else "A".
std::string ethicalRating(const std::string& model, const std::string& url)
{
    if (model.starts_with("gpt-") && !model.starts_with("gpt-oss"))
        return "C";
    if (model.starts_with("o1") || model.starts_with("o3") || model.starts_with("o4"))
        return "C";
    if (model.starts_with("claude-") || model.starts_with("gemini-"))
        return "C";
    return isHostedProvider(url) ? "B" : "A";
}
} // namespace

std::string ClientSession::resolveAISetting(const JsonUtil::ObjectPtr& settings, const std::string& key,
                                            const std::string& configKey) const
{
    std::string value = viewValue(settings, key);
    return value.empty() ? configured(configKey) : value;
}

namespace
{
/// A key goes only with the URL it belongs to: a view's own URL takes the
/// view's key alone, never the configured one. Returns {url, key, view's key}.
std::array<std::string, 3> resolveEndpoint(const ClientSession& session, const JsonUtil::ObjectPtr& settings,
                                           const std::string& urlKey, const std::string& urlConfig,
                                           const std::string& apiKey, const std::string& apiKeyConfig)
{
    const std::string viewUrl = viewValue(settings, urlKey);
    const std::string viewKey = viewValue(settings, apiKey);
    if (!viewUrl.empty())
        return {viewUrl, viewKey, viewKey};
    return {configured(urlConfig), session.resolveAISetting(settings, apiKey, apiKeyConfig), viewKey};
}
} // namespace

bool ClientSession::resolveAIProviderSettings(const JsonUtil::ObjectPtr& settings, std::string& modelName,
                                              std::string& rating)
{
    auto [url, key, viewKey] =
        resolveEndpoint(*this, settings, "aiProviderURL", "ai.api_url", "aiProviderAPIKey", "ai.api_key");
    setAiProviderAPIKey(std::move(key));
    setAiProviderModel(resolveAISetting(settings, "aiProviderModel", "ai.model"));
    setAiProviderURL(std::move(url));
    _viewAIProviderAPIKey = std::move(viewKey);

    const bool isConfigured = !aiProviderAPIKey().empty() && !aiProviderModel().empty() && !aiProviderURL().empty();
    modelName = isConfigured ? aiProviderModel() : std::string();
    rating = isConfigured ? ethicalRating(aiProviderModel(), aiProviderURL()) : "U";
    return isConfigured;
}

void ClientSession::resolveAIImageSettings(const JsonUtil::ObjectPtr& settings)
{
    auto [url, key, viewKey] = resolveEndpoint(*this, settings, "aiImageProviderURL", "ai.image_api_url",
                                               "aiImageProviderAPIKey", "ai.image_api_key");
    // Without an image URL pictures go to the chat's; a configured image key goes only to the
    // configured one, never to a chat URL that the page chose, and without one it is not used.
    if (url.empty() && !key.empty() && key != viewKey)
    {
        url = configured("ai.api_url");
        if (url.empty())
            key.clear();
    }
    setAiImageProviderAPIKey(std::move(key));
    setAiImageProviderURL(std::move(url));
    setAiImageModel(resolveAISetting(settings, "aiImageModel", "ai.image_model"));
    setAiImageSize(resolveAISetting(settings, "aiImageSize", "ai.image_size"));
    _viewAIImageProviderAPIKey = std::move(viewKey);
}

void ClientSession::restoreStoredSecrets(JsonUtil::ObjectPtr& settings) const
{
    // Only what the view gave itself comes back: a configured key never
    // reaches a URL that the page chose.
    const std::array<std::pair<std::string, const std::string*>, 4> secrets{{
        {"aiProviderAPIKey", &_viewAIProviderAPIKey},
        {"aiImageProviderAPIKey", &_viewAIImageProviderAPIKey},
        {"zoteroAPIKey", &zoteroAPIKey()},
        {"signatureKey", &signatureKey()},
    }};
    for (const auto& [key, remembered] : secrets)
    {
        const std::string flagKey = key + "Stored";
        if (!settings->has(flagKey))
            continue;
        bool stored = false;
        JsonUtil::findJSONValue(settings, flagKey, stored);
        settings->remove(flagKey);
        if (stored)
            settings->set(key, *remembered);
    }
}

bool ClientSession::handleUpdateViewSettings(const std::string& firstLine)
{
    JsonUtil::ObjectPtr settings;
    if (!JsonUtil::parseJSON(firstLine.size() > 19 ? std::string_view(firstLine).substr(19) : std::string_view(),
                             settings))
    {
        Log::warn(getName(), ": Failed to parse updateviewsettings JSON");
        return true;
    }

    restoreStoredSecrets(settings);
    std::string modelName;
    std::string rating;
    const bool aiConfigured = resolveAIProviderSettings(settings, modelName, rating);
    resolveAIImageSettings(settings);

    setAiRequestTimeout(readValue(settings, "aiRequestTimeout"));
    setZoteroAPIKey(readValue(settings, "zoteroAPIKey"));
    setSignatureCert(readValue(settings, "signatureCert"));
    setSignatureKey(readValue(settings, "signatureKey"));
    setSignatureCa(readValue(settings, "signatureCa"));
    if (!signatureCert().empty() || !signatureKey().empty() || !signatureCa().empty())
    {
        JsonUtil::ObjectPtr privateInfo;
        if (authorprivateinfo().empty() || !JsonUtil::parseJSON(authorprivateinfo(), privateInfo))
            privateInfo = new Poco::JSON::Object;
        privateInfo->set("SignatureCert", signatureCert());
        privateInfo->set("SignatureKey", signatureKey());
        privateInfo->set("SignatureCa", signatureCa());
        setAuthorprivateinfo(JsonUtil::objectToString(privateInfo));
    }

    for (const char* key : {"aiProviderAPIKey", "aiProviderModel", "aiProviderURL", "aiImageProviderAPIKey",
                            "aiImageProviderURL", "aiImageModel", "signatureKey"})
        settings->remove(key);
    // The page keeps no private key; it learns that the server holds one.
    if (!signatureKey().empty())
        settings->set("signatureKeyStored", true);
    settings->set("aiConfigured", aiConfigured);
    if (aiConfigured)
        settings->set("aiModelName", modelName);
    settings->set("aiEthicalRating", rating);
    sendTextFrame("viewsetting: " + JsonUtil::objectToString(settings));
    Log::debug(getName(), ": Updated view settings for session [", getId(), "], aiConfigured=",
               aiConfigured ? "true" : "false");
    return true;
}
