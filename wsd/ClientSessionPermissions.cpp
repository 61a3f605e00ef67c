// What a view may do, kept in step with its page: "perm:", "filemode:" and
// "lockfailed:", and the page's retry of a failed storage lock. Broker thread.

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
const char* word(bool value) { return value ? "true" : "false"; }
} // namespace

// The page is told on each call, even when the value has not changed, so the session and its page
// keep the same view of the permission.
void ClientSession::setReadOnly(bool value)
{
    Session::setReadOnly(value);
    sendTextFrame(value ? "perm: readonly" : "perm: edit");
}

void ClientSession::sendFileMode(bool readOnly, bool editComment, bool manageRedlines, bool readOnlyFile)
{
    std::string mode = std::string("filemode:{\"readOnly\": ") + word(readOnly);
    // The key is left out when false, unlike the others, which are written either way.
    if (readOnlyFile)
        mode += ", \"readOnlyFile\": true";
    mode += std::string(", \"editComment\": ") + word(editComment) + ", \"manageRedlines\": " + word(manageRedlines) +
            ", \"viewModeExtensions\": \"" + JsonUtil::escapeJSONString(MIRLWSD::ViewModeExtensions) + "\"}";
    sendTextFrame(mode);
}

void ClientSession::setLockFailed(const std::string& reason)
{
    // Marks the view as read-only because of the lock, which is what lets handleAttemptLock retry
    // later. The permission reaches the page before the reason.
    _isLockFailed = true;
    setReadOnly(true);
    sendTextFrame("lockfailed:" + reason);
}

bool ClientSession::handleAttemptLock(const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (!isReadOnly())
        return true;
    // A view that is read-only for another reason may not gain editing by asking for the lock.
    if (!_isLockFailed)
        return false;
    std::string error;
    if (docBroker->attemptLock(client_from_this(), error))
    {
        setReadOnly(false);
        return true;
    }
    sendTextFrame("lockfailed:" + error);
    return false;
}
