/*
 * Builds and tears down the broker and keeps its basic state: the lifecycle status, the activity
 * slot, the kit pointer and the request timings. The constructor turns configuration into
 * intervals and hands them to the save and storage managers, which both rest on RequestTracker: a
 * request marks it in flight, and the response clears that and counts failures. Long steps are
 * bracketed by startActivity and endActivity, so that one runs at a time. The kit pointer and the
 * close reason are read and swapped under their own mutexes, while the activity, the sessions and
 * the tile cache have no lock and belong to the broker's thread.
 */
#include "wsd/DocumentBroker.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "common/ConfigUtil.hpp"
#include "common/Anonymizer.hpp"
#include "common/Log.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBrokerPoll.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/Process.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/UploadRequest.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

// Empty, but it must be complete here: the header only declares it, and the unique_ptr member
// needs the full type where the broker's destructor is compiled.
struct DocumentBroker::LockUpdateRequest
{
};

namespace
{
// Atomic, so that brokers created on different threads still get different ids. The first broker
// gets "001", and its poll is named "docbroker_001".
std::atomic<uint32_t> DocBrokerId{1};

using std::chrono::milliseconds;
using std::chrono::seconds;

milliseconds timedSaveInterval(const char* key, seconds def)
{
    // Zero means that the rule is off, and the configured value is then not read at all.
    if (Platform::ProcessEnvironment::get("MIRL_NO_AUTOSAVE"))
        return milliseconds(0);
    return ConfigUtil::getRegisteredValue(key, def, seconds(0));
}

// The autosave check must run as often as the shorter active rule needs: idle 30 s and auto 300 s
// give 30 s, idle 0 and auto 300 s give 300 s.
milliseconds checkIntervalOf(milliseconds idle, milliseconds autoSave)
{
    // With both rules off this returns autoSave, which is then itself zero or less.
    if (idle.count() <= 0)
        return autoSave;
    if (autoSave.count() <= 0)
        return idle;
    return std::min(idle, autoSave);
}
} // namespace

// ---- Printed names ----

const char* name(KitDisconnected value)
{
    // Indexed by the enumerator's value without a range check, so the names must keep the enum's
    // order and grow with it. The same holds for the tables below.
    static const char* const names[] = {"KitDisconnected::No", "KitDisconnected::Normal",
                                        "KitDisconnected::Unexpected"};
    return names[static_cast<int>(value)];
}

const char* name(DocumentBroker::DocumentState::Status value)
{
    static const char* const names[] = {"Status::None",  "Status::Downloading", "Status::Loading",
                                        "Status::Live",  "Status::Destroying",  "Status::Destroyed"};
    return names[static_cast<int>(value)];
}

const char* name(DocumentBroker::DocumentState::Activity value)
{
    static const char* const names[] = {"Activity::None", "Activity::Rename", "Activity::SaveAs",
                                        "Activity::Conflict", "Activity::Save", "Activity::Upload",
                                        "Activity::SyncFileTimestamp"};
    return names[static_cast<int>(value)];
}

const char* name(DocumentBroker::CanSave value)
{
    static const char* const names[] = {"CanSave::Yes", "CanSave::NoKit", "CanSave::NotLoaded",
                                        "CanSave::NoWriteSession"};
    return names[static_cast<int>(value)];
}

const char* name(DocumentBroker::NeedToSave value)
{
    static const char* const names[] = {"NeedToSave::No", "NeedToSave::Maybe", "NeedToSave::Yes_Modified",
                                        "NeedToSave::Yes_LastSaveFailed"};
    return names[static_cast<int>(value)];
}

const char* name(DocumentBroker::CanUpload value)
{
    // With two enumerators a comparison does instead of a table; a third one would be printed as
    // NoStorage until it is added here.
    return value == DocumentBroker::CanUpload::Yes ? "CanUpload::Yes" : "CanUpload::NoStorage";
}

const char* name(DocumentBroker::NeedToUpload value)
{
    return value == DocumentBroker::NeedToUpload::Yes ? "NeedToUpload::Yes" : "NeedToUpload::No";
}

// ---- Records ----

void DocumentBroker::DocumentState::setStatus(Status status)
{
    // Logged before the assignment, while the old status is still there to print. No transition is
    // refused: a lower status stored over Destroying would undo that mark.
    Log::trace("Setting DocumentState from ", name(_status), " to ", name(status));
    _status = status;
}

void DocumentBroker::DocumentState::setActivity(Activity activity)
{
    Log::trace("Setting Document Activity from ", name(_activity), " to ", name(activity));
    _activity = activity;
}

// Both times start at construction, so waits are measured from the broker's creation even before
// the first request. The response time copies the request time, which relies on the latter being
// declared first.
DocumentBroker::RequestTracker::RequestTracker(milliseconds minTimeBetweenRequests)
    : _minTimeBetweenRequests(minTimeBetweenRequests)
    , _lastRequestTime(Clock::now())
    , _lastResponseTime(_lastRequestTime)
{
}

void DocumentBroker::RequestTracker::markResponded(TimePoint now, bool success)
{
    _lastResponseTime = now;
    _inFlight = false;
    // Measured from the latest request, so a second markRequested before the answer shortens the
    // duration.
    _lastRequestDuration = std::chrono::duration_cast<milliseconds>(now - _lastRequestTime);
    // Counts failures in a row: fail, fail, success gives 1, 2, 0. A tracker that has had no
    // response yet also counts as successful.
    _requestFailures = success ? 0 : _requestFailures + 1;
}

// The last check time starts at now, so the first autosave check falls due one check interval
// after construction, not at once.
DocumentBroker::SaveManager::SaveManager(milliseconds idleSaveInterval, milliseconds autoSaveInterval,
                                         milliseconds minTimeBetweenSaves)
    : RequestTracker(minTimeBetweenSaves)
    , _idleSaveInterval(idleSaveInterval)
    , _autoSaveInterval(autoSaveInterval)
    , _checkInterval(checkIntervalOf(idleSaveInterval, autoSaveInterval))
    , _lastAutosaveCheckTime(Clock::now())
{
}

bool DocumentBroker::SaveManager::isSaveTimedOut(TimePoint now) const
{
    // The timeout is zero until setSavingTimeout is called, and until then a save in flight counts
    // as timed out immediately. With 5 s, a save sent at 10 s is timed out from 15 s on.
    return isSaving() && now - lastSaveRequestTime() >= _savingTimeout;
}

DocumentBroker::StorageManager::StorageManager(milliseconds minTimeBetweenUploads)
    : RequestTracker(minTimeBetweenUploads)
{
}

// ---- Construction ----

DocumentBroker::DocumentBroker(ChildType type, const std::string& uri, const Poco::URI& uriPublic,
                               const std::string& docKey, const std::string& configId, uint32_t appDocId)
    : _uriOrig(uri)
    , _uriPublic(uriPublic)
    , _saveManager(timedSaveInterval("per_document.idlesave_duration_secs", seconds(30)),
                   timedSaveInterval("per_document.autosave_duration_secs", seconds(300)),
                   ConfigUtil::getRegisteredValue("per_document.min_time_between_saves_ms", milliseconds(500),
                                          milliseconds(0)))
    , _storageManager(ConfigUtil::getRegisteredValue("per_document.min_time_between_uploads_ms", milliseconds(5000),
                                             milliseconds(0)))
    , _docKey(docKey)
    , _docId(Util::toHexPadded(DocBrokerId++, 3, '0'))
    , _configId(configId)
    , _poll(std::make_shared<DocumentBrokerPoll>("docbroker_" + _docId, *this))
    , _lockCtx(std::make_unique<LockContext>())
    , _createTime(Clock::now())
    , _appDocId(appDocId)
    , _childType(type)
    , _alwaysSaveOnExit(ConfigUtil::getRegisteredValue("per_document.always_save_on_exit", false))
    , _backgroundAutoSave(ConfigUtil::getRegisteredValue("per_document.background_autosave", true))
    , _backgroundManualSave(ConfigUtil::getRegisteredValue("per_document.background_manualsave", true))
    , _anySaveEverFailed(false)
{
    // The dumps are built as strings first, so that work is skipped unless trace lines are
    // written.
    if (Log::isLevelEnabled(Log::Level::Trace))
    {
        std::ostringstream saves;
        _saveManager.dumpState(saves, ", ");
        Log::trace("Created SaveManager: ", saves.str());
        std::ostringstream uploads;
        _storageManager.dumpState(uploads, ", ");
        Log::trace("Created StorageManager: ", uploads.str());
    }
    Log::info("DocumentBroker [", FileUtil::anonymizeUrl(Uri::hideCredentials(_uriPublic.toString())),
              "] created with docKey [", _docKey, "], always_save_on_exit: ", _alwaysSaveOnExit ? "true" : "false");
}

DocumentBroker::~DocumentBroker()
{
    // While the loop's thread still works, only that thread may destroy the broker; before it
    // starts or after it is done, any thread may.
    if (_poll->isAlive() && !_threadDone)
        assertCorrectThread();
    Log::info("~DocumentBroker [", _docKey, "] destroyed with ", _sessions.size(), " sessions left");
    // Joined before the sessions are walked and released, as the loop's thread works on the same
    // map.
    _poll->joinThread();
    for (const auto& [id, session] : _sessions)
    {
        if (session->isLive())
        {
            Log::warn("Destroying DocumentBroker [", _docKey, "] while having ", _sessions.size(),
                      " unremoved sessions, at least one is still live");
            // One warning covers all the live sessions, so the walk ends here.
            break;
        }
        // The map itself holds one reference; more means that the session will outlive the broker.
        if (session.use_count() > 1)
            Log::warn("Destroying DocumentBroker [", _docKey, "] while having session [", id, "] with ",
                      session.use_count(), " references");
    }
    // A broker whose thread never ran still holds its sessions' connections.
    letGoOfSessions(false);
    _sessions.clear();
    // Goes through the setter, so that the kit is released outside the mutex, and after the
    // sessions.
    setChildProcess(nullptr);
}

std::shared_ptr<DocumentBroker> DocumentBroker::create(ChildType type, const std::string& uri,
                                                       const Poco::URI& uriPublic, const std::string& docKey,
                                                       const std::string& configId, uint32_t appDocId)
{
    // The broker must be held by a shared_ptr for shared_from_this to work, and that is not yet
    // usable inside the constructor.
    return std::make_shared<DocumentBroker>(type, uri, uriPublic, docKey, configId, appDocId);
}

// ---- State ----

bool DocumentBroker::isUnloading() const
{
    // Wider than the check below: an unload request alone can still be withdrawn through
    // clearUnloadRequested.
    return isUnloadingUnrecoverably() || ShutdownFlags::getShutdownRequestFlag() || _docState.isUnloadRequested();
}

// A close request has no way back, as its flag is only ever set to true.
bool DocumentBroker::isUnloadingUnrecoverably() const { return isMarkedToDestroy() || _docState.isCloseRequested(); }

std::string DocumentBroker::getCloseReason() const
{
    std::lock_guard<std::mutex> lock(_closeReasonMutex);
    // Returned by value, so the copy is made under the lock; a reference would be read after it is
    // released.
    return _closeReason;
}

void DocumentBroker::setChildProcess(std::shared_ptr<ChildProcess> child)
{
    {
        std::lock_guard<std::mutex> lock(_childMutex);
        _childProcess.swap(child);
    }
    // The replaced process, if this was its last holder, goes with the lock let go:
    // its end shuts its sockets down.
    child.reset();
}

std::shared_ptr<ChildProcess> DocumentBroker::getChildProcess() const
{
    std::lock_guard<std::mutex> lock(_childMutex);
    // The caller gets its own reference, which keeps the process alive even if setChildProcess
    // replaces it meanwhile.
    return _childProcess;
}

int DocumentBroker::getPid() const
{
    // One snapshot serves both the test and the call; fetching twice could find a kit and then
    // none.
    const std::shared_ptr<ChildProcess> child = getChildProcess();
    return child ? child->getPid() : 0;
}

// Nothing is queued: on false the running activity stays as it was and the caller must try again
// later. Each true needs a matching endActivity, or every later start is refused.
bool DocumentBroker::startActivity(DocumentState::Activity activity)
{
    // None marks the free slot, so starting it would report success with nothing running.
    if (activity == DocumentState::Activity::None)
    {
        Log::debug("Error: Cannot start 'None' activity.");
        return false;
    }
    if (_docState.activity() != DocumentState::Activity::None)
    {
        Log::debug("Error: Cannot start new activity [", name(activity), "] while executing [",
                   name(_docState.activity()), ']');
        return false;
    }
    Log::debug("Starting [", name(activity), "] activity");
    _docState.setActivity(activity);
    return true;
}

void DocumentBroker::endActivity()
{
    Log::debug("Ending [", name(_docState.activity()), "] activity");
    // Clears the slot whatever is running, so only the code whose startActivity succeeded should
    // end it.
    _docState.setActivity(DocumentState::Activity::None);
}

void DocumentBroker::updateLastEditingSessionId(const std::string& id)
{
    if (_lastEditingSessionId != id)
        _lastEditingSessionId = id;
}

void DocumentBroker::getIOStats(uint64_t& sent, uint64_t& recv)
{
    assertCorrectThread();
    // The arguments are overwritten, not added to. Sessions of 100 and 50 bytes sent give 150;
    // those already removed no longer count, so a total can fall between calls.
    sent = 0;
    recv = 0;
    for (const auto& [id, session] : _sessions)
    {
        uint64_t sessionSent = 0;
        uint64_t sessionRecv = 0;
        session->getIOStats(sessionSent, sessionRecv);
        sent += sessionSent;
        recv += sessionRecv;
    }
}

void DocumentBroker::invalidateTiles(const std::string& payload, int canonicalViewId)
{
    // There is no cache until createTileCache has run, and then there is nothing to invalidate.
    if (_tileCache)
        _tileCache->invalidateTiles(payload, canonicalViewId);
}

void DocumentBroker::clearCaches()
{
    // Only empties the cache; the object stays, so pointers from getTileCache remain valid.
    if (_tileCache)
        _tileCache->clear();
}
