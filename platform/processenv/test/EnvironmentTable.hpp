#pragma once
// Test helper: the environment's table as readers outside the program's lock see it (the
// C library's getenv walks it without any lock), and a guard that ends start-up for a scope.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/processenv/ProcessEnvironment.hpp"

extern char** environ;

namespace EnvironmentTable
{
/// Where the table is and the names in it, in its order.
struct Shape
{
    char** table = nullptr;
    std::vector<std::string> names;
    bool operator==(const Shape&) const = default;
};

/// Read under the program's lock.
inline Shape shape()
{
    Shape result;
    for (const std::string& entry : Platform::ProcessEnvironment::entries())
        result.names.push_back(entry.substr(0, entry.find('=')));
    result.table = environ;
    return result;
}

/// One look at the table without the program's lock, as other libraries take it: where it is,
/// its number of entries and whether the C library's getenv finds name. The entries' pointers
/// are loaded as atomics, since the C library replaces a value's pointer in place; the strings
/// are left to the C library, which writes and reads them in ways a sanitizer cannot follow.
struct Walk
{
    char** table = nullptr;
    std::size_t count = 0;
    bool found = false;
};

inline Walk walk(const char* name)
{
    Walk result;
    result.table = std::atomic_ref<char**>(environ).load(std::memory_order_acquire);
    for (char** each = result.table; std::atomic_ref<char*>(*each).load(std::memory_order_acquire); ++each)
        ++result.count;
    result.found = std::getenv(name) != nullptr;
    return result;
}

/// Ends start-up for its scope, as main does for the rest of the program's run.
class StartUpOver
{
public:
    StartUpOver() { Platform::ProcessEnvironment::endStartUp(); }
    ~StartUpOver() { Platform::ProcessEnvironment::reopenStartUp(); }
    StartUpOver(const StartUpOver&) = delete;
    StartUpOver& operator=(const StartUpOver&) = delete;
};
} // namespace EnvironmentTable
