#pragma once
// The bridge between the office core's clipboard and the system clipboard: the four
// callbacks the core calls on its own threads, delayed rendering of what it offers
// (on "main" when a program asks, on "app" once at exit), and the MIME type to
// clipboard format tables. The hidden owner window owns the clipboard for the core.

#include <string>
#include <vector>

#include "kit/TOKit.hpp"
#include "platform/win32/Types.hpp"

/// Remembers the office and hands it the callback table.
void installClipboardCallbacks(TOKit& office);

// The callbacks of the core's table.
void offerClipboardMimeTypes(const char** mimeTypes);
bool ownsClipboard();
std::vector<std::string> listClipboardMimeTypes();
bool readClipboardContent(const char* mimeType, std::vector<char>& out);

/// The formats that carry a MIME type, in preference order; none for unknown types.
std::vector<Platform::UINT> mimeTypeToClipboardFormats(const std::string& mimeType);
/// The MIME type of a format; empty when the format is not handled.
std::string clipboardFormatToMimeType(Platform::UINT format);

/// A movable block with the core's content of that format, or null.
Platform::HGLOBAL renderClipboardFormat(Platform::UINT format, const std::string& mimeType);
/// Renders every offered format, at most once per process; also the exit hook.
void renderAllClipboardFormats();
/// Opens the clipboard for owner (null: none), with up to ten tries 5 ms apart.
Platform::BOOL try_open_clipboard(Platform::HWND owner);
/// The core's content of one MIME type, asked on the core's thread; false when it has none.
bool getCoreClipboardContent(TOKit& office, const std::string& mimeType, std::vector<char>& out);

/// What the hidden owner window does with WM_RENDERFORMAT, WM_RENDERALLFORMATS and
/// WM_DESTROYCLIPBOARD (then true; its result is 0); false for other messages.
bool handleClipboardOwnerMessage(Platform::UINT message, Platform::WPARAM wParam);
