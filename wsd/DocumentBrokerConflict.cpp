// A document broker and a version of its file that another program wrote:
// the one rule that tells the document's own version, the gate that every
// save writing the file in place passes, and the user's "keep mine". An end
// with nobody to answer keeps both versions (DocumentBrokerEndKeeping.cpp).
// Runs on the broker's thread.
//
// The kit's save is itself the write to the file, so nothing can refuse it
// after the fact: the gate decides before the save is sent. A write by
// another program after the gate let a save go and before the kit's own
// write is still overwritten, and the stamp misses a write that leaves time,
// size and identity equal (see FileStamp).

#include <algorithm>

#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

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

bool DocumentBroker::mayWriteInPlace(bool& copiedAside)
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
        // Both versions are to survive: the other program's is kept beside the file first.
        return keepForeignVersionBeside(Clock::now(), copiedAside);
    // A page can answer again: an end that was called off keeps anew when it comes back.
    resetEndKeeping();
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
    // Keeping its version writes over another program's: only a view that may change the document
    // decides that (not one in view mode, one that may only comment, or one not loaded).
    if (!session->mayChangeDocument())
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
