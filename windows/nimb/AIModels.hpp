#pragma once
// The AI model list: the page's "FETCHAIMODELS" call answered on a detached thread
// "aimodels" of its own, which asks the provider's model-list endpoint and posts the
// answer (or an error object) as the call's reply. The worker touches no host state.

#include <string>

#include "platform/win32/Types.hpp"

/// Where the model list of a provider is: the URL, or the error reply when there is none.
struct ModelListEndpoint
{
    std::string url;
    std::string error;
};

/// The preset base URL of a named provider, or the payload's for "custom", + "/v1/models".
ModelListEndpoint modelListEndpoint(const std::string& provider, const std::string& baseUrl);

/// The reply text for a payload: the provider's answer as received, or {"error":"..."}.
std::string fetchAIModelsReply(const std::string& payload);

/// The thread body: answers the call exactly once through sendCallReply.
void fetchAIModels(std::string payload, Platform::HWND window, int viewId, int callId);
