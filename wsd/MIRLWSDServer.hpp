#pragma once
// The server's accepting side: the poll ("accept_poll") on which client
// connections are accepted. Created by the server's start-up on "app"; its
// poll runs on its own thread once the main loop starts it.

#include "net/SocketPoll.hpp"

class MIRLWSDServer
{
public:
    /// Accepts connections; it has nothing to do on a wake-up.
    class AcceptPoll : public TerminatingPoll
    {
    public:
        using TerminatingPoll::TerminatingPoll;
    };

    MIRLWSDServer()
        : _acceptPoll("accept_poll")
    {
    }

    AcceptPoll& getAcceptPoll() { return _acceptPoll; }

private:
    AcceptPoll _acceptPoll;
};
