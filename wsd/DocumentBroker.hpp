#pragma once
// DocumentBroker: the server's object for one open document. The registry
// (DocBrokers) owns it; its poll runs on its own thread ("docbroker_" + its
// hex id), where its client sessions live and every session call is made.
// Other threads only read its flags, ask it to stop and queue sockets to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <Poco/URI.h>

#include "common/LoadStamps.hpp"
#include "net/SocketDisposition.hpp"
#include "wsd/Storage.hpp"

class ClientSession;
class Message;
class ProtocolHandlerInterface;
class RequestDetails;
class SocketPoll;
class StreamSocket;
class TerminatingPoll;

class DocumentBroker : public std::enable_shared_from_this<DocumentBroker>
{
public:
    enum class ChildType : uint8_t
    {
        Interactive = 0
    };

    /// The document's life; the unloading states follow Live.
    enum class Status : uint8_t
    {
        None,
        Loading,
        Live,
        Destroying,
        Destroyed
    };

    class DocumentBrokerPoll;

    DocumentBroker(ChildType type, std::string uri, Poco::URI uriPublic, std::string docKey, std::string configId,
                   uint32_t appDocId);
    ~DocumentBroker();
    DocumentBroker(const DocumentBroker&) = delete;
    DocumentBroker& operator=(const DocumentBroker&) = delete;

    /// A new broker without sessions and without a running thread.
    static std::shared_ptr<DocumentBroker> create(ChildType type, const std::string& uri, const Poco::URI& uriPublic,
                                                  const std::string& docKey, const std::string& configId,
                                                  uint32_t appDocId);

    const std::string& getDocKey() const { return _docKey; }
    const std::string& getJailId() const { return _jailId; }
    /// Empty: the in-process kit has no jail of its own.
    std::string getJailRoot() const { return {}; }
    int getPid() const { return _childPid; }
    std::weak_ptr<TerminatingPoll> getPoll() const;
    LoadStamps& getLoadStamps() { return _loadStamps; }
    Status getStatus() const { return _status; }

    bool isMarkedToDestroy() const { return _stop; }
    bool isCloseRequested() const { return _closeRequested; }
    bool isUnloadRequested() const { return _unloadRequested; }
    /// Stopped, closing or past Live: no new session may join.
    bool isUnloading() const;
    /// isUnloading, or the server is shutting down.
    bool isUnloadingUnrecoverably() const;

    /// Not stopped, or stopped while its thread or its kit still runs.
    bool isAlive() const;
    void stop(const std::string& reason);
    void closeDocument(const std::string& reason);
    /// Asks to unload once the last session has gone; a new session cancels it.
    void requestUnload() { _unloadRequested = true; }
    void joinThread();
    /// Stops a broker that never loaded its document within per_document.limit_load_secs.
    void stopIfNeverLoaded(std::chrono::steady_clock::time_point now);

    /// Queues the socket's move from fromPoll into this broker's poll (starting
    /// its thread); callback then runs on this broker's thread.
    void moveSocketFrom(const std::shared_ptr<SocketPoll>& fromPoll, const std::weak_ptr<StreamSocket>& socket,
                        SocketDisposition::MoveFunction callback);

    /// On the broker's thread: the session for a client, or empty after
    /// telling the client why not.
    std::shared_ptr<ClientSession> createNewClientSession(const std::shared_ptr<ProtocolHandlerInterface>& handler,
                                                          const std::string& id, const Poco::URI& uriPublic,
                                                          bool isReadOnly, const RequestDetails& requestDetails);

    /// On the broker's thread: the number of sessions after adding this one.
    /// Failures are logged and rethrown.
    std::size_t addSession(const std::shared_ptr<ClientSession>& session,
                           std::unique_ptr<WopiStorage::WOPIFileInfo> wopiFileInfo);
    std::size_t getSessionsCount() const { return _sessions.size(); }

    /// Test seam: runs at the start of addSession, so that a test can make it throw.
    void setAddSessionHook(std::function<void()> hook) { _addSessionHook = std::move(hook); }

    /// On the broker's thread: one message from its kit.
    void handleInput(const std::shared_ptr<Message>& message);
    /// On the broker's thread: its kit's connection has closed.
    void disconnectedFromKit(bool unexpected);

private:
    void pollThread();
    void assertCorrectThread() const;
    void addSessionChecked(const std::shared_ptr<ClientSession>& session);
    void broadcastMessage(const std::string& message) const;

    const ChildType _type;
    const std::string _uriOrig;
    const Poco::URI _uriPublic;
    const std::string _docKey;
    const std::string _configId;
    const uint32_t _appDocId;
    const std::string _docId;
    const std::string _jailId;
    const std::chrono::steady_clock::time_point _createdTime;
    std::shared_ptr<DocumentBrokerPoll> _poll;
    std::map<std::string, std::shared_ptr<ClientSession>> _sessions;
    LoadStamps _loadStamps;
    std::function<void()> _addSessionHook;
    std::atomic<Status> _status{Status::None};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _closeRequested{false};
    std::atomic<bool> _unloadRequested{false};
    std::atomic<bool> _docLoaded{false};
    std::atomic<int> _childPid{0};
};

/// The registered broker of docKey when it can take a new session, else a new
/// registered one; on refusal an empty broker and the error line for the client.
std::pair<std::shared_ptr<DocumentBroker>, std::string>
findOrCreateDocBroker(DocumentBroker::ChildType type, const std::string& uri, const std::string& docKey,
                      const std::string& configId, const std::string& id, const Poco::URI& uriPublic,
                      uint32_t appDocId);
