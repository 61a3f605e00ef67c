#pragma once
// AIChatSession: a client view's AI assistant. Owned by its client session
// and used on the document broker's thread. Until the assistant exists it
// has no pending work: its timer check does nothing and it claims none of
// the kit's replies, which then go on to the client.

#include <chrono>
#include <memory>
#include <string>

class ClientSession;
class Message;

class AIChatSession
{
public:
    explicit AIChatSession(ClientSession& owner)
        : _owner(owner)
    {
    }
    virtual ~AIChatSession() = default;
    AIChatSession(const AIChatSession&) = delete;
    AIChatSession& operator=(const AIChatSession&) = delete;

    ClientSession& owner() const { return _owner; }

    /// Gives up waiting for design information past its deadline; none is awaited yet.
    void checkDesignFetchTimeout(std::chrono::steady_clock::time_point /*now*/) {}

    // The kit's answers to the assistant's own requests: true when one was
    // awaited and the answer is consumed here.
    virtual bool tryConsumeKitError(const std::string& /*command*/, const std::string& /*kind*/) { return false; }
    virtual bool tryConsumeCommandValues(const std::shared_ptr<Message>& /*message*/) { return false; }
    virtual bool tryConsumeDesignTemplates(const std::shared_ptr<Message>& /*message*/) { return false; }
    virtual bool tryConsumeLinkTargets(const std::shared_ptr<Message>& /*message*/) { return false; }
    virtual bool tryConsumeDocumentStructure(const std::shared_ptr<Message>& /*message*/) { return false; }
    virtual bool tryConsumeTransformedDocumentStructure(const std::shared_ptr<Message>& /*message*/)
    {
        return false;
    }

private:
    ClientSession& _owner;
};
