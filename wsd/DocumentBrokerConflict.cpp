// A document broker and a version of its file that another program wrote:
// the one rule that tells the document's own version, the gate that every
// save writing the file in place passes, the user's "keep mine", and the copy
// that keeps the other version beside the file when the document ends with
// nobody to answer. Runs on the broker's thread.
//
// The kit's save is itself the write to the file, so nothing can refuse it
// after the fact: the gate decides before the save is sent. A write by
// another program after the gate let a save go and before the kit's own
// write is still overwritten, and the stamp misses a write that leaves time,
// size and identity equal (see FileStamp).

#include <algorithm>
#include <ctime>

#include <Poco/Path.h>

#include "common/FileUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/ForeignVersion.hpp"

namespace
{
/// Copies of one second's conflicts: " 2" up to this before the closing parenthesis.
constexpr int MaxCopyNames = 100;
} // namespace

std::string DocumentBroker::storedFilePath() const
{
    return _storage ? _storage->getRootFilePathUploading() : std::string();
}

bool DocumentBroker::isFileOwnVersion() const
{
    if (!_storage || !_ownFileStamp)
        return true;
    const std::optional<FileStamp> now = FileStamp::of(storedFilePath());
    // A file that is gone holds nothing of another program's: writing it anew loses nothing.
    return !now || *now == *_ownFileStamp;
}

DocumentBroker::SaveHold DocumentBroker::saveHold() const
{
    if (_documentChangedInStorage)
        return SaveHold::Conflict;
    if (isFileOwnVersion())
        return SaveHold::None;
    // The result tells whose the write is: the kit's own is recorded then, another program's is a conflict.
    return _saveResultsPending > 0 ? SaveHold::OwedResult : SaveHold::Conflict;
}

bool DocumentBroker::canAnswerConflict() const
{
    if (isMarkedToDestroy() || isUnloading())
        return false;
    return std::any_of(_sessions.begin(), _sessions.end(),
                       [this](const auto& entry)
                       {
                           return entry.first != _departingSessionId && entry.second->isLive() &&
                                  entry.second->isEditable();
                       });
}

bool DocumentBroker::mayWriteInPlace(bool& mustWrite)
{
    const SaveHold hold = saveHold();
    if (hold == SaveHold::OwedResult)
    {
        if (_owedResultWaitStart == TimePoint())
        {
            _owedResultWaitStart = Clock::now();
            Log::info("Not saving docKey [", _docKey, "] yet: its file changed while the kit owes a save result, "
                      "which tells whether the change is the kit's own. On disk: ",
                      FileStamp::textOf(FileStamp::of(storedFilePath())));
        }
        return false;
    }
    _owedResultWaitStart = TimePoint();
    if (hold == SaveHold::None)
        return true;
    if (!canAnswerConflict())
    {
        // Both versions are to survive: the other program's is kept beside the file first.
        if (_foreignCopyFailed || !keepForeignVersionBeside())
            return false;
        mustWrite = true;
        return true;
    }
    // A page can answer again: an end that was called off tries the copy anew when it comes back.
    _foreignCopyFailed = false;
    if (_documentChangedInStorage)
    {
        Log::debug("Not saving docKey [", _docKey, "]: the conflict with the version on disk is unanswered");
        return false;
    }
    Log::warn("Not saving docKey [", _docKey, "] over a version of its file that another program wrote. Own: ",
              FileStamp::textOf(_ownFileStamp), ", on disk: ", FileStamp::textOf(FileStamp::of(storedFilePath())));
    handleDocumentConflict(ChangedElsewhereMessage);
    return false;
}

bool DocumentBroker::keepForeignVersionBeside()
{
    if (isFileOwnVersion())
    {
        // Only the conflict was left: the file holds the document's own version.
        _documentChangedInStorage = false;
        return true;
    }
    const std::string path = storedFilePath();
    const std::string fileName = Poco::Path(path).getFileName();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    FileStamp copied;
    std::string error;
    const std::string copy = FileUtil::copyToNewName(
        path, [&](int n) { return ForeignVersion::copyName(fileName, local, n); }, MaxCopyNames, copied, error);
    if (copy.empty())
    {
        _foreignCopyFailed = true;
        Log::warn("Not saving docKey [", _docKey, "] over the version of its file that another program wrote: it "
                  "could not be kept beside the file (", error, "). The document's unsaved edits may be lost");
        broadcastSaveResult(false, SaveFailedResult, error);
        alertPossibleDataLoss();
        return false;
    }
    Log::warn("Kept the version of docKey [", _docKey, "] that another program wrote as [",
              FileUtil::anonymizeUrl(copy), "]; the document's own version keeps the file's name");
    broadcastMessage(Protocol::makeErrorMessage("storage", ForeignVersion::CopyKind, Poco::Path(copy).getFileName()));
    // Kept beside the file, it may be written over.
    _ownFileStamp = copied;
    _documentChangedInStorage = false;
    return true;
}

void DocumentBroker::endOwedResultWait(TimePoint now)
{
    if (_owedResultWaitStart == TimePoint())
        return;
    if (saveHold() != SaveHold::OwedResult)
    {
        _owedResultWaitStart = TimePoint();
        return;
    }
    if (now - _owedResultWaitStart < _saveManager.savingTimeout())
        return;
    // As a save sent to a kit that does not answer would: failed at its time-out, so the store-failure
    // limit still ends the document.
    Log::warn("No save result from the kit of docKey [", _docKey, "] for ", _saveManager.savingTimeout().count(),
              "s while a save waits for it. Counting that save as failed");
    _owedResultWaitStart = TimePoint();
    _saveManager.setLastSaveResult(false, false, now);
    broadcastSaveResult(false, SaveFailedResult, std::string());
}

void DocumentBroker::saveToStorage(const std::shared_ptr<ClientSession>& session, bool force)
{
    assertCorrectThread();
    if (!_documentChangedInStorage)
        return uploadToStorage(session, force);
    if (!session->isEditable())
    {
        Log::warn("Session [", session->getId(), "] is read-only and cannot keep its version of docKey [", _docKey,
                  ']');
        return;
    }
    // The user's answer is for the version on disk now: a later write by another program is a conflict anew.
    _ownFileStamp = FileStamp::of(storedFilePath());
    _documentChangedInStorage = false;
    Log::info("Session [", session->getId(), "] keeps its version of docKey [", _docKey,
              "] over the one on disk; saving it now");
    manualSave(session, true, false, std::string());
}
