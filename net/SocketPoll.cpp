#include "net/SocketPoll.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/Assertion.hpp"
#include "common/ErrnoText.hpp"
#include "common/Log.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/TraceEvent.hpp"
#include "net/PollWatchdog.hpp"
#include "net/StreamSocket.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

namespace
{
/// Microseconds to the milliseconds of one wait, rounded up; never unbounded.
int waitMillis(int64_t timeoutMicroS)
{
    if (timeoutMicroS <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>((timeoutMicroS + 999) / 1000, INT_MAX));
}

int descriptorOf(const FakePollFd& record)
{
    return static_cast<int>(static_cast<uint32_t>(record.fd));
}

std::mutex& pollWakeupsMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<int>& pollWakeups()
{
    static auto* wakeups = new std::vector<int>;
    return *wakeups;
}

/// Writes one wake-up byte; 0, or the errno of a failure other than a full pipe.
int writeWakeup(int fd)
{
    int64_t rc;
    do
        rc = fakeSocketWrite(fd, "w", 1);
    while (rc == -1 && errno == EINTR);
    if (rc != -1)
        return 0;
    const int error = errno;
    return error == EAGAIN || error == EWOULDBLOCK ? 0 : error;
}

std::unique_ptr<PollWatchdog> watchdog;
std::once_flag firstPollFlag;

/// Thrown by a pass that released its poll on the poll's own thread; only the
/// thread's entry catches it. Not a std::exception, so that no handler of the
/// loop takes it for an error of its own.
struct PollReleased
{
};
} // namespace

// ---- Life of a poll ---------------------------------------------------------

SocketPoll::SocketPoll(std::string name)
    : _name(std::move(name))
    , _owner(ProcUtil::getThreadId())
{
    ProfileZone zone("SocketPoll::SocketPoll");
    std::call_once(firstPollFlag,
                   []
                   {
                       ShutdownFlags::setWakeAllPollsHook(&SocketPoll::wakeupAllPolls);
                       if (Platform::ProcessEnvironment::get("MIRL_WATCHDOG") && !watchdog)
                       {
                           watchdog = std::make_unique<PollWatchdog>();
                           watchdog->start();
                       }
                   });
    createWakeups();
    Log::debug("New ", toString());
    if (watchdog)
        watchdog->registerPoll(&_watchdogStamp, &_owner);
}

SocketPoll::~SocketPoll()
{
    Log::debug("~", toString());
    if (watchdog)
        watchdog->unregisterPoll(&_watchdogStamp);
    joinThread();
    // Released on its own thread: the join was refused, and a joinable
    // thread object must not be destroyed. The loop below us leaves at once.
    if (_thread.joinable())
        _thread.detach();
    // A loop that is still on the stack (its own thread's, or a caller's that
    // let the poll go inside its last handling) leaves without touching it.
    *_destroyed = true;
    // Accepted work is left only when the loop never ended: a caller-driven
    // loop that did not call endLoop, or a poll released on its own thread in
    // the middle of a pass. It is not run here: this may be any thread, and
    // the poll is half gone. The queues refuse from here on.
    const Queued left = takeQueued(true);
    if (!left.callbacks.empty() || !left.transfers.empty())
        Log::error("SocketPoll [", _name, "] destroyed before its loop ended: ", left.callbacks.size(),
                   " accepted callback(s) and ", left.transfers.size(), " hand-over(s) are released unrun");
    removeWakeups();
}

void SocketPoll::createWakeups()
{
    int fds[2];
    if (fakeSocketPipe2(fds) == -1)
        throw std::runtime_error("Failed to allocate pipe for SocketPoll [" + _name + "] waking.");
    _wakeupReadFd = fds[0];
    _wakeupWriteFd = fds[1];
    Log::debug("Created wakeup FDs for SocketPoll [", _name, "], rfd: ", _wakeupReadFd, ", wfd: ", _wakeupWriteFd);
    std::lock_guard<std::mutex> lock(pollWakeupsMutex());
    pollWakeups().push_back(_wakeupWriteFd);
}

void SocketPoll::removeWakeups()
{
    if (_wakeupWriteFd != -1)
    {
        std::lock_guard<std::mutex> lock(pollWakeupsMutex());
        auto& wakeups = pollWakeups();
        auto it = std::find(wakeups.begin(), wakeups.end(), _wakeupWriteFd);
        if (it != wakeups.end())
            wakeups.erase(it);
    }
    fakeSocketClose(_wakeupReadFd);
    fakeSocketClose(_wakeupWriteFd);
    _wakeupReadFd = -1;
    _wakeupWriteFd = -1;
}

bool SocketPoll::startThread()
{
    if (_threadStarted.fetch_add(1) != 0)
    {
        if (isAlive())
            Log::debug("SocketPoll [", _name, "] thread is already running.");
        else
            Assertion::precondition(false, "!\"Expired thread\"");
        return false;
    }
    _threadFinished = false;
    _stop = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _loopEnded = false;
    }
    Log::trace("Creating thread for SocketPoll ", _name);
    try
    {
        _thread = std::thread(&SocketPoll::pollingThreadEntry, this);
        return true;
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to start SocketPoll thread [", _name, "]: ", exc.what());
        _threadStarted = 0;
        return false;
    }
}

void SocketPoll::pollingThreadEntry()
{
    const std::shared_ptr<std::atomic<bool>> destroyed = _destroyed;
    try
    {
        ProcUtil::setThreadName(_name);
        _owner = ProcUtil::getThreadId();
        Log::info("Starting polling thread [", _name, "] with thread affinity set to ", _owner.load());
        pollingThread();
    }
    catch (const PollReleased&)
    {
        // A pass released the poll on this thread: nothing of it may be touched.
        return;
    }
    catch (const std::exception& exc)
    {
        if (*destroyed)
            return;
        Log::error("Exception in polling thread [", _name, "]: ", exc.what());
    }
    if (*destroyed)
        return;
    if (!finishLoop())
        return;
    Log::info("Finished polling thread [", _name, "].");
}

bool SocketPoll::finishLoop()
{
    // What the queues accepted runs: the last take makes every queue refuse
    // under the same lock, and what it took is handled as one more wake-up.
    // The sockets go after it, so that what they queue as they go is refused
    // and stays with them.
    _stop = true;
    if (!handleQueued(takeQueued(true)))
        return false;
    removeSockets();
    _threadFinished = true;
    return true;
}

bool SocketPoll::endLoop()
{
    if (!_runOnCallerThread)
    {
        // Its own thread ends that loop; a second end here would race it.
        Assertion::precondition(false, "!\"endLoop of a poll with a thread of its own\"");
        return true;
    }
    checkAndReThread();
    Log::debug("Ending the loop of ", toString());
    return finishLoop();
}

void SocketPoll::pollingThread()
{
    while (continuePolling())
        poll(64'000'000);
}

void SocketPoll::stop()
{
    Log::debug("Stopping ", toString());
    _stop = true;
    wakeup();
}

void SocketPoll::joinThread()
{
    if (isAlive())
        stop();
    std::vector<CallbackFn> kept;
    if (_threadStarted != 0 && _thread.joinable())
    {
        if (_thread.get_id() == std::this_thread::get_id())
            Log::error("DEADLOCK PREVENTED: joining own thread!");
        else
        {
            _thread.join();
            // From here on a refused callback stays with its caller: no thread is left to join.
            std::lock_guard<std::mutex> lock(_mutex);
            kept.swap(_kept);
            _threadStarted = 0;
        }
    }
    if (_runOnCallerThread)
        removeSockets();
    if (!kept.empty())
        Log::debug("Releasing ", kept.size(), " callbacks refused by [", _name, "] after its join");
    kept.clear();
}

bool SocketPoll::isAlive() const
{
    return (_threadStarted != 0 && !_threadFinished) || _runOnCallerThread;
}

bool SocketPoll::useCallerThread()
{
    if (_threadStarted != 0)
        return false;
    _runOnCallerThread = true;
    return true;
}

void SocketPoll::checkAndReThread()
{
    if (InhibitThreadChecks)
        return;
    const ProcUtil::ThreadId current = ProcUtil::getThreadId();
    if (current == _owner)
        return;
    Log::debug("Unusual - SocketPoll used from a new thread");
    _owner = current;
    for (const auto& socket : _pollSockets)
        if (socket)
            socket->setThreadOwner(current);
}

// ---- Queues and wake-ups ----------------------------------------------------

template <typename Queue, typename Item> bool SocketPoll::enqueue(Queue& queue, Item& item)
{
    int wakeFd = -1;
    std::function<void()> queuedHook;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Decided under the lock of the loop's last take: what is accepted is taken.
        if (_loopEnded)
            return false;
        // Copied here: once the item is in, the poll's thread may run it and
        // release the poll before this caller has woken it.
        if (_newSockets.empty() && _newCallbacks.empty() && _pendingTransfers.empty())
            wakeFd = _wakeupWriteFd;
        queuedHook = _queuedHook;
        queue.push_back(std::move(item));
    }
    // From here on nothing of the poll is touched; the pipe is written after the lock is let go.
    if (queuedHook)
        queuedHook();
    if (wakeFd != -1)
        wakeupAfterQueueing(wakeFd);
    return true;
}

bool SocketPoll::queueCallback(CallbackFn& fn)
{
    // A stopping poll takes no new callbacks: its loop is ending.
    if (!isAlive() || _stop)
        return false;
    if (_queueingHook)
        _queueingHook();
    return enqueue(_newCallbacks, fn);
}

bool SocketPoll::addCallback(CallbackFn fn)
{
    if (queueCallback(fn))
        return true;
    if (_stop)
        Log::warn("Dropping a callback queued on the stopping poll [", _name, "]");
    return false;
}

bool SocketPoll::addCallbackOrKeep(CallbackFn fn)
{
    if (queueCallback(fn))
        return true;
    // Read first: once fn is kept, the joiner may release it, and the poll with it.
    const std::string name = _name;
    const bool stopping = _stop;
    bool kept = false;
    std::function<void()> queuedHook;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The joiner takes _kept under this lock before it clears the counter.
        if (_threadStarted != 0)
        {
            queuedHook = _queuedHook;
            _kept.push_back(std::move(fn));
            kept = true;
        }
    }
    if (queuedHook)
        queuedHook();
    if (kept)
        Log::warn("Keeping a callback queued on the stopping poll [", name, "] until its thread is joined");
    else if (stopping)
        Log::warn("Dropping a callback queued on the stopping poll [", name, "]");
    return false;
}

bool SocketPoll::queueTransfer(SocketTransfer pendingTransfer)
{
    if (!isAlive())
        return false;
    return enqueue(_pendingTransfers, pendingTransfer);
}

void SocketPoll::wakeup() const
{
    if (!isAlive() && !ShutdownFlags::getShutdownRequestFlag())
        Log::debug("WARNING: Waking up dead poll thread [", _name, "], started: ",
                   _threadStarted != 0 ? "true" : "false", ", finished: ", _threadFinished ? "true" : "false");
    wakeup(_wakeupWriteFd);
}

void SocketPoll::wakeup(int fd)
{
    if (const int error = writeWakeup(fd))
        Log::error("wakeup socket #", fd, " is closed at wakeup?", " (", Util::errnoText(error), ")");
}

void SocketPoll::wakeupAfterQueueing(int fd)
{
    const int error = writeWakeup(fd);
    // The poll has gone since the queueing: its pipe is closed, and no
    // descriptor is handed out twice, so the byte reached no other pipe.
    if (error == EBADF)
        Log::debug("Wakeup pipe #", fd, " was closed after queueing: its poll has gone");
    else if (error != 0)
        Log::error("wakeup socket #", fd, " is closed at wakeup?", " (", Util::errnoText(error), ")");
}

void SocketPoll::wakeupAllPolls()
{
    std::lock_guard<std::mutex> lock(pollWakeupsMutex());
    for (int fd : pollWakeups())
        wakeup(fd);
}

uint64_t SocketPoll::clearWatchdogStamp()
{
    return _watchdogStamp.exchange(0);
}

void SocketPoll::setWatchdogStamp()
{
    _watchdogStamp = PollWatchdog::nowMillis();
}

std::string SocketPoll::toString() const
{
    std::ostringstream os;
    os << "SocketPoll[this " << static_cast<const void*>(this) << ", thread[name " << _name << ", id[owner "
       << _owner.load() << ", caller " << ProcUtil::getThreadId() << "]]]";
    return os.str();
}

void SocketPoll::dumpState(std::ostream& os) const
{
    std::size_t callbacks;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        callbacks = _newCallbacks.size();
    }
    os << "\n  SocketPoll [" << _name << "] with " << _pollSockets.size() << " socket(s) and " << callbacks
       << " callback(s) - wakeup rfd: " << _wakeupReadFd << " wfd: " << _wakeupWriteFd << '\n';
    os << "\tfd\tevents\trsize\trcap\twsize\twcap\trecv\tsent\thost\n";
    uint64_t buffered = 0;
    for (const auto& socket : _pollSockets)
    {
        if (!socket)
            continue;
        socket->dumpState(os);
        buffered += socket->getBufferedBytes();
    }
    os << "\n  Total buffered: " << buffered / 1024 << " KB\n";
}

// ---- One pass of the loop ---------------------------------------------------

void SocketPoll::setupPollFds(Socket::TimePoint now, int64_t& timeoutMaxMicroS)
{
    const std::size_t size = _pollSockets.size();
    _pollFds.resize(size + 1);
    for (std::size_t i = 0; i < size; ++i)
    {
        const auto& socket = _pollSockets[i];
        int events = socket->getPollEvents(now, timeoutMaxMicroS);
        if (socket->isIgnoringInput())
            events &= ~FakePoll::In;
        _pollFds[i] = FakePollFd{socket->getFD(), static_cast<int16_t>(events), 0};
        Log::trace("#", socket->getFD(), ": setupPollFds getPollEvents: 0x", Util::toHexPadded(events, 1, '0'));
    }
    _pollFds[size] = FakePollFd{_wakeupReadFd, FakePoll::In, 0};
}

int SocketPoll::poll(int64_t timeoutMaxMicroS)
{
    if (_runOnCallerThread)
        checkAndReThread();
    else if (isAlive())
        ProcUtil::assertCorrectThread(_owner);

    setupPollFds(std::chrono::steady_clock::now(), timeoutMaxMicroS);
    const std::size_t size = _pollSockets.size();
    const std::shared_ptr<std::atomic<bool>> destroyed = _destroyed;

    _watchdogStamp = 0;
    int rc;
    do
    {
        Log::trace("poll start, timeoutMicroS: ", timeoutMaxMicroS, " size ", size);
        rc = fakeSocketPoll(_pollFds.data(), static_cast<int>(size + 1), waitMillis(timeoutMaxMicroS));
    } while (rc < 0 && errno == EINTR);
    Log::trace("Poll completed with ", rc, " live polls max (", timeoutMaxMicroS, "us)", rc == 0 ? "(timedout)" : "");
    setWatchdogStamp();

    if (_pollFds[size].revents != 0)
    {
        handleWakeup();
        leaveIfReleased(destroyed);
    }

    if (_pollSockets.size() != size)
        Log::trace("PollSocket container size has changed from ", size, " to ", _pollSockets.size());

    std::size_t itemsErased = 0;
    if (size > 0)
    {
        rc = handleSockets(size, rc, itemsErased);
        leaveIfReleased(destroyed);
    }

    if (itemsErased > 0 || _hasEmptiedEntries)
    {
        Log::trace("Scanning to removing ", itemsErased, " defunct sockets from ", _pollSockets.size(), " sockets");
        std::erase_if(_pollSockets, [](const std::shared_ptr<Socket>& socket) { return !socket; });
        _hasEmptiedEntries = false;
    }
    return rc;
}

void SocketPoll::leaveIfReleased(const std::shared_ptr<std::atomic<bool>>& destroyed)
{
    // Checked here, in the pass, so that no loop built on poll() can forget it.
    if (*destroyed)
        throw PollReleased{};
}

void SocketPoll::handleWakeup()
{
    Log::trace("Handling events of wakeup pipe (", _wakeupReadFd, "): 0x",
               Util::toHexPadded(static_cast<uint16_t>(_pollFds.back().revents), 1, '0'));
    char buffer[128];
    const int64_t n = fakeSocketRead(_wakeupReadFd, buffer, sizeof buffer);
    Log::trace("Wakeup pipe (", _wakeupReadFd, ") read ", n, " bytes");

    if (!handleQueued(takeQueued(false)))
        return;

    try
    {
        wakeupHook();
    }
    catch (const std::exception& exc)
    {
        Log::error("Exception while invoking poll [", _name, "] wakeup hook: ", exc.what());
    }
}

SocketPoll::Queued SocketPoll::takeQueued(bool last)
{
    Queued queued;
    std::lock_guard<std::mutex> lock(_mutex);
    if (last)
        _loopEnded = true;
    queued.sockets.swap(_newSockets);
    queued.callbacks.swap(_newCallbacks);
    queued.transfers.swap(_pendingTransfers);
    return queued;
}

bool SocketPoll::handleQueued(Queued queued)
{
    const std::shared_ptr<std::atomic<bool>> destroyed = _destroyed;
    if (!queued.sockets.empty())
    {
        Log::trace("Inserting ", queued.sockets.size(), " new sockets after the existing ", _pollSockets.size());
        const ProcUtil::ThreadId self = ProcUtil::getThreadId();
        for (auto& socket : queued.sockets)
        {
            socket->setThreadOwner(self);
            _pollSockets.push_back(std::move(socket));
        }
        queued.sockets.clear();
    }
    if (!queued.callbacks.empty())
    {
        Log::trace("Invoking ", queued.callbacks.size(), " callbacks");
        for (std::size_t i = 0; i < queued.callbacks.size(); ++i)
        {
            try
            {
                queued.callbacks[i]();
            }
            catch (const std::exception& exc)
            {
                if (!*destroyed)
                    Log::error("Exception while invoking poll [", _name, "] callback: ", exc.what());
            }
            if (*destroyed)
            {
                // The callback released the poll's last reference on its own
                // thread: its owner gave it up, so the rest of the batch is
                // released here unrun, as is what the poll's destruction found
                // queued. Run, it would work on a poll that nobody holds.
                const std::size_t left = queued.callbacks.size() - i - 1;
                if (left > 0 || !queued.transfers.empty())
                    Log::warn("A callback released its poll: ", left, " callback(s) and ", queued.transfers.size(),
                              " hand-over(s) of its batch are released unrun");
                return false;
            }
        }
    }
    if (!queued.transfers.empty())
    {
        Log::trace("Invoking ", queued.transfers.size(), " transfers");
        for (const auto& pending : queued.transfers)
        {
            try
            {
                transfer(pending);
            }
            catch (const std::exception& exc)
            {
                if (!*destroyed)
                    Log::error("Exception while invoking poll [", _name, "] transfer: ", exc.what());
            }
            if (*destroyed)
                return false;
        }
    }
    // Released here, where the last reference to this poll may go.
    queued.callbacks.clear();
    queued.transfers.clear();
    return !*destroyed;
}

int SocketPoll::handleSockets(std::size_t size, int rc, std::size_t& itemsErased)
{
    const auto now = std::chrono::steady_clock::now();
    std::size_t index = _pollStartIndex + 1;
    if (index > size - 1)
        index = 0;
    _pollStartIndex = index;

    // Downwards from the start index, wrapping, so that the first turn rotates.
    const std::shared_ptr<std::atomic<bool>> destroyed = _destroyed;
    for (std::size_t visited = 0; visited < size; ++visited, index = index == 0 ? size - 1 : index - 1)
    {
        // Releasing the last socket of a pass may have released this poll too.
        if (*destroyed)
            return rc;
        if (index >= _pollSockets.size())
        {
            Log::debug("Unexpected socket poll resize");
            continue;
        }
        std::shared_ptr<Socket> socket = _pollSockets[index];
        if (!socket)
        {
            ++itemsErased;
            continue;
        }
        const int recordFd = descriptorOf(_pollFds[index]);
        if (recordFd != socket->getFD())
        {
            Log::debug("Unexpected socket in the wrong position. Expected #", recordFd, " at index ", index,
                       " but found ", socket->getFD(), " instead. Skipping");
            continue;
        }

        SocketDisposition disposition(socket);
        const int events = static_cast<uint16_t>(_pollFds[index].revents);
        Log::trace("#", socket->getFD(), ": Handling poll events of ", _name, " at index ", index, " (of ", size,
                   "): 0x", Util::toHexPadded(events, 1, '0'));
        try
        {
            socket->handlePoll(disposition, now, events);
        }
        catch (const std::exception& exc)
        {
            if (*destroyed)
                return -1;
            Log::error("#", socket->getFD(), ": Error while handling poll at ", index, " in ", _name, ": ",
                       exc.what());
            disposition.setClosed();
            rc = -1;
        }
        if (*destroyed)
            return rc;

        if (socket->getFD() < 0 || socket->isClosed() || !disposition.isContinue())
        {
            Log::trace("#", socket->getFD(), ": Removing socket (at ", index, " of ", _pollSockets.size(),
                       ") from ", _name);
            ++itemsErased;
            _pollSockets[index].reset();
        }
        socket.reset();
        disposition.execute();
    }
    return rc;
}

void SocketPoll::removeSockets()
{
    std::size_t queued;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        queued = _newSockets.size();
    }
    Log::debug("Removing all ", _pollSockets.size() + queued, " sockets from SocketPoll thread ", _name);
    if (isAlive())
        ProcUtil::assertCorrectThread(_owner);

    while (!_pollSockets.empty())
    {
        std::shared_ptr<Socket> socket = std::move(_pollSockets.back());
        _pollSockets.pop_back();
        if (!socket)
            continue;
        Log::debug("Removing socket #", socket->getFD(), " from ", _name);
        ProcUtil::assertCorrectThread(socket->getThreadOwner());
        socket->resetThreadOwner();
    }

    // Other threads may still queue while the poll counts as alive.
    std::vector<std::shared_ptr<Socket>> newSockets;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        newSockets.swap(_newSockets);
    }
    while (!newSockets.empty())
    {
        Log::debug("Removing socket #", newSockets.back()->getFD(), " from newSockets of ", _name);
        newSockets.pop_back();
    }
}

// ---- Insertion -------------------------------------------------------------

bool SocketPoll::insertNewSocket(std::shared_ptr<Socket> socket)
{
    if (!socket)
        return false;
    Log::trace("Inserting socket #", socket->getFD(), ", address [", socket->peerAddress(), "], into ", _name);
    socket->resetThreadOwner();
    if (!isAlive())
        return false;
    return enqueue(_newSockets, socket);
}

bool SocketPoll::insertNewFakeSocket(int peerSocket, const std::shared_ptr<ProtocolHandlerInterface>& handler,
                                     const std::string& greeting)
{
    Log::info("Connecting to ", peerSocket);
    const int fd = fakeSocketSocket();
    const int rc = fakeSocketConnect(fd, peerSocket);
    if (fd < 0 || (rc < 0 && errno != EINPROGRESS))
    {
        Log::error("Failed to connect to the 'wsd' socket");
        fakeSocketClose(fd);
        return false;
    }
    std::shared_ptr<StreamSocket> socket = StreamSocket::create(std::string(), fd, Socket::Type::Unix, true,
                                                                StreamSocket::HostType::Local, handler);
    if (!socket)
    {
        Log::error("Failed to allocate socket for client websocket");
        fakeSocketClose(fd);
        return false;
    }
    Log::trace("Sending '", greeting, "' instead of HTTP GET for now");
    socket->send(greeting.data(), static_cast<int>(greeting.size()), true);
    return insertNewSocket(std::move(socket));
}

bool TerminatingPoll::continuePolling()
{
    return SocketPoll::continuePolling() && !ShutdownFlags::getTerminationFlag();
}
