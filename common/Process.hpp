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
/// handlers, other threads stop with it (through endProcess). Just before, the
/// clipboard is handed over and every browser the process runs is asked to quit
/// (killed only when it does not within a few seconds).
[[noreturn]] void forcedExit(int status);

/// Ends the process as std::abort does (no saving, a core where they are made), after every
/// browser the process runs was asked to quit as at forcedExit: its scratch folder goes with it.
[[noreturn]] void abortProcess();

/// std::_Exit(status), the one way the program and the test programs end at once. The leak
/// check made at a normal exit is skipped by std::_Exit, so an address build makes it here
/// first: a leak is reported and ends the process with LeakSanitizer's failing status.
/// Not for a forked child that has not called exec: it uses _exit, and holds memory that
/// only the parent's other threads reach.
[[noreturn]] void endProcess(int status);
} // namespace Util
