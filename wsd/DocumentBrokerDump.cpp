// The broker's state dump, written into its data-loss warning.

#include <ostream>

#include "common/Anonymizer.hpp"
#include "common/BoolText.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBrokerPoll.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/TileCache.hpp"

namespace
{
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Reads the steady clock for the present, so both times passed on come from one clock. A
// wall-clock time must go through wallText instead, because the two clocks count from unrelated
// starting points and a difference between them means nothing.
std::string steadyText(DocumentBroker::TimePoint point)
{
    return Util::timeToLogString(std::chrono::steady_clock::now(), point);
}

// The point is cast to the tick length of systemNow() so both arguments have the same type. Where
// those ticks are coarser than the file time's, time_point_cast drops the remainder, so tiny
// differences can vanish from the text.
std::string wallText(DocumentBroker::WallTime point)
{
    return Util::timeToLogString(Util::systemNow(), std::chrono::time_point_cast<Util::SystemTicks>(point));
}

// Makes an unset text visible in the dump: without it the line would end after the label and look
// cut off.
std::string noneIfEmpty(const std::string& text) { return text.empty() ? "<none>" : text; }
} // namespace

// Writes sep before each field and nothing after the last, so the caller decides the indentation
// and must end the final line itself. dumpNested passes a newline and four spaces.
void DocumentBroker::SaveManager::dumpState(std::ostream& os, const std::string& sep) const
{
    // One instant serves both the auto-save check and the time-out test below, so their answers
    // describe the same moment. steadyText reads the clock anew for its own lines.
    const TimePoint now = Clock::now();
    os << sep << "version: " << _version;
    os << sep << "isSaving now: " << Util::boolText(isSaving());
    // Derived from the interval, as there is no separate switch here: 0 or a negative count reads
    // as disabled, 30000 as enabled. Auto-save below follows the same rule.
    os << sep << "idle-save enabled: " << Util::boolText(_idleSaveInterval.count() > 0);
    os << sep << "idle-save interval: " << _idleSaveInterval.count() << "ms";
    os << sep << "auto-save enabled: " << Util::boolText(_autoSaveInterval.count() > 0);
    os << sep << "auto-save interval: " << _autoSaveInterval.count() << "ms";
    os << sep << "check interval: " << _checkInterval.count() << "ms";
    os << sep << "last auto-save check time: " << steadyText(_lastAutosaveCheckTime);
    os << sep << "auto-save check needed: " << Util::boolText(needAutosaveCheck(now));
    os << sep << "last save request: " << steadyText(lastSaveRequestTime());
    os << sep << "last save response: " << steadyText(lastSaveResponseTime());
    os << sep << "last save duration: " << lastRequestDuration().count() << "ms";
    os << sep << "min time between saves: " << minTimeBetweenRequests().count() << "ms";
    os << sep << "file last modified time: " << wallText(_lastModifiedTime);
    // Counted in seconds, unlike the intervals above, which are in milliseconds. The end-keeping
    // code uses this same time-out to limit its wait for a file that is still being written.
    os << sep << "saving-timeout: " << _savingTimeout.count() << "s";
    os << sep << "last save timed-out: " << Util::boolText(isSaveTimedOut(now));
    os << sep << "last save successful: " << Util::boolText(lastSaveSuccessful());
    os << sep << "save failure count: " << saveFailureCount();
}

void DocumentBroker::StorageManager::dumpState(std::ostream& os, const std::string& sep) const
{
    os << sep << "isUploading now: " << Util::boolText(isUploading());
    os << sep << "last upload request time: " << steadyText(lastRequestTime());
    os << sep << "last upload response time: " << steadyText(lastResponseTime());
    os << sep << "last upload duration: " << lastRequestDuration().count() << "ms";
    os << sep << "min time between uploads: " << minTimeBetweenRequests().count() << "ms";
    // Already a text, so it is written as it stands; the file's own modified time on the next line
    // is a time point and goes through wallText.
    os << sep << "last modified time (on server): " << _lastModifiedServerTimeString;
    os << sep << "file last modified: " << wallText(_lastModifiedTime);
    // Worked out from the failure count, so a count of zero reads as success whether or not an
    // upload has been made.
    os << sep << "last upload was successful: " << Util::boolText(failures() == 0);
    os << sep << "upload failure count: " << uploadFailureCount();
    os << sep << "last upload size: " << _lastUploadSize;
}

void DocumentBroker::DocumentState::dumpState(std::ostream& os, const std::string& sep) const
{
    os << sep << "doc state: " << name(_status);
    os << sep << "doc activity: " << name(_activity);
    os << sep << "doc loaded: " << Util::boolText(_loaded);
    os << sep << "interactive: " << Util::boolText(_interactive);
    os << sep << "close requested: " << Util::boolText(_closeRequested);
    os << sep << "unload requested: " << Util::boolText(_unloadRequested);
    // The field is atomic: load() takes a single value, and that value is what gets named.
    os << sep << "disconnected from kit: " << name(_disconnected.load());
}

// Writes the broker's own fields first, then hands over to dumpFlags and dumpNested, which must
// come last because it writes the closing line.
void DocumentBroker::dumpState(std::ostream& os)
{
    // Passed on to dumpFlags too, so the loading time, the grace period and the idle time are all
    // measured to the same instant.
    const TimePoint now = Clock::now();
    const std::string nl = "\n  ";
    os << "DocumentBroker [" << _docId << "] Dump: [" << _docKey << "], pid: " << getPid()
       << (_docState.isMarkedToDestroy() ? " *** Marked to destroy ***" : " has live sessions");
    // A loaded document shows its recorded load time in milliseconds. One still loading shows the
    // whole seconds since creation, cut and not rounded: 2900 ms gives 2s.
    if (_docState.isLoaded())
        os << nl << "loaded in: " << _loadDuration.count() << "ms";
    else
        os << nl << "still loading... " << duration_cast<seconds>(now - _createTime).count() << "s";
    std::size_t parked = 0;
    // The condition adds 1 or 0 to the count. A session must be live as well as parked: of three
    // sessions, two live and one of those parked, the result is 1.
    for (const auto& [id, session] : _sessions)
        parked += session->isLive() && session->isParked();
    os << nl << "now: " << Util::getTimeText(Util::systemNow());
    os << nl << "parked sessions: " << parked;

    const ViewPosition& view = _lastViewPosition;
    // The area is written as its corner and size: left 100, top 50, right 900, bottom 650 gives
    // "100,50 800x600". The subtraction is done in 64 bits because edges far apart, such as
    // -2000000000 and 2000000000, differ by more than 32 bits can hold.
    os << nl << "last view position: part " << view.part << ", zoom " << view.zoom << ", edit mode "
       << Util::boolText(view.editMode) << ", area " << view.area.left << ',' << view.area.top << ' '
       << static_cast<int64_t>(view.area.right) - view.area.left << 'x'
       << static_cast<int64_t>(view.area.bottom) - view.area.top << ", cursor " << view.cursor.left << ','
       << view.cursor.top << ", selection " << view.selectionStart.left << ',' << view.selectionStart.top << " to "
       << view.selectionEnd.left << ',' << view.selectionEnd.top << ", cell [" << view.cellAddress << ']';
    os << nl << "cursor " << _cursorPosition[0] << ", " << _cursorPosition[1] << ", " << _cursorPosition[2] << ", "
       << _cursorPosition[3];

    uint64_t sent = 0;
    uint64_t recv = 0;
    // Fills both counters through references, so it has to run before they are written below.
    getIOStats(sent, recv);
    os << nl << "child PID: " << getPid();
    os << nl << "sent: " << sent << " bytes";
    os << nl << "recv: " << recv << " bytes";
    os << nl << "jail id: " << _jailId;
    // The file name goes through anonymizeUrl and the URIs below through logUri, since this text
    // ends up in a log.
    os << nl << "filename: " << FileUtil::anonymizeUrl(_filename);
    os << nl << "public uri: " << FileUtil::logUri(_uriPublic.toString());
    os << nl << "jailed uri: " << FileUtil::logUri(_uriJailed);
    os << nl << "doc key: " << _docKey;
    os << nl << "doc id: " << _docId;
    os << nl << "num sessions: " << _sessions.size();
    os << nl << "createTime: " << steadyText(_createTime);
    dumpFlags(os, now);
    dumpNested(os);
}

// Takes the caller's instant instead of reading the clock, so its remaining and elapsed times
// agree with those dumpState wrote.
void DocumentBroker::dumpFlags(std::ostream& os, TimePoint now)
{
    const std::string nl = "\n  ";
    os << nl << "stop: " << Util::boolText(_stop);
    os << nl << "closeReason: " << getCloseReason();
    os << nl << "modified?: " << Util::boolText(_isModified);
    os << nl << "possibly-modified: " << Util::boolText(isPossiblyModified());
    os << nl << "canSave: " << name(getCanSave());
    // Depends only on whether a storage object exists, not on the state of earlier uploads.
    os << nl << "canUpload: " << name(_storage ? CanUpload::Yes : CanUpload::NoStorage);
    os << nl << "isStorageOutdated: " << Util::boolText(isStorageOutdated());
    os << nl << "needToUpload: " << name(needToUploadToStorage());
    // keepForeignVersionBeside clears this once the file holds the document's own version or the
    // other program's version has been copied.
    os << nl << "documentChangedInStorage: " << Util::boolText(_documentChangedInStorage);
    os << nl << "lastUploadDefinitelyFailed: " << Util::boolText(_lastUploadDefinitelyFailed);
    os << nl << "refusedUpload: " << _refusedUploadFileTime;
    os << nl << "lastResortUpload: " << Util::boolText(_lastResortUpload);
    os << nl << "lastResortUploadFailed: " << Util::boolText(_lastResortUploadFailed);
    os << nl << "lastUploadedFileHash: " << noneIfEmpty(_lastUploadedFileHash);
    os << nl << "checkFileInfo grace: ";
    // A default TimePoint stands for no deadline, and one already passed also reads as none. A
    // deadline 1500 ms ahead gives "waiting 1500ms".
    if (_checkFileInfoGraceDeadline != TimePoint() && _checkFileInfoGraceDeadline > now)
        os << "waiting " << duration_cast<milliseconds>(_checkFileInfoGraceDeadline - now).count() << "ms";
    else
        os << "none";
    os << nl << "lastActivityTime: " << steadyText(_lastActivityTime);
    // Strictly later counts: activity at the very instant of the save request reads as no activity
    // after it.
    os << nl << "haveActivityAfterSaveRequest: "
       << Util::boolText(_saveManager.lastSaveRequestTime() < _lastActivityTime);
    os << nl << "lastModifyActivityTime: " << steadyText(_lastModifyActivityTime);
    // When a document ends, this decides with the modified flag and the save failure count whether
    // there is a user's version to keep apart.
    os << nl << "haveModifyActivityAfterSaveRequest: " << Util::boolText(haveModifyActivityAfterSaveRequest());
    os << nl << "loadDuration (ms): " << _loadDuration.count();
    os << nl << "alwaysSaveOnExit: " << Util::boolText(_alwaysSaveOnExit);
    os << nl << "backgroundAutoSave: " << Util::boolText(_backgroundAutoSave);
    os << nl << "backgroundManualSave: " << Util::boolText(_backgroundManualSave);
    os << nl << "anySaveEverFailed: " << Util::boolText(_anySaveEverFailed);
    os << nl << "isViewFileExtension: " << Util::boolText(_isViewFileExtension);
    // The request object itself is the marker: a non-null pointer means one is under way. The lock
    // update below works likewise.
    os << nl << "upload in flight: " << Util::boolText(_uploadRequest != nullptr);
    os << nl << "lock update in flight: " << Util::boolText(_lockStateUpdateRequest != nullptr);
    os << nl << "configId: " << _configId;
    os << nl << "userConfigId: " << _userConfigId;
    os << nl << "orig uri: " << FileUtil::logUri(_uriOrig);
    os << nl << "lastEditingSessionId: " << noneIfEmpty(_lastEditingSessionId);
    os << nl << "renameSessionId: " << noneIfEmpty(_renameSessionId);
    os << nl << "migrateMsgReceived: " << Util::boolText(_migrateMsgReceived);
    os << nl << "firstTileSent: " << Util::boolText(_firstTileSent);
    os << nl << "loadStampsSent: " << Util::boolText(_loadStampsSent);
    os << nl << "tileVersion: " << _tileVersion;
    os << nl << "renderedTileCount: " << _renderedTileCount;
    // Only the number of entries is written, here and for the initial states, which keeps the dump
    // short.
    os << nl << "embeddedMedia: " << _embeddedMedia.size();
    os << nl << "initialStateSet: " << _initialStateSet.size();
    os << nl << "idle time: " << duration_cast<milliseconds>(now - _lastActivityTime).count() << "ms";
}

// Each level of indentation has its own separator, handed to the part being dumped so its fields
// line up under their heading.
void DocumentBroker::dumpNested(std::ostream& os)
{
    const std::string nl = "\n  ";
    const std::string nested = "\n    ";
    const std::string attributes = "\n      ";
    os << nl << "DocumentState:";
    _docState.dumpState(os, nested);
    // The new name is written only while a rename is the current activity.
    if (_docState.activity() == DocumentState::Activity::Rename)
        os << nested << "(new name: " << _renameFilename << ')';
    os << nl << "SaveManager:";
    _saveManager.dumpState(os, nested);
    os << nl << "StorageManager:";
    _storageManager.dumpState(os, nested);
    os << nl << "Last StorageAttributes:";
    _lastStorageAttrs.dumpState(os, attributes);
    os << nl << "Current StorageAttributes:";
    _currentStorageAttrs.dumpState(os, attributes);
    os << nl << "Next StorageAttributes:";
    _nextStorageAttrs.dumpState(os, attributes);
    os << nl << "Storage:";
    // Without a storage, " none" continues the heading's line, so it takes no separator.
    if (_storage)
        _storage->dumpState(os, nested);
    else
        os << " none";
    // The lock context and the poll are used without a null test, so both must exist whenever a
    // dump is taken; the storage and the tile cache may be absent.
    _lockCtx->dumpState(os);
    if (_tileCache)
        _tileCache->dumpState(os);
    _poll->dumpState(os);
    // Repeats the id from the heading, so the two ends of a dump can be matched in a log, and
    // supplies the final newline that the leading separators leave out.
    os << "\n End DocumentBroker [" << _docId << "] Dump\n";
}
