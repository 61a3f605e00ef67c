#pragma once
// Test helper: the environment's table as readers outside the program's lock see it (the
// C library's getenv walks it without any lock), and a guard that ends start-up for a scope.

#include <atomic>
#include <cstddef>
#include <cstring>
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

/// One walk as getenv makes it, without the program's lock: the table, its number of
/// entries and whether name is in it. The table's pointers are loaded as atomics, since the
/// C library replaces a value's pointer in place; the strings themselves it never frees.
struct Walk
{
    char** table = nullptr;
    std::size_t count = 0;
    bool found = false;
};

inline Walk walk(const char* name)
{
    Walk result;
    const std::size_t length = std::strlen(name);
    result.table = std::atomic_ref<char**>(environ).load(std::memory_order_acquire);
    for (char** each = result.table;; ++each)
    {
        const char* entry = std::atomic_ref<char*>(*each).load(std::memory_order_acquire);
        if (!entry)
            return result;
        ++result.count;
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            result.found = true;
    }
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
