#pragma once
// The process environment behind one process-wide lock. setenv may move and free the table
// of variables while another thread reads it, so every read, write and copy of the
// environment in the program goes through here, on any thread. Variables that never change
// are best set before any thread starts.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform::ProcessEnvironment
{
/// The variable's value; nullopt when it is not set.
std::optional<std::string> get(const char* name);

/// The variable's value; empty when it is not set.
std::string value(const char* name);

void set(const char* name, const std::string& value);

void unset(const char* name);

/// Every "name=value" entry, in the environment's order.
std::vector<std::string> entries();

/// Test seams, set while no other thread uses the environment. The write hook runs inside
/// the lock in set and unset before the change; the wait hook runs when a caller finds the
/// lock held, just before it waits for it.
void setWriteHook(std::function<void()> hook);
void setWaitHook(std::function<void()> hook);
} // namespace Platform::ProcessEnvironment
