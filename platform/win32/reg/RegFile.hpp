#pragma once
// The registry file reader of reg.exe: a UTF-16LE file with a byte-order mark in the
// version 5.00 syntax, holding keys under HKEY_CURRENT_USER with string, DWORD and
// binary values. Runs in reg.exe's one thread.

#include "platform/win32/Registry.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace RegFile
{
/// Bad input; what() is the message reg.exe prints.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The values of the file, in file order.
std::vector<Platform::RegistryValue> parse(const std::string& bytes);
} // namespace RegFile
