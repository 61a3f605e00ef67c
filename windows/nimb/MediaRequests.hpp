#pragma once
// The document views' media answers: requests for "/media" and "/mediavtt" (also
// under "/mirl") name a document (WOPISrc) and an embedded medium (Tag); the host
// serves the medium's file from the document's broker, one byte range at a time.
// Everything here runs on "main", inside the web views' resource callbacks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/WebView2.hpp"

/// A half-open byte range [first, second).
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

/// The one "bytes=" range of a Range header value within a file of size bytes;
/// nothing when it is malformed, names several ranges or cannot be satisfied.
std::optional<ByteRange> parseRangeHeader(std::string_view value, std::uint64_t size);

/// Answers status and reason with no content; extraHeaders: CR LF ended lines.
Platform::HRESULT respondWithoutBody(Platform::ICoreWebView2Environment* environment,
                                     Platform::ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                                     const char16_t* reason, const std::u16string& extraHeaders);

/// Answers one intercepted request with a media file; a failure code when the
/// request is left unanswered.
Platform::HRESULT webResourceRequestedHandler(Platform::ICoreWebView2Environment* environment,
                                              Platform::ICoreWebView2* sender,
                                              Platform::ICoreWebView2WebResourceRequestedEventArgs* args);

/// The handler a document view registers: webResourceRequestedHandler with the
/// environment the view was made with.
Platform::ComPtr<Platform::ICoreWebView2WebResourceRequestedEventHandler>
mediaRequestHandler(Platform::ComPtr<Platform::ICoreWebView2Environment> environment);
