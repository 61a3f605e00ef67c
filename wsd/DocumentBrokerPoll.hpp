#pragma once
// DocumentBroker::DocumentBrokerPoll: a broker's poll; its thread runs the
// broker's loop from kit acquisition to the exit sequence. Owned by its
// broker, which outlives the thread.

#include "net/SocketPoll.hpp"
#include "wsd/DocumentBroker.hpp"

class DocumentBroker::DocumentBrokerPoll final : public TerminatingPoll
{
public:
    DocumentBrokerPoll(const std::string& name, DocumentBroker& broker)
        : TerminatingPoll(name)
        , _broker(broker)
    {
    }

    /// The stop flag is clear and the process is not terminating.
    bool keepPolling() { return continuePolling(); }

protected:
    void pollingThread() override;

private:
    DocumentBroker& _broker;
};
