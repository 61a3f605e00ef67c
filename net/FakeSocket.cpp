#include "net/FakeSocket.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/ProcUtil.hpp"
#include "net/FakeSocketTesting.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

namespace
{
/// One blocked call: woken by its own condition variable, under the table's lock.
struct Waiter
{
    std::condition_variable cv;
};

struct FakeSocketPair
{
    int fd[2] = {-1, -1};
    bool listening = false;
    int connectingFd = -1;
    bool shutdown[2] = {false, false};
    bool readable[2] = {false, false};
    bool eofReported[2] = {false, false};
    // fakeSocketWaitAny already returned for what queue K holds (for end 0, with
    // its pending connection); a new message or connection clears it. Data left
    // for another reader must not keep the waiter spinning while that reader waits
    // for a processor.
    bool queueReported[2] = {false, false};
    // End K existed and was closed (fd[K] is also -1 before end 1 exists);
    // messages written towards a closed end are dropped instead of piling up.
    bool closed[2] = {false, false};
    std::deque<std::vector<char>> queue[2];
    // The blocked calls that a change of this pair concerns.
    std::vector<Waiter*> waiters;
};

// What a pair whose both ends are closed still answers (peer, available
// length, accept) is kept in three bits; the record itself goes.
constexpr uint8_t RetiredListening = 1;
constexpr uint8_t RetiredReadable0 = 2;
constexpr uint8_t RetiredReadable1 = 4;

struct PairTable
{
    // Guards every pair, the retired bits and the waiter lists; held with no
    // other lock. Blocked calls wait on their own condition with it released.
    std::mutex mutex;
    // The pairs with an open end, by index; a closed pair costs no time.
    std::map<int, std::shared_ptr<FakeSocketPair>> pairs;
    // One entry per pair ever made: its retired bits once both ends are closed.
    std::vector<uint8_t> retired;
    // Blocked fakeSocketWaitAny calls: every change may concern them.
    std::vector<Waiter*> anyWaiters;
    // Wake-ups sent, for tests.
    std::size_t wakeups = 0;
};

PairTable& table()
{
    static PairTable instance;
    return instance;
}

// ---- Logging -------------------------------------------------------------

enum LogSetting : int
{
    LogUndecided,
    LogOff,
    LogOn
};

std::atomic<int> logSetting{LogUndecided};
std::atomic<FakeSocketLoggingCallback> loggingCallback{nullptr};

void decideLogSetting()
{
    if (logSetting.load() != LogUndecided)
        return;
    const bool on = !Platform::ProcessEnvironment::value("FAKESOCKET_LOG").empty();
    int expected = LogUndecided;
    logSetting.compare_exchange_strong(expected, on ? LogOn : LogOff);
}

bool logOn()
{
    return logSetting.load(std::memory_order_relaxed) == LogOn;
}

bool alwaysStderr()
{
    static const bool value = Platform::ProcessEnvironment::get("FAKESOCKET_LOG_ALWAYS_STDERR").has_value();
    return value;
}

std::ostringstream& lineBuffer()
{
    thread_local std::ostringstream buffer;
    return buffer;
}

void emitLine()
{
    std::ostringstream& buffer = lineBuffer();
    const std::string line = buffer.str();
    if (alwaysStderr())
    {
        const std::string out = std::to_string(ProcUtil::getThreadId()) + ':' + line + '\n';
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }
    else if (FakeSocketLoggingCallback callback = loggingCallback.load())
        callback(line);
    buffer.str(std::string());
    buffer.clear();
}

template <typename... Args> void logLine(const Args&... args)
{
    if (!logOn())
        return;
    (lineBuffer() << ... << args);
    emitLine();
}

const char* byteWord(int64_t count)
{
    return count == 1 ? " byte" : " bytes";
}

/// The event bits as "IN+OUT" and so on; "-" when none is set.
std::string bitsText(int bits)
{
    static const struct
    {
        int mask;
        const char* name;
    } names[] = {{FakePoll::Err, "ERR"}, {FakePoll::Hup, "HUP"},  {FakePoll::In, "IN"},
                 {FakePoll::Nval, "NVAL"}, {FakePoll::Out, "OUT"}, {FakePoll::Pri, "PRI"}};
    std::string text;
    for (const auto& entry : names)
    {
        if (!(bits & entry.mask))
            continue;
        if (!text.empty())
            text += '+';
        text += entry.name;
    }
    return text.empty() ? "-" : text;
}

int descriptorOf(const FakePollFd& record)
{
    return static_cast<int>(static_cast<uint32_t>(record.fd));
}

/// "#fd:bits" per record, separated by ",", of the requested or returned bits.
std::string pollRecordsText(const FakePollFd* fds, int nfds, bool returned)
{
    std::string text;
    for (int i = 0; i < nfds; ++i)
    {
        if (i > 0)
            text += ',';
        text += '#' + std::to_string(descriptorOf(fds[i])) + ':' +
                bitsText(returned ? fds[i].revents : fds[i].events);
    }
    return text;
}

int fail(int error)
{
    errno = error;
    return -1;
}

// ---- Table access (the lock is held) ---------------------------------------

/// Stand-ins for retired pairs, one per combination of retired bits: both ends
/// closed, and never written to (every writer checks for an open end first).
FakeSocketPair* retiredPair(uint8_t bits)
{
    static FakeSocketPair pairs[8];
    static const bool filled = []
    {
        for (uint8_t b = 0; b < 8; ++b)
        {
            pairs[b].listening = b & RetiredListening;
            pairs[b].readable[0] = b & RetiredReadable0;
            pairs[b].readable[1] = b & RetiredReadable1;
            pairs[b].closed[0] = pairs[b].closed[1] = true;
        }
        return true;
    }();
    (void)filled;
    return &pairs[bits & 7];
}

/// The live pair of a descriptor, else null.
std::shared_ptr<FakeSocketPair> livePairOf(int fd)
{
    if (fd < 0)
        return nullptr;
    const auto& pairs = table().pairs;
    const auto it = pairs.find(fd / 2);
    return it == pairs.end() ? nullptr : it->second;
}

/// The pair of a non-negative descriptor within the table, else null.
FakeSocketPair* pairOf(int fd)
{
    if (fd < 0)
        return nullptr;
    PairTable& t = table();
    const std::size_t index = static_cast<std::size_t>(fd / 2);
    if (index >= t.retired.size())
        return nullptr;
    const auto it = t.pairs.find(static_cast<int>(index));
    return it != t.pairs.end() ? it->second.get() : retiredPair(t.retired[index]);
}

/// The pair of a descriptor whose end is open, else null.
FakeSocketPair* openPairOf(int fd)
{
    FakeSocketPair* pair = pairOf(fd);
    return pair && pair->fd[fd & 1] != -1 ? pair : nullptr;
}

/// Wakes the blocked calls that a change of pair concerns (and, when
/// anyToo, every fakeSocketWaitAny).
void wake(FakeSocketPair& pair, bool anyToo)
{
    PairTable& t = table();
    for (Waiter* waiter : pair.waiters)
    {
        waiter->cv.notify_one();
        ++t.wakeups;
    }
    if (anyToo)
        for (Waiter* waiter : t.anyWaiters)
        {
            waiter->cv.notify_one();
            ++t.wakeups;
        }
}

/// A blocked call's interest in pairs (or in every change); ends it when it
/// goes. Made and destroyed with the table's lock held.
class Registration
{
public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    ~Registration()
    {
        for (const auto& pair : _pairs)
            std::erase(pair->waiters, &_waiter);
        if (_any)
            std::erase(table().anyWaiters, &_waiter);
    }

    void on(const std::shared_ptr<FakeSocketPair>& pair)
    {
        if (!pair || std::find(_pairs.begin(), _pairs.end(), pair) != _pairs.end())
            return;
        pair->waiters.push_back(&_waiter);
        _pairs.push_back(pair);
    }

    void onAny()
    {
        if (!_any)
            table().anyWaiters.push_back(&_waiter);
        _any = true;
    }

    std::condition_variable& cv() { return _waiter.cv; }

private:
    Waiter _waiter;
    std::vector<std::shared_ptr<FakeSocketPair>> _pairs;
    bool _any = false;
};

/// Drops the record of a pair whose both ends are closed, keeping its bits.
void retireIfClosed(int fd)
{
    PairTable& t = table();
    const auto it = t.pairs.find(fd / 2);
    if (it == t.pairs.end())
        return;
    const FakeSocketPair& pair = *it->second;
    if (pair.fd[0] != -1 || pair.fd[1] != -1)
        return;
    t.retired[fd / 2] = (pair.listening ? RetiredListening : 0) | (pair.readable[0] ? RetiredReadable0 : 0) |
                        (pair.readable[1] ? RetiredReadable1 : 0);
    t.pairs.erase(it);
}

void dumpStateLocked()
{
    logLine("FakeSocket open sockets:");
    for (const auto& [index, pair] : table().pairs)
    {
        if (pair->fd[0] == -1 && pair->fd[1] == -1)
            continue;
        if (pair->fd[0] == -1)
            logLine("  #", pair->fd[1]);
        else if (pair->fd[1] == -1)
            logLine("  #", pair->fd[0], pair->listening ? " listening" : "");
        else
            logLine("  #", pair->fd[0], " <=> #", pair->fd[1]);
    }
}

bool asksForInput(int16_t events)
{
    return events & (FakePoll::RdNorm | FakePoll::RdBand);
}

/// Rewrites every revents; true when any record has one.
bool checkForPoll(FakePollFd* fds, int nfds)
{
    bool any = false;
    for (int i = 0; i < nfds; ++i)
    {
        const int fd = descriptorOf(fds[i]);
        FakeSocketPair* pair = openPairOf(fd);
        if (!pair)
        {
            fds[i].revents = FakePoll::Nval;
            any = true;
            continue;
        }
        const int k = fd & 1;
        const int p = 1 - k;
        int revents = 0;
        if (asksForInput(fds[i].events) &&
            (pair->readable[k] || (k == 0 && pair->listening && pair->connectingFd != -1)))
            revents |= FakePoll::In;
        if ((fds[i].events & FakePoll::Out) && pair->fd[p] != -1 && !pair->shutdown[p])
            revents |= FakePoll::Out;
        if (pair->shutdown[p])
            revents |= FakePoll::Hup;
        fds[i].revents = static_cast<int16_t>(revents);
        any = any || revents != 0;
    }
    return any;
}

/// True at the first pair with something new to take: a queued message or a
/// pending connection counts once until another arrives, an end of stream once.
bool somethingToWaitFor()
{
    for (const auto& [index, pair] : table().pairs)
    {
        if (pair->fd[0] != -1)
        {
            if (((pair->listening && pair->connectingFd != -1) || !pair->queue[0].empty()) &&
                !pair->queueReported[0])
            {
                pair->queueReported[0] = true;
                return true;
            }
            if ((pair->shutdown[1] || pair->fd[1] == -1) && pair->readable[0] && !pair->eofReported[0])
            {
                pair->eofReported[0] = true;
                return true;
            }
        }
        if (pair->fd[1] != -1)
        {
            if (!pair->queue[1].empty() && !pair->queueReported[1])
            {
                pair->queueReported[1] = true;
                return true;
            }
            if ((pair->fd[0] == -1 || pair->shutdown[0]) && pair->readable[1] && !pair->eofReported[1])
            {
                pair->eofReported[1] = true;
                return true;
            }
        }
    }
    return false;
}

int createPair(bool bothEnds)
{
    decideLogSetting();
    PairTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto pair = std::make_shared<FakeSocketPair>();
    const int index = static_cast<int>(t.retired.size());
    pair->fd[0] = index * 2;
    if (bothEnds)
        pair->fd[1] = pair->fd[0] + 1;
    t.pairs.emplace_hint(t.pairs.end(), index, std::move(pair));
    t.retired.push_back(0);
    return index * 2;
}
} // namespace

extern "C"
{
int fakeSocketSocket()
{
    const int fd = createPair(false);
    logLine("FakeSocket Create #", fd);
    return fd;
}

int fakeSocketPipe2(int pipefds[2])
{
    const int fd = createPair(true);
    pipefds[0] = fd;
    pipefds[1] = fd + 1;
    logLine("FakeSocket Pipe created (#", pipefds[0], ",#", pipefds[1], ")");
    return 0;
}

int fakeSocketPoll(FakePollFd* fds, int nfds, int timeoutMs)
{
    if (logOn())
        logLine("FakeSocket Poll ", pollRecordsText(fds, nfds, false), ", timeout:", timeoutMs);

    PairTable& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    if (timeoutMs != 0 && !checkForPoll(fds, nfds))
    {
        // Only a change of one of these pairs can make the poll ready: wait for those.
        Registration registration;
        for (int i = 0; i < nfds; ++i)
            registration.on(livePairOf(descriptorOf(fds[i])));
        if (timeoutMs < 0)
        {
            do
                registration.cv().wait(lock);
            while (!checkForPoll(fds, nfds));
        }
        else
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            do
            {
                if (registration.cv().wait_until(lock, deadline) == std::cv_status::timeout)
                {
                    logLine("FakeSocket Poll timeout: 0");
                    return 0;
                }
            } while (!checkForPoll(fds, nfds));
        }
    }
    else if (timeoutMs == 0)
        checkForPoll(fds, nfds);

    int count = 0;
    for (int i = 0; i < nfds; ++i)
        count += fds[i].revents != 0 ? 1 : 0;
    if (logOn())
        logLine("FakeSocket Poll result: ", pollRecordsText(fds, nfds, true), ": ", count);
    return count;
}

void fakeSocketWaitAny(int timeoutUs)
{
    if (timeoutUs == 0)
        return;
    PairTable& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    if (somethingToWaitFor())
        return;
    Registration registration;
    registration.onAny();
    if (timeoutUs < 0)
        registration.cv().wait(lock, somethingToWaitFor);
    else
        registration.cv().wait_until(
            lock, std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs), somethingToWaitFor);
}

int fakeSocketListen(int fd)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    FakeSocketPair* pair = openPairOf(fd);
    if (!pair)
    {
        logLine("FakeSocket EBADF: Listening on #", fd);
        return fail(EBADF);
    }
    if ((fd & 1) || pair->fd[1] != -1)
    {
        logLine("FakeSocket EISCONN: Listening on #", fd);
        return fail(EISCONN);
    }
    if (pair->listening)
    {
        logLine("FakeSocket EIO: Listening on #", fd);
        return fail(EIO);
    }
    pair->listening = true;
    pair->connectingFd = -1;
    logLine("FakeSocket Listen #", fd);
    return 0;
}

int fakeSocketConnect(int fd1, int fd2)
{
    PairTable& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    FakeSocketPair* pair1 = pairOf(fd1);
    FakeSocketPair* pair2 = pairOf(fd2);
    const auto refuse = [&](const char* name, int error)
    {
        logLine("FakeSocket ", name, ": Connect #", fd1, " to #", fd2);
        return fail(error);
    };
    // Closed ends are refused too: nobody would ever accept or complete them.
    if (!pair1 || !pair2 || pair1 == pair2 || pair1->fd[0] == -1 || pair2->fd[0] == -1)
        return refuse("EBADF", EBADF);
    // An already connected socket would leave its pending slot to the listener forever.
    if ((fd1 & 1) || (fd2 & 1) || pair1->fd[1] != -1 || pair1->closed[1])
        return refuse("EISCONN", EISCONN);
    if (!pair2->listening)
        return refuse("ECONNREFUSED", ECONNREFUSED);

    // Both pairs are live here (their end 0 is open); hold them while waiting.
    Registration registration;
    const std::shared_ptr<FakeSocketPair> hold1 = livePairOf(fd1);
    const std::shared_ptr<FakeSocketPair> hold2 = livePairOf(fd2);
    registration.on(hold1);
    registration.on(hold2);

    // After every wake-up, give up when either end has gone away meanwhile.
    while (pair2->connectingFd != -1)
    {
        registration.cv().wait(lock);
        if (pair1->fd[0] == -1)
            return refuse("EBADF", EBADF);
        if (pair2->fd[0] == -1)
            return refuse("ECONNREFUSED", ECONNREFUSED);
    }
    pair2->connectingFd = fd1;
    pair2->queueReported[0] = false;
    wake(*pair2, true);

    // Accepted once end 1 exists; the acceptor may already have closed it again.
    const auto accepted = [pair1] { return pair1->fd[1] != -1 || pair1->closed[1]; };
    while (!accepted())
    {
        registration.cv().wait(lock);
        if (accepted())
            break;
        const bool selfGone = pair1->fd[0] == -1;
        if (selfGone || pair2->fd[0] == -1)
        {
            if (pair2->connectingFd == fd1)
            {
                pair2->connectingFd = -1;
                wake(*pair2, false);
            }
            return selfGone ? refuse("EBADF", EBADF) : refuse("ECONNREFUSED", ECONNREFUSED);
        }
    }
    logLine("FakeSocket Connect #", fd1, " to #", fd2, ": #", fd1 + 1);
    return 0;
}

int fakeSocketAccept4(int fd)
{
    PairTable& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    FakeSocketPair* pair = pairOf(fd);
    const auto refuse = [&](const char* name, int error)
    {
        logLine("FakeSocket ", name, ": Accept #", fd);
        return fail(error);
    };
    if (!pair)
        return refuse("EBADF", EBADF);
    if (fd & 1)
        return refuse("EISCONN", EISCONN);
    if (!pair->listening)
        return refuse("EIO", EIO);

    Registration registration;
    registration.on(livePairOf(fd));
    for (;;)
    {
        // A listener closed by another thread will never see a connection.
        while (pair->connectingFd == -1 && pair->fd[0] != -1)
            registration.cv().wait(lock);
        if (pair->fd[0] == -1)
            return refuse("EBADF", EBADF);

        FakeSocketPair* connecting = pairOf(pair->connectingFd);
        pair->connectingFd = -1;
        wake(*pair, false);
        if (connecting->fd[0] == -1)
            continue; // closed before being accepted: its connect fails, wait for the next

        connecting->fd[1] = connecting->fd[0] + 1;
        // What was written to the connecting socket is readable from now on.
        wake(*connecting, true);
        const int newFd = connecting->fd[1];
        logLine("FakeSocket Accept #", fd, ": #", newFd);
        dumpStateLocked();
        return newFd;
    }
}

int fakeSocketPeer(int fd)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    FakeSocketPair* pair = pairOf(fd);
    if (!pair)
    {
        logLine("FakeSocket EBADF: Peer of #", fd);
        return fail(EBADF);
    }
    const int peer = (fd & 1) ? pair->fd[0] : pair->fd[1];
    logLine("FakeSocket Peer of #", fd, ": #", peer);
    return peer;
}

int64_t fakeSocketAvailableDataLength(int fd)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    FakeSocketPair* pair = pairOf(fd);
    if (!pair)
        return fail(EBADF);
    const int k = fd & 1;
    if (!pair->readable[k])
    {
        logLine("FakeSocket EAGAIN: Available data on #", fd);
        return fail(EAGAIN);
    }
    const int64_t length = pair->queue[k].empty() ? 0 : static_cast<int64_t>(pair->queue[k].front().size());
    logLine("FakeSocket Available data on #", fd, ": ", length);
    return length;
}

int64_t fakeSocketRead(int fd, void* buf, int64_t nbytes)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    FakeSocketPair* pair = openPairOf(fd);
    if (!pair)
    {
        logLine("FakeSocket EBADF: Read from #", fd, ", ", nbytes, byteWord(nbytes));
        return fail(EBADF);
    }
    const int k = fd & 1;
    const int p = 1 - k;
    if (pair->shutdown[k])
    {
        logLine("FakeSocket Read from #", fd, " (shut down) got 0 bytes");
        return 0;
    }
    const auto again = [&]
    {
        logLine("FakeSocket EAGAIN: Read from #", fd, ", ", nbytes, byteWord(nbytes));
        return fail(EAGAIN);
    };
    if (!pair->readable[k])
        return again();

    int64_t result = 0;
    auto& queue = pair->queue[k];
    if (!queue.empty())
    {
        const std::vector<char>& message = queue.front();
        result = static_cast<int64_t>(message.size());
        if (nbytes < result)
            return again();
        if (result > 0)
            std::memcpy(buf, message.data(), message.size());
        queue.pop_front();
    }
    pair->readable[k] = pair->fd[p] == -1 || pair->shutdown[p] || !queue.empty();
    logLine("FakeSocket Read from #", fd, " got ", result, byteWord(result));
    return result;
}

int64_t fakeSocketWrite(int fd, const void* buf, int64_t nbytes)
{
    // Nothing may throw out of this exported call: a bad length is refused.
    if (nbytes < 0 || (!buf && nbytes > 0))
    {
        logLine("FakeSocket EINVAL: Write to #", fd, ", ", nbytes, byteWord(nbytes));
        return fail(EINVAL);
    }
    PairTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    FakeSocketPair* pair = openPairOf(fd);
    if (!pair)
    {
        logLine("FakeSocket EBADF: Write to #", fd, ", ", nbytes, byteWord(nbytes));
        return fail(EBADF);
    }
    const int k = fd & 1;
    const int p = 1 - k;
    if (pair->shutdown[k])
    {
        logLine("FakeSocket EPIPE: Write to #", fd, " (shut down), ", nbytes, byteWord(nbytes));
        return fail(EPIPE);
    }
    // Nobody will ever read what is written to a closed end: drop it.
    if (!pair->closed[p])
    {
        const char* bytes = static_cast<const char*>(buf);
        pair->queue[p].emplace_back(bytes, bytes + nbytes);
        pair->readable[p] = true;
        pair->queueReported[p] = false;
        wake(*pair, true);
    }
    logLine("FakeSocket Write to #", fd, ": ", nbytes, byteWord(nbytes));
    return nbytes;
}

int fakeSocketShutdown(int fd)
{
    PairTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    FakeSocketPair* pair = openPairOf(fd);
    if (!pair)
    {
        logLine("FakeSocket EBADF: Shutdown #", fd);
        return fail(EBADF);
    }
    const int k = fd & 1;
    const int p = 1 - k;
    if (pair->fd[p] == -1)
    {
        logLine("FakeSocket ENOTCONN: Shutdown #", fd);
        return fail(ENOTCONN);
    }
    pair->shutdown[k] = true;
    pair->readable[p] = true;
    wake(*pair, true);
    logLine("FakeSocket Shutdown #", fd);
    return 0;
}

int fakeSocketClose(int fd)
{
    PairTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    FakeSocketPair* pair = openPairOf(fd);
    if (!pair)
    {
        logLine("FakeSocket EBADF: Close #", fd);
        return fail(EBADF);
    }
    const int k = fd & 1;
    pair->fd[k] = -1;
    pair->closed[k] = true;
    pair->queue[k].clear();
    pair->readable[1 - k] = true;
    wake(*pair, true);
    retireIfClosed(fd);
    logLine("FakeSocket Close #", fd);
    dumpStateLocked();
    return 0;
}

void fakeSocketDumpState()
{
    std::lock_guard<std::mutex> lock(table().mutex);
    dumpStateLocked();
}

void fakeSocketSetLoggingCallback(FakeSocketLoggingCallback callback)
{
    loggingCallback.store(callback);
}
}

namespace FakeSocketTesting
{
std::size_t livePairs()
{
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().pairs.size();
}

std::size_t waitersOn(int fd)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    const std::shared_ptr<FakeSocketPair> pair = livePairOf(fd);
    return pair ? pair->waiters.size() : 0;
}

std::size_t waitAnyCallers()
{
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().anyWaiters.size();
}

std::size_t wakeups()
{
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().wakeups;
}
} // namespace FakeSocketTesting
