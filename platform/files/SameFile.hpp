#pragma once
// Whether two paths name one file: the same node through any link, or, where
// either does not exist, the same name however it is spelled. Stateless; any thread.

#include <string>

namespace Platform
{
bool isSameFile(const std::string& one, const std::string& other);
} // namespace Platform
