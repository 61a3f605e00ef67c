#pragma once
// The poll that holds kit connections ("prisoner_poll") until a document
// broker takes them. Created by the server's start-up on "app"; runs on its
// own thread once the main step starts it. Each wake-up prunes the finished
// document brokers, unless another thread holds the registry.

#include "net/SocketPoll.hpp"

class PrisonPoll : public TerminatingPoll
{
public:
    using TerminatingPoll::TerminatingPoll;

protected:
    void wakeupHook() override;
};
