#pragma once
// Files dropped on a host window, on "main" only.

#include "platform/win32/Types.hpp"

/// Opens or inserts the files of a drop; point is (-1, -1) outside the client area.
void insertDroppedFile(Platform::HWND hwnd, Platform::HDROP drop, Platform::POINT point);
