#pragma once
// Document storage: StorageBase is the storage of one open document, owned by
// its broker and used only on the broker's thread; LocalStorage, the only kind,
// serves a file on the user's machine in place. The process-wide switch for
// local storage is set once on the "app" thread before clients connect, after
// which validate may run on any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <Poco/URI.h>

#include "common/Util.hpp"

class Authorization;
class LockContext;
class SocketPoll;

/// Extra files a client asked to have next to the document, by name.
using AdditionalFilePocoUris = std::map<std::string, Poco::URI>;

class StorageBase
{
public:
    /// What can serve a public document URI.
    enum class StorageType : uint8_t
    {
        Unsupported = 0,
        Unauthorized = 1,
        Conversion = 2,
        FileSystem = 3
    };

    /// The stored document's size, name, owner and modification time.
    class FileInfo
    {
    public:
        FileInfo(uint64_t size, std::string filename, std::string ownerId, std::string modifiedTime);
        FileInfo(const FileInfo&) = default;
        /// Copies name, owner and time; the target keeps its own size.
        FileInfo& operator=(const FileInfo& other);
        virtual ~FileInfo() = default;

        bool isValid() const { return !_filename.empty(); }
        uint64_t getSize() const { return _size; }
        const std::string& getFilename() const { return _filename; }
        const std::string& getOwnerId() const { return _ownerId; }
        /// ISO 8601 UTC text; brokers compare these as texts.
        const std::string& getModifiedTime() const { return _modifiedTime; }
        void setModifiedTime(const std::string& modifiedTime) { _modifiedTime = modifiedTime; }

        virtual void dumpState(std::ostream& os, const std::string& indent) const;

    private:
        uint64_t _size;
        std::string _filename;
        std::string _ownerId;
        std::string _modifiedTime;
    };

    /// What a save and its upload are for; the broker keeps three of these.
    class Attributes
    {
    public:
        const std::string& getExtendedData() const { return _extendedData; }
        void setExtendedData(const std::string& value) { _extendedData = value; }
        bool isForced() const { return _forced; }
        void setForced(bool value) { _forced = value; }
        bool isUserModified() const { return _userModified; }
        void setUserModified(bool value) { _userModified = value; }
        bool isAutosave() const { return _autosave; }
        void setIsAutosave(bool value) { _autosave = value; }
        bool isExitSave() const { return _exitSave; }
        void setIsExitSave(bool value) { _exitSave = value; }

        /// Writes each field on a line of its own, each line after indent.
        void dumpState(std::ostream& os, const std::string& indent) const;

    private:
        std::string _extendedData;
        bool _forced = false;
        bool _userModified = false;
        bool _autosave = false;
        bool _exitSave = false;
    };

    enum class LockState : uint8_t
    {
        LOCK = 0,
        UNLOCK = 1
    };
    /// "LOCK" or "UNLOCK".
    static const char* name(LockState state);

    /// The answer to a lock or unlock request.
    class LockUpdateResult
    {
    public:
        enum class Status : uint8_t
        {
            UNSUPPORTED = 0,
            OK = 1,
            UNAUTHORIZED = 2,
            RETRYABLE = 3,
            FAILED = 4
        };

        LockUpdateResult(Status status, LockState lockState, std::string reason = std::string(),
                         std::optional<std::chrono::seconds> retryAfter = std::nullopt);

        const std::string& getReason() const { return _reason; }
        std::optional<std::chrono::seconds> getRetryAfter() const { return _retryAfter; }
        Status getStatus() const { return _status; }
        LockState getLockState() const { return _lockState; }

    private:
        std::string _reason;
        std::optional<std::chrono::seconds> _retryAfter;
        Status _status;
        LockState _lockState;
    };

    /// The answer to an upload.
    class UploadResult
    {
    public:
        enum class Result : uint8_t
        {
            OK = 0,
            DISKFULL = 1,
            TOO_LARGE = 2,
            UNAUTHORIZED = 3,
            DOC_CHANGED = 4,
            CONFLICT = 5,
            PRECONDITION_REQUIRED = 6,
            FAILED = 7
        };

        explicit UploadResult(Result result = Result::OK, std::string reason = std::string());

        const std::string& getSaveAsName() const { return _saveAsName; }
        const std::string& getSaveAsUrl() const { return _saveAsUrl; }
        void setSaveAsResult(const std::string& name, const std::string& url);
        const std::string& getReason() const { return _reason; }
        Result getResult() const { return _result; }
        std::optional<std::chrono::seconds> getRetryAfter() const { return _retryAfter; }
        void setRetryAfter(std::chrono::seconds value) { _retryAfter = value; }
        bool isDefinitelyFailed() const { return _definitelyFailed; }
        void setDefinitelyFailed(bool value) { _definitelyFailed = value; }

    private:
        std::string _saveAsName;
        std::string _saveAsUrl;
        std::string _reason;
        Result _result;
        std::optional<std::chrono::seconds> _retryAfter;
        bool _definitelyFailed = false;
    };

    /// A result with the state of the asynchronous request that produced it.
    template <typename Result> class AsyncRequest
    {
    public:
        enum class State : uint8_t
        {
            Idle = 0,
            Running = 1,
            Error = 2,
            Complete = 3
        };

        AsyncRequest(State state, Result result)
            : _state(state)
            , _result(std::move(result))
        {
        }

        State state() const { return _state; }
        const Result& result() const { return _result; }

    private:
        State _state;
        Result _result;
    };

    using AsyncLockUpdate = AsyncRequest<LockUpdateResult>;
    using AsyncUpload = AsyncRequest<UploadResult>;
    using AsyncLockUpdateCallback = std::function<void(const AsyncLockUpdate&)>;
    using AsyncUploadCallback = std::function<void(const AsyncUpload&)>;

    /// Enables local file storage; called once at start-up.
    static void initialize();

    /// Classifies uri; takeOwnership asks whether a local file can be converted instead.
    static StorageType validate(const Poco::URI& uri, bool takeOwnership);

    /// The storage for uri, always with an empty map of additional files.
    /// Throws BadRequestException when no storage serves uri.
    static std::unique_ptr<StorageBase> create(const Poco::URI& uri, const std::string& localStorePath,
                                               const std::string& jailPath, bool takeOwnership,
                                               const AdditionalFilePocoUris& additionalFileUris);

    /// Empties the values of every access token and access header of uri's query.
    static void blankAccessToken(Poco::URI& uri);

    virtual ~StorageBase();

    virtual LockUpdateResult updateLockState(const Authorization& auth, LockContext& lockCtx, LockState lock,
                                             const Attributes& attribs, std::chrono::seconds timeout,
                                             SocketPoll* poll) = 0;

    virtual void updateLockStateAsync(const Authorization& auth, LockContext& lockCtx, LockState lock,
                                      const Attributes& attribs, SocketPoll* poll,
                                      const AsyncLockUpdateCallback& callback) = 0;

    /// Makes the document available locally; returns the working copy's path.
    virtual std::string downloadStorageFileToLocal(const Authorization& auth, LockContext& lockCtx,
                                                   const std::string& templateSource) = 0;

    /// Writes the working copy back; returns the stored size.
    virtual std::size_t uploadLocalFileToStorageAsync(const Authorization& auth, LockContext& lockCtx,
                                                      const std::string& saveAsPath,
                                                      const std::string& saveAsFilename, bool isRename,
                                                      const Attributes& attribs,
                                                      const std::shared_ptr<SocketPoll>& poll,
                                                      const AsyncUploadCallback& callback) = 0;

    /// The upload in flight: none (Idle) unless a storage uploads in the background.
    virtual AsyncUpload queryAsyncUploadState();

    /// Whether an upload can store the document under a new name.
    virtual bool canRename() const = 0;

    virtual void dumpState(std::ostream& os, const std::string& indent) const;

    const Poco::URI& getUri() const { return _uri; }
    const AdditionalFilePocoUris& getAdditionalFileUris() const { return _additionalFileUris; }
    const FileInfo& getFileInfo() const { return _fileInfo; }
    void setFileInfo(const FileInfo& fileInfo) { _fileInfo = fileInfo; }
    bool isDownloaded() const { return _isDownloaded; }
    const std::string& getRootFilePath() const { return _jailedFilePath; }
    /// The file an upload reads and whose time tells whether storage is outdated.
    virtual std::string getRootFilePathUploading() const;

protected:
    StorageBase(const Poco::URI& uri, const std::string& localStorePath, const std::string& jailPath,
                const AdditionalFilePocoUris& additionalFileUris);

    FileInfo& fileInfo() { return _fileInfo; }
    const std::string& jailedFilePathAnonym() const { return _jailedFilePathAnonym; }
    void setDownloaded(const std::string& jailedFilePath);

private:
    Poco::URI _uri;
    AdditionalFilePocoUris _additionalFileUris;
    FileInfo _fileInfo;
    std::string _localStorePath;
    std::string _jailPath;
    std::string _jailedFilePath;
    std::string _jailedFilePathAnonym;
    bool _isDownloaded = false;
};

/// A file's modification time (whole seconds since 1970) as storage records it.
std::string storageModifiedTime(int64_t seconds);

/// The storage of a document that is a file on the user's machine: the file
/// itself is the working copy, so fetching and uploading copy nothing.
class LocalStorage final : public StorageBase
{
public:
    /// The identity of the local user, as the broker gives it to a session.
    class LocalFileInfo
    {
    public:
        LocalFileInfo(std::string userId, std::string username, bool isWritable)
            : _userId(std::move(userId))
            , _username(std::move(username))
            , _isWritable(isWritable)
        {
        }

        const std::string& getUserId() const { return _userId; }
        const std::string& getUsername() const { return _username; }
        bool isWritable() const { return _isWritable; }

    private:
        std::string _userId;
        std::string _username;
        bool _isWritable;
    };

    LocalStorage(const Poco::URI& uri, const std::string& localStorePath, const std::string& jailPath,
                 bool takeOwnership, const AdditionalFilePocoUris& additionalFileUris);
    ~LocalStorage() override;

    /// Refreshes the file information and numbers the next local user.
    std::unique_ptr<LocalFileInfo> getLocalFileInfo();

    LockUpdateResult updateLockState(const Authorization& auth, LockContext& lockCtx, LockState lock,
                                     const Attributes& attribs, std::chrono::seconds timeout,
                                     SocketPoll* poll) override;

    void updateLockStateAsync(const Authorization& auth, LockContext& lockCtx, LockState lock,
                              const Attributes& attribs, SocketPoll* poll,
                              const AsyncLockUpdateCallback& callback) override;

    std::string downloadStorageFileToLocal(const Authorization& auth, LockContext& lockCtx,
                                           const std::string& templateSource) override;

    /// Records the file's new time; the callback runs before this returns.
    std::size_t uploadLocalFileToStorageAsync(const Authorization& auth, LockContext& lockCtx,
                                              const std::string& saveAsPath, const std::string& saveAsFilename,
                                              bool isRename, const Attributes& attribs,
                                              const std::shared_ptr<SocketPoll>& poll,
                                              const AsyncUploadCallback& callback) override;

    /// The document itself: nothing writes a separate copy for uploads.
    std::string getRootFilePathUploading() const override;

    /// The file stays where its user keeps it.
    bool canRename() const override { return false; }

    /// The document's path on this machine ("/D:/a" read as "D:/a").
    std::string getLocalPath() const;

    /// The path on this machine that a local document's URI names, as getLocalPath reads it.
    static std::string localPathOf(const Poco::URI& uri);
};

/// The record of a storage's file information that admission hands to the
/// download; a local document has none, so it stays empty.
class WopiStorage
{
public:
    class WOPIFileInfo
    {
    };
};
