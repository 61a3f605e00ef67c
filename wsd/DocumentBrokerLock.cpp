// The broker's lock request for a view that asks to edit again after its
// storage lock failed. Broker thread.

#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/LockContext.hpp"

bool DocumentBroker::attemptLock(const std::shared_ptr<ClientSession>& session, std::string& error)
{
    Log::trace("Requesting async locking of [", _docKey, "] by session #", session->getId());
    if (session->getAuthorization().isExpired())
    {
        error = "Expired authorization token";
        return false;
    }
    // A view made read-only by a failed lock is the one that may try again.
    if (session->isReadOnly() && !session->isLockFailed())
    {
        error = "Readonly session";
        return false;
    }
    if (!_storage)
    {
        error = "Missing storage";
        return false;
    }
    const StorageBase::LockUpdateResult result =
        _storage->updateLockState(session->getAuthorization(), *_lockCtx, StorageBase::LockState::LOCK,
                                  _currentStorageAttrs, std::chrono::seconds(0), nullptr);
    if (result.getStatus() != StorageBase::LockUpdateResult::Status::OK)
    {
        error = result.getReason();
        return false;
    }
    Log::debug("LOCKed docKey [", _docKey, "] successfully");
    _lockCtx->_lockState = result.getLockState();
    _lockCtx->_lockFailures = 0;
    _lockCtx->_retryNotBefore = {};
    _lockCtx->_lastLockTime = std::chrono::steady_clock::now();
    return true;
}
