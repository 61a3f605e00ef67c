#pragma once
// The process environment behind one process-wide lock. setenv may move and free the table
// of variables while another thread reads it, so every read, write and copy of the
// environment in the program goes through here, on any thread. Other readers (the C library,
// the TLS library) read the table without this lock, so once start-up is over the table keeps
// its shape: main sets every variable the program sets before its first thread and then calls
// endStartUp; from then on a write may only change the value of a variable already there.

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

/// After endStartUp, setting a variable that is not in the table is refused, with a caller
/// error on standard error.
void set(const char* name, const std::string& value);

/// After endStartUp, refused with a caller error on standard error.
void unset(const char* name);

/// Every "name=value" entry, in the environment's order.
std::vector<std::string> entries();

/// Called once by main, after it has set every variable and before its first thread starts.
void endStartUp();

/// Test seams, set while no other thread uses the environment. The write hook runs inside
/// the lock in set and unset before the change; the wait hook runs when a caller finds the
/// lock held, just before it waits for it. reopenStartUp undoes endStartUp.
void setWriteHook(std::function<void()> hook);
void setWaitHook(std::function<void()> hook);
void reopenStartUp();
} // namespace Platform::ProcessEnvironment
