// The broker operations whose full forms come with renaming. Until then a
// rename request is dropped rather than retried forever.

#include "common/FileUtil.hpp"
#include "common/Log.hpp"
#include "common/Message.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

// runHousekeeping() calls this on each idle pass while both rename fields are set, so clearing
// them ends that cycle.
void DocumentBroker::startRenameFileCommand()
{
    Log::warn("Rename of doc [", _docKey, "] to [", _renameFilename, "] is not supported; dropped");
    _renameFilename.clear();
    _renameSessionId.clear();
}

std::string DocumentBroker::handleRenameFileCommand(const std::string& sessionId, const std::string& newName)
{
    if (!FileUtil::isValidFilename(newName))
    {
        Log::error("Invalid filename for rename: [", newName, ']');
        return "error: cmd=renamefile kind=invalid";
    }
    // A repeat of the running rename's own name gets through and only changes the session that is
    // answered; another name is refused, so a running rename keeps its target.
    if (_docState.activity() == DocumentState::Activity::Rename && _renameFilename != newName)
        return "error: cmd=renamefile kind=conflict";
    _renameFilename = newName;
    _renameSessionId = sessionId;
    // During another activity the two fields simply wait; runHousekeeping() picks them up once the
    // activity is None again.
    if (_docState.activity() == DocumentState::Activity::None)
        startRenameFileCommand();
    return std::string();
}

void DocumentBroker::onTokenRefreshed(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    // Only an earlier failed upload makes a new token worth acting on here; with a count of 0 the
    // refresh is just logged.
    if (_storageManager.uploadFailureCount() != 0)
    {
        Log::info("Token refreshed for session [", session->getId(), "] on docKey [", _docKey,
                  "]. Retrying upload");
        checkAndUploadToStorage(session, false);
        return;
    }
    Log::info("Token refreshed for session [", session->getId(), "] on docKey [", _docKey,
              "] but no upload needs retrying");
}

void DocumentBroker::endRenameFileCommand()
{
    Log::debug("Ending renamefile command execution");
    // Both fields are emptied before the activity ends, so the next idle pass finds no rename to
    // start again.
    _renameSessionId.clear();
    _renameFilename.clear();
    broadcastMessage("unblockui: ");
    endActivity();
}

// No storage of this program supports locks: a loaded view locks nothing.
void DocumentBroker::handleViewLoaded(const std::shared_ptr<ClientSession>& /*session*/) {}
