#include "wsd/DocumentBroker.hpp"

#include <Poco/Exception.h>

#include "common/Exceptions.hpp"
#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/ProcUtil.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "net/SocketPoll.hpp"
#include "net/StreamSocket.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/MIRLWSD.hpp"

/// The broker's poll; its thread runs the broker's loop.
class DocumentBroker::DocumentBrokerPoll final : public TerminatingPoll
{
public:
    DocumentBrokerPoll(const std::string& name, DocumentBroker& broker)
        : TerminatingPoll(name)
        , _broker(broker)
    {
    }

    bool keepPolling() { return continuePolling(); }

protected:
    void pollingThread() override
    {
        _broker.pollThread();
        Log::trace("Waking up world after finishing DocBroker poll");
        SocketPoll::wakeupAllPolls();
    }

private:
    DocumentBroker& _broker;
};

namespace
{
std::atomic<uint64_t> DocBrokerId{1};

/// The broker loop's longest wait; a stop or a queued socket wakes it sooner.
constexpr int64_t PollTimeoutMicroS = 5'000'000;

std::chrono::seconds readLimitLoad()
{
    constexpr std::chrono::seconds def(100);
    try
    {
        const auto limit = MIRLWSD::getConfigValue<std::chrono::seconds>("per_document.limit_load_secs", def,
                                                                         std::chrono::seconds(0));
        return limit.count() < 0 ? def : limit;
    }
    catch (const Poco::Exception&)
    {
        // No server application in this process: the built-in limit.
        return def;
    }
}

std::chrono::seconds limitLoad()
{
    static const std::chrono::seconds limit = readLimitLoad();
    return limit;
}
} // namespace

DocumentBroker::DocumentBroker(ChildType type, std::string uri, Poco::URI uriPublic, std::string docKey,
                               std::string configId, uint32_t appDocId)
    : _type(type)
    , _uriOrig(std::move(uri))
    , _uriPublic(std::move(uriPublic))
    , _docKey(std::move(docKey))
    , _configId(std::move(configId))
    , _appDocId(appDocId)
    , _docId(Util::toHexPadded(DocBrokerId++, 3, '0'))
    , _jailId(_docId)
    , _createdTime(std::chrono::steady_clock::now())
    , _poll(std::make_shared<DocumentBrokerPoll>("docbroker_" + _docId, *this))
{
    Log::info("DocumentBroker [", Uri::hideCredentials(_uriPublic.toString()), "] created with docKey [", _docKey,
              "]");
}

DocumentBroker::~DocumentBroker()
{
    // The poll's thread runs this broker's loop: it must end before the broker does.
    _stop = true;
    _poll->joinThread();
    Log::info("~DocumentBroker [", _docKey, "] destroyed with ", _sessions.size(), " sessions left");
}

std::shared_ptr<DocumentBroker> DocumentBroker::create(ChildType type, const std::string& uri,
                                                       const Poco::URI& uriPublic, const std::string& docKey,
                                                       const std::string& configId, uint32_t appDocId)
{
    return std::make_shared<DocumentBroker>(type, uri, uriPublic, docKey, configId, appDocId);
}

std::weak_ptr<TerminatingPoll> DocumentBroker::getPoll() const { return _poll; }

bool DocumentBroker::isUnloading() const { return _status >= Status::Destroying || _stop || _closeRequested; }

bool DocumentBroker::isUnloadingUnrecoverably() const
{
    return isUnloading() || ShutdownFlags::getShutdownRequestFlag();
}

bool DocumentBroker::isAlive() const { return !_stop || _poll->isAlive() || _childPid > 1; }

void DocumentBroker::stop(const std::string& reason)
{
    Log::debug("Stopping DocumentBroker for docKey [", _docKey, "] with reason: ", reason);
    _stop = true;
    _poll->wakeup();
}

void DocumentBroker::closeDocument(const std::string& reason)
{
    Log::debug("Closing DocumentBroker for docKey [", _docKey, "] with reason: ", reason);
    _closeRequested = true;
    _poll->wakeup();
}

void DocumentBroker::joinThread() { _poll->joinThread(); }

void DocumentBroker::stopIfNeverLoaded(std::chrono::steady_clock::time_point now)
{
    if (_stop || _poll->isAlive() || _docLoaded)
        return;
    if (now - _createdTime > limitLoad())
        stop("neverloaded");
}

void DocumentBroker::pollThread()
{
    Log::info("Starting docBroker polling thread for docKey [", _docKey, "]");
    while (!_stop && _poll->keepPolling() && !ShutdownFlags::getShutdownRequestFlag())
        _poll->poll(PollTimeoutMicroS);
    // The sessions live on this thread: they go with it.
    _sessions.clear();
    _poll->removeSockets();
    Log::info("Finished docBroker polling thread for docKey [", _docKey, "]");
}

void DocumentBroker::assertCorrectThread() const { ProcUtil::assertCorrectThread(_poll->getThreadOwner()); }

void DocumentBroker::moveSocketFrom(const std::shared_ptr<SocketPoll>& fromPoll,
                                    const std::weak_ptr<StreamSocket>& socket, SocketDisposition::MoveFunction callback)
{
    if (!fromPoll->queueTransfer(socket, _poll, std::move(callback), nullptr))
        Log::warn("Failed to queue the move of a socket from [", fromPoll->name(), "] to [", _poll->name(), ']');
}

std::shared_ptr<ClientSession> DocumentBroker::createNewClientSession(
    const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id, const Poco::URI& uriPublic,
    bool isReadOnly, const RequestDetails& requestDetails)
{
    assertCorrectThread();
    if (isUnloading())
    {
        Log::warn("DocBroker [", _docKey, "] is unloading. Rejecting client request to load session [", id, ']');
        const std::string message = "error: cmd=load kind=docunloading";
        handler->sendTextMessage(message.data(), message.size());
        handler->shutdown(true, message);
        return nullptr;
    }

    try
    {
        if (_unloadRequested.exchange(false))
            Log::info("Unload was requested after uploading, but new clients have joined. Recovering");
        const std::string ready = "progress: { \"id\":\"ready\" }";
        handler->sendTextMessage(ready.data(), ready.size());
        auto session =
            std::make_shared<ClientSession>(handler, id, shared_from_this(), uriPublic, isReadOnly, requestDetails);
        session->construct();
        return session;
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception while preparing session [", id, "]: ", exc.what());
        const std::string message = "error: cmd=internal kind=load";
        handler->sendTextMessage(message.data(), message.size());
        handler->shutdown(true, message);
    }
    return nullptr;
}

std::size_t DocumentBroker::addSession(const std::shared_ptr<ClientSession>& session,
                                       std::unique_ptr<WopiStorage::WOPIFileInfo> /*wopiFileInfo*/)
{
    assertCorrectThread();
    try
    {
        addSessionChecked(session);
    }
    catch (const StorageSpaceLowException& exc)
    {
        Log::error("Out of storage while loading document with URI [",
                   Uri::hideCredentials(_uriPublic.toString()), "] for session [", session->getId(), "]: ",
                   exc.what());
        Log::error("Failed to add session to [", _docKey, "] with URI [",
                   Uri::hideCredentials(_uriPublic.toString()), "]: ", exc.what());
        broadcastMessage("error: cmd=internal kind=diskfull");
        throw;
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to add session to [", _docKey, "] with URI [",
                   Uri::hideCredentials(_uriPublic.toString()), "]: ", exc.what());
        throw;
    }
    Log::trace("Added ", (session->isReadOnly() ? "readonly" : "non-readonly"), " session [", session->getId(),
               "] to docKey [", _docKey, "] to have ", _sessions.size(), " sessions");
    return _sessions.size();
}

void DocumentBroker::addSessionChecked(const std::shared_ptr<ClientSession>& session)
{
    if (_addSessionHook)
        _addSessionHook();
    _sessions.emplace(session->getId(), session);
}

void DocumentBroker::broadcastMessage(const std::string& message) const
{
    for (const auto& [id, session] : _sessions)
        session->sendTextFrame(message);
}

void DocumentBroker::handleInput(const std::shared_ptr<Message>& message)
{
    Log::trace("DocumentBroker [", _docKey, "] got kit message [", message->abbr(), ']');
}

void DocumentBroker::disconnectedFromKit(bool /*unexpected*/)
{
    Log::info("DocBroker [", _docKey, "] Disconnected from Kit. Flagging to close");
    closeDocument("docdisconnected");
}
