#pragma once
// The X screen the program's windows show on, as the stand-in's monitor: its size, and the
// work area its window manager leaves free (_NET_WORKAREA), read once at start on "main".

#include <optional>
#include <string>

#include "platform/win32/Monitor.hpp"

namespace Host
{
/// The screen of the display named (DISPLAY's form) as one primary monitor; nullopt when
/// the display is not set or cannot be opened.
std::optional<Platform::MonitorSpec> xScreenMonitor(const std::string& display);

/// The monitor of a screen of that size whose window manager gives that work area (clipped to
/// the screen; the whole screen when it gives none or an empty one).
Platform::MonitorSpec screenMonitor(Platform::LONG width, Platform::LONG height, std::optional<Platform::RECT> workArea);
} // namespace Host
