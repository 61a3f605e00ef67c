#pragma once
// Random bytes, hexadecimal strings and file names, all drawn from the
// operating system's non-deterministic source. Any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace Util::rng
{
/// n random bytes.
std::vector<char> getBytes(std::size_t n);

/// n characters of "0123456789ABCDEF".
std::string getHexString(std::size_t n);

/// A name of letters and digits, normally n characters (rarely fewer).
std::string getFilename(std::size_t n);
} // namespace Util::rng
