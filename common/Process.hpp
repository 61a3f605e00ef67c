#pragma once
// Facts of the running process (its id, the program's directory) and the
// forced exit that ends the whole process at once. Any thread; the
// application path is set once during initialisation, before readers start.

#include <string>

namespace Util
{
/// The operating system's process id.
int getProcessId();

/// Stores the directory of the program at path, ending with '/'.
void setApplicationPath(const std::string& path);
/// The stored directory; empty until set.
std::string getApplicationPath();

/// Called by forcedExit just before the process ends: the desktop host hands
/// its clipboard over here so the content outlives the process. Null: nothing.
using ClipboardRenderHook = void (*)();
void setClipboardRenderHook(ClipboardRenderHook hook);

/// Ends the process with status at once: no static destructors, no exit
/// handlers, other threads stop with it.
[[noreturn]] void forcedExit(int status);
} // namespace Util
