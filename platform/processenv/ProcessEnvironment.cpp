#include "platform/processenv/ProcessEnvironment.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace Platform::ProcessEnvironment
{
namespace
{
// A leaf lock: callers may hold locks of their own around a call here; under it no other lock
// is taken and nothing runs but the C library's environment calls and copies of their results
// (and the test hooks, set only while no other thread uses the environment). A refused write
// is reported after it is released.
std::mutex EnvironmentMutex;
// Under EnvironmentMutex.
bool StartUpOver = false;
std::function<void()> WriteHook;
std::function<void()> WaitHook;

std::unique_lock<std::mutex> lockEnvironment()
{
    std::unique_lock<std::mutex> lock(EnvironmentMutex, std::try_to_lock);
    if (!lock.owns_lock())
    {
        if (WaitHook)
            WaitHook();
        lock.lock();
    }
    return lock;
}

void reportRefusal(const char* what, const char* name)
{
    std::fprintf(stderr, "processenv: caller error: %s %s after start-up would reshape the environment; refused\n",
                 what, name);
}
} // namespace

std::optional<std::string> get(const char* name)
{
    const auto lock = lockEnvironment();
    const char* found = std::getenv(name);
    if (!found)
        return std::nullopt;
    return std::string(found);
}

std::string value(const char* name) { return get(name).value_or(std::string()); }

void set(const char* name, const std::string& value)
{
    {
        const auto lock = lockEnvironment();
        // Replacing an entry's value leaves the table in place; adding one may move it.
        if (!StartUpOver || std::getenv(name))
        {
            if (WriteHook)
                WriteHook();
            ::setenv(name, value.c_str(), 1);
            return;
        }
    }
    reportRefusal("setting the new variable", name);
}

void unset(const char* name)
{
    {
        const auto lock = lockEnvironment();
        if (!StartUpOver)
        {
            if (WriteHook)
                WriteHook();
            ::unsetenv(name);
            return;
        }
    }
    reportRefusal("unsetting", name);
}

std::vector<std::string> entries()
{
    const auto lock = lockEnvironment();
    std::vector<std::string> result;
    for (char** each = environ; *each; ++each)
        result.emplace_back(*each);
    return result;
}

void endStartUp()
{
    const auto lock = lockEnvironment();
    StartUpOver = true;
}

void setWriteHook(std::function<void()> hook) { WriteHook = std::move(hook); }

void setWaitHook(std::function<void()> hook) { WaitHook = std::move(hook); }

void reopenStartUp()
{
    const auto lock = lockEnvironment();
    StartUpOver = false;
}
} // namespace Platform::ProcessEnvironment
