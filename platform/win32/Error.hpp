#pragma once
// The calling thread's last error and the test switch that makes a named call fail.
// Any thread may call these; the last error is per thread, the switch process-wide.

#include "platform/win32/Types.hpp"

#include <string_view>

namespace Platform
{
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;
constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;

DWORD getLastError();
void setLastError(DWORD error);

/// Test seam: the next `times` calls of the named call (as the Windows call is named,
/// e.g. "OpenClipboard") fail as that call fails on Windows.
void failCall(std::string_view name, int times = 1);

/// Test seam: forget every pending failure.
void clearFailures();

/// Used by the stand-in's calls: true (and one failure used up) when the call must fail now.
bool shouldFail(std::string_view name);
} // namespace Platform
