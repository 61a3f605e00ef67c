// How a document ends: a close request, the loss of its kit, and its clients
// shut down when the broker terminates. All on the broker's thread.

#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/DocumentBrokerPoll.hpp"

void DocumentBroker::closeDocument(const std::string& reason)
{
    assertCorrectThread();
    _docState.setCloseRequested();
    {
        std::lock_guard<std::mutex> lock(_closeReasonMutex);
        _closeReason = reason;
    }
    // Changed in storage: what nobody changed here can go at once; changes
    // still go through the loop, which saves them before it stops.
    if (_documentChangedInStorage && !isPossiblyModified())
    {
        Log::debug("Closing DocumentBroker for docKey [", _docKey, "] and discarding changes with reason: ", reason);
        stop(reason);
        return;
    }
    Log::debug("Closing DocumentBroker for docKey [", _docKey, "] with reason: ", reason);
    _poll->wakeup();
}

void DocumentBroker::disconnectedFromKit(bool unexpected)
{
    assertCorrectThread();
    _docState.setDisconnected(unexpected ? KitDisconnected::Unexpected : KitDisconnected::Normal);
    // No result can come any more: the saves in flight end here, or at the next pass when one runs.
    _saveResultsPending = 0;
    _lateSaveResults = 0;
    _recheckModifiedTime = false;
    const std::string reason = getCloseReason();
    if (reason.empty())
    {
        Log::info("DocBroker [", _docKey, "] Disconnected from Kit. Flagging to close");
        closeDocument("docdisconnected");
    }
    else
        Log::info("DocBroker [", _docKey, "] Disconnected from Kit while closing with reason [", reason, ']');
    failLoadingSessions(false);
}

void DocumentBroker::shutdownClients(const std::string& closeReason)
{
    assertCorrectThread();
    Log::info("Terminating ", _sessions.size(), " clients of doc [", _docKey, "] with reason: ", closeReason);
    // Removal changes the map: walk a copy.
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
