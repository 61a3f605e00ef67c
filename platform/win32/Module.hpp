#pragma once
// Stand-in for the module file name lookup: the full path of the running
// program. Any thread.

#include <string>

namespace Platform
{
/// The absolute path of the program's executable (UTF-8); empty when unknown.
std::string getModuleFileName();
} // namespace Platform
