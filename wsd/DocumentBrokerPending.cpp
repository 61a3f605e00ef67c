// The broker operations whose full forms come with loading, saving,
// uploading, renaming and kit message dispatch. Until then each does the
// least that keeps the poll loop sound: nothing is saved or uploaded, a stop
// still stops, and a rename request is dropped rather than retried forever.

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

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

bool DocumentBroker::isAutosave() const { return _currentStorageAttrs.isAutosave(); }

void DocumentBroker::handleSaveResponse(const std::shared_ptr<ClientSession>& session,
                                        const Poco::SharedPtr<Poco::JSON::Object>& /*json*/)
{
    Log::debug("Save result of doc [", _docKey, "] from session [", session->getId(), "] not handled yet");
}

// No storage of this program supports locks: a loaded view locks nothing.
void DocumentBroker::handleViewLoaded(const std::shared_ptr<ClientSession>& /*session*/) {}
