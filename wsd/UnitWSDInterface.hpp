#pragma once
// The server's hook interface for unit tests of a running server. The server
// application implements it; nothing in the program calls through it.

class UnitWSDInterface
{
public:
    virtual ~UnitWSDInterface() = default;
};
