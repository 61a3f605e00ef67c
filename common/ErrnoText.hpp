#pragma once
// The names and texts of errno values, as log lines and error reports show them. Plain functions
// of their argument: any thread.

#include <string>

namespace Util
{
/// The symbolic name of an errno value ("ENOENT"), or the value in decimal.
std::string errnoName(int value);
/// An errno value as log lines show it: its name, ": " and the system's text.
std::string errnoText(int value);
} // namespace Util
