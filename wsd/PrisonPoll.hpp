#pragma once
// The poll that holds kit connections ("prisoner_poll") until a document
// broker takes them. Created by the server's start-up on "app"; runs on its
// own thread once the main step starts it. Each wake-up prunes the finished
// document brokers; when another thread holds the registry then, the prune
// is retried shortly instead of waiting for the next wake-up.

#include <atomic>

#include "net/SocketPoll.hpp"

class PrisonPoll : public TerminatingPoll
{
public:
    using TerminatingPoll::TerminatingPoll;

protected:
    void wakeupHook() override;
    void pollingThread() override;

private:
    void prune();

    /// A wake-up found the registry held: a finished broker may still be listed.
    std::atomic<bool> _pruneOwed{false};
};
