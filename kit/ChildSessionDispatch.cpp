// The command dispatcher of ChildSession: its first form knows no command yet.

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "kit/ChildSession.hpp"

bool ChildSession::_handleInput(const char* buffer, int length)
{
    Log::debug(getName(), ": No handler for [", Protocol::abbreviateMessage(buffer, static_cast<std::size_t>(length)),
               "]");
    return false;
}
