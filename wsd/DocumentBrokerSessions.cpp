// The broker's client sessions as they leave: removal, the kit's disconnect
// handshake, loading sessions turned away, and the queries on the session set
// that the save decisions use. All on the broker's thread.

#include <algorithm>
#include <limits>

#include "common/Assertion.hpp"
#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
const char* const DocUnloadingError = "error: cmd=load kind=docunloading";

/// These log lines print flags as 1 and 0.
int bit(bool value) { return value ? 1 : 0; }

/// The session's connection lets go of it; what was queued for it (a refused load or save) goes out first.
void letGo(ClientSession& session)
{
    session.writeQueuedMessages(std::numeric_limits<std::size_t>::max());
    session.dispose();
}

/// A view still loading that has not closed: refused when the document will not take it.
bool isStillLoading(const ClientSession& session)
{
    const SessionState state = session.getState();
    return !session.isCloseFrame() && (state == SessionState::DETACHED || state == SessionState::LOADING);
}

/// Every path that refuses a load tells the page through here, so that it is told once and
/// hears nothing after it.
void tellLoadRefused(ClientSession& session)
{
    if (session.isTurnedAway())
        return;
    Log::info("Rejecting loading session [", session.getId(), "] with ", DocUnloadingError);
    session.sendTextFrame(DocUnloadingError);
    session.turnAway();
}
} // namespace

std::size_t DocumentBroker::removeSession(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    if (!Assertion::precondition(session != nullptr, "session"))
        return _sessions.size();
    const std::string id = session->getId();
    if (session->isViewLoaded())
        rememberViewPosition(*session);
    try
    {
        // The departing session still counts while it is live.
        const std::size_t activeSessions = countActiveSessions();
        // Only the departing session may count as live for an unload: it may have closed already, or be
        // a kept closed editor removed by another view, while that view is live.
        const bool othersLive = haveAnotherLiveSession(id);
        // A closed view kept for its unsaved edits waits for the unload: it is no reason to stay loaded.
        std::size_t keptClosed = 0;
        for (const auto& [otherId, other] : _sessions)
            keptClosed += otherId != id && other->isCloseFrame() && other->getState() != SessionState::WAIT_DISCONNECT;
        const bool lastEditableSession = session->isEditable() && !haveAnotherEditableSession(id);
        Log::info("Removing session [", id, "] on docKey [", _docKey, "] with appDocId [", _appDocId, "]. Have ",
                  _sessions.size(), " sessions (", activeSessions, " active). IsLive: ", bit(session->isLive()),
                  ", IsReadOnly: ", bit(session->isReadOnly()),
                  ", IsAllowChangeComments: ", bit(session->isAllowChangeComments()),
                  ", IsAllowManageRedlines: ", bit(session->isAllowManageRedlines()),
                  ", IsEditable: ", bit(session->isEditable()), ", Unloading: ", bit(_docState.isUnloadRequested()),
                  ", MarkToDestroy: ", bit(_docState.isMarkedToDestroy()),
                  ", LastEditableSession: ", bit(lastEditableSession), ", DontSaveIfUnmodified: 1",
                  ", IsPossiblyModified: ", bit(isPossiblyModified()));

        // Its page is gone: it answers no conflict that its final save meets.
        _departingSessionId = id;
        const bool disconnectNow = mayDisconnectNow(lastEditableSession);
        _departingSessionId.clear();
        if (disconnectNow)
            disconnectSessionInternal(session);

        if (!othersLive)
        {
            // A kept last editor is saved through by the unload.
            if (_saveManager.isSaving() || isAsyncUploading() || !disconnectNow || keptClosed > 0)
            {
                _docState.setUnloadRequested(true);
                Log::debug("Removing last session and will unload after saving and uploading. Setting "
                           "UnloadRequested flag.");
            }
            else if (_sessions.empty())
            {
                markToDestroy();
                Log::debug("No more sessions after removing last. Setting MarkToDestroy flag.");
            }
        }
        else if (_docState.isMarkedToDestroy())
            Assertion::logFailure("Other sessions are still active", "!_docState.isMarkedToDestroy()");
    }
    catch (const std::exception& exc)
    {
        _departingSessionId.clear();
        Log::error("Error while removing session [", id, "]: ", exc.what());
    }
    return _sessions.size();
}

bool DocumentBroker::mayDisconnectNow(bool lastEditableSession)
{
    if (!lastEditableSession)
        return true;
    // The save in flight uploads first; the upload's end disconnects the closed sessions.
    if (_saveManager.isSaving())
        return false;
    const bool sent = autoSave(_alwaysSaveOnExit || isPossiblyModified(), true, true);
    return !sent && !mustKeepLastEditor();
}

bool DocumentBroker::mustKeepLastEditor() const
{
    // Unsaved edits or a failed save: the last editor's view is what a later save goes through.
    const bool unsaved = isPossiblyModified() || _saveManager.saveFailureCount() > 0;
    return unsaved && getCanSave() != CanSave::NoKit;
}

void DocumentBroker::disconnectSessionInternal(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    if (!Assertion::precondition(session != nullptr, "session"))
        return;
    const std::string id = session->getId();
    try
    {
        if (_docState.isUnloadRequested() && haveAnotherLiveSession(id))
            Assertion::logFailure("More than one session is active", "countActiveSessions() <= 1");
        else if (isUnloadStillWanted(id))
        {
            Log::trace("Unload requested while disconnecting session [", id, "], having ", _sessions.size(),
                       " sessions, marking to destroy");
            markToDestroy(id);
        }

        const bool lastEditableSession = session->isEditable() && !haveAnotherEditableSession(id);
        // No storage of this program locks the document.
        Log::trace("Disconnect session internal ", id, ", LastEditableSession: ", bit(lastEditableSession),
                   " destroy? ", bit(_docState.isMarkedToDestroy()), " locked? ", 0, ", have ", _sessions.size(),
                   " sessions (inclusive)");

        if (session->getState() == SessionState::WAIT_DISCONNECT)
        {
            Log::trace("Removing session [", id, "] while waiting for disconnected handshake");
            finalRemoveSession(session);
            return;
        }

        Log::debug("Disconnecting session [", id, "] from Kit");
        const bool hardDisconnect = session->disconnectFromKit();

        std::size_t neitherLiveNorWaiting = 0;
        for (const auto& [otherId, other] : _sessions)
            if (!other->isLive() && other->getState() != SessionState::WAIT_DISCONNECT)
                ++neitherLiveNorWaiting;
        if (neitherLiveNorWaiting + 1 == _sessions.size() && !_docState.isLoaded())
            failLoadingSessions(true);

        if (!_docState.isLoaded() && _sessions.size() <= 1)
        {
            Log::info("Session [", id, "] disconnected but DocKey [", _docKey,
                      "] isn't loaded yet. Marking it to destroy");
            markToDestroy(id);
        }

        if (hardDisconnect)
            finalRemoveSession(session);
    }
    catch (const std::exception& exc)
    {
        Log::error("Error while disconnecting session [", id, "]: ", exc.what());
    }
}

void DocumentBroker::finalRemoveSession(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    if (!Assertion::precondition(session != nullptr, "session"))
        return;
    const std::string id = session->getId();
    try
    {
        const bool readOnly = session->isReadOnly();
        letGo(*session);
        _sessions.erase(id);
        // Mostly the kit's answer to a disconnect: a kit that answers is not stuck.
        _disconnectWaitStart = TimePoint();
        sendDocumentSettingsLive();
        if (Log::isLevelEnabled(Log::Level::Trace))
        {
            std::string remaining;
            for (const auto& [otherId, other] : _sessions)
                remaining += otherId + ' ';
            Log::trace("Removed ", readOnly ? "" : "non-", "readonly session [", id, "] from docKey [", _docKey,
                       "] to have ", _sessions.size(), " session(s): ", remaining);
        }
    }
    catch (const std::exception& exc)
    {
        Log::error("Error while removing session [", id, "]: ", exc.what());
    }
}

void DocumentBroker::failLoadingSessions(bool remove)
{
    Log::trace("Failing any loading sessions with", remove ? "" : "out", " removal");
    for (auto it = _sessions.rbegin(); it != _sessions.rend();)
    {
        const std::shared_ptr<ClientSession> session = it->second;
        if (!isStillLoading(*session))
        {
            ++it;
            continue;
        }
        tellLoadRefused(*session);
        if (!remove)
        {
            ++it;
            continue;
        }
        // Its session goes at once: the page is not left open on nothing.
        session->shutdownTurnedAway(DocUnloadingError);
        it = std::make_reverse_iterator(_sessions.erase(std::next(it).base()));
        // As when the session is forgotten after its handshake: its connection lets go of it.
        letGo(*session);
    }
}

void DocumentBroker::letGoOfSessions(bool onOwnThread)
{
    for (const auto& [id, session] : _sessions)
    {
        // Only the thread that owns the connections writes to them.
        if (onOwnThread)
            letGo(*session);
        else
            session->dispose();
    }
}

void DocumentBroker::refuseLoad(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    tellLoadRefused(*session);
    // The kit still answers the load it has queued; the page is not left open to hear it.
    session->shutdownTurnedAway(DocUnloadingError);
    if (session->disconnectFromKit())
        finalRemoveSession(session);
}

void DocumentBroker::markToDestroy(const std::string& departingId)
{
    _docState.markToDestroy();
    // Such a view would become live in a document on its way out, its input dropped and the
    // document ended under it; its page may open the document anew.
    const auto sessions = _sessions;
    for (const auto& [id, session] : sessions)
        if (id != departingId && isStillLoading(*session))
            refuseLoad(session);
}

std::size_t DocumentBroker::countActiveSessions() const
{
    assertCorrectThread();
    std::size_t count = 0;
    for (const auto& [id, session] : _sessions)
        count += session->isLive();
    return count;
}

bool DocumentBroker::isUnloadStillWanted(const std::string& departingId) const
{
    return _docState.isUnloadRequested() && !haveAnotherLiveSession(departingId);
}

bool DocumentBroker::haveAnotherLiveSession(const std::string& id) const
{
    return std::any_of(_sessions.begin(), _sessions.end(),
                       [&](const auto& entry) { return entry.first != id && entry.second->isLive(); });
}

bool DocumentBroker::haveAnotherEditableSession(const std::string& id) const
{
    assertCorrectThread();
    for (const auto& [otherId, session] : _sessions)
        if (otherId != id && session->isViewLoaded() && session->isEditable())
            return true;
    return false;
}

std::shared_ptr<ClientSession> DocumentBroker::getWriteableSession() const
{
    assertCorrectThread();
    std::shared_ptr<ClientSession> result;
    for (const auto& [id, session] : _sessions)
    {
        const bool qualifies =
            session->isViewLoaded() && session->isEditable() && !session->getAuthorization().isExpired();
        if (qualifies)
        {
            result = session;
            if (session->isDocumentOwner())
                break;
        }
        else if (!result)
            result = session;
    }
    return result;
}

bool DocumentBroker::isPossiblyModified() const
{
    if (haveModifyActivityAfterSaveRequest())
        return true;
    if (_isViewFileExtension)
        return _saveManager.saveFailureCount() > 0;
    return _isModified;
}

std::shared_ptr<ClientSession> DocumentBroker::findSessionByKitViewId(int viewId) const
{
    for (const auto& [id, session] : _sessions)
        if (session->getKitViewId() == viewId)
            return session;
    return nullptr;
}
