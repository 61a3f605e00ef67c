/*
 * Covers the lifetime of a view's session, its outgoing frames and the permission check for edits.
 * Text and binary frames are dropped once the document manager is gone; otherwise they get the
 * client prefix and go out through it. The pending proxied call ids are shared between threads
 * under pendingCallMutex, so code here touches them only while holding it.
 */
#include "kit/ChildSession.hpp"

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"

ChildSession::ChildSession(const std::shared_ptr<ProtocolHandlerInterface>& protocol, const std::string& id,
                           const std::string& jailId, const std::string& jailRoot,
                           DocumentManagerInterface* docManager)
    : Session(protocol, "ToMaster-" + id, id, false)
    , jailId(jailId)
    , jailRoot(jailRoot)
    , docManager(docManager)
{
    if (Log::isLevelEnabled(Log::Level::Information))
        Log::info("ChildSession ctor [", getName(), "]. JailRoot: [", jailRoot, "]");
}

ChildSession::~ChildSession()
{
    if (Log::isLevelEnabled(Log::Level::Information))
        Log::info("~ChildSession dtor [", getName(), "]");

    // The view is unloaded first, then the bridge is stopped and the proxied calls are dropped.
    // Each of these steps needs docManager, so after resetDocManager() none of them reaches the
    // office.
    disconnect();

    if (hasURP && docManager)
        docManager->getQVKit()->stopRemoteBridge(urpContext);

    dropPendingProxyCalls();
}

void ChildSession::disconnect()
{
    if (isDisconnected())
        return;

    // viewId starts at -1, so a session that never got a view has nothing to unload and sends no
    // "unloaded:" message.
    if (viewId < 0)
    {
        if (Log::isLevelEnabled(Log::Level::Warning))
            Log::warn("Skipping unload on incomplete view [", getName(), "], viewId: ", viewId);
        return;
    }

    if (!docManager)
        return;

    docManager->onUnload(*this);
    sendTextFrame("unloaded: viewid=" + std::to_string(viewId) + " views=" + std::to_string(docManager->countViews()));
}

void ChildSession::dropPendingProxyCalls()
{
    if (!docManager)
        return;

    const std::shared_ptr<TOKit> office = docManager->getQVKit();
    office->forgetProxyOwner(this);

    std::set<std::string> callIds;
    {
        std::lock_guard<std::mutex> lock(pendingCallMutex);
        // Swapping empties the shared set in one step, so the office is called without the mutex
        // held. From then on removePendingProxyCall() returns false for these ids.
        callIds.swap(pendingProxyCallIds);
    }

    for (const std::string& callId : callIds)
        office->abandonProxyCall(std::string_view(callId));
}

void ChildSession::addPendingProxyCall(const std::string& callId)
{
    std::lock_guard<std::mutex> lock(pendingCallMutex);
    pendingProxyCallIds.insert(callId);
}

bool ChildSession::removePendingProxyCall(const std::string& callId)
{
    std::lock_guard<std::mutex> lock(pendingCallMutex);
    // Lookup and removal happen under one lock, so when two threads race for the same id only one
    // gets true.
    return pendingProxyCallIds.erase(callId) > 0;
}

// The caller must have checked docManager, which is dereferenced here without a test.
bool ChildSession::sendFrame(const char* buffer, int length, WSOpCode opCode)
{
    std::string message = "client-" + getId() + ' ';
    // A negative length would turn into a huge size in the cast, so it counts as 0 and the frame
    // carries the prefix alone.
    message.append(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    return docManager->sendFrame(message.data(), message.size(), opCode);
}

bool ChildSession::sendTextFrame(const char* buffer, const int length)
{
    if (!docManager)
    {
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace("No DocManager; dropping message to client-", getId(), ": ",
                       Protocol::redactSecrets(std::string_view(buffer, length > 0 ? length : 0)));
        return false;
    }

    return sendFrame(buffer, length, WSOpCode::Text);
}

bool ChildSession::sendBinaryFrame(const char* buffer, int length)
{
    if (!docManager)
    {
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace("No DocManager; dropping binary to client-", getId());
        return false;
    }

    return sendFrame(buffer, length, WSOpCode::Binary);
}

std::size_t ChildSession::pendingProxyCallCount()
{
    std::lock_guard<std::mutex> lock(pendingCallMutex);
    return pendingProxyCallIds.size();
}

double ChildSession::getInactivityMS() const
{
    const auto elapsed = std::chrono::steady_clock::now() - lastActivityTime();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void ChildSession::dumpState(std::ostream& os)
{
    Session::dumpState(os);
    // pendingProxyCallCount() locks pendingCallMutex, which is not recursive, so a caller must not
    // hold that mutex.
    os << "\tjailId: " << jailId << "\n\tviewId: " << viewId << "\n\tpartId: " << partId
       << "\n\tisDocLoaded: " << isDocLoaded << "\n\tdocType: " << docType
       << "\n\tcanonicalViewId: " << canonicalViewId << "\n\tinputSequence: " << inputSequence
       << "\n\tpendingProxyCalls: " << pendingProxyCallCount() << '\n';
}

bool ChildSession::mayEdit() const
{
    // Entering the password lifts only this lock; a read-only session or one in view mode still
    // may not edit.
    const bool lockedByPassword = docManager && docManager->hasPasswordToModify() && !isDocPasswordToModifyEntered;
    return !isReadOnly() && !isInViewMode && !lockedByPassword;
}

bool ChildSession::refuseReadOnly(const std::string& command)
{
    sendTextFrameAndLogError("error: cmd=" + command + " kind=notallowed");
    return false;
}

bool ChildSession::sendSyntaxError(const StringVector& tokens, const Log::SourceLocationGetter& caller)
{
    // The default for caller is evaluated where sendSyntaxError() is called, so passing it on
    // reports the handler's position instead of this one.
    sendTextFrameAndLogError("error: cmd=" + tokens[0] + " kind=syntax", caller);
    return false;
}
