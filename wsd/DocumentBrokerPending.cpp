// The broker operations whose full forms come with loading, saving,
// uploading, renaming and kit message dispatch. Until then each does the
// least that keeps the poll loop sound: nothing is saved or uploaded, a stop
// still stops, and a rename request is dropped rather than retried forever.

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

bool DocumentBroker::handleInput(const std::shared_ptr<Message>& message)
{
    Log::debug("Doc [", _docKey, "] drops kit message ", message ? message->abbr() : std::string("<none>"));
    return false;
}

bool DocumentBroker::autoSave(bool force, bool dontSaveIfUnmodified, bool finalWrite)
{
    Log::trace("Autosave of doc [", _docKey, "] skipped: no save path yet (force: ", force,
               ", dontSaveIfUnmodified: ", dontSaveIfUnmodified, ", finalWrite: ", finalWrite, ')');
    _saveManager.postponeAutosave(std::chrono::seconds(0));
    return false;
}

void DocumentBroker::autoSaveAndStop(const std::string& reason) { stop(reason); }

void DocumentBroker::startRenameFileCommand()
{
    Log::warn("Rename of doc [", _docKey, "] to [", _renameFilename, "] is not supported; dropped");
    _renameFilename.clear();
    _renameSessionId.clear();
}

DocumentBroker::NeedToUpload DocumentBroker::needToUploadToStorage() const { return NeedToUpload::No; }

void DocumentBroker::checkAndUploadToStorage(const std::shared_ptr<ClientSession>& session, bool justSaved)
{
    Log::debug("Upload of doc [", _docKey, "] for session [", session ? session->getId() : std::string(),
               "] skipped: no storage (justSaved: ", justSaved, ')');
}

bool DocumentBroker::isPossiblyModified() const
{
    return _isModified || haveModifyActivityAfterSaveRequest();
}

DocumentBroker::CanSave DocumentBroker::getCanSave() const
{
    if (getPid() <= 1)
        return CanSave::NoKit;
    if (!_docState.isLoaded())
        return CanSave::NotLoaded;
    return getWriteableSession() ? CanSave::Yes : CanSave::NoWriteSession;
}

bool DocumentBroker::isStorageOutdated() const { return false; }

bool DocumentBroker::isAsyncUploading() const { return false; }
