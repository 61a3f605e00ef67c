#pragma once
// Which process made an X window, as the X server knows it (the X-Resource extension): the
// process of the client connection that created it, which no property another program sets can
// change. Called on the thread that owns the display.

#include <X11/Xlib.h>

#include <optional>
#include <sys/types.h>

namespace Host
{
/// The creator's process id; none when the server cannot tell (no X-Resource 1.2, a remote
/// client, a window that went).
std::optional<pid_t> processOfWindow(Display* display, Window window);
} // namespace Host
