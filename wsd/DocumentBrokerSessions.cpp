// The broker's client sessions: making, adding, forwarding to the kit,
// removing and ending them.

#include "common/Exceptions.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "net/ProtocolHandler.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/Process.hpp"

namespace
{
void refuse(const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& message)
{
    if (!handler)
        return;
    handler->sendTextMessage(message.data(), message.size());
    handler->shutdown(true, message);
}
} // namespace

std::shared_ptr<ClientSession> DocumentBroker::createNewClientSession(
    const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id, const Poco::URI& uriPublic,
    bool isReadOnly, const RequestDetails& requestDetails)
{
    assertCorrectThread();
    if (isUnloadingUnrecoverably())
    {
        Log::warn("DocBroker [", _docKey, "] is unloading. Rejecting client request to load session [", id, ']');
        refuse(handler, "error: cmd=load kind=docunloading");
        return nullptr;
    }

    try
    {
        if (_docState.clearUnloadRequested())
            Log::info("Unload was requested after uploading, but new clients have joined. Recovering");
        const std::string ready = "progress: { \"id\":\"ready\" }";
        if (handler)
            handler->sendTextMessage(ready.data(), ready.size());
        auto session =
            std::make_shared<ClientSession>(handler, id, shared_from_this(), uriPublic, isReadOnly, requestDetails);
        session->initialize();
        return session;
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception while preparing session [", id, "]: ", exc.what());
        refuse(handler, "error: cmd=internal kind=load");
    }
    return nullptr;
}

std::size_t DocumentBroker::addSession(const std::shared_ptr<ClientSession>& session,
                                       std::unique_ptr<WopiStorage::WOPIFileInfo> /*wopiFileInfo*/)
{
    assertCorrectThread();
    const std::string uri = Uri::hideCredentials(_uriPublic.toString());
    try
    {
        addSessionChecked(session);
    }
    catch (const StorageSpaceLowException& exc)
    {
        Log::error("Out of storage while loading document with URI [", uri, "] for session [", session->getId(),
                   "]: ", exc.what());
        Log::error("Failed to add session to [", _docKey, "] with URI [", uri, "]: ", exc.what());
        broadcastMessage("error: cmd=internal kind=diskfull");
        throw;
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to add session to [", _docKey, "] with URI [", uri, "]: ", exc.what());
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
    session->setState(SessionState::LOADING);
}

std::size_t DocumentBroker::broadcastMessage(const std::string& message) const
{
    for (const auto& [id, session] : _sessions)
        session->sendTextFrame(message);
    return _sessions.size();
}

void DocumentBroker::alertAllUsers(const std::shared_ptr<Message>& message)
{
    assertCorrectThread();
    for (const auto& [id, session] : _sessions)
        session->enqueueSendMessage(message);
}

bool DocumentBroker::forwardToChild(const std::shared_ptr<ClientSession>& session, const std::string& message,
                                    bool binary)
{
    assertCorrectThread();
    const auto it = _sessions.find(session->getId());
    if (it == _sessions.end() || it->second != session)
    {
        Log::warn("Client session [", session->getId(), "] not found to forward message: ",
                  Protocol::redactSecrets(message));
        return false;
    }
    const std::shared_ptr<ChildProcess> child = getChildProcess();
    if (!child || _docState.disconnected() != KitDisconnected::No || child->getPid() <= 1)
    {
        Log::warn("No kit to forward message of session [", session->getId(), "]: ",
                  Protocol::redactSecrets(message));
        return false;
    }
    if (message.rfind("urp ", 0) == 0)
        return child->sendUrpMessage(message);
    return child->sendFrame("child-" + session->getId() + ' ' + message, binary);
}

void DocumentBroker::removeSession(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    if (session->getState() != SessionState::WAIT_DISCONNECT)
        session->disconnectFromKit();
    finalRemoveSession(session);
    if (_sessions.empty())
        requestUnload();
}

void DocumentBroker::finalRemoveSession(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    if (_sessions.erase(session->getId()) == 0)
        return;
    session->dispose();
    Log::trace("Removed session [", session->getId(), "] from docKey [", _docKey, "], ", _sessions.size(),
               " sessions left");
}

void DocumentBroker::shutdownClients(const std::string& closeReason)
{
    Log::info("Terminating ", _sessions.size(), " clients of doc [", _docKey, "] with reason: ", closeReason);
    const auto sessions = _sessions;
    for (const auto& [id, session] : sessions)
    {
        try
        {
            if (session->getState() == SessionState::WAIT_DISCONNECT)
            {
                finalRemoveSession(session);
                continue;
            }
            session->shutdown(true, closeReason);
            removeSession(session);
        }
        catch (const std::exception& exc)
        {
            Log::error("Error while shutting down client [", session->getName(), "]: ", exc.what());
        }
    }
}

void DocumentBroker::failLoadingSessions(bool remove)
{
    Log::trace("Failing any loading sessions with", remove ? "" : "out", " removal");
    const std::string error = "error: cmd=load kind=docunloading";
    for (auto it = _sessions.rbegin(); it != _sessions.rend();)
    {
        const std::shared_ptr<ClientSession>& session = it->second;
        const SessionState state = session->getState();
        if (session->isCloseFrame() || (state != SessionState::DETACHED && state != SessionState::LOADING))
        {
            ++it;
            continue;
        }
        Log::info("Rejecting loading session [", it->first, "] with ", error);
        session->sendTextFrame(error);
        if (remove)
            it = std::make_reverse_iterator(_sessions.erase(std::next(it).base()));
        else
            ++it;
    }
}

std::shared_ptr<ClientSession> DocumentBroker::getWriteableSession() const
{
    assertCorrectThread();
    std::shared_ptr<ClientSession> result;
    for (const auto& [id, session] : _sessions)
    {
        const bool qualifies =
            session->isViewLoaded() && session->isEditable() && !session->getAuthorization().isExpired();
        if (qualifies || !result)
            result = session;
    }
    return result;
}
