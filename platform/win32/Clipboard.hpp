#pragma once
// Stand-in for the system clipboard, shared by every thread of the process (tests on
// other threads act as other programs). Opening is exclusive to one thread; emptying
// makes the opener's window the owner; data given as null is announced for delayed
// rendering, and reading it sends WM_RENDERFORMAT to the owner and waits. The
// clipboard owns the blocks handed to it.

#include "platform/win32/Types.hpp"

namespace Platform
{
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;

/// FALSE with ERROR_ACCESS_DENIED while another thread has it open.
BOOL openClipboard(HWND owner);
/// Posts WM_CLIPBOARDUPDATE to the listeners when the content changed while open.
BOOL closeClipboard();
/// Sends WM_DESTROYCLIPBOARD to the former owner, frees all data, and makes the
/// opener's window the owner.
BOOL emptyClipboard();
/// Places (or, with null, announces) a format. Allowed while the caller has the clipboard
/// open, or while its owner renders a format on request. Returns the data handle.
HGLOBAL setClipboardData(UINT format, HGLOBAL data);
/// The format's data, rendered by the owner first when it was announced only; null
/// when absent or when the owner rendered nothing.
HGLOBAL getClipboardData(UINT format);
/// The format after the given one, in the order placed; 0 after the last.
UINT enumClipboardFormats(UINT format);
BOOL isClipboardFormatAvailable(UINT format);
HWND getClipboardOwner();
DWORD getClipboardSequenceNumber();
/// The same id for the same (case-insensitive) name, from 0xC000 on.
UINT registerClipboardFormat(const char16_t* name);
/// Copies the registered name (at most size - 1 characters and a NUL); 0 for a
/// format without a name.
int getClipboardFormatName(UINT format, char16_t* buffer, int size);
BOOL addClipboardFormatListener(HWND hwnd);
BOOL removeClipboardFormatListener(HWND hwnd);

/// Test seam: closes, frees every block and forgets the owner, without messages.
void resetClipboard();
} // namespace Platform
