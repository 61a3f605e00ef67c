#include "wsd/Process.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/ProcUtil.hpp"
#include "common/Protocol.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Util.hpp"
#include "kit/Kit.hpp"
#include "net/FakeSocket.hpp"
#include "net/HttpRequest.hpp"
#include "net/SocketPoll.hpp"
#include "net/StreamSocket.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/PrisonPoll.hpp"

std::mutex NewChildrenMutex;
std::condition_variable NewChildrenCV;
std::atomic<int32_t> OutstandingForks{0};
std::map<std::string, int32_t> OutstandingForksPerConfig;

namespace
{
/// The identity every in-process kit registers with.
constexpr int KitPid = 100;
constexpr const char* KitJailId = "jail";

/// One wait on NewChildrenCV: short enough to notice a shutdown soon.
constexpr std::chrono::milliseconds WaitSlice{100};

const char* childOrChildren(std::size_t count) { return count == 1 ? "child" : "children"; }

/// Moves the first spare kit with configId that was started for appDocId to the back;
/// false when there is none. A kit started for another document is never taken.
bool findSpareKit(const std::string& configId, uint32_t appDocId)
{
    auto& children = MIRLWSD::NewChildren;
    Log::trace("Predicate for NewChildrenCV wait: NewChildren.size()=", children.size());
    const auto it = std::find_if(children.begin(), children.end(),
                                 [&configId, appDocId](const auto& child)
                                 { return child && child->getConfigId() == configId && child->getAppDocId() == appDocId; });
    if (it == children.end())
        return false;
    std::iter_swap(it, children.end() - 1);
    return true;
}

/// Waits in slices until a kit with configId is spare, shutdown is requested or deadline passes
/// on the broker's clock.
bool waitForSpareKit(std::unique_lock<std::mutex>& lock, const std::string& configId, uint32_t appDocId,
                     DocumentBroker::TimePoint deadline)
{
    for (;;)
    {
        if (findSpareKit(configId, appDocId))
            return true;
        const auto now = DocumentBroker::Clock::now();
        if (now >= deadline || ShutdownFlags::getShutdownRequestFlag())
            return false;
        NewChildrenCV.wait_for(lock, std::min<std::chrono::steady_clock::duration>(WaitSlice, deadline - now));
    }
}

/// Brokers waiting in getNewChild_Blocks, by the document id they wait for; guarded by NewChildrenMutex.
std::map<uint32_t, int> KitWaiters;

/// Tells a kit whose document gave up before it came to exit: it serves nobody else. On the
/// prisoner poll's thread, which owns its socket until a broker takes it; the kit is held until then.
void endUnservingKit(const std::shared_ptr<ChildProcess>& child, uint32_t appDocId)
{
    Log::warn("The kit of document ", appDocId, " came after its document gave up; ending it");
    const std::shared_ptr<SocketPoll> prisoners = MIRLWSD::PrisonerPoll;
    if (prisoners && prisoners->isAlive())
        prisoners->addCallback([child] { child->close(); });
    else
        child->close();
}

/// A broker's wait for a kit of its document id, counted from before the kit is launched (so a kit that
/// comes at once is wanted) until the wait ends. A kit of that id that came in between and is left
/// without a waiter serves nobody and ends.
class KitWait
{
public:
    explicit KitWait(uint32_t appDocId)
        : _appDocId(appDocId)
    {
        std::lock_guard<std::mutex> lock(NewChildrenMutex);
        ++KitWaiters[_appDocId];
    }

    ~KitWait()
    {
        std::vector<std::shared_ptr<ChildProcess>> unwanted;
        {
            std::lock_guard<std::mutex> lock(NewChildrenMutex);
            const auto it = KitWaiters.find(_appDocId);
            if (it != KitWaiters.end() && --it->second <= 0)
            {
                KitWaiters.erase(it);
                auto& children = MIRLWSD::NewChildren;
                const auto firstUnwanted = std::stable_partition(
                    children.begin(), children.end(),
                    [this](const auto& child) { return !child || child->getAppDocId() != _appDocId; });
                unwanted.assign(std::make_move_iterator(firstUnwanted), std::make_move_iterator(children.end()));
                children.erase(firstUnwanted, children.end());
            }
        }
        for (const auto& child : unwanted)
            endUnservingKit(child, _appDocId);
    }

    KitWait(const KitWait&) = delete;
    KitWait& operator=(const KitWait&) = delete;

private:
    const uint32_t _appDocId;
};
} // namespace

// WSProcess

WSProcess::WSProcess(std::string name, int pid, const std::shared_ptr<StreamSocket>& socket,
                     std::shared_ptr<WebSocketHandler> handler)
    : _name(std::move(name))
    , _pid(pid)
    , _ws(std::move(handler))
    , _socket(socket)
{
    Log::info(_name, " ctor [", pid, "].");
}

WSProcess::~WSProcess()
{
    Log::debug('~', _name, " dtor [", _pid.load(), "].");
    if (_pid > 0)
    {
        _pid = -1;
        _ws.reset();
        _socket.reset();
    }
}

bool WSProcess::isAlive() const { return _pid > 1; }

bool WSProcess::sendFrame(const std::string& data, bool binary, bool flush)
{
    if (!_ws)
    {
        Log::warn("No socket to ", _name, " to send [", Protocol::abbreviateMessage(data), ']');
        return false;
    }
    try
    {
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace("Send to ", _name, " message: [", Protocol::abbreviateMessage(data), ']');
        if (binary)
            _ws->sendBinaryMessage(data.data(), data.size(), flush);
        else
            _ws->sendTextMessage(data.data(), data.size(), flush);
        return true;
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to send ", _name, " [", Protocol::abbreviateMessage(data), "] due to: ", exc.what());
        throw;
    }
}

void WSProcess::requestTermination()
{
    if (!isAlive())
        return;
    Log::debug("Stopping ", _name, " [", _pid.load(), "] by sending 'exit' command");
    sendTextFrame("exit", true);
}

void WSProcess::close()
{
    if (_pid < 0)
        return;
    try
    {
        Log::debug("Closing ", _name, " [", _pid.load(), "].");
        requestTermination();
        if (_ws)
            _ws->shutdown(StatusCodes::NORMAL_CLOSE, std::string(), false);
    }
    catch (const std::exception& exc)
    {
        Log::error("Error while closing child process: ", exc.what());
    }
    _pid = -1;
}

bool WSProcess::transferSocket(const std::shared_ptr<SocketPoll>& fromPoll, const std::shared_ptr<SocketPoll>& toPoll)
{
    const std::shared_ptr<StreamSocket> socket = _socket.lock();
    if (!socket || !fromPoll || !toPoll)
        return false;
    if (!SocketPoll::takeSocket(fromPoll, toPoll, socket))
        return false;
    // The sending handler follows its socket to the new poll's thread.
    if (_ws)
        _ws->setThreadOwner(toPoll->getThreadOwner());
    return true;
}

// ChildProcess

ChildProcess::ChildProcess(int pid, std::string jailId, std::string configId,
                           const std::shared_ptr<StreamSocket>& socket, const http::RequestParser& request,
                           std::optional<uint32_t> appDocId)
    : WSProcess("ChildProcess", pid, socket, std::make_shared<WebSocketHandler>(socket, request))
    , _jailId(std::move(jailId))
    , _configId(std::move(configId))
    , _appDocId(appDocId)
    // In-process connections carry no descriptors.
    , _urpFromKitFD(-1)
    , _urpToKitFD(-1)
{
}

ChildProcess::~ChildProcess()
{
    for (const auto& urp : {_urpFromKit.lock(), _urpToKit.lock()})
        if (urp)
            urp->asyncShutdown();
}

void ChildProcess::setDocumentBroker(const std::shared_ptr<DocumentBroker>& docBroker)
{
    _docBroker = docBroker;
    // URP sockets need both descriptors, which no in-process kit sends.
    if (_urpFromKitFD < 0 || _urpToKitFD < 0)
        return;
}

std::shared_ptr<DocumentBroker> ChildProcess::getDocumentBroker() const { return _docBroker.lock(); }

bool ChildProcess::sendUrpMessage(const std::string& data)
{
    const std::shared_ptr<StreamSocket> socket = _urpToKit.lock();
    if (!socket || data.size() < 4)
        return false;
    socket->send(data.data() + 4, static_cast<int>(data.size() - 4));
    return true;
}

// PrisonerSocketFactory

std::shared_ptr<Socket> PrisonerSocketFactory::create(int fd, Socket::Type type)
{
    return StreamSocket::create(std::string(), fd, type, false, StreamSocket::HostType::Local,
                                std::make_shared<PrisonerRequestDispatcher>(), StreamSocket::ReadType::Kit,
                                std::chrono::steady_clock::now());
}

// PrisonerRequestDispatcher

PrisonerRequestDispatcher::PrisonerRequestDispatcher()
    : WebSocketHandler(false, false)
{
    Log::trace("PrisonerRequestDispatcher");
}

PrisonerRequestDispatcher::~PrisonerRequestDispatcher()
{
    Log::trace(FdPrefix{_fdSocket}, "~PrisonerRequestDispatcher");
    const std::shared_ptr<ChildProcess> child = _childProcess.lock();
    if (child && child->getPid() > 0)
        onDisconnect();
}

void PrisonerRequestDispatcher::onConnect(const std::shared_ptr<StreamSocket>& socket)
{
    WebSocketHandler::onConnect(socket);
    Log::trace(FdPrefix{_fdSocket}, "Prisoner connected");
}

int PrisonerRequestDispatcher::getPollEvents(Socket::TimePoint, int64_t&) { return FakePoll::In; }

void PrisonerRequestDispatcher::performWrites(std::size_t) {}

void PrisonerRequestDispatcher::handleIncomingMessage(SocketDisposition& disposition)
{
    if (_greeted || !_childProcess.expired())
    {
        WebSocketHandler::handleIncomingMessage(disposition);
        return;
    }
    const std::shared_ptr<StreamSocket> socket = _socket.lock();
    if (!socket)
    {
        Log::error(FdPrefix{_fdSocket}, "Invalid socket while reading incoming message");
        return;
    }
    if (socket->getInBuffer().empty())
    {
        Log::debug(FdPrefix{_fdSocket}, "No data to process from the socket");
        return;
    }
    // The base reads the first record; handleMessage takes it as the kit's greeting.
    _takingGreeting = true;
    WebSocketHandler::handleIncomingMessage(disposition);
    _takingGreeting = false;
}

void PrisonerRequestDispatcher::takeGreeting(const std::vector<char>& data)
{
    _takingGreeting = false;
    _greeted = true;
    const std::shared_ptr<StreamSocket> socket = _socket.lock();
    if (!socket)
        return;
    // What came with the greeting goes with it.
    socket->getInBuffer().clear();
    try
    {
        registerKit(socket, std::string_view(data.data(), data.size()));
    }
    catch (const std::exception&)
    {
        // The connection stays open; a kit that failed to register is never used.
    }
}

void PrisonerRequestDispatcher::registerKit(const std::shared_ptr<StreamSocket>& socket, std::string_view hello)
{
    http::RequestParser request;
    // The kit's "hello" names the document id it was started for.
    const std::optional<uint32_t> appDocId = appDocIdOfKitHello(hello);
    if (!appDocId)
        Log::warn(FdPrefix{_fdSocket}, "Kit names no document id: no broker will take it");
    Log::trace(FdPrefix{_fdSocket}, "Calling make_shared<ChildProcess>, for NewChildren?");
    auto child = std::make_shared<ChildProcess>(KitPid, KitJailId, std::string(), socket, request, appDocId);
    _pid = KitPid;
    _socketFD = socket->getFD();
    _childProcess = child;
    addNewChild(child);
}

void PrisonerRequestDispatcher::handleMessage(const std::vector<char>& data)
{
    if (_takingGreeting)
    {
        takeGreeting(data);
        return;
    }
    auto message = std::make_shared<Message>(data.data(), data.size(), Message::Dir::Out);
    if (_socket.expired())
        Log::warn(FdPrefix{_fdSocket}, "Message handler called but without valid socket. Expected #", _socketFD);
    else
        Log::trace(FdPrefix{_fdSocket}, "Prisoner message [", message->abbr(), ']');

    const std::shared_ptr<ChildProcess> child = _childProcess.lock();
    if (child && child->getPid() > 0)
    {
        if (const std::shared_ptr<DocumentBroker> docBroker = child->getDocumentBroker())
        {
            _associated = true;
            docBroker->handleInput(message);
            return;
        }
        Log::warn(FdPrefix{_fdSocket}, "Child ", child->getPid(), " has no DocBroker to handle message: [",
                  message->abbr(), ']');
        return;
    }
    Log::error(FdPrefix{_fdSocket}, "Cannot handle message with unassociated Kit (PID ", _pid, "): [",
               message->abbr());
}

void PrisonerRequestDispatcher::onDisconnect()
{
    Log::debug(FdPrefix{_fdSocket}, "Prisoner connection disconnected");
    const std::shared_ptr<ChildProcess> child = _childProcess.lock();
    const bool live = child && child->getPid() > 0;
    if (live)
    {
        if (const std::shared_ptr<DocumentBroker> docBroker = child->getDocumentBroker())
        {
            const bool unexpected = docBroker->getStatus() <= DocumentBroker::Status::Live &&
                                    !docBroker->isMarkedToDestroy() && !docBroker->isCloseRequested() &&
                                    !docBroker->isUnloadRequested() && !ShutdownFlags::getShutdownRequestFlag();
            if (unexpected)
                Log::warn(FdPrefix{_fdSocket}, "DocBroker [", docBroker->getDocKey(),
                          "] got disconnected from its Kit (", child->getPid(), ") unexpectedly. Closing");
            else
                Log::debug(FdPrefix{_fdSocket}, "DocBroker [", docBroker->getDocKey(), "] disconnected from its Kit (",
                           child->getPid(), ") as expected");
            docBroker->disconnectedFromKit(unexpected);
            return;
        }
    }
    if (_associated || ShutdownFlags::getShutdownRequestFlag())
        return;
    if (live)
        disconnectSpareKit(child);
    else
        Log::debug(FdPrefix{_fdSocket}, "Spare Kit (", _pid, ") disconnected after it was closed");
}

void PrisonerRequestDispatcher::disconnectSpareKit(const std::shared_ptr<ChildProcess>& child) const
{
    Log::warn(FdPrefix{_fdSocket}, "Spare Kit (", _pid, ") disconnected unexpectedly");
    std::lock_guard<std::mutex> lock(NewChildrenMutex);
    auto& children = MIRLWSD::NewChildren;
    const auto it = std::find(children.begin(), children.end(), child);
    if (it != children.end())
        children.erase(it);
    else
        Log::warn(FdPrefix{_fdSocket}, "Unknown Kit process closed with pid ", child->getPid());
}

// Spare kits

std::size_t addNewChild(const std::shared_ptr<ChildProcess>& child)
{
    std::size_t count = 0;
    const std::optional<uint32_t> appDocId = child->getAppDocId();
    bool wanted = true;
    {
        std::lock_guard<std::mutex> lock(NewChildrenMutex);
        --OutstandingForks;
        int32_t& perConfig = OutstandingForksPerConfig[child->getConfigId()];
        if (--perConfig < 0)
        {
            ++OutstandingForks;
            ++perConfig;
        }
        // Its broker gave up before it came: no other document may have it.
        wanted = !appDocId || KitWaiters.contains(*appDocId);
        if (wanted)
        {
            Log::trace("Adding a new child ", child->getPid(), " with config ", child->getConfigId(),
                       " to NewChildren, have ", OutstandingForks.load(), " outstanding requests");
            MIRLWSD::NewChildren.push_back(child);
        }
        count = MIRLWSD::NewChildren.size();
    }
    if (!wanted)
    {
        endUnservingKit(child, *appDocId);
        return count;
    }
    Log::info("Have ", count, " spare ", childOrChildren(count), " after adding [", child->getPid(), "]. Notifying.");
    NewChildrenCV.notify_all();
    return count;
}

std::string kitThreadName(uint32_t appDocId) { return "qvkit_main_" + Util::toHexPadded(appDocId, 3, '0'); }

void runKitThread(uint32_t appDocId)
{
    ProcUtil::setThreadName(kitThreadName(appDocId));
    qvkit_main(MIRLWSD::PrisonerListenFD, MIRLWSD::UserInterface, appDocId);
}

namespace
{
// Guards KitLauncherOverride; held with no other lock. The launcher is copied out and called after it.
std::mutex KitLauncherMutex;
KitLauncher KitLauncherOverride;

void launchKit(uint32_t appDocId)
{
    KitLauncher launcher;
    {
        std::lock_guard<std::mutex> lock(KitLauncherMutex);
        launcher = KitLauncherOverride;
    }
    if (launcher)
        launcher(appDocId);
    else
        std::thread(runKitThread, appDocId).detach();
}
} // namespace

void setKitLauncher(KitLauncher launcher)
{
    std::lock_guard<std::mutex> lock(KitLauncherMutex);
    KitLauncherOverride.swap(launcher); // the previous launcher goes after the lock
}

std::shared_ptr<ChildProcess> getNewChild_Blocks(const std::shared_ptr<SocketPoll>& destPoll,
                                                 const std::string& configId, uint32_t appDocId,
                                                 std::chrono::milliseconds limit)
{
    // The broker's clock, which its timings read: the limit counts as its own do.
    const auto start = DocumentBroker::Clock::now();
    const auto deadline = start + limit;
    // Counted before the launch, so that the kit is wanted however soon it comes.
    const KitWait wait(appDocId);
    // Launched before the registry is locked: a launcher may hand its kit over
    // at once, and the wait below finds a kit that came first.
    launchKit(appDocId);
    // Declared before the lock, so dead kits go after it is let go.
    std::vector<std::shared_ptr<ChildProcess>> dead;
    std::unique_lock<std::mutex> lock(NewChildrenMutex);
    Log::trace("Waiting for NewChildrenCV");
    for (;;)
    {
        if (!waitForSpareKit(lock, configId, appDocId, deadline))
        {
            Log::trace("NewChildrenCV wait failed");
            Log::warn("getNewChild: No child available. Sending spawn request to forkit and failing.");
            Log::debug("getNewChild: Timed out while waiting for new child.");
            return nullptr;
        }
        Log::trace("NewChildrenCV wait successful");
        std::shared_ptr<ChildProcess> child = std::move(MIRLWSD::NewChildren.back());
        MIRLWSD::NewChildren.pop_back();
        const std::size_t left = MIRLWSD::NewChildren.size();
        // A kit whose connection has gone is as dead as one without a pid.
        if (child->isAlive() && child->getSocket())
        {
            lock.unlock();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                DocumentBroker::Clock::now() - start);
            Log::debug("getNewChild: Have ", left, " spare ", childOrChildren(left), " after popping [",
                       child->getPid(), "] to return in ", elapsed.count(), "ms");
            if (child->transferSocket(MIRLWSD::PrisonerPoll, destPoll))
                return child;
            // Its connection went while it was taken: no poll would ever read it.
            Log::warn("getNewChild: the connection of [", child->getPid(), "] ended while it was taken");
            child->setPid(-1);
            return nullptr;
        }
        Log::warn("getNewChild: popped dead child, need to find another.");
        dead.push_back(std::move(child));
    }
}
