#pragma once
// The program's start on Linux: its main hands argc and argv to runWinMain, which
// fills the run time's wide argument vector (__argc, __wargv) and calls wWinMain as
// Windows would. Called once, on the program's first thread.

#include "platform/win32/Types.hpp"

namespace Platform
{
/// The wide argument vector as the Windows run time keeps it (UTF-16, NUL-ended, a
/// null pointer after the last); valid once runWinMain has started.
extern int __argc;
extern char16_t** __wargv;

using WinMainFunction = int (*)(HINSTANCE instance, HINSTANCE previous, char16_t* commandLine, int show);

/// Fills __argc and __wargv from argv (UTF-8) and returns wWinMain's result. The
/// command line it passes is the arguments after the program, joined by blanks.
int runWinMain(int argc, char** argv, WinMainFunction wWinMain);
} // namespace Platform
