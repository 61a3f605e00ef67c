#pragma once
// What the host does itself for a document page: printing through the print helper,
// opening links, and swapping the monitors of a full-screen presentation. "main" only.

#include <chrono>
#include <string>

#include "platform/win32/Types.hpp"
#include "windows/nimb/CoreThreadCall.hpp"

struct DocumentTab;

/// The tab's document as PDF in a new folder of its own in the temporary folder, handed to
/// "../Valdrun.exe". Without a loaded document, or without such a folder, nothing is written
/// (logged; the page told of the latter). An export that outlasts exportTimeout is left to end;
/// its folder is removed when it does.
void do_print(const DocumentTab& tab, std::chrono::milliseconds exportTimeout = CoreExportTimeout);

/// Web and mail links go to the shell; a file link to a document opens it as a tab;
/// anything else is refused with a warning.
void openHyperlink(Platform::HWND window, const std::u16string& link);

/// Moves the tab's window (and its secondary window) full screen to the next monitors.
void exchangeMonitors(DocumentTab& tab);
