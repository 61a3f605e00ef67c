// The broker's uploads: when the saved document goes back to storage, the
// request it hands the storage, and what it does with the storage's answer.
// Runs on the broker's thread.

#include <algorithm>

#include <Poco/URI.h>

#include "common/Anonymizer.hpp"
#include "common/BoolText.hpp"
#include "common/FileAccess.hpp"
#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/DocumentBrokerPoll.hpp"
#include "wsd/LockContext.hpp"
#include "wsd/UploadRequest.hpp"

namespace
{
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The cast brings a WallTime to the tick type that Util::timeToLogString is given, as the two
// clocks' time points may differ in resolution.
std::string timeText(DocumentBroker::WallTime time)
{
    return Util::timeToLogString(Util::systemNow(), std::chrono::time_point_cast<Util::SystemTicks>(time));
}

// Drops each query parameter named exactly "access_token" and rebuilds the URL; a name that merely
// starts that way, such as "access_token_ttl", stays. The query is decoded and encoded again, so
// escapes may come out spelled differently. Poco::URI throws on a malformed URL.
std::string withoutAccessTokens(const std::string& url)
{
    Poco::URI uri(url);
    Poco::URI::QueryParameters params = uri.getQueryParameters();
    std::erase_if(params, [](const auto& param) { return param.first == "access_token"; });
    uri.setQueryParameters(params);
    return uri.toString();
}
} // namespace

// ---- StorageManager ----

void DocumentBroker::StorageManager::setLastUploadResult(bool success, TimePoint now)
{
    markResponded(now, success);
    Log::debug("Upload ", success ? "succeeded" : "failed", " after ", lastRequestDuration().count(), "ms");
}

milliseconds DocumentBroker::StorageManager::timeSinceLastUploadRequest(TimePoint now) const
{
    return duration_cast<milliseconds>(now - lastRequestTime());
}

milliseconds DocumentBroker::StorageManager::timeSinceLastUploadResponse(TimePoint now) const
{
    return duration_cast<milliseconds>(now - lastResponseTime());
}

// Both the last request and the last response must be at least the limit ago, and no upload may be
// running. The limit grows with the last upload's duration, so a slow storage is asked less often.
// With a minimum of 5000 ms and a last upload of 8000 ms the limit is 8000 ms, or 800 ms when
// closing: 900 ms after the response, only a closing document may retry.
bool DocumentBroker::StorageManager::canRetryUpload(bool closing, TimePoint now) const
{
    milliseconds limit = std::max(minTimeBetweenRequests(), lastRequestDuration());
    if (closing)
        limit /= 10;
    return !isUploading() && std::min(timeSinceLastUploadResponse(now), timeSinceLastUploadRequest(now)) >= limit;
}

// ---- Deciding to upload ----

bool DocumentBroker::isAsyncUploading() const
{
    return _storage && _storage->queryAsyncUploadState().state() == StorageBase::AsyncUpload::State::Running;
}

// Compares the time of the file on disk with the time recorded for the last accepted upload. That
// record is the time read when the upload began, so a save made while the upload ran still shows
// as a difference afterwards. Without a storage or a file there is nothing to upload, and the
// answer is false.
bool DocumentBroker::isStorageOutdated() const
{
    if (!_storage)
        return false;
    const std::string path = _storage->getRootFilePathUploading();
    const FileUtil::Stat stat(path);
    if (stat.isAbsent())
    {
        Log::trace("File to upload to storage [", FileUtil::anonymizeUrl(path), "] does not exist");
        return false;
    }
    // The time has whole seconds, read the same way as in uploadToStorageInternal; both must keep
    // one resolution, or an uploaded file would look changed. A stat that is not good counts as
    // the epoch.
    const WallTime modified(seconds(stat.good() ? stat.status().st_mtime : 0));
    const WallTime uploaded = _storageManager.lastModifiedTime();
    const auto iso = [](WallTime time)
    { return Util::getIso8601FracTime(std::chrono::time_point_cast<Util::SystemTicks>(time)); };
    Log::trace("File to upload to storage [", FileUtil::anonymizeUrl(path), "] was modified at ", iso(modified),
               " and the last uploaded file was modified at ", iso(uploaded), ", which are ",
               modified == uploaded ? "identical" : "different");
    // Any difference counts, not just a later time: a file put back with an older time is outdated
    // too.
    return modified != uploaded;
}

// The order of the checks decides. The exit rule comes first and wins even over a conflict; then a
// failed upload without a conflict is repeated without looking at the file's time; only after that
// do the file's time and its writer matter.
DocumentBroker::NeedToUpload DocumentBroker::needToUploadToStorage() const
{
    if (!_storage)
    {
        Log::trace("Cannot upload to storage: ", name(CanUpload::NoStorage));
        return NeedToUpload::No;
    }
    const bool closing = isMarkedToDestroy() || isUnloading();
    // A version of 0 does not trigger the exit rule, so such a document goes through the ordinary
    // checks below.
    if (closing && _alwaysSaveOnExit && _saveManager.version() > 0)
    {
        if (_documentChangedInStorage)
            Log::info("Need to upload per always_save_on_exit config while the document has a conflict");
        else
            Log::info("Need to upload per always_save_on_exit config ",
                      isMarkedToDestroy() ? "MarkedToDestroy" : "Unloading");
        return NeedToUpload::Yes;
    }
    const bool failed = _storageManager.uploadFailureCount() != 0;
    if (failed && !_documentChangedInStorage)
    {
        Log::debug("Uploading to storage as last attempt had failed");
        return NeedToUpload::Yes;
    }
    if (!isStorageOutdated())
        return NeedToUpload::No;
    // Only a save of the kit makes a new time the document's own: uploading would take another
    // program's change for ours, and the next save would overwrite it unreported.
    if (!isFileOwnVersion())
    {
        Log::trace("Not uploading: the file was changed by someone else, not by a save");
        return NeedToUpload::No;
    }
    // A failure that gets this far comes with a conflict, since one without it has returned Yes
    // above. A conflict with no failed upload passes on to Yes: the upload is tried once, and the
    // storage's refusal is what stops the next one here.
    if (_documentChangedInStorage && failed)
    {
        Log::trace("Not uploading: our last upload was refused and the conflict is unresolved");
        return NeedToUpload::No;
    }
    return NeedToUpload::Yes;
}

// Takes the decision from needToUploadToStorage, settles the current activity, then uploads,
// raises the conflict again, or tidies up. The session must not be null: its id is read at once.
void DocumentBroker::checkAndUploadToStorage(const std::shared_ptr<ClientSession>& session, bool justSaved)
{
    assertCorrectThread();
    Log::trace("checkAndUploadToStorage with session [", session->getId(), "], justSaved: ", Util::boolText(justSaved));
    const NeedToUpload needToUpload = needToUploadToStorage();
    Log::trace("checkAndUploadToStorage with session [", session->getId(), "], justSaved: ", Util::boolText(justSaved),
               ", activity: ", name(_docState.activity()), ", needToUpload: ", name(needToUpload));

    using Activity = DocumentState::Activity;
    // A save or timestamp sync is over by now and ends here. A rename needs the newest version in
    // storage first: with nothing to upload it goes ahead at once, otherwise the activity stays
    // Rename, so that handleUploadToStorageSuccessful finds it and continues the rename.
    switch (_docState.activity())
    {
        case Activity::SyncFileTimestamp:
        case Activity::Save:
            endActivity();
            break;
        case Activity::Rename:
            if (needToUpload == NeedToUpload::No)
                return renameAfterUpload("Renaming in storage as there is no new version to upload first");
            break;
        default:
            break;
    }

    if (needToUpload == NeedToUpload::Yes)
        uploadToStorage(session, false);
    else if (_documentChangedInStorage && _storageManager.uploadFailureCount() != 0)
    {
        Log::info("Not uploading [", _docKey, "]: the conflict with storage is unresolved. Asking again");
        handleDocumentConflict(ChangedElsewhereMessage);
    }
    else
    {
        if (!_documentChangedInStorage && !isFileOwnVersion())
        {
            Log::info("Not uploading [", _docKey, "]: the file was changed by someone else. Checking for a conflict");
            // Deferred while the kit owes save results: one of them may have written that time.
            _recheckModifiedTime = true;
            recheckModifiedTime();
        }
        // While an upload runs the closed sessions stay; handleUploadToStorageSuccessful
        // disconnects them once the storage has accepted it.
        if (!isAsyncUploading())
        {
            Log::trace("Nothing to upload, disconnecting closed sessions");
            disconnectClosedSessions();
        }
    }
}

// The waiting time applies only after a failure and only without force. A call that comes too
// early just returns and schedules nothing, so the upload depends on a later call.
void DocumentBroker::uploadToStorage(const std::shared_ptr<ClientSession>& session, bool force)
{
    assertCorrectThread();
    if (!force && _storageManager.uploadFailureCount() != 0 &&
        !_storageManager.canRetryUpload(isMarkedToDestroy() || isUnloading()))
    {
        Log::debug("Last upload had failed and it's only been ", _storageManager.timeSinceLastUploadResponse().count(),
                   "ms", " since. Min time between uploads: ", _storageManager.minTimeBetweenRequests().count(), "ms");
        return;
    }
    uploadToStorageInternal(session, std::string(), std::string(), false, false, force);
}

void DocumentBroker::uploadToStorageInternal(const std::shared_ptr<ClientSession>& session,
                                             const std::string& saveAsPath, const std::string& saveAsFilename,
                                             bool isRename, bool isExport, bool force)
{
    // Sends one upload and returns before its answer, which reaches onUploadDone. What the answer
    // needs later is stored in members first: the request, the attributes and the last-resort
    // mark. Force does not get past the read-only and expired-token checks below.
    assertCorrectThread();
    const std::string& id = session->getId();
    if (!session->isEditable())
    {
        Log::warn("Session [", id, "] is read-only and cannot upload docKey [", _docKey, ']');
        return;
    }
    const bool expired = session->getAuthorization().isExpired();
    // An expired token gets one try. If the storage refuses it, handleUploadToStorageResponse sets
    // the flag and further expired sessions stop here; a session with a valid token still uploads,
    // and its answer clears the flag.
    if (_lastResortUploadFailed && expired)
    {
        Log::warn("Session [", id, "] has an expired access token, which already failed to upload docKey [", _docKey,
                  "]. Not uploading again");
        return;
    }
    Log::debug("Uploading to storage docKey [", _docKey, "] for session [", id, "]. Force: ", Util::boolText(force));
    const bool isSaveAs = !saveAsPath.empty();
    const std::string uri = session->getPublicUri().toString();
    if (!_storage)
    {
        Log::warn("Expected to have a valid Storage instance, but doesn't have one");
        return;
    }

    // Read before the upload starts, because success records this time as the uploaded one.
    // Reading it afterwards would count a save made meanwhile as already uploaded.
    const FileUtil::Stat stat(_storage->getRootFilePathUploading());
    const WallTime modified(seconds(stat.good() ? stat.status().st_mtime : 0));
    // Only a warning: the upload goes on all the same.
    if (modified == _saveManager.lastModifiedTime() && !force && !isRename)
        Log::warn("Uploading to URI [", FileUtil::anonymizeUrl(uri), "] with docKey [", _docKey,
                  "] even though it's unnecessary as the file lastModifiedTime [].  File lastModifiedTime [",
                  timeText(modified), "] is identical to the SaveManager's [", timeText(_saveManager.lastModifiedTime()),
                  "]. StorageManager's lastModifiedTime [", timeText(_storageManager.lastModifiedTime()), ']');
    Log::debug("Uploading [", _docKey, "] after saving to URI [", FileUtil::anonymizeUrl(uri), ']');

    _uploadRequest = std::make_unique<UploadRequest>(FileUtil::anonymizeUrl(uri), modified, session, isSaveAs,
                                                     isExport, isRename);
    // The collected attributes become those of this upload, and the collecting set starts empty,
    // so that marks made while it runs belong to the next one. The exit mark is set from the
    // document's state now, replacing what was collected.
    _lastStorageAttrs = _currentStorageAttrs;
    _currentStorageAttrs = StorageBase::Attributes();
    _lastStorageAttrs.setIsExitSave(isMarkedToDestroy() || isUnloading());
    if (force)
        _lastStorageAttrs.setForced(true);
    _nextStorageAttrs = StorageBase::Attributes();

    _lastResortUpload = expired;
    if (_lastResortUpload)
        Log::warn("Uploading docKey [", _docKey, "] with the expired access token of session [", id,
                  "] as a last resort");
    // Marked before the call, so that the duration canRetryUpload relies on covers the whole
    // upload.
    _storageManager.markLastUploadRequestTime();

    // An expired token goes as it is: the storage decides whether it still serves.
    const Authorization auth = session->getAuthorization();
    // The callback captures a bare this, so the broker has to outlive the upload. The returned
    // size is kept for the log line of a failure.
    const std::size_t size = _storage->uploadLocalFileToStorageAsync(
        auth, *_lockCtx, saveAsPath, saveAsFilename, isRename, _lastStorageAttrs, _poll,
        [this](const StorageBase::AsyncUpload& asyncUp) { onUploadDone(asyncUp); });
    _storageManager.setLastUploadSize(size);
}

// ---- The storage's answer ----

void DocumentBroker::onUploadDone(const StorageBase::AsyncUpload& asyncUp)
{
    // Each path below reads or completes the request, so an answer without one is dropped.
    if (!_uploadRequest)
    {
        Log::warn("Expected to have a valid UploadRequest instance");
        return;
    }
    const char* activity = name(_docState.activity());
    // Complete means that the storage answered, which may still be a refusal;
    // handleUploadToStorageResponse tells the two apart. Running changes nothing. Any other state
    // is a failed transfer and is handled after the switch.
    switch (asyncUp.state())
    {
        case StorageBase::AsyncUpload::State::Running:
            Log::trace("Async upload of [", _docKey, "] is in progress during ", activity);
            return;
        case StorageBase::AsyncUpload::State::Complete:
            Log::trace("Finished uploading [", _docKey, "] during ", activity, ", processing results.");
            _uploadRequest->setComplete();
            handleUploadToStorageResponse(asyncUp.result());
            return;
        default:
            break;
    }
    _uploadRequest->setComplete();
    broadcastSaveResult(false, "Could not upload document to storage", asyncUp.result().getReason());
    Log::warn("Failed to upload [", _docKey, "] asynchronously. ", activity);
    _storageManager.setLastUploadResult(false);
    // A failed upload that a rename was waiting for is answered as a failed rename; otherwise the
    // session of the request is told.
    if (_docState.activity() != DocumentState::Activity::Rename)
        return reportUploadToStorageFailed(std::string());
    Log::debug("Failed to renameFile because uploading post-save failed.");
    failRenameFileCommand();
}

void DocumentBroker::handleUploadToStorageResponse(const StorageBase::UploadResult& uploadResult)
{
    const bool ok = uploadResult.getResult() == StorageBase::UploadResult::Result::OK;
    Log::trace("lastUploadSuccessful: ", Util::boolText(ok), ", previousUploadSuccessful: ",
               Util::boolText(_storageManager.lastUploadSuccessful()));
    // Comes after the trace above, which still reads the previous result, and before the handlers.
    _storageManager.setLastUploadResult(ok);
    // Worked out anew for each answer: a success, or a failure with a token that had not expired,
    // clears it.
    _lastResortUploadFailed = !ok && _lastResortUpload;
    if (ok)
        handleUploadToStorageSuccessful(uploadResult);
    else
        handleUploadToStorageFailed(uploadResult);
}

void DocumentBroker::handleUploadToStorageSuccessful(const StorageBase::UploadResult& uploadResult)
{
    Log::debug("Last upload result: OK");
    const bool isRename = _uploadRequest && _uploadRequest->isRename();
    if (!isRename)
    {
        // The time read when the upload began, not the file's time now. If it was 100 then and a
        // save has since made it 103, isStorageOutdated compares 103 with 100 and the newer
        // version is uploaded too.
        const WallTime modified = _uploadRequest ? _uploadRequest->newFileModifiedTime() : WallTime();
        _saveManager.setLastModifiedTime(modified);
        _storageManager.setLastModifiedTime(modified);
        if (_storage)
            _storageManager.setLastModifiedServerTimeString(_storage->getFileInfo().getModifiedTime());
        // Once the storage has accepted our version, the conflict is over.
        _documentChangedInStorage = false;
        _lastStorageAttrs = StorageBase::Attributes();
        Log::debug("Uploaded docKey [", _docKey, "] to URI [", _uploadRequest ? _uploadRequest->uriAnonym() : "",
                   "] and updated timestamps. Document modified timestamp: ",
                   _storageManager.lastModifiedServerTimeString(), ", newFileModifiedTime: ", timeText(modified),
                   ". Current Activity: ", name(_docState.activity()));
        // This was the upload the rename waited for; the rename itself is a second step, whose
        // answer takes the other branch.
        if (_docState.activity() == DocumentState::Activity::Rename)
            renameAfterUpload("Renaming in storage as we just finished pending upload");
        _poll->wakeup();
    }
    else
    {
        endRenameFileCommand();
        // The message goes to all sessions, so the access token of the one that renamed must not
        // travel in it.
        const std::string url = withoutAccessTokens(uploadResult.getSaveAsUrl());
        const std::string filename = Uri::encode(uploadResult.getSaveAsName(), ",/?:@&=+$#");
        // Sent before the close, so that clients know the new name and address by the time they
        // are told to reload.
        broadcastMessage("renamefile: filename=" + filename + " url=" + url);
        broadcastMessage("close: reloadafterrename");
    }
    sendLastModifiedTime(nullptr);

    // Comes before the check below, which looks at the document's status.
    if (isUnloadStillWanted())
    {
        Log::debug("Unload requested after uploading, marking to destroy.");
        markToDestroy();
    }
    const bool ending = _docState.isUnloadRequested() || _docState.status() > DocumentState::Status::Live ||
                        _sessions.empty();
    // A document that may hold newer changes does not stop here, as those would not be in storage
    // yet.
    if (ending && !isPossiblyModified())
    {
        Log::debug("Stopping after uploading because ",
                   _sessions.empty() ? "there are no active sessions left." : "the document is marked to destroy.");
        stop("unloading");
    }
    disconnectClosedSessions();
}

void DocumentBroker::handleUploadToStorageFailed(const StorageBase::UploadResult& uploadResult)
{
    if (_docState.activity() == DocumentState::Activity::Rename)
    {
        Log::debug("Failed to renameFile because uploading pre-renaming failed");
        // Copied before the rename is failed, so that the warning can name the session even if
        // that call resets the member.
        const std::string renameSessionId = _renameSessionId;
        if (!failRenameFileCommand())
            Log::warn("Session [", renameSessionId, "] not found to rename docKey [", _docKey,
                      "]. The document will not be renamed.");
    }

    if (uploadResult.getResult() == StorageBase::UploadResult::Result::FAILED)
    {
        const std::string& reason = uploadResult.getReason();
        Log::info("Failed to upload docKey [", _docKey, "] to storage URI [",
                  _uploadRequest ? _uploadRequest->uriAnonym() : "", "] of ", _storageManager.lastUploadSize(),
                  " bytes with reason: ", reason);
        _lastUploadDefinitelyFailed = uploadResult.isDefinitelyFailed();
        // Cleared first, so that a definite failure leaves no waiting time from an earlier upload
        // behind.
        _checkFileInfoGraceDeadline = TimePoint();
        if (!uploadResult.isDefinitelyFailed())
        {
            // The storage's own Retry-After goes before the minimum time between requests, and
            // closing cuts the wait to a quarter: 20 s gives 20000 ms, or 5000 ms when closing.
            const std::optional<seconds> retryAfter = uploadResult.getRetryAfter();
            milliseconds delay = retryAfter ? milliseconds(*retryAfter) : _storageManager.minTimeBetweenRequests();
            if (isMarkedToDestroy() || isUnloading())
                delay /= 4;
            _checkFileInfoGraceDeadline = Clock::now() + delay;
            _poll->wakeup();
            Log::debug("Upload of [", _docKey, "] got no response; deferring CheckFileInfo by ", delay.count(), "ms",
                       " to let the host finish writing our upload");
        }
        endActivity();
        // Whatever was going on is replaced by a timestamp sync, which checkAndUploadToStorage
        // ends on its next call.
        startActivity(DocumentState::Activity::SyncFileTimestamp);
        reportUploadToStorageFailed(reason);
        broadcastSaveResult(false, "Save failed", reason);
    }

    // The next upload carries what this one was for.
    _currentStorageAttrs.setForced(_currentStorageAttrs.isForced() || _lastStorageAttrs.isForced());
    // Marks are joined with "or", so those made during the failed upload are kept as well. After a
    // failed forced upload, for example, the next one is marked forced even when called without
    // force.
    _currentStorageAttrs.setUserModified(_currentStorageAttrs.isUserModified() || _lastStorageAttrs.isUserModified());
    _currentStorageAttrs.setIsAutosave(_currentStorageAttrs.isAutosave() || _lastStorageAttrs.isAutosave());
    _currentStorageAttrs.setIsExitSave(_currentStorageAttrs.isExitSave() || _lastStorageAttrs.isExitSave());
    if (!_lastStorageAttrs.getExtendedData().empty())
        _currentStorageAttrs.setExtendedData(_lastStorageAttrs.getExtendedData());
    _lastStorageAttrs = StorageBase::Attributes();
}

void DocumentBroker::reportUploadToStorageFailed(const std::string& reason)
{
    const std::shared_ptr<ClientSession> session = _uploadRequest ? _uploadRequest->session() : nullptr;
    const std::string uri = _uploadRequest ? _uploadRequest->uriAnonym() : std::string();
    if (!session)
    {
        Log::error("Failed to upload docKey [", _docKey, "] to URI [", uri, "]. The client session is closed.");
        return;
    }
    Log::error("Failed to upload docKey [", _docKey, "] to URI [", uri, "]. Notifying client.");
    // Needs no null check: a session was found, so there is a request.
    const bool isRename = _uploadRequest->isRename();
    session->sendTextFrame(Protocol::makeErrorMessage("storage", isRename ? "renamefailed" : "savefailed", reason));
}

// ---- Sessions whose client has gone ----

bool DocumentBroker::keepClosedSession(const std::shared_ptr<ClientSession>& session) const
{
    // A closed session stays only if it can edit, no other session can, and the document still
    // needs its last editor; uploadToStorageInternal refuses a read-only session, so without it
    // nobody could upload.
    return session->isEditable() && !haveAnotherEditableSession(session->getId()) && mustKeepLastEditor();
}

void DocumentBroker::disconnectClosedSessions()
{
    // Iterates over a copy, because disconnecting may remove entries from _sessions; the copy also
    // keeps each session alive until the loop ends.
    const auto sessions = _sessions;
    for (const auto& [id, session] : sessions)
    {
        // Sessions whose client is still there are left alone, and one in WAIT_DISCONNECT is
        // already being disconnected.
        if (!session->isCloseFrame() || session->getState() == SessionState::WAIT_DISCONNECT)
            continue;
        if (keepClosedSession(session))
        {
            Log::debug("Keeping closed session [", id, "] to save the document through it");
            continue;
        }
        Log::trace("Disconnecting session [", id, ']');
        disconnectSessionInternal(session);
    }
}
