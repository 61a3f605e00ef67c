// A document broker admitting client sessions and loading its document: the
// storage made on the first session, each session's rights and user from the
// local file, the file fetched and fingerprinted once, the kit told of every
// view, and the broker live once the first view has loaded. Broker thread.

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SHA1Engine.h>

#include "common/Anonymizer.hpp"
#include "common/Exceptions.hpp"
#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/FileStamp.hpp"
#include "common/JailUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Rng.hpp"
#include "common/SettingsStorage.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "net/ProtocolHandler.hpp"
#include "platform/files/RegularFile.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/Process.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/UploadRequest.hpp"

namespace
{
const char* readOnlyText(const std::shared_ptr<ClientSession>& session)
{
    return session->isReadOnly() ? "readonly" : "non-readonly";
}

/// Sends line to a connection that has no session yet, then closes it.
void refuseConnection(const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& line)
{
    // Without a handler there is nobody to tell, so a refusal is then silent.
    if (!handler)
        return;
    // The line has to go out before the shutdown, which ends the connection; the same text is
    // handed to the shutdown as well.
    handler->sendTextMessage(line.data(), line.size());
    handler->shutdown(true, line);
}

/// The lower-case hexadecimal SHA-1 of a file's bytes (of none when it cannot be read).
std::string sha1Hex(const std::string& path)
{
    Poco::SHA1Engine engine;
    // A folder, FIFO or device named as the document is never read here: the load refuses it.
    Platform::RegularFile file(path);
    char buffer[8192];
    while (file.good())
    {
        const ssize_t got = ::read(file.descriptor(), buffer, sizeof(buffer));
        // A signal can interrupt the read before any byte arrives; asking again continues at the
        // same offset instead of cutting the digest short.
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means end of file and a negative count any other error. Both end the loop, so after
        // a failed read the digest covers just the bytes taken so far.
        if (got <= 0)
            break;
        engine.update(buffer, static_cast<unsigned>(got));
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}
} // namespace

// ---- Admission ----

std::shared_ptr<ClientSession> DocumentBroker::createNewClientSession(
    const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id, const Poco::URI& uriPublic,
    bool isReadOnly, const RequestDetails& requestDetails)
{
    assertCorrectThread();
    try
    {
        // The key is worked out for the trace line alone. A URI that yields none is logged below
        // and does not stop the session from being created.
        const std::string docKey = RequestDetails::getDocKey(
            RequestDetails::sanitizeURI(requestDetails.getField(RequestDetails::Field::DocumentURI)));
        Log::trace("Creating new client session ", isReadOnly ? "readonly" : "non-readonly", " session [", id,
                   "] to docKey [", docKey, ']');
    }
    catch (const std::exception& exc)
    {
        Log::trace("Creating new client session [", id, "]: no document key (", exc.what(), ')');
    }

    try
    {
        // This check comes before the ready message and the session object, so a client arriving
        // while the broker unloads gets a single error line and a null result. The caller must
        // expect null here and also after an exception.
        if (_docState.isMarkedToDestroy() || _stop || _docState.isCloseRequested())
        {
            Log::warn("DocBroker [", _docKey, "] is unloading. Rejecting client request to load session [", id,
                      ']');
            refuseConnection(handler, "error: cmd=load kind=docunloading");
            return nullptr;
        }
        if (handler)
        {
            const std::string ready = "progress: { \"id\":\"ready\" }";
            Log::trace("Sending to Client [", ready, ']');
            handler->sendTextMessage(ready.data(), ready.size());
        }
        auto session = std::make_shared<ClientSession>(handler, id, shared_from_this(), uriPublic, isReadOnly,
                                                       requestDetails, AdditionalFilePocoUris());
        session->initialize();
        // The pending unload is withdrawn once the session has been constructed and initialized.
        // If either step throws, the unload request stays in force, since no newcomer has really
        // joined.
        if (_docState.clearUnloadRequested())
            Log::debug("Unload was requested after uploading, but new clients have joined. Recovering");
        return session;
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception while preparing session [", id, "]: ", exc.what());
        refuseConnection(handler, "error: cmd=internal kind=load");
    }
    return nullptr;
}

// Wraps admitSession with the cleanup for a refusal and passes the exception on, so a caller sees
// either the new session count or a throw. The session is registered late in admitSession, so most
// failures happen while it is still outside _sessions.
std::size_t DocumentBroker::addSession(const std::shared_ptr<ClientSession>& session,
                                       std::unique_ptr<WopiStorage::WOPIFileInfo> wopiFileInfo)
{
    assertCorrectThread();
    Log::trace("Adding ", readOnlyText(session), " session [", session->getId(), "] to docKey [", _docKey, ']');
    // A session turned away is removed as it came: its connection, which holds it, lets go of it.
    const auto letGoIfRefused = [this, &session]
    {
        // The session is disposed of unless the map holds this very object. Finding its id is not
        // enough: another session may be registered under the same id, and then this one was never
        // admitted. A session that did get registered before the throw is left to the map.
        const auto found = _sessions.find(session->getId());
        if (found == _sessions.end() || found->second != session)
            session->dispose();
    };
    try
    {
        return admitSession(session, std::move(wopiFileInfo));
    }
    catch (const StorageSpaceLowException& exc)
    {
        letGoIfRefused();
        Log::error("Out of storage while loading document with URI [",
                   FileUtil::logUri(session->getPublicUri().toString()), ']');
        alertAllUsersWithError("internal", "diskfull", exc.what());
        throw;
    }
    catch (const std::exception& exc)
    {
        letGoIfRefused();
        Log::error("Failed to add session to [", _docKey, "] with URI [",
                   FileUtil::logUri(session->getPublicUri().toString()), "]: ", exc.what());
        // With the map empty, nobody is using the document, as when the first load fails, so the
        // broker is given up. If other views are present they keep it running, and the newcomer
        // alone is turned away.
        if (_sessions.empty())
        {
            Log::info("Doc [", _docKey, "] has no more sessions. Marking to destroy.");
            markToDestroy();
        }
        throw;
    }
}

// Loads first, registers second, then sends the messages that need a registered session. The
// returned count includes the new session.
std::size_t DocumentBroker::admitSession(const std::shared_ptr<ClientSession>& session,
                                         std::unique_ptr<WopiStorage::WOPIFileInfo> wopiFileInfo)
{
    if (_addSessionHook)
        _addSessionHook();
    const std::shared_ptr<ChildProcess> child = getChildProcess();
    // This runs for every session, not just the first: later ones need their rights set and the
    // stored file checked for changes, while the fetch itself is skipped. Without a child process
    // the jail id is empty. A false result becomes an exception here, so addSession has one
    // failure path to handle.
    if (!download(session, child ? child->getJailId() : std::string(), session->getPublicUri(),
                  session->getAdditionalFileUris(), std::move(wopiFileInfo)))
    {
        const std::string uri = FileUtil::logUri(session->getPublicUri().toString());
        Log::error("Failed to load document with URI [", uri, "].");
        throw std::runtime_error("Failed to load document with URI [" + uri + "].");
    }

    // The kit learns of the session before anything is forwarded on its behalf further down.
    if (child)
        child->sendFrame("session " + session->getId() + ' ' + _docKey + ' ' + _docId, false);
    _sessions.emplace(session->getId(), session);
    session->setState(SessionState::LOADING);
    const std::size_t count = _sessions.size();
    Log::trace("Added ", readOnlyText(session), " session [", session->getId(), "] to docKey [", _docKey,
               "] with appDocId [", _appDocId, "] to have ", count, " sessions.");

    // A count of one means this session has just opened the document, so the presets are requested
    // once here and not again for each view that joins it.
    if (count == 1)
        installUserPresets();
    forwardToChild(session, "userpersistence true");
    if (!_configId.empty())
        session->sendTextFrame("presetconfigid: " + Uri::encode(_configId, ",/?:@&=+$#"));
    session->sendTextFrame("userpresetsapplied: false");
    sendDocumentSettingsLive();
    return count;
}

// Returns false when there is no session to send through, when the folder cannot be made, or when
// forwarding fails. admitSession ignores the result, so missing presets do not prevent a document
// from loading.
bool DocumentBroker::installUserPresets()
{
    assertCorrectThread();
    if (_sessions.empty())
        return false;
    const Poco::Path folder = Desktop::getUserConfigPath();
    try
    {
        // The folder must exist before the kit is told to reset its configuration. An existing
        // folder is not an error for createDirectories.
        Poco::File(folder).createDirectories();
    }
    catch (const Poco::Exception& exc)
    {
        Log::warn("installUserPresets: cannot create ", folder.toString(), ": ", exc.displayText());
        return false;
    }
    // The request concerns the whole document, but forwarding needs a session, so the first one in
    // the map carries it.
    return forwardToChild(_sessions.begin()->second, "addconfig reset");
}

void DocumentBroker::alertAllUsersWithError(const std::string& command, const std::string& kind,
                                            std::string_view detail)
{
    alertAllUsers(Protocol::makeErrorMessage(command, kind, detail));
}

// ---- Loading ----

bool DocumentBroker::download(const std::shared_ptr<ClientSession>& session, const std::string& jailId,
                              const Poco::URI& uriPublic, const AdditionalFilePocoUris& additionalFileUris,
                              std::unique_ptr<WopiStorage::WOPIFileInfo> /*wopiFileInfo*/)
{
    assertCorrectThread();
    Log::info("Loading [", _docKey, "] for session [", session->getId(), "] in jail [", jailId, "] from URI [",
              FileUtil::logUri(uriPublic.toString()), ']');
    if (_docState.isMarkedToDestroy())
    {
        Log::warn("Will not load document marked to destroy. DocKey: [", _docKey, ']');
        return false;
    }
    // This is set before getJailRoot is asked below.
    _jailId = jailId;

    const std::string jailPath = "/tmp/user/docs/" + Util::rng::getFilename(16);
    const std::string jailRoot = getJailRoot();
    Log::info("JailPath for docKey [", _docKey, "]: [", jailPath, "], jailRoot: [", jailRoot, ']');

    // Must be read before createStorage fills _storage. It decides later whether the file's time
    // is recorded as the baseline or compared with it.
    const bool firstInstance = !_storage;
    if (firstInstance && !createStorage(session, uriPublic, jailRoot, jailPath, additionalFileUris))
        return false;

    auto* localStorage = dynamic_cast<LocalStorage*>(_storage.get());
    const std::unique_ptr<LocalStorage::LocalFileInfo> localFileInfo = localStorage->getLocalFileInfo();
    // Rights are set on every call, because each session carries its own flags even though the
    // storage is shared. This relies on _storage existing, since the file name is read from it.
    setSessionRights(session, *localFileInfo);

    StorageBase::FileInfo fileInfo = _storage->getFileInfo();
    if (!fileInfo.isValid())
    {
        Log::error("Invalid fileinfo for URI [", FileUtil::logUri(uriPublic.toString()), ']');
        return false;
    }
    checkModifiedTime(fileInfo, firstInstance);
    sendLastModifiedTime(session);

    // The first session to get this far fetches the file and later ones share it. A file that
    // changed on disk in between is therefore not fetched again; checkModifiedTime has dealt with
    // it as a conflict instead.
    if (!_storage->isDownloaded())
    {
        _loadStamps.stamp("wopiDownloadStart");
        // The boolean result can be ignored: the function returns true or throws, and the
        // exception travels up to addSession.
        doDownloadDocument(session->getAuthorization(), std::string(), fileInfo.getFilename());
        _loadStamps.stamp("wopiDownloadEnd");
    }
    return true;
}

bool DocumentBroker::createStorage(const std::shared_ptr<ClientSession>& session, const Poco::URI& uriPublic,
                                   const std::string& jailRoot, const std::string& jailPath,
                                   const AdditionalFilePocoUris& additionalFileUris)
{
    _docState.setStatus(DocumentState::Status::Downloading);
    Log::debug("Creating new storage instance for URI [", FileUtil::logUri(uriPublic.toString()), ']');
    try
    {
        // If create throws, _storage stays null, so a later attempt would again count as the first
        // instance.
        _storage = StorageBase::create(uriPublic, jailRoot, jailPath, false, additionalFileUris);
    }
    catch (...)
    {
        // The client is told here because the exception is passed on unchanged. A null storage
        // takes the other path: false goes back through download, and admitSession turns it into
        // an exception.
        session->sendTextFrame("loadstorage: failed");
        throw;
    }
    if (!_storage)
    {
        Log::error("Failed to create Storage instance for [", _docKey, "] in ", jailPath);
        return false;
    }
    return true;
}

void DocumentBroker::setSessionRights(const std::shared_ptr<ClientSession>& session,
                                      const LocalStorage::LocalFileInfo& localFileInfo)
{
    const std::string& id = session->getId();
    const std::string extension = FileUtil::extractFileExtension(_storage->getFileInfo().getFilename());
    // The comparison ignores case, so "Report.PDF" counts as a PDF. The flag belongs to the
    // broker, not the session, but every session sets it from the same stored file name.
    _isViewFileExtension = Util::toLower(extension) == "pdf";
    // This test comes before the one for writability, so a PDF is read-only even when the file on
    // disk can be written. Comments stay allowed on it.
    if (_isViewFileExtension)
    {
        Log::debug("Setting session [", id, "] as readonly");
        session->setReadOnly(true);
        Log::debug("Allow session [", id, "] to change comments on document with extension [", extension, ']');
        session->setAllowChangeComments(true);
        session->sendFileMode(session->isReadOnly(), session->isAllowChangeComments(),
                              session->isAllowManageRedlines(), false);
    }
    else if (localFileInfo.isWritable())
    {
        // All three flags are set together so that none keeps an earlier value. No file mode is
        // sent in this branch, unlike the two read-only ones.
        Log::debug("Setting session [", id, "] to writable and allowing comments");
        session->setWritable(true);
        session->setReadOnly(false);
        session->setAllowChangeComments(true);
    }
    else
    {
        // Here comments and redline management are refused too, since neither could be saved into
        // the file. The mode is sent with fixed values matching the flags just set.
        Log::debug("Setting session [", id, "] as readonly, the file cannot be written");
        session->setWritable(false);
        session->setReadOnly(true);
        session->setAllowChangeComments(false);
        session->setAllowManageRedlines(false);
        session->sendFileMode(true, false, false, true);
    }

    session->setUserId(localFileInfo.getUserId());
    session->setUserName(localFileInfo.getUsername());
    Poco::JSON::Object wopi;
    wopi.set("BaseFileName", _storage->getFileInfo().getFilename());
    // Read back from the session after the branches above, so it reports the final decision. For a
    // writable "a.pdf" the client gets BaseFileName "a.pdf" with UserCanWrite false.
    wopi.set("UserCanWrite", !session->isReadOnly());
    std::ostringstream json;
    wopi.stringify(json);
    session->sendTextFrame("wopi: " + json.str());
    Log::debug("Setting username [", localFileInfo.getUsername(), "] and userId [", localFileInfo.getUserId(),
               "] for session [", id, "] with canonical id ", session->getCanonicalViewId());
}

// The first call records the file's time and stamp as the baseline. Later calls compare against it
// and leave it unchanged, so a real mismatch is found again when the next session joins.
void DocumentBroker::checkModifiedTime(const StorageBase::FileInfo& fileInfo, bool firstInstance)
{
    const std::string& modified = fileInfo.getModifiedTime();
    if (firstInstance)
    {
        _storageManager.setLastModifiedServerTimeString(modified);
        // Taken together with the time text, so that both describe the file as it was before this
        // broker saved anything.
        _ownFileStamp = FileStamp::of(storedFilePath());
        Log::debug("Document timestamp: ", _storageManager.lastModifiedServerTimeString(), ", stamp ",
                   FileStamp::textOf(_ownFileStamp));
        return;
    }

    Log::trace("Document modified time: ", modified);
    // The time text alone misses a change within its second, or a file replaced by another.
    if (isFileOwnVersion())
        return;
    const std::string stored = _storageManager.lastModifiedServerTimeString();
    // The order of these cases matters. An upload in hand is tested first and the mismatch is just
    // logged, as the upload itself may have changed the time. Next comes a pending save, which
    // asks for another check. What remains is treated as someone else's change.
    if (_uploadRequest)
    {
        Log::debug("Document [", _docKey, "] timestamp checked for a match during an up-load (started ",
                   Util::timeToLogString(Util::SteadyTime(Clock::now()), _uploadRequest->startTime()), ", ",
                   _uploadRequest->isComplete() ? "" : "in", "complete), results may race, so ignoring "
                   "inconsistent timestamp. Expected: ", stored, ", Actual: ", modified);
    }
    else if (_saveResultsPending > 0)
    {
        // The kit writes the file before it answers: the new time may be its own.
        Log::debug("Document [", _docKey, "] timestamp changed while saving; checking again once the save result "
                   "is handled. Expected: ", stored, ", Actual: ", modified);
        _recheckModifiedTime = true;
    }
    else
    {
        Log::warn("Document [", _docKey, "] has been modified behind our back. Informing all clients. Expected: ",
                  stored, ", Actual: ", modified, " (stamp ", _ownFileStamp->toString(), ')');
        handleDocumentConflict("Document changed in storage (timestamp mismatch).\nLast known timestamp: " +
                               stored + "\nTimestamp in storage: " + modified);
    }
}

// Fetches the file, then derives from its path everything the kit and the caches need. It either
// returns true or throws.
bool DocumentBroker::doDownloadDocument(const Authorization& auth, const std::string& templateSource,
                                        const std::string& filename)
{
    Log::debug("Download file for docKey [", _docKey, ']');
    const std::string localPath = _storage->downloadStorageFileToLocal(auth, *_lockCtx, templateSource);
    // An empty path is how the storage reports failure. Throwing before the status changes keeps
    // the broker from being marked as loading a file it does not have.
    if (localPath.empty())
        throw std::runtime_error("Failed to retrieve document from storage");
    _docState.setStatus(DocumentState::Status::Loading);

    // Without a jail root the kit opens the document where it lies: nothing
    // is to be made along the document's path.
    const std::string jailRoot = getJailRoot();
    const std::string jailedPath = Poco::Path(jailRoot.empty() ? localPath
                                                               : FileUtil::buildLocalPathToJail(false, jailRoot,
                                                                                                localPath))
                                       .toString();
    Log::info("SHA1 for DocKey [", _docKey, "] of [", FileUtil::anonymizeUrl(localPath), "]: ", sha1Hex(jailedPath));

    _uriJailed = Platform::fileUrlOfPath(jailedPath);
    // The anonymized twin is built from the same path, so the two must be changed together.
    _uriJailedAnonym = Platform::fileUrlOfPath(FileUtil::anonymizeUrl(jailedPath));
    _filename = filename;

    // The time stays at the clock's epoch when a template was used, as the template's own time
    // says nothing about the new document, and also when the file cannot be examined.
    WallTime modified{};
    if (templateSource.empty())
    {
        const FileUtil::Stat stat(jailedPath);
        if (stat.good())
            modified = WallTime(std::chrono::seconds(stat.status().st_mtime));
    }
    // Both managers and the tile cache receive the same value, so they start out agreeing on which
    // version of the document is loaded.
    _saveManager.setLastModifiedTime(modified);
    _storageManager.setLastModifiedTime(modified);

    createTileCache(_storage->getUri().toString(), modified);
    return true;
}

// Marks the conflict, tells the clients, and stops the broker if nobody is left to decide and
// nothing could be lost. The flag is set before the broadcast and stays set whichever way this
// ends.
void DocumentBroker::handleDocumentConflict(const std::string& message)
{
    _documentChangedInStorage = true;
    const bool userModified = _lastStorageAttrs.isUserModified() || _currentStorageAttrs.isUserModified();
    // With possible edits, clients get an error they can resolve. Without any, there is nothing to
    // choose between, so they are simply told to close.
    const std::string text = userModified || isPossiblyModified()
                                 ? Protocol::makeErrorMessage("storage", "documentconflict", message)
                                 : std::string("close: documentconflict");
    const std::size_t reached = broadcastMessage(text);
    Log::trace("There are ", reached, " active clients after broadcasting documentconflict");
    // These tests run from what must not be interrupted down to what may be: a save in flight,
    // then unsaved edits, and finally a document with neither, which is stopped. When at least one
    // client was reached, none of the branches applies.
    if (reached == 0 && _saveResultsPending > 0)
        Log::debug("No active client after broadcasting documentconflict for [", _docKey,
                   "], but a save is in flight: not stopping");
    else if (reached == 0 && isPossiblyModified())
        // Its end keeps both versions: the edits are saved once the other program's is kept beside the file.
        Log::debug("No active client after broadcasting documentconflict for [", _docKey,
                   "], but the document holds edits: not stopping");
    else if (reached == 0)
    {
        Log::warn("The document [", _docKey, "] could not be uploaded to storage because there is a newer version "
                  "there, and no active clients exist to resolve the conflict. Stopping.");
        stop("conflict");
    }
}

void DocumentBroker::setLoaded()
{
    // Later views end here, so the load duration and the timeout derived from it come from the
    // first view alone.
    if (_docState.isLoaded())
        return;
    Log::trace("Setting DocumentState to Loaded and Live");
    _docState.setLoaded();
    _docState.setStatus(DocumentState::Status::Live);

    // Measured from the broker's creation, so the time spent fetching the file counts as well as
    // the kit's own loading.
    _loadDuration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _createTime);
    const std::chrono::seconds savingTimeout = savingTimeoutFor(_loadDuration);
    _saveManager.setSavingTimeout(savingTimeout);
    Log::info("Document [", _docKey, "] loaded in ", _loadDuration.count(), "ms, saving-timeout set to ",
              savingTimeout.count(), 's');
    Log::debug("Document [", _docKey, "] PSS: 0 KB, total PSS: 0 KB");
}

// Four times the load time, rounded to the nearest second, and at least five. A load of 3200 ms
// gives (12800 + 500) / 1000 = 13 s; one of 1000 ms gives 4500 / 1000 = 4, which is raised to 5 s.
std::chrono::seconds DocumentBroker::savingTimeoutFor(std::chrono::milliseconds loadDuration)
{
    return std::chrono::seconds(std::max<int64_t>(5, (4 * loadDuration.count() + 500) / 1000));
}

void DocumentBroker::setInteractive(bool value)
{
    if (_docState.isInteractive() == value)
        return;
    _docState.setInteractive(value);
    Log::trace("Document has interactive dialogs before load");
}
