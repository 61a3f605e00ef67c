// The broker operations whose full forms come with session removal and
// renaming. Until then each does the least that keeps the poll loop sound: a
// rename request is dropped rather than retried forever, and a session is
// detached from the kit at once.

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

void DocumentBroker::startRenameFileCommand()
{
    Log::warn("Rename of doc [", _docKey, "] to [", _renameFilename, "] is not supported; dropped");
    _renameFilename.clear();
    _renameSessionId.clear();
}

void DocumentBroker::endRenameFileCommand()
{
    Log::debug("Ending renamefile command execution");
    _renameSessionId.clear();
    _renameFilename.clear();
    broadcastMessage("unblockui: ");
    endActivity();
}

void DocumentBroker::disconnectSessionInternal(const std::shared_ptr<ClientSession>& session)
{
    if (session->disconnectFromKit())
        finalRemoveSession(session);
}

bool DocumentBroker::isPossiblyModified() const
{
    return _isModified || haveModifyActivityAfterSaveRequest();
}

// No storage of this program supports locks: a loaded view locks nothing.
void DocumentBroker::handleViewLoaded(const std::shared_ptr<ClientSession>& /*session*/) {}
