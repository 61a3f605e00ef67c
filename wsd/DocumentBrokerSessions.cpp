// The broker's client sessions: removing and ending them.

#include "common/Exceptions.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "net/ProtocolHandler.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/Process.hpp"

void DocumentBroker::removeSession(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    if (session->isViewLoaded())
        rememberViewPosition(*session);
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

std::shared_ptr<ClientSession> DocumentBroker::findSessionByKitViewId(int viewId) const
{
    for (const auto& [id, session] : _sessions)
        if (session->getKitViewId() == viewId)
            return session;
    return nullptr;
}
