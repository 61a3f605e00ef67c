#pragma once
// What every fuzz target shares: the entry point's declaration and the check
// that turns a broken rule into a crash the fuzzer (or the replay) reports.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace Fuzz
{
/// Aborts with what when a rule does not hold.
inline void check(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "Fuzz check failed: %s\n", what);
    std::abort();
}

inline std::string_view text(const uint8_t* data, std::size_t size)
{
    return size ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
}

/// The input split at its first line feed: (first line, rest).
inline std::pair<std::string_view, std::string_view> splitFirstLine(std::string_view input)
{
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos)
        return {input, {}};
    return {input.substr(0, newline), input.substr(newline + 1)};
}
} // namespace Fuzz
