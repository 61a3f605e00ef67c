// A page's rename of its document: the request waits for the running
// activity, blocks the views, saves through the renaming view and ends with
// the renaming upload or a clear failure. Runs on the broker's thread.

#include "common/FileNames.hpp"
#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
const std::string RenameFailed = "error: cmd=renamefile kind=failed";

/// The renaming session has gone before the step named by what: every view learns it and the rename ends.
void endRenameWithoutSession(DocumentBroker& broker, const std::string& sessionId, const std::string& what)
{
    Log::error("Session [", sessionId, "] not found to ", what, ". The document will not be renamed.");
    broker.broadcastSaveResult(false, "Renaming session not found", std::string());
    broker.endRenameFileCommand();
}
} // namespace

std::string DocumentBroker::handleRenameFileCommand(const std::string& sessionId, const std::string& newName)
{
    assertCorrectThread();
    if (!FileUtil::isValidFilename(newName))
    {
        Log::error("Invalid filename for rename: [", newName, ']');
        return "error: cmd=renamefile kind=invalid";
    }
    if (_docState.activity() == DocumentState::Activity::Rename && _renameFilename != newName)
        return "error: cmd=renamefile kind=conflict";
    _renameFilename = newName;
    _renameSessionId = sessionId;
    // Otherwise the poll starts it once the running activity has ended.
    if (_docState.activity() == DocumentState::Activity::None)
        startRenameFileCommand();
    return std::string();
}

void DocumentBroker::startRenameFileCommand()
{
    assertCorrectThread();
    Log::debug("Starting renamefile command execution");
    if (_renameSessionId.empty() || _renameFilename.empty())
    {
        Log::debug("Error: Trying to saveBeforeRename with invalid filename [", _renameFilename,
                   "] and/or sessionId [", _renameSessionId, ']');
        return;
    }
    if (!startActivity(DocumentState::Activity::Rename))
        return;
    blockUI("rename");

    const auto it = _sessions.find(_renameSessionId);
    if (it == _sessions.end())
        return endRenameWithoutSession(*this, _renameSessionId, "save docKey [" + _docKey + "] before renaming");
    // Nothing would answer a save that never went out: the rename ends here.
    if (!sendUnoSave(it->second, false, true, false, true, std::string()))
    {
        Log::error("Save before renaming docKey [", _docKey, "] was not sent. The document will not be renamed.");
        failRenameFileCommand();
    }
}

void DocumentBroker::endRenameFileCommand()
{
    Log::debug("Ending renamefile command execution");
    _renameSessionId.clear();
    _renameFilename.clear();
    broadcastMessage("unblockui: ");
    endActivity();
}

bool DocumentBroker::failRenameFileCommand()
{
    const std::string renameSessionId = _renameSessionId;
    endRenameFileCommand();
    const auto it = _sessions.find(renameSessionId);
    if (it == _sessions.end())
        return false;
    it->second->sendTextFrame(RenameFailed);
    return true;
}

void DocumentBroker::blockUI(const std::string& reason) { broadcastMessage("blockui: " + reason); }

void DocumentBroker::renameAfterUpload(const char* logLine)
{
    const auto it = _sessions.find(_renameSessionId);
    if (it == _sessions.end())
        return endRenameWithoutSession(*this, _renameSessionId, "rename docKey [" + _docKey + ']');
    // A storage that keeps the file where it is would report a rename that did not happen.
    if (!_storage || !_storage->canRename())
    {
        Log::warn("Storage of docKey [", _docKey, "] cannot rename. The document will not be renamed.");
        failRenameFileCommand();
        return;
    }
    Log::debug(logLine, "");
    const std::shared_ptr<ClientSession> session = it->second;
    uploadToStorageInternal(session, std::string(), _renameFilename, true, false, false);
}
