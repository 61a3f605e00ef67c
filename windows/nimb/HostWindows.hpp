#pragma once
// What the host's windows share with the dialogs and the clipboard bridge: the hidden
// owner window (set on "main" once it exists, read on any thread), the failure box of
// a dialog, and the paths of a shell drop handle.

#include <string>
#include <vector>

#include "platform/win32/Types.hpp"

/// Null until the window has been created.
Platform::HWND hiddenOwnerWindow();
void setHiddenOwnerWindow(Platform::HWND window);

/// A dialog step failed: logs the text and shows it in a message box "ERROR"
/// owned by the hidden owner window. The process goes on (open documents keep their edits).
void reportDialogFailure(const char* text);

/// The paths named in a drop handle, in order; empty names are left out.
std::vector<std::u16string> getDroppedFiles(Platform::HDROP drop);
