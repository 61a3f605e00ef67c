// A document that ends with nobody to answer while its file holds a version
// that another program wrote: both versions are kept. The other program's is
// copied beside the file and the user's saved under the file's name; a file
// still being written is waited for, within a saving time-out; where no copy
// can be made, the user's version is kept under a name of its own instead,
// beside the file or in the program's data folder. A document with no edit
// writes nothing: the save goes with "don't save if unmodified", and the copy
// made for it goes again when the kit answers that it wrote nothing. Runs on
// the broker's thread.

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include "common/Anonymizer.hpp"
#include "common/DataFolder.hpp"
#include "common/FileNames.hpp"
#include "common/FileStamp.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/NewNameCopy.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/ForeignVersion.hpp"

namespace
{
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

/// Names of one second's copies: " 2" up to this before the closing parenthesis.
constexpr int MaxCopyNames = 100;
/// A file being written is copied once it has kept its stamp this long.
constexpr milliseconds StillFor{1000};
/// How often the broker looks at such a file meanwhile.
constexpr milliseconds StillCheck{250};
/// The folder of the program's data folder that takes a user's version no folder beside the file took.
constexpr const char* KeptVersionsFolder = "Kept versions";

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

/// Runs one step of an end: an exception is that step's failure, logged with the document. Its text,
/// or nothing when the step ran through.
template <typename Step>
std::optional<std::string> failureOf(const std::string& docKey, const char* step, Step&& run)
{
    try
    {
        run();
        return std::nullopt;
    }
    catch (const std::exception& exc)
    {
        Log::error("The end of docKey [", docKey, "] failed to ", step, ": ", exc.what());
        return std::string(exc.what());
    }
}

/// Removes the name reserved for a save-as that did not come, unless the kit wrote it meanwhile.
void removeIfEmpty(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0)
        ::unlink(path.c_str());
}

/// The kit saves a name without an extension under that name with its type's extension when the first
/// save fails there.
bool retriedWithExtension(const std::string& fileName) { return FileUtil::extractFileExtension(fileName).empty(); }

bool isRetryExtension(const std::string& added)
{
    const std::vector<std::string>& extensions = FileUtil::defaultSaveAsExtensions();
    return std::find(extensions.begin(), extensions.end(), added) != extensions.end();
}

bool exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

/// Whether a kit's retry may meet the name: a bare name's retry would write over a file that bears it
/// extended, and an extended name is written by the retry of its bare name, reserved for another end
/// or kept there.
bool meetsARetry(const std::string& folder, const std::string& name)
{
    if (retriedWithExtension(name))
    {
        for (const std::string& extension : FileUtil::defaultSaveAsExtensions())
            if (exists(folder + '/' + name + extension))
                return true;
        return false;
    }
    for (const std::string& extension : FileUtil::defaultSaveAsExtensions())
    {
        if (name.size() <= extension.size() || !name.ends_with(extension))
            continue;
        const std::string bare = name.substr(0, name.size() - extension.size());
        if (retriedWithExtension(bare) && exists(folder + '/' + bare))
            return true;
    }
    return false;
}

/// Held while a name for a user's version is looked at and made, so that the ends of other documents
/// (each on its broker's thread) see every name reserved before them; taken with no other lock, and
/// only the file system is asked under it.
std::mutex ReservingNames;

/// Reserves a new name for the user's version of the document's file in folder: one that no kit's retry
/// may write, and whose own retry writes over nothing. The file made for it takes the document file's
/// mode, owner and attributes, which the kit's save into it keeps. Empty, with error, when none could
/// be made.
std::string reserveUsersCopyName(const std::string& folder, const std::string& documentPath,
                                 ForeignVersion::KeptBecause why, std::string& error)
{
    const std::string fileName = Poco::Path(documentPath).getFileName();
    const std::tm local = ForeignVersion::localNow();
    std::lock_guard<std::mutex> lock(ReservingNames);
    const std::string path = FileUtil::createNewName(
        folder,
        [&](int n)
        {
            const std::string name = ForeignVersion::usersCopyName(fileName, local, n, why);
            // Empty: taken.
            return meetsARetry(folder, name) ? std::string() : name;
        },
        MaxCopyNames, error);
    if (!path.empty())
        FileUtil::copyAttributes(documentPath, path);
    return path;
}

/// The data folder's "Kept versions", without a trailing '/'; empty when there is no data folder.
std::string keptVersionsFolder()
{
    const std::string data = getDataFolderPath().toString();
    if (data.empty())
        return std::string();
    std::string folder = Poco::Path(data).pushDirectory(KeptVersionsFolder).toString();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

/// Whether path names an existing folder: one that has gone is never made again.
bool isFolder(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

/// The file a save-as answer's URL names, read as the kit reads it; empty when it names none.
std::string pathOfAnswer(const std::string& url)
{
    try
    {
        const Poco::URI uri(url);
        return uri.getScheme() == "file" ? uri.getPath() : std::string();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

std::string fileNameOf(const std::string& path) { return Poco::Path(path, Poco::Path::PATH_UNIX).getFileName(); }

/// The file the kit wrote for a save-as to reserved, by its answer: the reserved name, or that name with
/// the extension of the kit's retry. Empty for any other: the answer of another save-as of the session.
std::string writtenFor(const std::string& reserved, const std::string& answered)
{
    if (answered == reserved)
        return reserved;
    if (!answered.starts_with(reserved) || !retriedWithExtension(fileNameOf(reserved)))
        return std::string();
    return isRetryExtension(answered.substr(reserved.size())) ? answered : std::string();
}

/// Whether a failed save-as's answer, by the URI-encoded file name it names, is that of the save-as
/// to reserved.
bool failedFor(const std::string& reserved, const std::string& answeredName)
{
    std::string name;
    try
    {
        Poco::URI::decode(answeredName, name);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    return !name.empty() && name == fileNameOf(reserved);
}
} // namespace

bool DocumentBroker::keepForeignVersionBeside(TimePoint now, bool& copied)
{
    if (isFileOwnVersion())
    {
        // Only the conflict was left: the file holds the document's own version.
        _documentChangedInStorage = false;
        return true;
    }
    if (_endKeeping.copyGivenUp)
    {
        keepUsersVersionApart(now);
        return false;
    }
    const std::string path = storedFilePath();
    const bool waiting = _endKeeping.waitStart != TimePoint();
    const bool waitOver = waiting && now - _endKeeping.waitStart >= _saveManager.savingTimeout();
    if (waiting)
    {
        const std::optional<FileStamp> seen = FileStamp::of(path);
        if (seen != _endKeeping.lastSeen)
        {
            _endKeeping.lastSeen = seen;
            _endKeeping.stillSince = now;
        }
        if (now - _endKeeping.stillSince < StillFor && !waitOver)
            return false;
    }

    std::string error;
    FileUtil::NewNameCopy copy;
    const bool still = !waiting || now - _endKeeping.stillSince >= StillFor;
    if (still)
    {
        const std::string fileName = Poco::Path(path).getFileName();
        const std::tm local = ForeignVersion::localNow();
        const auto copying = [&]
        {
            copy = FileUtil::copyToNewName(
                path, [&](int n) { return ForeignVersion::copyName(fileName, local, n); }, MaxCopyNames);
        };
        if (const auto failure = failureOf(_docKey, "copy the other program's version", copying))
        {
            copy = FileUtil::NewNameCopy();
            copy.error = *failure;
        }
        error = copy.error;
    }
    if (copy.path.empty() && (!still || copy.fileChanging))
    {
        if (!waitOver)
        {
            if (!waiting)
            {
                _endKeeping.waitStart = now;
                Log::info("The file of docKey [", _docKey, "] is being written by another program: its version is "
                          "copied beside it once the file is still, within ",
                          _saveManager.savingTimeout().count(), 's');
            }
            _endKeeping.lastSeen = FileStamp::of(path);
            _endKeeping.stillSince = now;
            return false;
        }
        error = "it was still being written after " + std::to_string(_saveManager.savingTimeout().count()) + 's';
    }
    _endKeeping.waitStart = TimePoint();
    if (copy.path.empty())
    {
        _endKeeping.copyGivenUp = true;
        Log::warn("The version of docKey [", _docKey, "] that another program wrote could not be kept beside the "
                  "file (", error, "): it keeps the file, and the document's own version is kept apart");
        keepUsersVersionApart(now);
        return false;
    }
    Log::info("Copied the version of docKey [", _docKey, "] that another program wrote to [",
              FileUtil::anonymizeUrl(copy.path), "] before the end's save");
    _endKeeping.copyPath = copy.path;
    _endKeeping.ownBeforeCopy = _ownFileStamp;
    _endKeeping.resultsAhead = _saveResultsPending;
    // Kept beside the file, it may be written over.
    _ownFileStamp = copy.copied;
    _documentChangedInStorage = false;
    copied = true;
    return true;
}

void DocumentBroker::dropForeignCopy(const char* why)
{
    const std::string copy = std::exchange(_endKeeping.copyPath, std::string());
    if (copy.empty())
        return;
    ::unlink(copy.c_str());
    // The file holds the other program's version again, as nothing was written over it.
    _ownFileStamp = _endKeeping.ownBeforeCopy;
    Log::info("Removed the copy [", FileUtil::anonymizeUrl(copy), "] of the version of docKey [", _docKey,
              "] that another program wrote: ", why, "; that version keeps the file");
}

void DocumentBroker::settleForeignCopy(uint8_t resultKind)
try
{
    if (_endKeeping.copyPath.empty())
        return;
    if (_endKeeping.resultsAhead > 0)
    {
        --_endKeeping.resultsAhead;
        return;
    }
    if (resultKind == Util::SaveResultUnmodified)
    {
        // Saves sent since went out on the strength of the copy: the last of them decides.
        if (_saveResultsPending > 0)
        {
            _endKeeping.resultsAhead = _saveResultsPending - 1;
            return;
        }
        return dropForeignCopy("the document held no edit to save over it");
    }
    const std::string copy = std::exchange(_endKeeping.copyPath, std::string());
    const bool failed = resultKind == Util::SaveResultFailed;
    Log::warn("Kept the version of docKey [", _docKey, "] that another program wrote as [",
              FileUtil::anonymizeUrl(copy), "]; ",
              failed ? "the document's own version could not be saved" : "the document's own version keeps the "
                                                                          "file's name");
    broadcastMessage(Protocol::makeErrorMessage("storage", ForeignVersion::CopyKind, Poco::Path(copy).getFileName()));
}
catch (const std::exception& exc)
{
    // Nothing is lost by it: a copy not settled stays.
    Log::error("The end of docKey [", _docKey, "] failed to settle the copy of the other program's version: ",
               exc.what());
}

void DocumentBroker::keepUsersVersionApart(TimePoint now)
{
    if (isEndKeepingSettled())
        return;
    if ((_endKeeping.usersVersionKept || _endKeeping.nothingToKeep) && _endKeeping.usersCopyPath.empty())
    {
        // Input came after what was kept: the version is kept anew, wherever it can be.
        _endKeeping.usersVersionKept = false;
        _endKeeping.nothingToKeep = false;
        _endKeeping.placesChosen = false;
        _endKeeping.placesLeft.clear();
    }
    if (!_endKeeping.usersCopyPath.empty())
    {
        // As a save is: a kit that has not answered within the saving time-out is taken to have failed.
        const auto limit = usersCopyWaitLimit();
        if (now - _endKeeping.usersCopySent < limit)
            return;
        const std::string reason = "the kit did not answer for " + std::to_string(limit.count()) + 's';
        Log::warn("No answer from the kit of docKey [", _docKey, "] for ", limit.count(),
                  "s to the save of its version as [", FileUtil::anonymizeUrl(_endKeeping.usersCopyPath), ']');
        removeIfEmpty(_endKeeping.usersCopyPath);
        _endKeeping.usersCopyPath.clear();
        return loseEdits(reason);
    }
    // The kit reported no edit, no input came since the last save was asked for, and none failed: the
    // document holds nothing the file did not once hold. Input since may be an edit the kit has not
    // reported yet (its report can follow a save-as's answer), so then the version is kept.
    if (!_endKeeping.placesChosen && !_isModified && !haveModifyActivityAfterSaveRequest() &&
        _saveManager.saveFailureCount() == 0)
    {
        _endKeeping.nothingToKeep = true;
        _endKeeping.activitiesKept = _modifyActivities;
        Log::info("DocKey [", _docKey, "] holds no edit: the version another program wrote keeps the file, and "
                  "nothing else is kept");
        return;
    }
    if (!_endKeeping.placesChosen)
    {
        _endKeeping.placesChosen = true;
        _endKeeping.placesLeft = {folderOf(storedFilePath())};
        if (const std::string kept = keptVersionsFolder(); !kept.empty())
            _endKeeping.placesLeft.push_back(kept);
    }
    // Another program's version keeps the file, or the file took no save (a full disk, its folder gone).
    const ForeignVersion::KeptBecause why = _documentChangedInStorage || !isFileOwnVersion()
                                                ? ForeignVersion::KeptBecause::NewerVersion
                                                : ForeignVersion::KeptBecause::SaveFailed;
    const std::shared_ptr<ClientSession> session = sessionToSave();
    std::string reason = session ? "no folder took it" : "no view is left to save through";
    while (session && !_endKeeping.placesLeft.empty())
    {
        std::string folder = _endKeeping.placesLeft.front();
        _endKeeping.placesLeft.erase(_endKeeping.placesLeft.begin());
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        std::string path;
        std::string error;
        bool asked = false;
        const auto reserveAndAsk = [&]
        {
            // A folder that has gone (a drive pulled) is not made again: the version would hide there.
            // Only the program's own "Kept versions" is made.
            std::error_code made;
            if (folder == keptVersionsFolder())
                std::filesystem::create_directories(folder, made);
            if (!isFolder(folder))
            {
                error = folder == keptVersionsFolder() ? "the folder cannot be made" : "the folder is gone";
                return;
            }
            path = reserveUsersCopyName(folder, storedFilePath(), why, error);
            if (!path.empty())
                asked = forwardToChild(session, "saveas url=" + Platform::fileUrlOfPath(path));
        };
        const auto failure = failureOf(_docKey, "keep the user's version", reserveAndAsk);
        if (failure || (!path.empty() && !asked))
        {
            // The name reserved goes with the step; the next place is tried.
            if (!path.empty())
                ::unlink(path.c_str());
            reason = failure ? *failure : "the kit could not be asked";
            continue;
        }
        if (path.empty())
        {
            Log::warn("Could not keep the version of docKey [", _docKey, "] in [", FileUtil::anonymizeUrl(folder),
                      "]: ", error);
            reason = error;
            continue;
        }
        Log::info("Saving the version of docKey [", _docKey, "] as [", FileUtil::anonymizeUrl(path),
                  "] through session [", session->getId(), ']');
        _endKeeping.usersCopyPath = path;
        _endKeeping.usersCopySession = session->getId();
        _endKeeping.usersCopySent = now;
        _endKeeping.activitiesKept = _modifyActivities;
        return;
    }
    loseEdits(reason);
}

void DocumentBroker::loseEdits(const std::string& reason)
{
    _endKeeping.editsLost = true;
    Log::error("The edits of docKey [", _docKey, "] are lost: they could be saved nowhere (", reason,
               "), and the file keeps the version another program wrote");
    broadcastSaveResult(false, SaveFailedResult, reason);
    broadcastMessage(Protocol::makeErrorMessage("storage", ForeignVersion::EditsLostKind, reason));
    alertPossibleDataLoss();
}

std::chrono::seconds DocumentBroker::usersCopyWaitLimit() const
{
    // Until the load sets the saving time-out, its least value.
    return std::max(_saveManager.savingTimeout(), savingTimeoutFor(std::chrono::milliseconds(0)));
}

bool DocumentBroker::takeUsersCopyResult(const std::string& sessionId, bool saved, const std::string& answered)
{
    assertCorrectThread();
    if (_endKeeping.usersCopyPath.empty() || sessionId != _endKeeping.usersCopySession)
        return false;
    const std::string reserved = _endKeeping.usersCopyPath;
    // A page's own save-as through the same view may be answered first: that answer is the page's.
    const std::string path = saved ? writtenFor(reserved, pathOfAnswer(answered)) : std::string();
    if (saved ? path.empty() : !failedFor(reserved, answered))
    {
        Log::info("The kit's answer to a save-as of docKey [", _docKey, "] through session [", sessionId,
                  "] is not that of the save of its version as [", FileUtil::anonymizeUrl(reserved),
                  "]: it goes to the page");
        return false;
    }
    _endKeeping.usersCopyPath.clear();
    if (saved)
    {
        // What the kit wrote is what is kept and told; a name it did not write is not left empty.
        // A retry under another name made a file of its own: it too takes the user's file's attributes.
        if (path != reserved)
        {
            failureOf(_docKey, "remove the name reserved for the user's version", [&] { removeIfEmpty(reserved); });
            FileUtil::copyAttributes(storedFilePath(), path);
        }
        _endKeeping.usersVersionKept = true;
        _endKeeping.usersCopiesKept.push_back(path);
        Log::warn("Kept the version of docKey [", _docKey, "] with its edits as [", FileUtil::anonymizeUrl(path),
                  "]; the version another program wrote keeps the file's name");
        failureOf(_docKey, "tell where the user's version was kept", [&]
                  { broadcastMessage(Protocol::makeErrorMessage("storage", ForeignVersion::UsersCopyKind, path)); });
        return true;
    }
    Log::warn("The kit could not save the version of docKey [", _docKey, "] as [", FileUtil::anonymizeUrl(reserved),
              ']');
    failureOf(_docKey, "remove the name reserved for the user's version", [&] { removeIfEmpty(reserved); });
    keepUsersVersionApart(Clock::now());
    return true;
}

void DocumentBroker::finishEndKeeping()
{
    if (!isEndKeepingPending())
        return;
    const bool waitedForSaveAs = !_endKeeping.usersCopyPath.empty();
    _endKeeping.waitStart = TimePoint();
    if (waitedForSaveAs)
    {
        // The kit goes with the broker: the name reserved for its save-as is not left empty.
        Log::warn("The broker of docKey [", _docKey, "] ends before its kit saved its version as [",
                  FileUtil::anonymizeUrl(_endKeeping.usersCopyPath), ']');
        failureOf(_docKey, "remove the name reserved for the user's version",
                  [&] { removeIfEmpty(_endKeeping.usersCopyPath); });
        _endKeeping.usersCopyPath.clear();
    }
    if (isEndKeepingSettled())
        return;
    if (!waitedForSaveAs && !_isModified && !haveModifyActivityAfterSaveRequest() &&
        _saveManager.saveFailureCount() == 0)
    {
        _endKeeping.nothingToKeep = true;
        _endKeeping.activitiesKept = _modifyActivities;
        return;
    }
    // Whatever ended the broker meanwhile, the pages hear where the edits are.
    loseEdits("the document ended before its version was kept");
}

bool DocumentBroker::isEndKeepingSettled() const
{
    if (_endKeeping.editsLost)
        return true;
    // Input that came after it (a view that came back meanwhile) is not in what was kept.
    return (_endKeeping.usersVersionKept || _endKeeping.nothingToKeep) &&
           _endKeeping.activitiesKept == _modifyActivities;
}

bool DocumentBroker::isEndKeepingPending() const
{
    return _endKeeping.waitStart != TimePoint() || !_endKeeping.usersCopyPath.empty();
}

void DocumentBroker::resetEndKeeping()
{
    _endKeeping.waitStart = TimePoint();
    _endKeeping.lastSeen.reset();
    _endKeeping.copyGivenUp = false;
    if (_endKeeping.usersCopyPath.empty())
    {
        _endKeeping.placesChosen = false;
        _endKeeping.placesLeft.clear();
        _endKeeping.usersVersionKept = false;
        _endKeeping.nothingToKeep = false;
        _endKeeping.editsLost = false;
    }
}

int64_t DocumentBroker::endKeepingTimeoutMicroS(TimePoint now, int64_t timeout) const
{
    const auto until = [now](TimePoint at)
    { return at > now ? duration_cast<microseconds>(at - now).count() : int64_t(0); };
    if (_endKeeping.waitStart != TimePoint())
        timeout = std::min<int64_t>(timeout, duration_cast<microseconds>(StillCheck).count());
    if (!_endKeeping.usersCopyPath.empty())
        timeout = std::min(timeout, until(_endKeeping.usersCopySent + usersCopyWaitLimit()));
    return timeout;
}
