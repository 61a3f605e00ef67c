#pragma once
// The host's AI HTTP transport over WinHTTP: every request runs synchronously on a
// detached thread "aihttp" of its own, which calls the request's completion and ends.
// Also the one request routine of the model-list worker. Requests share no state.

#include "common/AIHttpTransport.hpp"

#include <cstddef>
#include <string>

/// A reply body beyond this fails its request (status -1).
constexpr std::size_t MaxHttpReplyBytes = 64 * 1024 * 1024;

/// The outcome of one request: the HTTP status (0 time-out, -1 other failure) and body.
struct HttpResult
{
    int status = -1;
    std::string body;
};

/// What one request thread owns: the request and its completion.
struct AIHttpJob
{
    AIHttpRequest request;
    AIHttpCompletion done;
};

/// One synchronous request with "Content-Type: application/json" and, when
/// authorization is not empty, "Authorization: <authorization>". When timeoutSecs is
/// above 0 it bounds every phase and the whole exchange too: a request still running
/// then is cancelled and fails with status 0. A reply body of more than
/// MaxHttpReplyBytes fails the request, and so does one whose reading fails (status 0 when
/// it timed out). Never throws.
HttpResult winHttpRequest(const std::u16string& verb, const std::string& url, const std::string& authorization,
                          const std::string& body, int timeoutSecs);

/// The request thread: POSTs the job's request and calls its completion once.
void aiHttpThreadMain(AIHttpJob job);

/// Stores the transport in the process-wide slot, replacing any earlier one.
void registerAIHttpTransport();
