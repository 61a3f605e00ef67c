/*
 * Runs one document's life on its own poll thread: it acquires a kit process, then alternates
 * socket polling with one activity step per pass, and at the end reports unsaved work, flushes the
 * sockets and closes the kit. The poll time-out follows the nearest deadline, and the current
 * activity decides whether housekeeping (queued saves, renames, unloading, autosave, upload
 * retries) may run or a stuck save must be ended. Other threads reach the loop by queueing
 * callbacks or by setting the stop flag and waking the poll. That flag is read before and after
 * each poll, and the first close reason given is the one kept.
 */
#include "wsd/DocumentBrokerPoll.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/ShutdownFlags.hpp"
#include "net/StreamSocket.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/Process.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/UploadRequest.hpp"

namespace
{
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds ChildAcquireLimit{25};
constexpr milliseconds ChildRetryPause{50};
// Caps the idle wait that attachChild() derives from the lock refresh period: a period of 900 s
// still polls every 64 s, one of 10 s polls every 10 s.
constexpr int64_t MaxTimeoutMicroS = 64'000'000;
constexpr int64_t UnloadingTimeoutMicroS = 4'000'000;
// runPass() multiplies this by the number of sessions, so three sessions allow 12 MiB of tiles and
// none allow 0.
constexpr std::size_t CacheBytesPerSession = 4 * 1024 * 1024;
constexpr seconds AutosavePostponement{30};
constexpr microseconds FlushLimit{2'000'000};
constexpr microseconds FlushSlice{200'000};
/// Passes in a row that may throw before the broker ends.
constexpr int MaxFailedPassesInARow = 10;

// A deadline that has passed gives 0 rather than a negative wait; one that lies 1.5 s ahead gives
// 1500000.
int64_t microsUntil(DocumentBroker::TimePoint now, DocumentBroker::TimePoint deadline)
{
    return std::max<int64_t>(0, duration_cast<microseconds>(deadline - now).count());
}

/// The activities that the poll ends when their save times out.
bool isSaveActivity(DocumentBroker::DocumentState::Activity activity)
{
    using Activity = DocumentBroker::DocumentState::Activity;
    return activity == Activity::Save || activity == Activity::SaveAs || activity == Activity::Rename;
}

seconds limitLoad()
{
    // The static is filled at the first call, so a later change of the setting has no effect on
    // the running process.
    static const seconds limit =
        ConfigUtil::getRegisteredValue("per_document.limit_load_secs", seconds(100), seconds(0));
    return limit;
}
} // namespace

void DocumentBroker::DocumentBrokerPoll::pollingThread()
{
    _broker.pollThread();
    // The poll counts as running until this function returns: without the
    // mark, the pruning that the wake-up starts would find the broker alive.
    _broker._threadDone = true;
    Log::trace("Waking up world after finishing DocBroker poll");
    SocketPoll::wakeupAllPolls();
}

// ---- Reaching the broker from other threads ----

std::weak_ptr<TerminatingPoll> DocumentBroker::getPoll() const { return _poll; }

bool DocumentBroker::addCallback(std::function<void()> fn)
{
    // The poll would log what escapes without the document; the key is copied, as fn may end the broker.
    return _poll->addCallback(
        [docKey = _docKey, fn = std::move(fn)]
        {
            try
            {
                fn();
            }
            catch (const std::exception& exc)
            {
                Log::error("Exception in a callback of the broker of docKey [", docKey, "]: ", exc.what());
            }
        });
}

void DocumentBroker::assertCorrectThread(const Log::SourceLocationGetter& caller) const
{
    // While the poll is not running there is no owning thread to compare with, so calls made
    // before its start or after its end pass unchecked.
    if (_poll->isAlive())
        ProcUtil::assertCorrectThread(_poll->getThreadOwner(), caller);
}

void DocumentBroker::moveSocketFrom(const std::shared_ptr<SocketPoll>& fromPoll,
                                    const std::weak_ptr<StreamSocket>& socket, SocketDisposition::MoveFunction callback)
{
    if (!fromPoll->queueTransfer(socket, _poll, std::move(callback), nullptr))
        Log::warn("Failed to queue the move of a socket from [", fromPoll->name(), "] to [", _poll->name(), ']');
}

void DocumentBroker::stop(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(_closeReasonMutex);
        // The first non-empty reason stays: after stop("dead"), a stop("unloading") still sets the
        // flag below, but the reason remains "dead". The mutex is needed because callers may be on
        // other threads.
        if (_closeReason.empty() || _closeReason == reason)
        {
            Log::debug("Stopping DocumentBroker for docKey [", _docKey, "] with reason: ", reason);
            _closeReason = reason;
        }
        else
            Log::debug("Stopping DocumentBroker for docKey [", _docKey, "] with existing close reason: ",
                       _closeReason, " (ignoring requested reason: ", reason, ')');
    }
    // The flag is set before the wake-up, so that the woken loop finds it in runPass() and does
    // not go back to sleep.
    _stop.exchange(true);
    _poll->wakeup();
}

bool DocumentBroker::isAlive() const
{
    // A broker counts as alive until it was told to stop and its thread is done. After that a kit
    // with a real process id, above 1, still keeps it alive.
    if (!_stop || (_poll->isAlive() && !_threadDone))
        return true;
    return getPid() > 1;
}

void DocumentBroker::stopIfNeverLoaded(TimePoint now)
{
    // Meant for a broker whose thread is not running: a running one ends through its own loop, and
    // a loaded document is past this limit.
    if (_stop || _poll->isAlive() || _docState.isLoaded())
        return;
    if (now - _createTime > limitLoad())
        stop("neverloaded");
}

void DocumentBroker::joinThread() { _poll->joinThread(); }

// ---- The kit ----

void DocumentBroker::terminateChild(const std::string& reason)
{
    assertCorrectThread();
    Log::info("Terminating doc [", _docKey, "] with reason: ", reason);
    // The clients are shut before the kit is closed. The stop() at the end keeps an earlier close
    // reason if there is one, so the reason given here may reach the clients but not the broker's
    // state.
    shutdownClients(reason);
    if (const std::shared_ptr<ChildProcess> child = getChildProcess())
    {
        Log::info("Terminating child [", child->getPid(), "] of doc [", _docKey, ']');
        child->close();
    }
    stop(reason);
}

std::shared_ptr<ChildProcess> DocumentBroker::acquireChild(TimePoint start)
{
    for (;;)
    {
        if (std::shared_ptr<ChildProcess> child = getNewChild_Blocks(_poll, _configId, _appDocId))
            return child;
        // The limit is looked at only after a failed attempt, so an attempt that itself blocks can
        // take the wait beyond 25 s. The time counts from the start of the thread, not from the
        // latest attempt.
        if (Clock::now() - start > ChildAcquireLimit)
            return nullptr;
        std::this_thread::sleep_for(ChildRetryPause);
        // Checked after each pause, so a stop or a shutdown ends the wait early instead of using
        // up the whole limit.
        if (_stop || !_poll->keepPolling() || ShutdownFlags::getShutdownRequestFlag())
            return nullptr;
    }
}

void DocumentBroker::attachChild(const std::shared_ptr<ChildProcess>& child)
{
    setChildProcess(child);
    child->setDocumentBroker(shared_from_this());
    _loadStamps.stamp("childAssigned");
    Log::info("Doc [", _docKey, "] attached to child [", child->getPid(), ']');
    // These limits are read once, when the kit is attached, and hold for the rest of this broker's
    // life.
    _limitStoreFailures = ConfigUtil::getRegisteredValue("per_document.limit_store_failures", 5);
    _sessionParkTimeout = seconds(ConfigUtil::getRegisteredValue("net.session_park_timeout_secs", 5));
    _defaultTimeoutMicroS =
        std::min<int64_t>(duration_cast<microseconds>(_lockCtx->refreshPeriod()).count(), MaxTimeoutMicroS);
}

// ---- The loop ----

void DocumentBroker::pollThread()
{
    const TimePoint start = Clock::now();
    Log::info("Starting docBroker polling thread for docKey [", _docKey, "]", " and configId [", _configId, "]");
    _loadStamps.stamp("childRequested");

    const std::shared_ptr<ChildProcess> child = acquireChild(start);
    if (!child)
    {
        Log::error("Failed to get new child.");
        // No pass has run and there is no kit to end, so this path does its own short clean-up
        // instead of the exit sequence. The stop flag must still be set, since isAlive() goes by
        // it.
        stop("Failed to get new child.");
        _poll->stop();
        // Its sockets belong to this thread: they go with it.
        _poll->removeSockets();
        MIRLWSD::wakeupPrisonerPoll();
        Log::info("Finished docBroker polling thread for docKey [", _docKey, ']');
        return;
    }
    attachChild(child);

    // The time-out is worked out anew before every pass, because the pass before may have started
    // a save, parked a session or moved a deadline.
    while (runPass(pollTimeoutMicroS(Clock::now())))
    {
    }
    try
    {
        exitSequence();
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception as the broker of docKey [", _docKey, "] ended: ", exc.what());
    }
}

bool DocumentBroker::runPass(int64_t timeoutMicroS)
{
    if (_stop || !_poll->keepPolling())
        return false;
    _poll->poll(timeoutMicroS);
    // The stop flag can be set while the poll sleeps or by a callback it runs. The activity step
    // is then skipped and the exit sequence takes over.
    if (_stop)
    {
        Log::debug("Doc [", _docKey, "] is flagged to stop after returning from poll.");
        return false;
    }
    try
    {
        if (_passHook)
            _passHook();
        const TimePoint now = Clock::now();
        if (_tileCache)
            _tileCache->setMaxCacheSize(_sessions.size() * CacheBytesPerSession);
        Log::trace("Poll: current activity: ", name(_docState.activity()));
        runActivityStep(now);
        _failedPassesInARow = 0;
    }
    catch (const std::exception& exc)
    {
        // The thread goes on and the step runs again at the next pass; one that fails pass after pass
        // ends the document cleanly.
        Log::error("Exception in a pass of the broker of docKey [", _docKey, "]: ", exc.what());
        // Only an unbroken run counts, as a pass that completes sets the counter back to 0: nine
        // failures, a good pass and nine more failures go on, while ten in a row stop the broker.
        if (++_failedPassesInARow >= MaxFailedPassesInARow)
        {
            Log::error("The broker of docKey [", _docKey, "] ends after ", MaxFailedPassesInARow,
                       " failed passes in a row");
            stop("error");
            return false;
        }
    }
    return true;
}

int64_t DocumentBroker::pollTimeoutMicroS(TimePoint now) const
{
    // Starts from the idle wait, shorter while unloading, and shrinks it to the nearest deadline,
    // so that the step which handles the deadline runs close to its time. With an idle wait of 64
    // s, a save sent 20 s ago and a saving time-out of 60 s, the poll waits 40 s.
    int64_t timeout = isUnloading() ? UnloadingTimeoutMicroS : _defaultTimeoutMicroS;
    // A grace deadline that has passed is left out: counted in, it would give 0 at every pass and
    // the loop would spin for as long as the field stays set.
    if (_checkFileInfoGraceDeadline != TimePoint() && _checkFileInfoGraceDeadline > now)
        timeout = std::min(timeout, microsUntil(now, _checkFileInfoGraceDeadline));
    if (_saveManager.isSaving())
        timeout = std::min(timeout, microsUntil(now, _saveManager.lastSaveRequestTime() + _saveManager.savingTimeout()));
    if (_owedResultWaitStart != TimePoint())
        timeout = std::min(timeout, microsUntil(now, _owedResultWaitStart + _saveManager.savingTimeout()));
    timeout = endKeepingTimeoutMicroS(now, timeout);
    // A parked session needs a pass when its parking time runs out, even if no socket has traffic
    // by then.
    for (const auto& [id, session] : _sessions)
        if (session->isLive() && session->isParked())
            timeout = std::min(timeout, microsUntil(now, session->getParkedTime() + _sessionParkTimeout));
    return timeout;
}

void DocumentBroker::runActivityStep(TimePoint now)
{
    using Activity = DocumentState::Activity;
    giveUpOnSilentKit(now);
    endOwedResultWait(now);
    // A page that can answer again called the end off: what it kept was for that end alone.
    if (canAnswerConflict())
        resetEndKeeping();
    const Activity activity = _docState.activity();
    // A save sent during another activity has no save activity to end it.
    if (!isSaveActivity(activity) && _saveManager.isSaving())
        endStuckSave(now, name(activity));
    // Housekeeping is reached only from None, so queued saves, renames, stops and autosaves wait
    // until the running activity has ended. An activity that nothing ends would therefore hold all
    // of them back.
    switch (activity)
    {
        case Activity::None:
            runHousekeeping(now);
            return;
        case Activity::SaveAs:
        case Activity::Save:
            // The activity ends here only when its save timed out or the kit is gone; otherwise
            // the step leaves it running.
            if (endStuckSave(now, "save"))
                endActivity();
            return;
        case Activity::SyncFileTimestamp:
            // Without an end here no save, retry or stop would run again.
            if (_checkFileInfoGraceDeadline == TimePoint() || now >= _checkFileInfoGraceDeadline)
                endActivity();
            return;
        case Activity::Rename:
            // A rename must not block timed saves and closing for ever.
            if (endStuckSave(now, "rename"))
            {
                failRenameFileCommand();
                return;
            }
            // A save answered without an upload started leaves nothing that would end it.
            if (!_saveManager.isSaving() && !_storageManager.isUploading())
            {
                Log::debug("Rename has no save or upload in flight. Ending rename activity.");
                failRenameFileCommand();
                return;
            }
            Log::trace("Postponing autosave check by ", AutosavePostponement.count(), "s");
            _saveManager.postponeAutosave(AutosavePostponement);
            return;
        case Activity::Conflict:
        case Activity::Upload:
            Log::trace("Postponing autosave check by ", AutosavePostponement.count(), "s");
            _saveManager.postponeAutosave(AutosavePostponement);
            return;
    }
}

bool DocumentBroker::endStuckSave(TimePoint now, const char* activity)
{
    // Read on entry, before setLastSaveResult() records a result, so that the notice to the
    // clients goes by whether a save was running when this was called. The return value is true
    // when the caller has to end its activity: the kit is disconnected, with or without a running
    // save, or the save reached its time-out.
    const bool saving = _saveManager.isSaving();
    if (_docState.disconnected() == KitDisconnected::No)
    {
        if (!saving)
            return false;
        const auto running = duration_cast<milliseconds>(now - _saveManager.lastSaveRequestTime());
        // The time-out is in seconds, the running time in milliseconds: with 60 s, a save at 59999
        // ms goes on and one at 60000 ms is ended.
        if (running.count() < _saveManager.savingTimeout().count() * 1000)
            return false;
        Log::debug("Saving timedout. Ending ", activity, " activity.");
    }
    else
        Log::debug("Doc disconnected while saving. Ending ", activity, " activity.");
    _saveManager.setLastSaveResult(false, false);
    // The results the kit still owes end no save when they come.
    _lateSaveResults = _saveResultsPending;
    if (saving)
    {
        // The editors would otherwise believe their work saved.
        Log::info("Failed to save docKey [", _docKey, "]: no result from the kit. Notifying clients");
        broadcastSaveResult(false, SaveFailedResult, std::string());
    }
    return true;
}

void DocumentBroker::giveUpOnSilentKit(TimePoint now)
{
    const auto waitsForDisconnect = [](const auto& entry)
    { return entry.second->getState() == SessionState::WAIT_DISCONNECT; };
    // A kept closed editor's final save and its retries end by themselves (a result, the saving
    // time-out, the store-failure limit): a kit that is only busy must not lose its edits.
    const auto keptClosedEditor = [](const auto& entry)
    { return entry.second->getState() == SessionState::LIVE && entry.second->isCloseFrame(); };
    // All parts must hold at once: the kit is connected, no session is active, at least one view
    // waits for its disconnect, and no closed editor is still kept for its final save.
    const bool waiting = _docState.disconnected() == KitDisconnected::No && countActiveSessions() == 0 &&
                         std::any_of(_sessions.begin(), _sessions.end(), waitsForDisconnect) &&
                         std::none_of(_sessions.begin(), _sessions.end(), keptClosedEditor);
    if (!waiting)
    {
        // Once a condition lapses the wait is forgotten, so a later one starts from zero rather
        // than from an old time.
        _disconnectWaitStart = TimePoint();
        return;
    }
    if (_disconnectWaitStart == TimePoint())
    {
        _disconnectWaitStart = now;
        return;
    }
    // Until the load sets the saving time-out, its least value.
    const seconds limit = std::max(_saveManager.savingTimeout(), savingTimeoutFor(milliseconds(0)));
    // The time runs from the later of the wait's start and the kit's last message. With a limit of
    // 60 s, a wait begun at second 0 and a message at second 50, the kit is given up at second
    // 110.
    if (now - std::max(_disconnectWaitStart, _lastKitMessageTime) < limit)
        return;
    // Nobody is left to end the document otherwise: a kit stuck in a command answers nothing.
    Log::warn("The kit of docKey [", _docKey, "] sent nothing for ", limit.count(),
              "s while views wait for their disconnect and no live session is left. Treating it as lost");
    _disconnectWaitStart = TimePoint();
    disconnectedFromKit(true);
}

void DocumentBroker::runHousekeeping(TimePoint now)
{
    // The steps below stand in order of urgency, and one that takes effect returns, so a pass
    // starts no more than one of them: queued manual save, rename, stop for lack of sessions,
    // unload, timed autosave, upload retry.
    if (_uploadRequest && _uploadRequest->isComplete())
    {
        Log::trace("Resetting uploadRequest instance");
        _uploadRequest.reset();
    }
    for (const auto& [id, session] : _sessions)
        session->checkDesignFetchTimeout(now);
    if (runQueuedManualSave())
        return;

    if (!_renameFilename.empty() && !_renameSessionId.empty())
    {
        startRenameFileCommand();
        return;
    }

    // Without sessions, a loaded document is saved and stopped unless a save or upload is still
    // running; the next idle passes look again. One that is neither loaded nor marked to destroy
    // falls through to the checks below.
    if (_sessions.empty())
    {
        if (_docState.isLoaded())
        {
            if (_saveManager.isSaving() || isAsyncUploading())
                Log::debug("Don't terminate dead DocumentBroker: async saving in progress for docKey [", _docKey,
                           ']');
            else
                autoSaveAndStop("dead");
            return;
        }
        if (_docState.isMarkedToDestroy())
        {
            stop("dead");
            autoSaveAndStop("dead");
            return;
        }
    }

    if (_docState.isUnloadRequested() || ShutdownFlags::getShutdownRequestFlag() || _docState.isCloseRequested())
    {
        stopOnUnload();
        return;
    }

    if (!_stop && _saveManager.needAutosaveCheck(now))
    {
        Log::trace("Triggering an autosave by timer");
        autoSave(false, true, false);
        return;
    }
    retryFailedUpload();
}

void DocumentBroker::stopOnUnload()
{
    const std::size_t saveFailures = _saveManager.saveFailureCount();
    const std::size_t uploadFailures = _storageManager.uploadFailureCount();
    // Either count alone must reach the limit: with 5, three save failures and four upload
    // failures do not add up. A limit of 0 or less switches the check off, which also keeps a
    // negative value out of the cast.
    if (_limitStoreFailures > 0 && (saveFailures >= static_cast<std::size_t>(_limitStoreFailures) ||
                                    uploadFailures >= static_cast<std::size_t>(_limitStoreFailures)))
    {
        // The file takes no save (a full disk, a folder that takes no new file): the edits are kept
        // under a name of their own before the document ends. Not through a kit that owes answers: it
        // would not answer this either.
        if (saveFailures > 0 && _saveResultsPending == 0 && getCanSave() == CanSave::Yes &&
            !isEndKeepingSettled())
        {
            keepUsersVersionApart(Clock::now());
            // While the keeping is under way the broker must not stop; a later idle pass comes
            // back here and goes on once it is no longer pending.
            if (isEndKeepingPending())
                return;
        }
        Log::error("Failed to store the document and reached maximum retry count of ", _limitStoreFailures,
                   " Save failures: ", saveFailures, ", Upload failures: ", uploadFailures);
        if (!_endKeeping.usersVersionKept)
            alertPossibleDataLoss();
        stop("storefailed");
        return;
    }
    std::string reason = "unloading";
    // A process shutdown outranks a close reason given earlier, and that reason outranks the plain
    // "unloading".
    if (ShutdownFlags::getShutdownRequestFlag())
        reason = "recycling";
    else if (std::string closeReason = getCloseReason(); !closeReason.empty())
        reason = std::move(closeReason);
    autoSaveAndStop(reason);
}

void DocumentBroker::retryFailedUpload()
{
    if (isAsyncUploading() || _storageManager.uploadFailureCount() == 0 ||
        needToUploadToStorage() != NeedToUpload::Yes)
        return;
    // Needs a session that may edit and whose authorization has not expired. Without one nothing
    // is tried now; a later pass looks again, and onTokenRefreshed() retries as soon as a token is
    // renewed.
    const std::shared_ptr<ClientSession> session = getWriteableSession();
    if (session && session->isEditable() && !session->getAuthorization().isExpired())
        checkAndUploadToStorage(session, false);
}

// ---- Leaving ----

void DocumentBroker::exitSequence()
{
    Log::info("Finished polling doc [", _docKey, "]. stop: ", _stop ? "true" : "false",
              ", continuePolling: ", _poll->keepPolling() ? "true" : "false", ", CloseReason: [", getCloseReason(),
              "]", ", ShutdownRequestFlag: ", ShutdownFlags::getShutdownRequestFlag() ? "true" : "false",
              ", TerminationFlag: ", ShutdownFlags::getTerminationFlag() ? "true" : "false");

    // A view that only waits for the kit's answer to its disconnect keeps the kit no longer.
    const bool noView = std::all_of(_sessions.begin(), _sessions.end(), [](const auto& entry)
                                    { return entry.second->getState() == SessionState::WAIT_DISCONNECT; });
    // std::all_of over an empty map is true, so a broker without sessions asks for the termination
    // as well.
    if (const std::shared_ptr<ChildProcess> child = getChildProcess(); child && noView)
    {
        Log::info("Requesting termination of child [", child->getPid(), "] for doc [", _docKey,
                  "] as there are no sessions");
        child->requestTermination();
    }
    // These three steps may still have something to tell the pages, so they come before the flush
    // that gives the sockets time to send it. terminateChild() then shuts the clients, after which
    // no page could be reached.
    finishEndKeeping();
    reportPossibleDataLoss();
    failLoadingSessions(false);
    flushSockets();

    const std::string reason = getCloseReason();
    Log::debug("Terminating child with reason: [", reason, ']');
    terminateChild(reason);
    _poll->stop();
    if (_tileCache)
        _tileCache->clear();
    _poll->removeSockets();
    letGoOfSessions(true);
    Log::info("Finished docBroker polling thread for docKey [", _docKey, ']');
}

bool DocumentBroker::haveModifyActivityAfterSaveRequest() const
{
    return _modifyActivityAfterSaveRequest;
}

void DocumentBroker::reportPossibleDataLoss()
{
    const bool unsaved = haveModifyActivityAfterSaveRequest();
    const bool failed = _saveManager.saveFailureCount() > 0 || _storageManager.uploadFailureCount() > 0;
    // A version that another program wrote is none of this document's work, stored or not.
    const bool changedElsewhere = !isFileOwnVersion();
    // Nothing is reported when no edit followed the last save request, no save or upload failed,
    // and the storage is either up to date or holds a version written elsewhere.
    if (!unsaved && !failed && (changedElsewhere || !isStorageOutdated()))
        return;
    if (_docState.isCloseRequested() && _documentChangedInStorage)
        return;
    // The gravest cause names the report: unsaved edits come before a failed save, and a failed
    // save before an upload that did not happen.
    const char* reason = unsaved                                ? "have unsaved modifications"
                         : _saveManager.saveFailureCount() > 0 ? "flagged as modified"
                                                                : "not uploaded to storage";
    std::ostringstream text;
    text << "DocBroker [" << _docKey << "] stopped " << "although " << reason << ": ";
    dumpState(text);
    Log::warn(text.str());
    // Kept under a name of their own, the edits are not lost; lost, the pages were told so.
    if (isEndKeepingSettled())
        return;
    // The conflict path is left for one case: unsaved edits, no failed save or upload, a file
    // changed by another program, and a separate copy not given up. All else gets the plain alert.
    if (!unsaved || failed || !changedElsewhere || _endKeeping.copyGivenUp)
        return alertPossibleDataLoss();
    // Edits that meet another program's change are a conflict to resolve, not a save that failed.
    if (!_documentChangedInStorage)
        handleDocumentConflict(ChangedElsewhereMessage);
}

void DocumentBroker::flushSockets()
{
    const std::size_t count = _poll->getSocketCount();
    if (count == 0)
        return;
    Log::info("Flushing ", count, " sockets for doc [", _docKey, "] for ", FlushLimit.count(), "us");
    const TimePoint start = Clock::now();
    // Ends early once the sockets have closed. Each poll lasts 200 ms at most and the last is cut
    // to what remains: with 1.9 s gone it waits 100 ms, which keeps the whole flush near 2 s.
    while (_poll->getSocketCount() > 0)
    {
        const auto elapsed = duration_cast<microseconds>(Clock::now() - start);
        if (elapsed > FlushLimit)
            break;
        _poll->poll(std::min(FlushSlice, FlushLimit - elapsed).count());
    }
    Log::info("Finished flushing socket for doc [", _docKey, ']');
}
