#pragma once
// The script put into every document of a page before its own scripts: the
// chrome.webview object the pages use, and what reports back to the host (messages,
// full screen, window.close, Ctrl+Tab). Text only; Page installs it.

#include <string>

namespace Platform::Chromium
{
/// The binding the shim reports through (one JSON text a call).
inline constexpr const char* shimBinding = "__tarnwickHost";

std::string pageShim();
/// An expression delivering a message event whose data is the JSON value given.
std::string deliverMessageExpression(const std::string& json);
/// An expression dispatching a held key event again (its JSON as the shim sent it).
std::string redispatchKeyExpression(const std::string& keyJson);
/// An expression running script in the page's global scope, giving its result as JSON text.
std::string evaluateToJsonExpression(const std::string& script);
/// The text as a JSON (and so JavaScript) string literal.
std::string jsonQuote(const std::string& text);
} // namespace Platform::Chromium
