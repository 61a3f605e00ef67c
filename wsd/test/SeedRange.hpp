#pragma once
// Test helper: which seeds a seeded test's range runs, from the environment. <PREFIX>_SEED=<n>
// replays one seed (in range 0 alone); otherwise <PREFIX>_SEEDS=<n> seeds (defaultCount unless
// set) from <PREFIX>_FIRST (1 unless set) are spread over the ranges. Plain functions: any thread.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace seedrange
{
/// A number from the environment; nullopt when unset or empty.
inline std::optional<uint64_t> envNumber(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value || !*value)
        return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}

/// The seeds range (of ranges) runs.
inline std::vector<uint64_t> seedsOf(const std::string& prefix, int range, int ranges, uint64_t defaultCount)
{
    std::vector<uint64_t> seeds;
    if (const auto one = envNumber(prefix + "_SEED"))
    {
        if (range == 0)
            seeds.push_back(*one);
        return seeds;
    }
    const uint64_t start = envNumber(prefix + "_FIRST").value_or(1);
    const uint64_t count = envNumber(prefix + "_SEEDS").value_or(defaultCount);
    const uint64_t first = start + count * static_cast<uint64_t>(range) / static_cast<uint64_t>(ranges);
    const uint64_t last = start + count * static_cast<uint64_t>(range + 1) / static_cast<uint64_t>(ranges);
    for (uint64_t seed = first; seed < last; ++seed)
        seeds.push_back(seed);
    return seeds;
}
} // namespace seedrange
