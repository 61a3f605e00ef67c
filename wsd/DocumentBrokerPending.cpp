// The broker operations whose full forms come with renaming. Until then a
// rename request is dropped rather than retried forever.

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

// No storage of this program supports locks: a loaded view locks nothing.
void DocumentBroker::handleViewLoaded(const std::shared_ptr<ClientSession>& /*session*/) {}
