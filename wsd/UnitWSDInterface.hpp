#pragma once
// The server's hook interface for unit tests of a running server. The server
// application implements it; nothing in the program calls through it.

#include <string>

class UnitWSDInterface
{
public:
    virtual ~UnitWSDInterface() = default;
    /// The jail root of the broker whose kit has pid, or of the first broker
    /// for a negative pid; empty when none matches.
    virtual std::string getJailRoot(int pid) = 0;
};
