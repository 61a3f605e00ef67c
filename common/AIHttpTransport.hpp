#pragma once
// The one process-wide slot through which the AI features send HTTP requests.
// The desktop host sets it once at start-up, before the server thread starts;
// afterwards any thread reads it.

#include <functional>
#include <string>

/// One POST of a JSON body to an AI provider.
struct AIHttpRequest
{
    std::string url;
    std::string body;
    /// Sent verbatim after "Authorization: "; no such header when empty.
    std::string authorization;
    int timeoutSecs = 0;
};

/// Receives the HTTP status (0 on time-out, -1 on any other failure) and the reply body.
using AIHttpCompletion = std::function<void(int status, std::string reply)>;

/// Starts the request and returns at once; calls the completion later, on any thread.
using AIHttpTransport = std::function<void(AIHttpRequest request, AIHttpCompletion done)>;

/// Replaces the slot's transport; the earlier one is destroyed first.
void setAIHttpTransport(AIHttpTransport transport);

/// The transport as last set, or an empty one; callers test it before calling.
const AIHttpTransport& getAIHttpTransport();
