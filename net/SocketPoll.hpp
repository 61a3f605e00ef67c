#pragma once
// SocketPoll: the event loop that every server, broker and kit thread runs.
// Its sockets are touched only by its owner thread; other threads reach it
// through three queues (new sockets, callbacks, hand-overs) that wake it.
// It runs on a thread of its own (startThread) or on whichever thread calls
// poll (useCallerThread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcUtil.hpp"
#include "net/FakeSocket.hpp"
#include "net/Socket.hpp"
#include "net/SocketDisposition.hpp"
#include "net/SocketTransfer.hpp"

class ProtocolHandlerInterface;

class SocketPoll
{
public:
    using CallbackFn = std::function<void()>;

    explicit SocketPoll(std::string name);
    virtual ~SocketPoll();

    SocketPoll(const SocketPoll&) = delete;
    SocketPoll& operator=(const SocketPoll&) = delete;

    const std::string& name() const { return _name; }

    /// Starts the poll's own thread; false when one was started before and not joined.
    bool startThread();
    /// Stops the poll if alive and waits for its thread (never from that thread).
    void joinThread();
    /// Asks the loop to end at the end of its pass; does not wait.
    void stop();
    bool isAlive() const;
    /// Makes the loop run on whoever calls poll; only before any thread was started.
    bool useCallerThread();
    /// For a caller-driven poll: takes the calling thread as the new owner.
    void checkAndReThread();
    /// Ends a caller-driven loop, on the thread that drives it, as a poll's own
    /// thread ends its loop: from here on every queue refuses (addCallback
    /// returns false), what they accepted before runs now as one last wake-up,
    /// then the sockets go. Every such loop calls it when it ends; the poll
    /// stays ended. False when that last handling released this poll, which
    /// must not be touched then.
    bool endLoop();

    /// Queues fn to run on the poll's thread at its next wake-up, at the
    /// latest before its loop ends: true only for a callback that will run.
    /// False when the poll is not alive, is stopping or its loop has taken its
    /// last work: fn is then released by the caller, on the caller's thread,
    /// and never runs.
    bool addCallback(CallbackFn fn);
    /// As addCallback, for callers whose fn must not be released on their own
    /// thread (it may hold this poll's last reference): a refused fn is kept,
    /// unrun, and released by the thread that joins the poll. Only when the
    /// poll has no thread left to join (never started, or joined already) does
    /// the caller release it: nothing of the poll runs on any thread then, so
    /// its last reference may go anywhere. A kept fn may hold the poll: its owner joins it
    /// before letting it go, holding a reference while it joins.
    bool addCallbackOrKeep(CallbackFn fn);
    /// Test seam: runs in addCallback (and addCallbackOrKeep) between the first
    /// checks and taking the queue's lock. Set before any thread queues here.
    void setQueueingHook(std::function<void()> hook) { _queueingHook = std::move(hook); }
    /// Test seam: runs in a queueing call (addCallbackOrKeep's keeping one
    /// included) right after it let go of the queue's lock, before it wakes
    /// the poll or logs. Set before any thread queues here.
    void setQueuedHook(std::function<void()> hook) { _queuedHook = std::move(hook); }

    void wakeup() const;
    static void wakeup(int fd);
    static void wakeupAllPolls();

    uint64_t clearWatchdogStamp();
    void setWatchdogStamp();

    std::string toString() const;
    virtual void dumpState(std::ostream& os) const;

    /// One pass of the loop; the timeout is an upper bound in microseconds.
    /// When the pass released the poll's last reference on the poll's own
    /// thread, it does not return: the thread unwinds to its entry and ends,
    /// so that no loop (a derived one included) touches the dead poll. A loop
    /// override lets exceptions it does not know pass.
    int poll(int64_t timeoutMaxMicroS);
    /// Releases every listed and queued socket.
    void removeSockets();

    bool insertNewSocket(std::shared_ptr<Socket> socket);
    /// Connects to an in-process listener, greets it (with "hello" unless told) and inserts the socket.
    bool insertNewFakeSocket(int peerSocket, const std::shared_ptr<ProtocolHandlerInterface>& handler,
                             const std::string& greeting = "hello");
    bool queueTransfer(const std::weak_ptr<Socket>& socket, const std::weak_ptr<SocketPoll>& toPoll,
                       SocketDisposition::MoveFunction socketMove, std::function<void()> afterMove);
    /// Runs one queued hand-over on this (the source) poll's thread.
    void transfer(const SocketTransfer& pendingTransfer);
    /// Moves socket from fromPoll to toPoll and waits on toPoll's thread until
    /// the hand-over was attempted; true when the socket is on its way.
    static bool takeSocket(const std::shared_ptr<SocketPoll>& fromPoll, const std::shared_ptr<SocketPoll>& toPoll,
                           const std::shared_ptr<Socket>& socket);

    ProcUtil::ThreadId getThreadOwner() const { return _owner.load(); }
    std::size_t getSocketCount() const { return _pollSockets.size(); }

protected:
    virtual bool continuePolling() { return !_stop; }
    virtual void wakeupHook() {}
    virtual void pollingThread();

private:
    friend class SocketDisposition;

    void pollingThreadEntry();
    /// The end of every loop, on the loop's thread: the last take, its
    /// handling and the sockets' release; false when it released this poll.
    bool finishLoop();
    void createWakeups();
    void removeWakeups();
    void setupPollFds(Socket::TimePoint now, int64_t& timeoutMaxMicroS);
    void handleWakeup();
    /// What one wake-up takes from the three queues.
    struct Queued
    {
        std::vector<std::shared_ptr<Socket>> sockets;
        std::vector<CallbackFn> callbacks;
        std::vector<SocketTransfer> transfers;
    };
    /// Takes the three queues; the last take also makes every queue refuse.
    Queued takeQueued(bool last);
    /// Lists the taken sockets, then runs the taken callbacks and hand-overs;
    /// false when they released this poll, which must not be touched then.
    bool handleQueued(Queued queued);
    int handleSockets(std::size_t count, int result, std::size_t& itemsErased);
    bool queueTransfer(SocketTransfer transfer);
    /// addCallback's checks and queueing; fn stays with the caller when refused.
    bool queueCallback(CallbackFn& fn);
    /// Appends item under the mutex unless the loop has ended (item then stays
    /// with the caller), and wakes the poll when all three queues were empty.
    template <typename Queue, typename Item> bool enqueue(Queue& queue, Item& item);
    /// Wakes a poll through a descriptor copied under the mutex; the poll may have gone since.
    static void wakeupAfterQueueing(int fd);
    /// Ends the pass when it released the poll on its own thread.
    static void leaveIfReleased(const std::shared_ptr<std::atomic<bool>>& destroyed);

    /// Guards the three queues, _loopEnded and _kept. Callers may hold a lock
    /// of their own around a queueing call (the kit's WakeListMutex does);
    /// while it is held no other lock is taken and nothing runs, joins, waits,
    /// writes a pipe or releases a queued item. A queueing caller touches
    /// nothing of the poll once it has let go of it after a push: the poll's
    /// thread (or, for a kept callback, the joiner) may have released the poll.
    mutable std::mutex _mutex;
    const std::string _name;
    std::vector<std::shared_ptr<Socket>> _pollSockets;
    std::vector<std::shared_ptr<Socket>> _newSockets;
    std::vector<CallbackFn> _newCallbacks;
    std::vector<SocketTransfer> _pendingTransfers;
    /// Callbacks refused to addCallbackOrKeep, for the joining thread to release.
    std::vector<CallbackFn> _kept;
    /// The loop has taken its last work: every queue refuses until a restart.
    bool _loopEnded = false;
    std::function<void()> _queueingHook;
    std::function<void()> _queuedHook;
    std::vector<FakePollFd> _pollFds;
    int _wakeupReadFd = -1;
    int _wakeupWriteFd = -1;
    std::size_t _pollStartIndex = 0;
    std::thread _thread;
    std::atomic<ProcUtil::ThreadId> _owner;
    std::atomic<int64_t> _threadStarted{0};
    std::atomic<uint64_t> _watchdogStamp{0};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _threadFinished{false};
    std::atomic<bool> _runOnCallerThread{false};
    // A hand-over emptied an entry that this pass may not visit.
    bool _hasEmptiedEntries = false;
    // Set when the poll is destroyed by its own thread; the loop holds a copy
    // and must not touch the object any more once it is set.
    const std::shared_ptr<std::atomic<bool>> _destroyed = std::make_shared<std::atomic<bool>>(false);
};

/// A poll whose thread also ends when the process starts terminating.
class TerminatingPoll : public SocketPoll
{
public:
    using SocketPoll::SocketPoll;
    // Joins here, while the thread may still call continuePolling.
    ~TerminatingPoll() override { joinThread(); }

protected:
    bool continuePolling() override;
};
