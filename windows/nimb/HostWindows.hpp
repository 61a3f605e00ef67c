#pragma once
// The host's hidden owner window as the dialogs and the clipboard bridge read it:
// set on "main" once the window exists, read on any thread.

#include "platform/win32/Types.hpp"

/// Null until the window has been created.
Platform::HWND hiddenOwnerWindow();
void setHiddenOwnerWindow(Platform::HWND window);

/// A dialog step failed: logs the text and shows it in a message box "ERROR"
/// owned by the hidden owner window. The process goes on (open documents keep their edits).
void reportDialogFailure(const char* text);
