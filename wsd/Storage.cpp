/*
 * Decides whether a document URI can be served and serves local files in place, without copying
 * them. create() runs validate() first and throws for a URI it refuses. After that the object's
 * state carries the document: downloadStorageFileToLocal() sets the working path,
 * getLocalFileInfo() fills in name, owner and time, and the upload call refreshes the time after a
 * save. The asynchronous lock and upload calls hand their answer to the callback before they
 * return. Two atomics are shared by the whole process: the local storage switch and the counter
 * that numbers local users.
 */
#include "wsd/Storage.hpp"

#include <atomic>
#include <ostream>

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include "common/Anonymizer.hpp"
#include "common/BoolText.hpp"
#include "common/DesktopUserName.hpp"
#include "common/ErrnoText.hpp"
#include "common/Exceptions.hpp"
#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/Log.hpp"
#include "common/Uri.hpp"

namespace
{
// Written only by StorageBase::initialize() and read by validate(), possibly on another thread,
// hence the atomic. While it is false, a file URI is accepted for conversion only.
std::atomic<bool> localStorageEnabled{false};

// The uri argument is log text, already passed through logUri(); the decision rests on
// takeOwnership and path alone.
StorageBase::StorageType validateLocal(const std::string& uri, const std::string& path, bool takeOwnership)
{
    if (takeOwnership)
    {
        // A conversion needs a path to read from. Refusing here makes create() throw instead of
        // building a storage with an empty path.
        if (path.empty())
        {
            Log::error("Invalid path to document to convert [", uri, ']');
            return StorageBase::StorageType::Unsupported;
        }
        Log::debug("Validated URI [", uri, "] as Conversion");
        return StorageBase::StorageType::Conversion;
    }
    // Reached only with the switch on, because validate() lets a request without takeOwnership
    // through in that case alone.
    Log::debug("Validated URI [", uri, "] as FileSystem");
    return StorageBase::StorageType::FileSystem;
}
} // namespace

// The upload, the user lookup and the state dump all format times here, so an unchanged file gives
// the same text each time and the texts can be compared. Only whole seconds come in; 0 gives the
// start of 1970.
std::string storageModifiedTime(int64_t seconds)
{
    return Util::getIso8601FracTime(Util::SystemTime(std::chrono::seconds(seconds)));
}

// ---- Records ----

StorageBase::FileInfo::FileInfo(uint64_t size, std::string filename, std::string ownerId, std::string modifiedTime)
    : _size(size)
    , _filename(std::move(filename))
    , _ownerId(std::move(ownerId))
    , _modifiedTime(std::move(modifiedTime))
{
}

StorageBase::FileInfo& StorageBase::FileInfo::operator=(const FileInfo& other)
{
    _filename = other._filename;
    _ownerId = other._ownerId;
    _modifiedTime = other._modifiedTime;
    return *this;
}

// Nothing but indent separates the fields, so a caller that wants one field per line must put the
// line break into indent itself.
void StorageBase::FileInfo::dumpState(std::ostream& os, const std::string& indent) const
{
    os << indent << "filename: [" << FileUtil::anonymizeUrl(_filename) << ']';
    os << indent << "size: " << _size;
    os << indent << "ownerId: [" << _ownerId << ']';
    os << indent << "modifiedTime: [" << _modifiedTime << ']';
}

void StorageBase::Attributes::dumpState(std::ostream& os, const std::string& indent) const
{
    os << indent << "StorageBase::Attributes:";
    os << indent << "forced: " << Util::boolText(_forced);
    os << indent << "user-modified: " << Util::boolText(_userModified);
    os << indent << "auto-save: " << Util::boolText(_autosave);
    os << indent << "exit-save: " << Util::boolText(_exitSave);
    os << indent << "extended-data: " << _extendedData;
}

// Returns a string literal: the caller frees nothing and may keep the pointer.
const char* StorageBase::name(LockState state) { return state == LockState::LOCK ? "LOCK" : "UNLOCK"; }

StorageBase::LockUpdateResult::LockUpdateResult(Status status, LockState lockState, std::string reason,
                                                std::optional<std::chrono::seconds> retryAfter)
    : _reason(std::move(reason))
    , _retryAfter(retryAfter)
    , _status(status)
    , _lockState(lockState)
{
}

StorageBase::UploadResult::UploadResult(Result result, std::string reason)
    : _reason(std::move(reason))
    , _result(result)
{
}

void StorageBase::UploadResult::setSaveAsResult(const std::string& name, const std::string& url)
{
    _saveAsName = name;
    _saveAsUrl = url;
}

// ---- StorageBase ----

void StorageBase::initialize() { localStorageEnabled = true; }

// A URI with the scheme "file" or with none gives Conversion if takeOwnership is set, else
// FileSystem if the switch is on. Other schemes, such as "https", end as Unsupported whatever
// takeOwnership says.
StorageBase::StorageType StorageBase::validate(const Poco::URI& uri, bool takeOwnership)
{
    const std::string text = FileUtil::logUri(uri.toString());
    if (uri.getScheme().empty() || uri.getScheme() == "file")
    {
        Log::debug("Public URI [", text, "] is a file");
        // Conversion does not depend on the switch, so it works in a process that never called
        // initialize().
        if (takeOwnership || localStorageEnabled)
            return validateLocal(text, uri.getPath(), takeOwnership);
        Log::debug("Local Storage is disabled by default. Enable in the config file or on the command-line to "
                   "enable.");
    }
    Log::debug("No Storage configured or invalid URI [", text, ']');
    return StorageType::Unsupported;
}

// Never returns null. Conversion and FileSystem both lead to a LocalStorage; takeOwnership matters
// only for the check, since the constructor ignores it.
std::unique_ptr<StorageBase> StorageBase::create(const Poco::URI& uri, const std::string& localStorePath,
                                                 const std::string& jailPath, bool takeOwnership,
                                                 const AdditionalFilePocoUris& /*additionalFileUris*/)
{
    if (validate(uri, takeOwnership) == StorageType::Unsupported)
    {
        const std::string text = FileUtil::logUri(uri.toString());
        Log::error("Unsupported URI [", text, "] or no storage configured");
        throw BadRequestException("No Storage configured or invalid URI " + text + ']');
    }
    // Extra files are not handed on: a local document has none beside it.
    return std::make_unique<LocalStorage>(uri, localStorePath, jailPath, takeOwnership, AdditionalFilePocoUris());
}

// Works on the decoded parameters and keeps their names and order: "access_token=abc&x=1" becomes
// "access_token=&x=1".
void StorageBase::blankAccessToken(Poco::URI& uri)
{
    Poco::URI::QueryParameters params = uri.getQueryParameters();
    bool blanked = false;
    for (auto& [name, value] : params)
    {
        if (name == "access_token" || name == "access_header")
        {
            value.clear();
            blanked = true;
        }
    }
    // Writing the parameters back encodes the query anew, so a URI without either name keeps its
    // query text exactly as it came.
    if (blanked)
        uri.setQueryParameters(params);
}

// The file record starts without a name, so its isValid() is false until setFileInfo() has
// supplied one.
StorageBase::StorageBase(const Poco::URI& uri, const std::string& localStorePath, const std::string& jailPath,
                         const AdditionalFilePocoUris& additionalFileUris)
    : _uri(uri)
    , _additionalFileUris(additionalFileUris)
    , _fileInfo(0, std::string(), "mirl", std::string())
    , _localStorePath(localStorePath)
    , _jailPath(jailPath)
{
    // Blanks the member copies, not the caller's objects. getUri() and getAdditionalFileUris()
    // therefore return URIs whose token values are empty, and code that needs a token must get it
    // elsewhere.
    blankAccessToken(_uri);
    for (auto& entry : _additionalFileUris)
        blankAccessToken(entry.second);
    Log::debug("Storage ctor: ", FileUtil::logUri(uri.toString()));
}

StorageBase::~StorageBase() { Log::trace("~StorageBase ", FileUtil::logUri(_uri.toString())); }

// The result beside Idle is a default one, which reads as OK, so callers must look at the state
// before the result.
StorageBase::AsyncUpload StorageBase::queryAsyncUploadState()
{
    return AsyncUpload(AsyncUpload::State::Idle, UploadResult());
}

std::string StorageBase::getRootFilePathUploading() const { return _jailedFilePath + ".uploading"; }

// Sets path and flag together, so isDownloaded() being true means that getRootFilePath() has been
// assigned.
void StorageBase::setDownloaded(const std::string& jailedFilePath)
{
    _jailedFilePath = jailedFilePath;
    _isDownloaded = true;
}

void StorageBase::dumpState(std::ostream& os, const std::string& indent) const
{
    os << indent << "StorageBase:";
    os << indent << "uri: " << FileUtil::logUri(_uri.toString());
    os << indent << "isDownloaded: " << Util::boolText(_isDownloaded);
    os << indent << "localStorePath: " << _localStorePath;
    os << indent << "jailPath: " << _jailPath;
    os << indent << "jailedFilePath: " << FileUtil::anonymizeUrl(_jailedFilePath);
    os << indent << "jailedFilePathAnonym: " << _jailedFilePathAnonym;
    // The call is virtual: for a LocalStorage this names the document itself, not a file ending in
    // ".uploading". A file that cannot be examined is printed as "<missing>".
    const std::string uploading = getRootFilePathUploading();
    const FileUtil::Stat stat(uploading);
    os << indent << "rootFilePathUploading: [" << FileUtil::anonymizeUrl(uploading) << "], "
       << (stat.good() ? storageModifiedTime(stat.status().st_mtime) : std::string("<missing>"));
    os << indent << "fileInfo: ";
    _fileInfo.dumpState(os, indent + "  ");
}

// ---- LocalStorage ----

namespace
{
// Shared by all local storages, which may live on different broker threads; the atomic increment
// gives each caller its own number until 32 bits wrap.
std::atomic<uint32_t> localFileInfoCount{0};
} // namespace

LocalStorage::LocalStorage(const Poco::URI& uri, const std::string& localStorePath, const std::string& jailPath,
                           bool /*takeOwnership*/, const AdditionalFilePocoUris& additionalFileUris)
    : StorageBase(uri, localStorePath, jailPath, additionalFileUris)
{
    Log::info("LocalStorage ctor with localStorePath: [", localStorePath, "], jailPath: [", jailPath, "], uri: [",
              FileUtil::logUri(uri.toString()), "].");
}

LocalStorage::~LocalStorage() = default;

std::string LocalStorage::getLocalPath() const { return localPathOf(getUri()); }

// Poco returns the path decoded, so "%20" in the URI is a space in the file name used here.
std::string LocalStorage::localPathOf(const Poco::URI& uri) { return FileUtil::stripDriveLetterSlash(uri.getPath()); }

std::string LocalStorage::getRootFilePathUploading() const { return getLocalPath(); }

// Each call examines the file again, replaces the recorded name, owner and time, and uses up one
// user number, so it is meant for a new session and not as a plain getter.
std::unique_ptr<LocalStorage::LocalFileInfo> LocalStorage::getLocalFileInfo()
{
    const std::string path = getLocalPath();
    Log::debug("Getting info for local uri [", FileUtil::logUri(getUri().toString()), "], path [",
               FileUtil::anonymizeUrl(path), "].");

    const FileUtil::Stat stat(path);
    const uint64_t size = stat.good() ? stat.size() : 0;
    // A file that cannot be examined is no error here: its time is recorded as the start of 1970.
    const int64_t modified = stat.good() ? stat.status().st_mtime : 0;
    setFileInfo(FileInfo(size, Poco::Path(path).getFileName(), "LocalOwner", storageModifiedTime(modified)));

    // fetch_add returns the value before the increment, so the first user gets id "LocalUser0"
    // and, without a desktop name, is called "LocalUser#0".
    const std::string number = std::to_string(localFileInfoCount.fetch_add(1));
    // A null and an empty desktop name both fall back to the numbered one. The id stays numbered
    // in either case, so two sessions of the same desktop user remain distinct.
    const char* desktopUser = desktopUserName;
    std::string username = desktopUser && *desktopUser ? desktopUser : "LocalUser#" + number;
    return std::make_unique<LocalFileInfo>("LocalUser" + number, std::move(username),
                                           FileUtil::isWritable(path.c_str()));
}

// Grants every request by echoing the wanted state; no lock is placed on the file and the lock
// context is left as it was.
StorageBase::LockUpdateResult LocalStorage::updateLockState(const Authorization&, LockContext&, LockState lock,
                                                            const Attributes&, std::chrono::seconds, SocketPoll*)
{
    return LockUpdateResult(LockUpdateResult::Status::OK, lock);
}

void LocalStorage::updateLockStateAsync(const Authorization& auth, LockContext& lockCtx, LockState lock,
                                        const Attributes& attribs, SocketPoll* poll,
                                        const AsyncLockUpdateCallback& callback)
{
    // The callback runs on the caller's stack, before this method returns. The zero timeout has no
    // effect, as updateLockState() ignores it.
    if (callback)
        callback(AsyncLockUpdate(AsyncLockUpdate::State::Complete,
                                 updateLockState(auth, lockCtx, lock, attribs, std::chrono::seconds(0), poll)));
}

// Only records the document's own path as the working copy. The file is neither opened nor
// checked, so a missing file shows up in a later step.
std::string LocalStorage::downloadStorageFileToLocal(const Authorization&, LockContext&, const std::string&)
{
    setDownloaded(getLocalPath());
    return getRootFilePath();
}

// The working copy is the document, so a save has already changed it and only its size and time
// are read. The save-as and rename arguments are ignored, in line with canRename().
std::size_t LocalStorage::uploadLocalFileToStorageAsync(const Authorization&, LockContext&, const std::string&,
                                                        const std::string&, bool, const Attributes&,
                                                        const std::shared_ptr<SocketPoll>&,
                                                        const AsyncUploadCallback& callback)
{
    const std::string path = getLocalPath();
    // Failure is the starting value and gives way to success only after the new time is recorded,
    // so a failed stat or a Poco exception reports FAILED without further code.
    UploadResult result(UploadResult::Result::FAILED, "Internal error");
    std::size_t size = 0;
    try
    {
        Log::trace("Copying local file to local file storage (isCopy: 0) for ", jailedFilePathAnonym());
        const FileUtil::Stat stat(path);
        if (stat.good())
        {
            size = stat.size();
            fileInfo().setModifiedTime(storageModifiedTime(stat.status().st_mtime));
            Log::trace("New FileInfo modified time in storage ", getFileInfo().getModifiedTime());
            result = UploadResult();
        }
        else
        {
            // A stored document that cannot be examined is no success.
            Log::error("Cannot examine local file [", FileUtil::anonymizeUrl(path), "]: ",
                       Util::errnoText(stat.errorNumber()));
        }
    }
    catch (const Poco::Exception& exc)
    {
        Log::error("copyTo(\"", jailedFilePathAnonym(), "\", \"", FileUtil::anonymizeUrl(path),
                   "\") failed: ", exc.displayText());
    }

    // The state is Complete after a failure too; the callback must read the result to learn how
    // the upload went.
    if (callback)
        callback(AsyncUpload(AsyncUpload::State::Complete, result));
    return size;
}
