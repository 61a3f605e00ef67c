#pragma once
// ChildSession: one client view inside the kit. Receives the server's
// "child-<id>" lines through handleMessage, sends to its client with a
// "client-<id> " prefix through its Document, and carries the view's state
// that handlers, the callback relay and the renderer share. Owned by the
// Document's session map; used on "qvkit_runloop" (pending proxied calls
// also on core threads). Handlers live in further ChildSession*.cpp files.

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Session.hpp"
#include "common/Util.hpp"
#include "kit/DocumentManagerInterface.hpp"

class Watermark;

class ChildSession final : public Session
{
public:
    /// One core callback kept for replay: (type, payload).
    using RecordedEvent = std::pair<int, std::string>;

    /// Callbacks recorded while the session was inactive, replayed on "useractive".
    struct MissedEvents
    {
        bool tilesInvalidated = false;
        std::unordered_map<std::string, std::string> stateChanges;
        std::unordered_map<int, std::unordered_map<int, RecordedEvent>> viewEvents;
        std::unordered_map<int, RecordedEvent> eventsByType;
        std::vector<RecordedEvent> events;
    };

    ChildSession(const std::shared_ptr<ProtocolHandlerInterface>& protocol, const std::string& id,
                 const std::string& jailId, const std::string& jailRoot, DocumentManagerInterface* docManager);
    ~ChildSession() override;

    /// Unloads the session's view once it exists; sends "unloaded: viewid=... views=...".
    void disconnect() override;
    /// Tells the office to forget this session's proxied calls.
    void dropPendingProxyCalls();

    using Session::sendBinaryFrame;
    using Session::sendTextFrame;
    bool sendTextFrame(const char* buffer, const int length) override;
    bool sendBinaryFrame(const char* buffer, int length) override;

    void dumpState(std::ostream& os) override;

    /// Whole milliseconds since the session's last activity.
    double getInactivityMS() const;

    DocumentManagerInterface* getDocManager() const { return docManager; }
    /// Called by the Document as it goes: the session then drops its output.
    void resetDocManager() { docManager = nullptr; }

    /// A proxied call that the client has yet to answer (any thread).
    void addPendingProxyCall(const std::string& callId);
    /// False when callId was not pending (any thread).
    bool removePendingProxyCall(const std::string& callId);
    std::size_t pendingProxyCallCount();

    std::string jailId;
    std::string jailRoot;
    std::shared_ptr<Watermark> watermark;
    std::deque<std::chrono::steady_clock::time_point> cursorActivityTimes;
    int viewId = -1;
    std::string partId;
    Util::Rectangle cursor{ INT_MAX, INT_MAX, INT_MIN, INT_MIN };
    bool isDocLoaded = false;
    bool isDocPasswordToModifyEntered = false;
    bool isRestrictedUser = false;
    bool isVectorRendering = false;
    std::set<std::string> vectorParts;
    int inputSequence = 0;
    std::string docType;
    std::vector<std::pair<int, int>> thumbnailSizes;
    MissedEvents missedEvents;
    bool copyingToClipboard = false;
    std::vector<uint64_t> pixmapCache;
    std::string exportAsWopiUrl;
    std::string viewRenderedState;
    int canonicalViewId = -1;
    bool isDumpingTiles = false;
    Util::Rectangle clientVisibleArea;
    void* urpContext = nullptr;
    bool hasURP = false;

protected:
    /// The command dispatcher.
    bool _handleInput(const char* buffer, int length) override;

private:
    bool sendFrame(const char* buffer, int length, WSOpCode opCode);

    DocumentManagerInterface* docManager;
    std::mutex pendingCallMutex;
    std::set<std::string> pendingProxyCallIds;
};
