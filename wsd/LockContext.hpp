#pragma once
// LockContext: the storage lock state of one document. Owned by its document
// broker and used on the broker's thread only; no storage of this program
// supports locks, so it stays unlocked, but its refresh period bounds the
// broker's wait.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "wsd/Storage.hpp"

class LockContext
{
public:
    /// Reads the refresh period ("storage.wopi.locking.refresh", 900 s).
    LockContext();

    std::chrono::seconds refreshPeriod() const { return _refreshSeconds; }
    bool supportsLocks() const { return _supportsLocks; }
    bool isLocked() const { return _lockState == LockState::LOCK; }

    void dumpState(std::ostream& os) const;

    enum class LockState : uint8_t
    {
        LOCK = 0,
        UNLOCK = 1
    };

    std::string _lockToken;
    std::chrono::steady_clock::time_point _lastLockTime{};
    std::chrono::seconds _refreshSeconds;
    bool _supportsLocks = false;
    LockState _lockState = LockState::UNLOCK;
    std::size_t _lockFailures = 0;
    std::chrono::steady_clock::time_point _retryNotBefore{};
};
