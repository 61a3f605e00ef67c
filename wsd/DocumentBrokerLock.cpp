// The broker's storage lock requests and its answer to a view's refreshed
// access token. Broker thread.

#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/LockContext.hpp"

// Runs the unload recovery before the lock attempt, so a lock is not requested while a withdrawn
// unload still stands.
void DocumentBroker::handleViewLoaded(const std::shared_ptr<ClientSession>& session)
{
    // A view still loading when the last live one left wants the document as a newcomer does.
    if (session->isLive() && _docState.clearUnloadRequested())
        Log::debug("Unload was requested, but session [", session->getId(), "] has loaded since. Recovering");
    lockIfEditing(session);
}

// Asks for the lock when it is both supported and needed. A lock already held covers the whole
// document, so further editing views do not request it again.
void DocumentBroker::lockIfEditing(const std::shared_ptr<ClientSession>& session)
{
    if (!_lockCtx || !_lockCtx->supportsLocks() || _lockCtx->isLocked() || session->isReadOnly())
        return;
    std::string error;
    // The reason is kept on the session. updateStorageLockState later looks at that mark to let
    // the view try again even though it has become read-only.
    if (!updateStorageLockState(session, StorageBase::LockState::LOCK, error, std::chrono::seconds(0), nullptr,
                                nullptr))
        session->setLockFailed(error);
}

// Unlike lockIfEditing, this neither checks for a lock already held nor marks the session on
// failure; the caller gets the reason in error and decides.
bool DocumentBroker::attemptLock(const std::shared_ptr<ClientSession>& session, std::string& error)
{
    return updateStorageLockState(session, StorageBase::LockState::LOCK, error, std::chrono::seconds(0), nullptr,
                                  nullptr);
}

// Checks the cheap refusals first, then asks the storage and lets handleLockResult record the
// outcome. On an early refusal status is left untouched, so a caller passing it should initialize
// it. The lock context must exist, because it is dereferenced without a test.
bool DocumentBroker::updateStorageLockState(const std::shared_ptr<ClientSession>& session,
                                            StorageBase::LockState lock, std::string& error,
                                            std::chrono::seconds timeout, SocketPoll* poll,
                                            StorageBase::LockUpdateResult::Status* status)
{
    Log::trace("Requesting async ", StorageBase::name(lock), "ing of [", _docKey, "] by session #",
               session->getId());
    if (session->getAuthorization().isExpired())
    {
        error = "Expired authorization token";
        return false;
    }
    // A view made read-only by a failed lock is the one that may try again.
    if (lock == StorageBase::LockState::LOCK && session->isReadOnly() && !session->isLockFailed())
    {
        error = "Readonly session";
        return false;
    }
    if (!_storage)
    {
        error = "Missing storage";
        return false;
    }
    const StorageBase::LockUpdateResult result = _storage->updateLockState(
        session->getAuthorization(), *_lockCtx, lock, _currentStorageAttrs, timeout, poll);
    if (status)
        *status = result.getStatus();
    // On success error keeps whatever the caller had in it, so the return value is what tells
    // success from failure.
    if (result.getStatus() != StorageBase::LockUpdateResult::Status::OK)
        error = result.getReason();
    return handleLockResult(session, result);
}

// A failure is logged and leaves the lock context as it was, so a lock held earlier still counts
// as held.
bool DocumentBroker::handleLockResult(const std::shared_ptr<ClientSession>& session,
                                      const StorageBase::LockUpdateResult& result)
{
    const char* requested = StorageBase::name(result.getLockState());
    if (result.getStatus() != StorageBase::LockUpdateResult::Status::OK)
    {
        Log::error("Failed to ", requested, " docKey [", _docKey, "] for session [", session->getId(),
                   "]: ", result.getReason());
        return false;
    }
    Log::debug(requested, "ed docKey [", _docKey, "] successfully");
    // The state comes from the result, so the same code serves locking and unlocking. Any success
    // also clears the failure count and the retry delay, letting the next request go out at once.
    _lockCtx->_lockState = result.getLockState();
    _lockCtx->_lockFailures = 0;
    _lockCtx->_retryNotBefore = {};
    _lockCtx->_lastLockTime = Clock::now();
    return true;
}

void DocumentBroker::onTokenRefreshed(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    // A nonzero count means an earlier upload failed, possibly because of the old token, so it is
    // tried again with this session. Otherwise the refresh needs no action here.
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
