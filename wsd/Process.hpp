#pragma once
// The server's handle on one kit: WSProcess (name, pid, the handler that
// sends to it, its socket) and ChildProcess (jail, configuration, the
// document id it was started for, broker). A kit is spare in NewChildren
// until the broker of its document id takes it with getNewChild_Blocks; the
// broker owns it from then on and uses it on its own thread. Also the
// prisoner socket's factory and its connections' handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ServerSocket.hpp"
#include "net/WebSocketHandler.hpp"

class DocumentBroker;
class SocketPoll;
class StreamSocket;
namespace http
{
class RequestParser;
}

class WSProcess
{
public:
    WSProcess(std::string name, int pid, const std::shared_ptr<StreamSocket>& socket,
              std::shared_ptr<WebSocketHandler> handler);
    virtual ~WSProcess();
    WSProcess(const WSProcess&) = delete;
    WSProcess& operator=(const WSProcess&) = delete;

    /// Alive while the pid is above 1.
    virtual bool isAlive() const;

    const std::string& getName() const { return _name; }
    int getPid() const { return _pid; }
    /// Marks the kit dead (-1) or gives it a pid.
    void setPid(int pid) { _pid = pid; }

    /// One message to the kit; false without a handler. A send failure is logged and rethrown.
    bool sendFrame(const std::string& data, bool binary = false, bool flush = false);
    bool sendTextFrame(const std::string& data, bool flush = false) { return sendFrame(data, false, flush); }

    /// Sends "exit" when the kit is alive.
    void requestTermination();
    /// Asks the kit to exit, shuts its socket down and marks it dead (-1).
    void close();

    /// Moves the kit socket from one poll into another, waiting for the source poll;
    /// false when it did not move (the kit is then unreachable).
    bool transferSocket(const std::shared_ptr<SocketPoll>& fromPoll, const std::shared_ptr<SocketPoll>& toPoll);

    std::shared_ptr<StreamSocket> getSocket() const { return _socket.lock(); }
    std::shared_ptr<WebSocketHandler> getWSHandler() const { return _ws; }

private:
    const std::string _name;
    std::atomic<int> _pid;
    std::shared_ptr<WebSocketHandler> _ws;
    std::weak_ptr<StreamSocket> _socket;
};

class ChildProcess final : public WSProcess
{
public:
    ChildProcess(int pid, std::string jailId, std::string configId, const std::shared_ptr<StreamSocket>& socket,
                 const http::RequestParser& request, std::optional<uint32_t> appDocId = std::nullopt);
    ~ChildProcess() override;

    const std::string& getJailId() const { return _jailId; }
    const std::string& getConfigId() const { return _configId; }
    /// The document id the kit was started for; empty when it did not say, and then it serves nobody.
    std::optional<uint32_t> getAppDocId() const { return _appDocId; }

    /// On the broker's thread, once the kit's socket is in its poll.
    void setDocumentBroker(const std::shared_ptr<DocumentBroker>& docBroker);
    std::shared_ptr<DocumentBroker> getDocumentBroker() const;

    /// Sends data after its first four bytes to the kit's URP socket; false
    /// without one (always in-process).
    bool sendUrpMessage(const std::string& data);

private:
    const std::string _jailId;
    const std::string _configId;
    const std::optional<uint32_t> _appDocId;
    std::weak_ptr<DocumentBroker> _docBroker;
    std::weak_ptr<StreamSocket> _urpFromKit;
    std::weak_ptr<StreamSocket> _urpToKit;
    const int _urpFromKitFD;
    const int _urpToKitFD;
};

/// Makes the server end of each kit connection accepted on the prisoner socket.
class PrisonerSocketFactory final : public SocketFactory
{
public:
    std::shared_ptr<Socket> create(int fd, Socket::Type type) override;
};

/// The handler of a kit connection, on "prisoner_poll" and then on its
/// broker's thread: registers the kit, routes its messages to the broker
/// and reports its disconnection.
class PrisonerRequestDispatcher final : public WebSocketHandler
{
public:
    PrisonerRequestDispatcher();
    ~PrisonerRequestDispatcher() override;

    void onConnect(const std::shared_ptr<StreamSocket>& socket) override;
    void handleIncomingMessage(SocketDisposition& disposition) override;
    int getPollEvents(Socket::TimePoint now, int64_t& timeoutMaxMicroS) override;
    void performWrites(std::size_t capacity) override;
    void onDisconnect() override;
    void handleMessage(const std::vector<char>& data) override;

    std::shared_ptr<ChildProcess> getChildProcess() const { return _childProcess.lock(); }

private:
    void takeGreeting(const std::vector<char>& data);
    void registerKit(const std::shared_ptr<StreamSocket>& socket, std::string_view hello);
    void disconnectSpareKit(const std::shared_ptr<ChildProcess>& child) const;

    std::weak_ptr<ChildProcess> _childProcess;
    int _pid = 0;
    int _socketFD = 0;
    bool _associated = false;
    // The next record read is the kit's greeting.
    bool _takingGreeting = false;
    // The first message has been taken as the kit's greeting: later ones are the kit's,
    // also once its ChildProcess is gone.
    bool _greeted = false;
};

/// Spare kits and the requests outstanding for them; guarded by NewChildrenMutex.
/// Held with no other lock; no kit is launched, taken over or released under it.
/// Takers wait on NewChildrenCV with it released.
extern std::mutex NewChildrenMutex;
extern std::condition_variable NewChildrenCV;
extern std::atomic<int32_t> OutstandingForks;
extern std::map<std::string, int32_t> OutstandingForksPerConfig;

/// Registers a spare kit and wakes the waiting brokers; the number of spare kits. A kit
/// started for a document id that no broker waits for any more (its broker gave up)
/// serves nobody else: it is not registered but told to exit.
std::size_t addNewChild(const std::shared_ptr<ChildProcess>& child);

/// "qvkit_main_" + appDocId in lower-case hex, at least three digits.
std::string kitThreadName(uint32_t appDocId);

/// The longest wait of one getNewChild_Blocks call (the broker's own limit).
constexpr std::chrono::seconds NewChildWaitLimit{25};

/// On a broker's thread: starts a kit thread for appDocId and takes a spare kit
/// with configId that was started for appDocId, its socket moved into destPoll.
/// Empty after limit on the broker's clock (DocumentBroker::Clock), or at once
/// when shutdown is requested.
std::shared_ptr<ChildProcess> getNewChild_Blocks(const std::shared_ptr<SocketPoll>& destPoll,
                                                 const std::string& configId, uint32_t appDocId,
                                                 std::chrono::milliseconds limit = NewChildWaitLimit);

/// The kit thread's body: names the thread and runs the kit until it exits.
void runKitThread(uint32_t appDocId);

/// What getNewChild_Blocks calls to start a kit; empty: runKitThread on a
/// detached thread. Tests put scripted kits in its place.
using KitLauncher = std::function<void(uint32_t appDocId)>;
void setKitLauncher(KitLauncher launcher);
