#pragma once
// What tests may see of the in-process socket table beyond the exported
// functions: how many pairs it still keeps and whom it wakes. Any thread.

#include <cstddef>

namespace FakeSocketTesting
{
/// Pairs with an open end; pairs whose both ends are closed are not kept.
std::size_t livePairs();
/// Blocked calls waiting for a change of the descriptor's pair.
std::size_t waitersOn(int fd);
/// Blocked fakeSocketWaitAny calls.
std::size_t waitAnyCallers();
/// Wake-ups sent to blocked calls since the process started.
std::size_t wakeups();
} // namespace FakeSocketTesting
