#pragma once
// AIChatSession: a client view's AI assistant. Owned by its client session
// and used on the document broker's thread. Until the assistant exists it
// has no pending work, so its timer check does nothing.

#include <chrono>

class ClientSession;

class AIChatSession
{
public:
    explicit AIChatSession(ClientSession& owner)
        : _owner(owner)
    {
    }

    ClientSession& owner() const { return _owner; }

    /// Gives up waiting for design information past its deadline; none is awaited yet.
    void checkDesignFetchTimeout(std::chrono::steady_clock::time_point /*now*/) {}

private:
    ClientSession& _owner;
};
