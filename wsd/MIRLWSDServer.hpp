#pragma once
// The server's listening side: the poll ("accept_poll") on which client
// connections are accepted, and the making of the two in-process listening
// sockets (clients, kits). Created by the server's start-up on "app" and
// destroyed there; its poll runs on its own thread once the main step starts it.

#include <memory>

#include "net/ServerSocket.hpp"
#include "net/SocketPoll.hpp"

class MIRLWSDServer
{
public:
    /// Accepts connections; it has nothing to do on a wake-up.
    class AcceptPoll : public TerminatingPoll
    {
    public:
        using TerminatingPoll::TerminatingPoll;

    protected:
        void wakeupHook() override {}
    };

    MIRLWSDServer()
        : _acceptPoll("accept_poll")
    {
    }
    /// Joins the accept poll's thread, then the web-server poll's.
    ~MIRLWSDServer();
    MIRLWSDServer(const MIRLWSDServer&) = delete;
    MIRLWSDServer& operator=(const MIRLWSDServer&) = delete;

    AcceptPoll& getAcceptPoll() { return _acceptPoll; }

    /// The listening client socket; its connections go to the web-server
    /// poll. Throws when it cannot listen: the server cannot serve without it.
    static std::shared_ptr<ServerSocket> findServerPort();
    /// The listening kit socket (PrisonerListenFD); its connections go to the
    /// prisoner poll. Throws like findServerPort.
    static std::shared_ptr<ServerSocket> findPrisonerServerPort();
    /// A bound, listening socket; empty when it cannot listen. Type, port and
    /// kind mean nothing to an in-process socket.
    static std::shared_ptr<ServerSocket> getServerSocket(Socket::Type type, int port, int kind,
                                                         Socket::TimePoint creationTime, SocketPoll& clientPoll,
                                                         std::shared_ptr<SocketFactory> factory);

    /// Starts the prisoner poll's thread and puts the kit socket into it.
    void startPrisoners();

private:
    AcceptPoll _acceptPoll;
};
