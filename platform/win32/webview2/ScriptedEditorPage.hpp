#pragma once
// The stand-in's scripted editor page, a fixture that stands in for the editor's web
// page at ".../mirl/mirl.html" (it is no product page). It speaks the page's side of
// the host bridge: on load "HULLO" (not in starter mode), the client's version and
// the load line as web messages; it reads the host's delivery scripts, prints what
// the server sends, asks for the first screen's tiles and acknowledges tiles; it
// answers the host's close, thumbnail and backstage scripts; it reports the document's
// modified state as the editor does; and it plays the user's
// steps once the first tiles have arrived. Lives on the views' thread.

#include "platform/win32/webview2/PageBackEnd.hpp"

#include <functional>
#include <string>
#include <vector>

namespace Platform
{
struct ScriptedPageSettings
{
    /// Takes each line the page prints.
    std::function<void(const std::string&)> print;
    /// The user's steps: "type <text>" (waits for the invalidation), "save" (waits for
    /// its result), "close" (the window's close button), ".uno:CloseWin" (the page's
    /// close command) and "msg <message>" (any page message); "start <message>" lines
    /// are the start page's, sent once it has loaded.
    std::vector<std::string> steps;
};

/// Names the file of steps, one a line.
inline constexpr const char* PageStepsVariable = "TARNWICK_PAGE_STEPS";

/// Printing to standard output; the steps of the file that PageStepsVariable names.
ScriptedPageSettings scriptedPageSettingsFromEnvironment();

/// Scripted editor pages for the addresses of "/mirl/mirl.html", blank views for others.
PageBackEnd scriptedPageBackEnd(ScriptedPageSettings settings);
} // namespace Platform
