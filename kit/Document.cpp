/*
 * Builds and dismantles the object behind one open document, keeps its sessions by session id, and
 * carries its outgoing messages. Text for clients runs from sendToAllClients through sendFrame to
 * postMessage, which hands it to the websocket handler. Incoming lines are put into the queue, and
 * needsQuickPoll tells the poll loop whether queued work can be served now. Two trimming paths
 * free memory: one acts once no session is active, the other at intervals after a period without
 * activity.
 */
#include "kit/Document.hpp"

#include <algorithm>
#include <stdexcept>

#include <Poco/Exception.h>

#include "common/Anonymizer.hpp"
#include "common/AppDocRegistry.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "kit/CallbackTargets.hpp"
#include "kit/ChildSession.hpp"

namespace
{
constexpr auto MemTrimInterval = std::chrono::seconds(30);
constexpr double MinIdleMsBeforeTrim = 9999;

std::string fileIdOf(const std::string& docKey) { return Uri::getFilenameFromURL(Uri::decode(docKey)); }
} // namespace

CallbackDescriptor::CallbackDescriptor(Document* doc, int viewId)
    : doc(doc)
    , viewId(viewId)
{
    // The address of this object is the data pointer that comes back with view callbacks, and a
    // callback whose pointer is no longer registered is dropped. Registration comes last, when
    // both fields are set.
    CallbackTargets::add(this);
}

CallbackDescriptor::~CallbackDescriptor() { CallbackTargets::remove(this); }

// KitQueue receives a reference to the document before later members such as sessions are built,
// so its constructor may keep the reference but must not call through it.
Document::Document(const std::shared_ptr<TOKit>& qvKit, const std::string& jailId, const std::string& docKey,
                   const std::string& docId, const std::string& url,
                   const std::shared_ptr<WebSocketHandler>& websocketHandler, unsigned mobileAppDocId)
    : _qvKit(qvKit)
    , jailId(jailId)
    , docKey(docKey)
    , docId(docId)
    , url(url)
    , obfuscatedFileId(fileIdOf(docKey))
    , queue(std::make_unique<KitQueue>(*this))
    , websocketHandler(websocketHandler)
    , deltaGenerator(std::make_unique<DeltaGenerator>())
    , lastMemTrimTime(std::chrono::steady_clock::now())
    , mobileAppDocId(mobileAppDocId)
{
    Log::info("Document ctor for [", docKey, "] url [", logUrl(), "] on child [", jailId, "] and id [", docId,
              "].");
    CallbackTargets::add(this);
}

Document::~Document()
{
    Log::info("~Document dtor for [", docKey, "] url [", logUrl(), "] on child [", jailId, "] and id [", docId,
              "]. There are ", sessions.size(), " views.");

    stop.exchange(true);
    // Calls queued for this document or its views are dropped from now on.
    CallbackTargets::remove(this);
    // Does nothing when another document sharing this office has since taken over the office-wide
    // callback, so that document keeps receiving its calls.
    releaseGlobalCallback();

    // Each session was created with a raw pointer to this document and is held by shared pointer,
    // so it could outlive the map; hence the explicit detaching.
    for (const auto& [id, session] : sessions)
    {
        session->disconnect();
        session->dropPendingProxyCalls();
        session->resetDocManager();
    }

    // The tab's id may hold a later entry by now (the tab loaded another document): that one stays.
    AppDocRegistry::deallocate(mobileAppDocId, publishedEntry);
}

std::string Document::logUrl() const { return FileUtil::anonymizeUrl(url); }

bool Document::createSession(const std::string& sessionId)
{
    // A repeated id counts as success: the existing session stays untouched, and false is left for
    // a failed creation.
    if (sessions.contains(sessionId))
    {
        Log::error("Session [", sessionId, "] on url [", logUrl(), "] already exists.");
        return true;
    }

    Log::info("Creating ", sessions.empty() ? "first" : "new", " session for url: ", logUrl(),
              " for sessionId: ", sessionId, " on jailId: ", jailId);

    try
    {
        auto session = std::make_shared<ChildSession>(websocketHandler, sessionId, jailId, std::string(), this);
        sessions.emplace(sessionId, session);
        deltaGenerator->setSessionCount(sessions.size());

        // The activity records are keyed by the view id the session has at this moment, not by its
        // session id.
        const int viewId = session->viewId;
        lastUpdatedAt[viewId] = std::chrono::steady_clock::now();
        speedCount[viewId] = 0;

        Log::info("New session [", sessionId, "] created. Have ", sessions.size(), " sessions now");
        return true;
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception while creating session [", sessionId, "] on url [", logUrl(), "] - '", exc.what(),
                   "'.");
        return false;
    }
}

bool Document::postMessage(const char* buffer, std::size_t length, WSOpCode opCode)
{
    const std::string abbreviated = Protocol::abbreviateMessage(buffer, length);
    if (!websocketHandler)
    {
        Log::error("Child Doc: Bad socket while sending: ", abbreviated);
        return false;
    }

    Log::trace("postMessage called with: ", abbreviated);
    // Below 1: no socket, nothing to send, or a closed socket.
    const int result = opCode == WSOpCode::Binary ? websocketHandler->sendBinaryMessage(buffer, length, true)
                                                  : websocketHandler->sendTextMessage(buffer, length, true);
    return result > 0;
}

// Turns a Poco exception from the sending step into a logged false; exceptions of other types
// still reach the caller.
bool Document::sendFrame(const char* buffer, std::size_t length, WSOpCode opCode)
{
    try
    {
        return postMessage(buffer, length, opCode);
    }
    catch (const Poco::Exception& exc)
    {
        const Poco::Exception* nested = exc.nested();
        Log::error("Document::sendFrame: Exception: ", exc.displayText(),
                   nested ? " (" + nested->displayText() + ")" : std::string());
    }

    return false;
}

bool Document::sendToAllClients(const std::string& message) { return sendFrame("client-all " + message); }

std::shared_ptr<TOKitDocument> Document::getQVKitDocument() const
{
    if (!qvKitDocument)
    {
        Log::error("Document [", docKey, "] is not loaded.");
        throw std::runtime_error("Document " + docKey + " is not loaded.");
    }

    return qvKitDocument;
}

void Document::trimIfInactive()
{
    // With no sessions at all, any_of yields false, so an empty document is trimmed too.
    const bool anyActive = std::any_of(sessions.begin(), sessions.end(),
                                       [](const auto& entry) { return entry.second->isActive(); });
    if (anyActive)
    {
        Log::trace("have active session, don't trim");
        return;
    }

    Log::debug("Sessions are all inactive - trim memory");
    // Goes further than trimAfterInactivity: the deltas and render buffers go as well, and the
    // server is told. lastMemTrimTime is left alone, so the periodic trim keeps its own rhythm.
    _qvKit->releaseMemory(4096);
    deltaGenerator->dropAllDeltas();
    renderBuffers.release();
    sendFrame(std::string("memorytrimmed:"));
}

void Document::trimAfterInactivity()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - lastMemTrimTime < MemTrimInterval)
        return;

    Log::trace("Should we trim our caches ?");

    if (!sessions.empty())
    {
        // The least idle view decides: with views idle for 60000 ms and 2000 ms the minimum is
        // 2000, below 9999, so nothing is trimmed. Without sessions the check is skipped.
        double minInactivityMs = std::numeric_limits<double>::max();
        for (const auto& entry : sessions)
            minInactivityMs = std::min(minInactivityMs, entry.second->getInactivityMS());
        // Returning without touching lastMemTrimTime lets the next call check again at once
        // instead of waiting another 30 seconds.
        if (minInactivityMs < MinIdleMsBeforeTrim)
            return;
    }

    Log::debug("Trimming Core caches");
    _qvKit->releaseMemory(1024);
    lastMemTrimTime = now;
}

bool Document::processInputEnabled() const
{
    // A missing handler counts as enabled, so queued work is not held back by it.
    if (!websocketHandler || websocketHandler->processInputEnabled())
        return true;

    Log::trace("Document - not processing input");
    return false;
}

bool Document::needsQuickPoll() const
{
    // Callbacks count even while input is switched off; lines and tiles do not. With input off,
    // one queued callback gives true, but three queued lines alone give false.
    if (queue->callbackSize() > 0)
        return true;
    if (!processInputEnabled())
        return false;
    if (queue->size() > 0)
        return true;
    // Tiles alone do not hurry the poll during a load or while bgSaveProc is set.
    return duringLoad <= 0 && !bgSaveProc && queue->hasTiles();
}

void Document::queueMessage(const std::vector<char>& data) { queue->put(data); }

int Document::countViews() const { return qvKitDocument ? qvKitDocument->viewCount() : 0; }

CanonicalViewId Document::resolveCanonicalViewId(CanonicalViewId id) const
{
    // The predicate reports whether a session currently uses the candidate id. It scans the
    // sessions on each call, so a changed canonicalViewId counts immediately.
    return canonicalViewIds.resolveCanonicalViewId(id, [this](CanonicalViewId candidate) {
        return std::any_of(sessions.begin(), sessions.end(), [candidate](const auto& entry) {
            return entry.second->canonicalViewId == candidate;
        });
    });
}
