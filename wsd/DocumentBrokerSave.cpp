// The broker's save decisions, the save command sent to the kit and the
// handling of its result. Runs on the broker's thread.

#include <algorithm>
#include <mutex>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/ConfigUtil.hpp"
#include "common/BoolText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileStamp.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/ForeignVersion.hpp"
#include "wsd/Process.hpp"

namespace
{
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

/// Waiting for a cleared modified flag ends this long after the last save response.
constexpr milliseconds ModifiedFlagWait{1999};

// The setting is read on the first call and kept for the life of the process, so a later change to
// it is not seen here. The call_once guards that first read when several threads arrive together.
// The caller, autoSaveAndStop, takes zero or less as no limit.
int limitStoreFailures()
{
    static int limit = 0;
    static std::once_flag once;
    std::call_once(once, [] { limit = ConfigUtil::getRegisteredValue("per_document.limit_store_failures", 5); });
    return limit;
}

// Builds the JSON arguments of the save command. With (true, false) the text is
// {"DontTerminateEdit" : { "type":"boolean", "value":true }}. The second key is written only when
// it is wanted: a false dontSaveIfUnmodified leaves it out instead of sending it as false.
std::string saveArguments(bool dontTerminateEdit, bool dontSaveIfUnmodified)
{
    std::string args = "{\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":";
    args += Util::boolText(dontTerminateEdit);
    args += " }";
    if (dontSaveIfUnmodified)
        args += ",\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }";
    return args + '}';
}

/// The file's modification time as the broker records it; the epoch when it cannot be examined.
DocumentBroker::WallTime fileTime(const FileUtil::Stat& stat)
{
    // Only whole seconds are kept. recordSavedFileTime cuts its nanosecond stamp in the same way,
    // so a file written at 5.9 s counts as 5 s on both sides and its fraction cannot make it look
    // changed.
    return DocumentBroker::WallTime(seconds(stat.good() ? stat.status().st_mtime : 0));
}

std::string isoText(DocumentBroker::WallTime time)
{
    return Util::getIso8601FracTime(std::chrono::time_point_cast<Util::SystemTicks>(time));
}

/// Whether the session may save and upload: editable, with a usable token.
bool isUsableForUpload(const ClientSession& session)
{
    return session.isEditable() && !session.getAuthorization().isExpired();
}
} // namespace

// ---- SaveManager ----

void DocumentBroker::SaveManager::setLastSaveResult(bool success, bool newVersion, TimePoint now)
{
    const auto took = duration_cast<milliseconds>(now - lastSaveRequestTime()).count();
    const char* outcome = success ? " succeeded" : " failed";
    // The version counter is raised inside the log call's arguments, so this line does more than
    // log: dropping or moving it changes the numbering. A save that produced no newer file leaves
    // the number as it was.
    if (newVersion)
        Log::debug("Saving of new version #", ++_version, outcome, " after ", took, "ms");
    else
        Log::debug("Saving", outcome, " after ", took, "ms", " but no newer version than #", _version.load(),
                   " is produced");
    markResponded(now, success);
}

// Moves the time of the last check forward so that this time plus the autosave interval lands on
// now + delay. With the last check at 100 s, an interval of 30 s, now at 120 s and a delay of 20
// s, next is 130 and target 140, so the last check becomes 110. A next time already at or past the
// target stays: the call can only push it later.
void DocumentBroker::SaveManager::postponeAutosave(seconds delay, TimePoint now)
{
    const TimePoint next = _lastAutosaveCheckTime + _autoSaveInterval;
    const TimePoint target = now + delay;
    if (next >= target)
        return;
    _lastAutosaveCheckTime += target - next;
    Log::trace("Autosave check postponed by ", duration_cast<milliseconds>(target - next).count(), "ms");
}

// A check interval of zero or less switches the check off. Elapsed time is cut to whole seconds
// before it is compared in milliseconds, so an interval of 1500 ms is not yet due after 1.9 s
// (1000 < 1500) but is after 2 s.
bool DocumentBroker::SaveManager::needAutosaveCheck(TimePoint now) const
{
    if (_checkInterval.count() <= 0)
        return false;
    const auto elapsed = duration_cast<seconds>(now - _lastAutosaveCheckTime);
    return elapsed.count() * 1000 >= _checkInterval.count();
}

milliseconds DocumentBroker::SaveManager::timeSinceLastSaveRequest(TimePoint now) const
{
    return duration_cast<milliseconds>(now - lastSaveRequestTime());
}

milliseconds DocumentBroker::SaveManager::timeSinceLastSaveResponse(TimePoint now) const
{
    return duration_cast<milliseconds>(now - lastSaveResponseTime());
}

// How long a caller must still hold back; zero means it may save now. The gap is at least as long
// as the last save took, so a slow document is not saved back to back, and it is counted from the
// later of the last request and the last response. With a minimum of 500 ms, a last save of 3000
// ms and a response 100 ms ago the wait is 2900 ms. Unloading cuts the limit to 300 ms and the
// wait to 200 ms.
milliseconds DocumentBroker::SaveManager::waitTimeForNextSave(bool unloading, TimePoint now) const
{
    milliseconds limit = std::max(minTimeBetweenRequests(), lastRequestDuration());
    if (unloading)
        limit /= 10;
    const milliseconds since = std::min(timeSinceLastSaveRequest(now), timeSinceLastSaveResponse(now));
    return since < limit ? limit - since : milliseconds(0);
}

// The idle rule needs both times to reach the interval: without the check on sinceSave, a document
// left idle would be due again right after a save. With idle at 30 s and autosave at 300 s, 40 s
// since the last edit and 35 s since the last save is due, while 10 s since the last save is not.
// Someone who keeps typing is caught by the second rule at 300 s. An interval of zero or less
// turns its own rule off.
bool DocumentBroker::SaveManager::isTimedSaveDue(milliseconds sinceModify, milliseconds sinceSave) const
{
    const bool idle = _idleSaveInterval.count() > 0 && sinceModify >= _idleSaveInterval && sinceSave >= _idleSaveInterval;
    return idle || (_autoSaveInterval.count() > 0 && sinceSave >= _autoSaveInterval);
}

// ---- What the document needs ----

DocumentBroker::NeedToSave DocumentBroker::getNeedToSave() const
{
    // The order matters: a failed save outranks the modified flag, so the need to save stands even
    // when the flag reads as clear. Maybe covers activity since the last save request that the
    // flag does not show, and autoSaveAndStop does not take it for No.
    if (_saveManager.saveFailureCount() > 0)
        return NeedToSave::Yes_LastSaveFailed;
    if (_isModified && !_isViewFileExtension)
        return NeedToSave::Yes_Modified;
    if (haveModifyActivityAfterSaveRequest())
        return NeedToSave::Maybe;
    return NeedToSave::No;
}

// The first obstacle found is the one reported, from the kit through loading to the sessions.
// Callers log its name and do not try the save.
DocumentBroker::CanSave DocumentBroker::getCanSave() const
{
    if (_docState.disconnected() != KitDisconnected::No || getPid() <= 0)
        return CanSave::NoKit;
    if (!_docState.isLoaded())
        return CanSave::NotLoaded;
    if (_sessions.empty() || !getWriteableSession())
        return CanSave::NoWriteSession;
    return CanSave::Yes;
}

// Compares for a difference, not for a newer time, so a file set back to an older time counts as
// changed too. A file that is absent, or a broker without storage, counts as unchanged.
bool DocumentBroker::isLocalFileChanged() const
{
    if (!_storage)
        return false;
    const FileUtil::Stat stat(_storage->getRootFilePath());
    if (stat.isAbsent())
        return false;
    return fileTime(stat) != _storageManager.lastModifiedTime();
}

// Answers for the save last sent: sendUnoSave sets these attributes, and handleSaveResponse clears
// them once it has merged them into those for the upload.
bool DocumentBroker::isAutosave() const { return _nextStorageAttrs.isAutosave(); }

// ---- Deciding to save ----

std::shared_ptr<ClientSession> DocumentBroker::sessionToSave() const
{
    // The view that edited last is preferred while it is still listed, editable and live. The
    // fallback may be null, which autoSave checks for.
    const auto it = _sessions.find(_lastEditingSessionId);
    if (it != _sessions.end() && it->second->isEditable() && it->second->getState() == SessionState::LIVE)
        return it->second;
    return getWriteableSession();
}

// True means that a save was sent or is already running, so the caller should wait for a result.
// False means that nothing was sent, and autoSaveAndStop then looks for another way to end. Force
// skips the modified flag and the timing rules, but not the checks on the kit, the loading and the
// sessions.
bool DocumentBroker::autoSave(bool force, bool dontSaveIfUnmodified, bool finalWrite)
{
    assertCorrectThread();
    if (_docState.activity() == DocumentState::Activity::Save)
    {
        Log::debug("Document [", _docKey, "] is currently saving and cannot issue another save for autosave");
        return true;
    }
    // Marked before the refusals below, so an attempt that comes to nothing counts as a check as
    // well and is not repeated on every pass.
    _saveManager.markAutosaveCheck();
    Log::trace("autoSave(): forceful? ", Util::boolText(force),
               ", dontSaveIfUnmodified: ", Util::boolText(dontSaveIfUnmodified),
               " finalWrite : ", Util::boolText(finalWrite));

    const CanSave canSave = getCanSave();
    if (canSave != CanSave::Yes)
    {
        Log::debug("Cannot save to disk: ", name(canSave));
        return false;
    }
    if (!force && !_isModified)
    {
        Log::trace("Nothing to autosave [", _docKey, ']');
        return false;
    }
    const std::shared_ptr<ClientSession> session = sessionToSave();
    if (!session)
    {
        Log::error("No session to use for saving");
        return false;
    }
    Log::trace("Checking to autosave [", _docKey, "] using session [", session->getId(), ']');
    if (force)
    {
        Log::trace("Sending forced save command for [", _docKey, ']');
        // A forced save is not flagged as an autosave and keeps the caller's dontSaveIfUnmodified.
        // The timed save at the end is flagged as one, and sets dontSaveIfUnmodified whatever the
        // caller passed.
        return sendUnoSave(session, true, dontSaveIfUnmodified, false, finalWrite, std::string());
    }

    const milliseconds sinceModify = duration_cast<milliseconds>(Clock::now() - _lastModifyActivityTime);
    // The more recent of the two events counts: an upload answered 5 s ago and a save requested 60
    // s ago give 5 s, so a document that has just been stored is not saved again at once.
    const milliseconds sinceSave =
        std::min(_storageManager.timeSinceLastUploadResponse(), _saveManager.timeSinceLastSaveRequest());
    Log::trace("DocKey [", _docKey, "] is modified. It has been ", sinceSave.count(), "ms",
               " since last save and the most recent modifying activity was ", sinceModify.count(), "ms",
               " ago. Idle save is ", _saveManager.idleSaveInterval().count() <= 0 ? "not " : "",
               "enabled, auto save is ", _saveManager.autoSaveInterval().count() <= 0 ? "not " : "",
               "enabled with interval of ", _saveManager.autoSaveInterval().count(), "ms");
    if (!_saveManager.isTimedSaveDue(sinceModify, sinceSave))
        return false;
    Log::trace("Sending timed save command for [", _docKey, ']');
    return sendUnoSave(session, true, true, true, finalWrite, std::string());
}

// True means the command went to the kit, whose result comes through handleSaveResponse. False
// means either that the request was queued, with no answer sent yet, or that this session alone
// has been told of the failure. The queue holds a single request, so a later one replaces an
// earlier one.
bool DocumentBroker::manualSave(const std::shared_ptr<ClientSession>& session, bool dontTerminateEdit,
                                bool dontSaveIfUnmodified, const std::string& extendedData)
{
    assertCorrectThread();
    // A view that is no longer live has its save refused below, not queued.
    if (_docState.activity() == DocumentState::Activity::Save && session->getState() == SessionState::LIVE)
    {
        Log::debug("Document [", _docKey, "] is currently saving and cannot issue another save");
        // The save running may predate what the user asked to keep: it runs once that one ends.
        _queuedManualSave = QueuedManualSave{session->getId(), dontTerminateEdit, dontSaveIfUnmodified, extendedData};
        return false;
    }
    Log::debug("Manual save by ", session->getName(), " on docKey [", _docKey, ']');
    if (sendUnoSave(session, dontTerminateEdit, dontSaveIfUnmodified, false, false, extendedData))
        return true;
    // Asked only after sendUnoSave has refused, to tell why: a result still owed queues the
    // request, a conflict has its own answer, and anything else is a plain failure.
    const SaveHold hold = saveHold();
    if (hold == SaveHold::OwedResult && session->getState() == SessionState::LIVE)
    {
        // Answered when it runs, once the kit's result says whose the change on disk is.
        _queuedManualSave = QueuedManualSave{session->getId(), dontTerminateEdit, dontSaveIfUnmodified, extendedData};
        return false;
    }
    // The page reads either as "not saved"; held back, it has heard of the conflict as well.
    if (hold == SaveHold::Conflict)
        session->sendTextFrame(
            saveResultLine(false, ForeignVersion::SaveRefusedResult, ForeignVersion::SaveRefusedError));
    else
        session->sendTextFrame(saveResultLine(false, SaveFailedResult, std::string()));
    return false;
}

// Starts the queued request once no save is running and the kit owes no result. Until then the
// request stays queued and the call returns false, so it can simply be made again.
bool DocumentBroker::runQueuedManualSave()
{
    if (!_queuedManualSave || _saveManager.isSaving() || saveHold() == SaveHold::OwedResult)
        return false;
    // Taken out and cleared before manualSave runs, because manualSave may queue a request in this
    // same member. A reset after the call would throw that new request away.
    const QueuedManualSave queued = std::move(*_queuedManualSave);
    _queuedManualSave.reset();
    const auto it = _sessions.find(queued.sessionId);
    std::shared_ptr<ClientSession> session = it == _sessions.end() ? nullptr : it->second;
    if (!session || session->getState() != SessionState::LIVE)
    {
        // Its view has left meanwhile: the document is saved through another writable view, or the
        // save ends as failed (the kit would drop a save for a view it let go).
        const std::shared_ptr<ClientSession> other = getWriteableSession();
        if (other && other->getState() == SessionState::LIVE && other->isEditable())
        {
            Log::debug("Session [", queued.sessionId, "] that asked to save docKey [", _docKey,
                       "] has left; saving through session [", other->getId(), ']');
            session = other;
        }
        else if (!session)
        {
            Log::debug("Session [", queued.sessionId, "] that asked to save docKey [", _docKey,
                       "] has gone and no other can save");
            return false;
        }
    }
    // The session is not null here but may have stopped being live, when it is still listed and no
    // other view can save. manualSave then has its save refused and sends it the failure.
    Log::debug("Running the save that session [", queued.sessionId, "] asked for during another");
    return manualSave(session, queued.dontTerminateEdit, queued.dontSaveIfUnmodified, queued.extendedData);
}

// ---- The save command and its result ----

bool DocumentBroker::sendUnoSave(const std::shared_ptr<ClientSession>& session, bool dontTerminateEdit,
                                 bool dontSaveIfUnmodified, bool isAutosave, bool finalWrite,
                                 const std::string& extendedData)
{
    assertCorrectThread();
    if (session->getState() != SessionState::LIVE)
    {
        // The kit drops a command for a view it let go or has not loaded: no answer would end this save.
        Log::warn("Not saving doc [", _docKey, "] through session [", session->getId(), "], which is ",
                  name(session->getState()));
        return false;
    }
    if (_stop)
    {
        // Nothing would take its result, and the edits of a document reloaded by the user's word are dropped.
        Log::debug("Not saving doc [", _docKey, "] through session [", session->getId(), "]: the broker is stopping");
        return false;
    }
    // This check comes last because it may copy the other program's version aside. A refusal for
    // the session's state or a stopping broker therefore leaves no copy to clean up.
    bool copiedAside = false;
    if (!mayWriteInPlace(copiedAside))
        return false;
    if (copiedAside && !dontSaveIfUnmodified)
    {
        // The kit, not the broker's guess, says whether the document holds an edit: without one it
        // writes nothing, and the copy goes again.
        Log::debug("The other program's version of docKey [", _docKey, "] was copied beside the file: the "
                   "document's own is written only if modified");
        dontSaveIfUnmodified = true;
    }
    Log::info("Saving doc [", _docKey, "] using session [", session->getId(), ']');
    _saveManager.setLastModifiedTime(WallTime());
    // A first estimate, which handleSaveResponse replaces if the kit reports wasModified. It has
    // to be taken before the activity flag is cleared below, or edits made since the previous
    // request would be lost from it.
    _nextStorageAttrs.setUserModified(haveModifyActivityAfterSaveRequest() || _isModified);
    _nextStorageAttrs.setIsAutosave(isAutosave);
    _nextStorageAttrs.setExtendedData(extendedData);
    if (finalWrite)
        Log::trace("suspected final save: don't do background write");

    const std::string command = "save background= " + saveArguments(dontTerminateEdit, dontSaveIfUnmodified);
    // If the command cannot be forwarded, none of the bookkeeping below takes place: no result is
    // counted as pending and no activity starts, so nothing waits for an answer that will not
    // come. A copy made for this save is dropped.
    if (!forwardToChild(session, command))
    {
        Log::error("Failed to save doc [", _docKey, "]: Failed to forward .uno:Save command to session [",
                   session->getId(), ']');
        if (copiedAside)
            dropForeignCopy("the save could not be sent");
        return false;
    }
    Log::debug("Saving [", _docKey, "] using [", session->getId(), "]: ", command);
    // From this point edits count as made after the request, which is what getNeedToSave reports
    // as Maybe. The pending count rises by one for each command sent and falls by one for each
    // answer.
    _saveManager.markLastSaveRequestTime();
    _modifyActivityAfterSaveRequest = false;
    ++_saveResultsPending;
    // Only an idle broker enters the Save activity. Any other activity in progress is left in
    // place, and the save runs within it.
    if (_docState.activity() == DocumentState::Activity::None)
        startActivity(DocumentState::Activity::Save);
    return true;
}

// Handles one answer from the kit: it is counted off, matched to its save, merged into the
// attributes for the next upload, and then leads to a retry, or to the upload step. The session
// may be null when the view that saved has gone.
void DocumentBroker::handleSaveResponse(const std::shared_ptr<ClientSession>& session,
                                        const Poco::SharedPtr<Poco::JSON::Object>& json)
{
    assertCorrectThread();
    const auto [kind, value] = Util::parseSaveResult(json);
    bool newVersion = kind == Util::SaveResultSaved;
    // Without an outcome from the kit, the file's time against the recorded one decides whether a
    // new version was written.
    if (kind == Util::SaveResultNone)
    {
        newVersion = isLocalFileChanged();
        Log::debug("Save result from Core has no outcome, and the file on disk is ", newVersion ? "" : "not ",
                   "a new version");
    }
    // The kit answers its saves in order, each once.
    if (_saveResultsPending > 0)
        --_saveResultsPending;
    // Done ahead of the branch for late results, so that a copy is settled by the answer of a save
    // that timed out as well.
    settleForeignCopy(kind);
    // Answers come in order, so those of timed-out saves arrive first. With one timed-out save and
    // a newer one in flight, pending goes from 2 to 1 and late from 1 to 0, and the next answer
    // takes the full path below. Returning here leaves _nextStorageAttrs untouched for the newer
    // save it belongs to.
    if (_lateSaveResults > 0)
    {
        --_lateSaveResults;
        return handleLateSaveResult(kind == Util::SaveResultFailed, newVersion, FileStamp::from(json));
    }
    if (json->has("wasModified"))
    {
        const bool wasModified = json->get("wasModified").toString() == "true";
        Log::debug("Core reported that the file was ", wasModified ? "" : "not ", "modified before saving");
        _nextStorageAttrs.setUserModified(wasModified);
    }

    // What this save was for joins what earlier saves since the last upload were for.
    _currentStorageAttrs.setForced(_currentStorageAttrs.isForced() || _nextStorageAttrs.isForced());
    _currentStorageAttrs.setUserModified(_currentStorageAttrs.isUserModified() || _nextStorageAttrs.isUserModified());
    _currentStorageAttrs.setIsAutosave(_currentStorageAttrs.isAutosave() || _nextStorageAttrs.isAutosave());
    _currentStorageAttrs.setIsExitSave(_currentStorageAttrs.isExitSave() || _nextStorageAttrs.isExitSave());
    // Empty data does not erase what an earlier save left for the upload; data that is not empty
    // replaces it.
    if (!_nextStorageAttrs.getExtendedData().empty())
        _currentStorageAttrs.setExtendedData(_nextStorageAttrs.getExtendedData());
    // Forced and exit-save are not set by sendUnoSave, so without this reset they would carry over
    // into the next save.
    _nextStorageAttrs = StorageBase::Attributes();

    // The saving session may have gone meanwhile: a retry and the upload go through another.
    const std::shared_ptr<ClientSession> through = session ? session : getWriteableSession();
    if (!session)
        Log::info("The session that saved docKey [", _docKey, "] has gone; ",
                  through ? "going on through session [" + through->getId() + ']'
                          : std::string("no session is left to upload through"));
    // With no session to go on through, the save counts as failed even if the kit wrote the file.
    // newVersion can then still be true, and the file's time is recorded below regardless of the
    // failure.
    const bool failed = kind == Util::SaveResultFailed || !through;
    _saveManager.setLastSaveResult(!failed, newVersion);
    const char* activity = name(_docState.activity());
    const auto took = _saveManager.lastRequestDuration().count();
    if (failed)
    {
        _anySaveEverFailed = true;
        Log::warn("Save result from Core (failure): ", through ? value : "no session left", " (during ", activity,
                  ") in ", took, "ms");
    }
    else if (!newVersion)
        Log::debug("Save result from Core: unmodified (during ", activity, ") in ", took, "ms");
    else
        Log::debug("Save result from Core: saved (during ", activity, ") in ", took, "ms");
    if (newVersion)
        recordSavedFileTime(FileStamp::from(json));

    const bool background = json->has("background") && json->get("background").toString() == "true";
    // The saving view may have left meanwhile: the retry goes through another.
    const std::shared_ptr<ClientSession> retry =
        through && through->getState() == SessionState::LIVE ? through : getWriteableSession();
    // Once a retry is sent, neither the clients are told nor an upload tried: the retry's own
    // result does both. Its extended data is empty because that of the failed save is already kept
    // in _currentStorageAttrs. If the retry cannot be sent, the failure is handled below.
    if (failed && background && retry && sendUnoSave(retry, true, false, false, false, std::string()))
    {
        Log::debug("Background save of docKey [", _docKey, "] failed; retrying as a foreground save");
        return;
    }
    // Has to follow recordSavedFileTime, or the kit's own write could be taken for a change by
    // another program.
    recheckModifiedTime();
    if (failed)
    {
        Log::info("Failed to save docKey [", _docKey, "] as .uno:Save has failed in TOKit. Notifying clients");
        broadcastSaveResult(false, SaveFailedResult, std::string());
    }
    // The upload step is also entered after a failure, and is told of it. Without a session
    // nothing would end the Save activity, and autoSave and manualSave would go on treating a save
    // as running, so it is ended here.
    if (through)
        checkAndUploadToStorage(through, !failed);
    else if (_docState.activity() == DocumentState::Activity::Save)
        endActivity();
}

// Returns null for the result of any command other than the save. Text that is not valid JSON
// makes the parser throw instead of giving null.
Poco::JSON::Object::Ptr DocumentBroker::saveResultObject(const std::string& json)
{
    Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    if (!object || object->get("commandName").toString() != ".uno:Save")
        return nullptr;
    return object;
}

void DocumentBroker::handleLateSaveResult(bool failed, bool newVersion, const std::optional<FileStamp>& reported)
{
    // Its time-out ended the save and told the editors; a newer save may be in flight.
    Log::info("Late save result from Core for docKey [", _docKey, "]: ",
              failed ? "failure" : newVersion ? "saved" : "unmodified", "; its save had timed out");
    // The late write did change the file, so its time is recorded even though its save was given
    // up. Otherwise a later comparison would see the document's own write as a change from
    // outside.
    if (newVersion)
        recordSavedFileTime(reported);
    recheckModifiedTime();
}

void DocumentBroker::recordSavedFileTime(const std::optional<FileStamp>& reported)
{
    if (_storage)
    {
        // Taken by the kit right after its write: what another program wrote since is not taken for ours.
        // An older kit reports none: the file as it is now, then.
        _ownFileStamp = reported ? reported : FileStamp::of(storedFilePath());
        // The nanosecond stamp is cut to whole seconds, so 1'700'000'000'900'000'000 becomes
        // 1'700'000'000. Without a stamp the epoch is recorded. The storage's file info and the
        // storage manager are given the same text, so the two agree.
        const WallTime time = _ownFileStamp ? WallTime(seconds(_ownFileStamp->mtimeNs / 1'000'000'000)) : WallTime();
        const std::string modified = isoText(time);
        StorageBase::FileInfo info = _storage->getFileInfo();
        info.setModifiedTime(modified);
        _storage->setFileInfo(info);
        _storageManager.setLastModifiedServerTimeString(modified);
    }
    Log::debug("Saved docKey [", _docKey, "], whose time in storage is now ",
               _storageManager.lastModifiedServerTimeString(), ", stamp ",
               FileStamp::textOf(_ownFileStamp), reported ? " (the kit's)" : "");
}

std::string DocumentBroker::saveResultLine(bool success, std::string_view result, const std::string& errorMsg)
{
    // Double quotes in the message become single ones before escaping, so disk "A" full is sent as
    // disk 'A' full. The result text is only escaped.
    std::string error = errorMsg;
    std::replace(error.begin(), error.end(), '"', '\'');
    // Texts from the kit or the storage may hold anything a JSON string cannot.
    return std::string("commandresult: { \"command\": \"save\", \"success\": ") + Util::boolText(success) +
           ", \"result\": \"" + JsonUtil::escapeJSONString(result) + "\", \"errorMsg\": \"" +
           JsonUtil::escapeJSONString(error) + "\"}";
}

void DocumentBroker::recheckModifiedTime()
{
    // While a save is unanswered, the kit may be writing the file, and that write could pass for
    // someone else's. The flag stays set in that case, so the call after a later result does the
    // check. Once done, the flag is cleared and the check does not repeat.
    if (!_recheckModifiedTime || _saveResultsPending > 0 || !_storage)
        return;
    _recheckModifiedTime = false;
    // As a newcomer's load would read it now.
    StorageBase::FileInfo info = _storage->getFileInfo();
    info.setModifiedTime(isoText(fileTime(FileUtil::Stat(_storage->getRootFilePath()))));
    _storage->setFileInfo(info);
    checkModifiedTime(info, false);
}

void DocumentBroker::broadcastSaveResult(bool success, std::string_view result, const std::string& errorMsg)
{
    broadcastMessage(saveResultLine(success, result, errorMsg));
}

// ---- Saving before stopping ----

void DocumentBroker::alertPossibleDataLoss()
{
    // autoSaveAndStop can come here on pass after pass; the flag limits the alert to one.
    if (_dataLossAlerted)
        return;
    _dataLossAlerted = true;
    broadcastMessage("error: cmd=storage kind=savefailed");
}

// Made to be called again and again until the broker stops. A call may stop it, start a save or an
// upload, or return so that a later call decides with newer results. What still needs saving is
// weighed first, then whether it can be saved, then the time since the last save, and last an
// upload of what is already saved.
void DocumentBroker::autoSaveAndStop(std::string_view reason)
{
    assertCorrectThread();
    // A running save or upload will change the failure counts and flags that the decisions below
    // rest on, so none is taken before it ends.
    if (_saveManager.isSaving() || isAsyncUploading())
    {
        Log::trace("autoSaveAndStop [", reason, "] skipped for docKey [", _docKey, "] because an async ",
                   _saveManager.isSaving() ? "saving" : "uploading", " is in progress");
        return;
    }
    const NeedToSave needToSave = getNeedToSave();
    const NeedToUpload needToUpload = needToUploadToStorage();
    const bool canStop = needToSave == NeedToSave::No && needToUpload == NeedToUpload::No;
    Log::trace("autoSaveAndStop [", reason, "] for docKey [", _docKey, "]: ", name(needToSave), ", ",
               name(needToUpload), ", canStop: ", Util::boolText(canStop));

    const auto stopNow = [&]
    {
        Log::info("Nothing to save or upload. Terminating ", reason, " DocumentBroker for docKey [", _docKey, ']');
        stop(std::string(reason));
    };
    if (canStop)
        return stopNow();

    bool tokenLost = false;
    if (_lastResortUploadFailed)
    {
        const std::shared_ptr<ClientSession> session = getWriteableSession();
        const Authorization::Type type =
            session ? session->getAuthorization().getType() : Authorization::Type::None;
        // An expired token of the TokenRefresh type does not count as lost here. Any other expired
        // token does, and so does having no writable session.
        if (!session || (type != Authorization::Type::TokenRefresh && session->getAuthorization().isExpired()))
        {
            Log::error("Uploading docKey [", _docKey, "] with an expired access token failed and no session has a "
                       "valid one. May have data loss, but must stop");
            alertPossibleDataLoss();
            tokenLost = true;
        }
    }

    // An outdated storage copy goes on to the upload decision below.
    if (needToSave == NeedToSave::No && !tokenLost && !isStorageOutdated())
    {
        if (!_alwaysSaveOnExit || _storageManager.uploadFailureCount() == 0)
        {
            Log::trace("autoSaveAndStop for docKey [", _docKey,
                       "] has nothing to save and Storage is up-to-date, canStop: true");
            return stopNow();
        }
        const int limit = limitStoreFailures();
        // With a limit of 5, failures one to four let the method go on and the fifth stops the
        // broker. A limit of zero or less does not stop it by count.
        if (limit > 0 && _storageManager.uploadFailureCount() >= static_cast<std::size_t>(limit))
        {
            Log::trace("Uploads for always-save-on-exit are failing. Will stop");
            return stopNow();
        }
        Log::trace("Always-save-on-exit is set but last upload failed. Cannot stop.");
    }
    else if (needToSave != NeedToSave::No && !tokenLost)
    {
        const CanSave canSave = getCanSave();
        if (canSave != CanSave::Yes)
        {
            Log::error("Cannot save because ", name(canSave), " though ", name(needToSave),
                       ". May have data loss, but must stop");
            alertPossibleDataLoss();
            return stopNow();
        }
    }

    const bool mustSave = tokenLost || needToUpload == NeedToUpload::Yes;
    // No upload is needed, no activity followed the last request and no save failed, so a modified
    // flag still set here is taken to lag behind the last save. A response 500 ms ago makes this
    // pass return and wait; after 2500 ms the broker stops with a warning, so a flag that stays
    // set cannot hold it open for good.
    if (!mustSave && !haveModifyActivityAfterSaveRequest() && _saveManager.saveFailureCount() == 0)
    {
        if (_isModified)
        {
            if (_saveManager.timeSinceLastSaveResponse() <= ModifiedFlagWait)
            {
                Log::info("Can stop ", reason, " DocumentBroker for docKey [", _docKey,
                          "] but will wait for isModified to clear.");
                return;
            }
            Log::warn("Will stop ", reason, " DocumentBroker for docKey [", _docKey,
                      "] even with isModified, which is not clearing.");
        }
        Log::trace("autoSaveAndStop for docKey [", _docKey, "]: no modifications since last successful save. "
                   "Stopping.");
        return stopNow();
    }
    // mustSave is true when the token is lost, so the block above is skipped and the stop happens
    // here, after the alert, without another save.
    if (tokenLost)
        return stopNow();

    // Unloading shortens the required gap to a tenth, so a slow last save does not delay the end
    // for as long.
    const bool unloading = isMarkedToDestroy() || isUnloading();
    if (_saveManager.isSaving() || _saveManager.waitTimeForNextSave(unloading).count() > 0)
    {
        Log::trace("Too soon to issue another save on [", _docKey, "], need at least ",
                   _saveManager.waitTimeForNextSave(unloading).count(), "ms", ": ",
                   _saveManager.timeSinceLastSaveRequest().count(), "ms", " since last save request, ",
                   _saveManager.timeSinceLastSaveResponse().count(), "ms", " since last save response, and last save took ",
                   _saveManager.lastRequestDuration().count(), "ms", ". Min time between saves: ",
                   _saveManager.minTimeBetweenRequests().count(), "ms");
        return;
    }

    const bool possiblyModified = isPossiblyModified();
    const bool lastSaveFailed = _saveManager.saveFailureCount() > 0;
    Log::info("Autosaving ", reason, " DocumentBroker for docKey [", _docKey,
              "] before terminating. isPossiblyModified: ", possiblyModified ? "yes" : "no",
              ", lastSaveSuccessful: ", lastSaveFailed ? "no" : "yes", ", conflict: ",
              _documentChangedInStorage ? "yes" : "no");
    // Forced when there may be edits or the last save failed, since the timing rules could
    // otherwise put it off. dontSaveIfUnmodified leaves the kit to skip a needless write. On true
    // the method returns, and a later call decides with the result; the rest runs only when no
    // save was sent.
    if (autoSave(possiblyModified || lastSaveFailed, true, true))
        return;
    if (saveHold() == SaveHold::OwedResult)
    {
        // Its end waits: the result decides whether the change on disk is a version to keep.
        Log::debug("Not stopping ", reason, " DocumentBroker for docKey [", _docKey,
                   "] yet: its save waits for a result the kit owes");
        return;
    }
    if (isEndKeepingPending())
    {
        // Its end waits: for another program to finish writing the file, or for the kit's save-as.
        Log::debug("Not stopping ", reason, " DocumentBroker for docKey [", _docKey,
                   "] yet: it is keeping the versions of its file");
        return;
    }
    if (isEndKeepingSettled())
    {
        // The save may not write over the other program's version, and trying each pass would never end.
        Log::warn("Stopping ", reason, " DocumentBroker for docKey [", _docKey, "] without saving in place: ",
                  _endKeeping.usersVersionKept ? "its version was kept under a name of its own"
                  : _endKeeping.nothingToKeep  ? "it held no edit"
                                               : "its edits could be saved nowhere");
        return stopNow();
    }

    const std::shared_ptr<ClientSession> session = getWriteableSession();
    // A document that is saved but not uploaded needs an editable session whose token has not
    // expired. The method returns whether or not an upload began, so stopping is left to a later
    // call.
    if (session && isUsableForUpload(*session))
    {
        checkAndUploadToStorage(session, false);
        if (_storageManager.isUploading())
            Log::debug("Uploading document before stopping.");
        return;
    }
    // Reached when no save was sent, nothing is being waited for and no session can upload. The
    // broker stops either way; the warning is only for a storage copy left outdated.
    if (isStorageOutdated())
        Log::warn("The document [", _docKey, "] could not be uploaded to storage because there are no writable "
                  "sessions, or no authorization tokens, to upload. The document should be recoverable from the "
                  "quarantine. Stopping.");
    stopNow();
}
