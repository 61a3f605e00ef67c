// Message round trips per second through an in-process socket pair and,
// for comparison, through a kernel socketpair(AF_UNIX, SOCK_SEQPACKET).
// An echo thread sends every message back; one iteration is one round trip.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/RatioCompare.hpp"
#include "net/FakeSocket.hpp"

namespace
{
int64_t fakeReadWhole(int fd, std::vector<char>& buffer)
{
    FakePollFd record{fd, FakePoll::In, 0};
    if (fakeSocketPoll(&record, 1, -1) < 0)
        return -1;
    const int64_t length = fakeSocketAvailableDataLength(fd);
    if (length <= 0)
        return length;
    return fakeSocketRead(fd, buffer.data(), static_cast<int64_t>(buffer.size()));
}

void fakeEcho(int fd, std::size_t size)
{
    std::vector<char> buffer(size);
    for (;;)
    {
        const int64_t n = fakeReadWhole(fd, buffer);
        if (n <= 0 || fakeSocketWrite(fd, buffer.data(), n) != n)
            break;
    }
    fakeSocketClose(fd);
}

void BM_FakeSocketRoundTrip(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    int pipe[2];
    fakeSocketPipe2(pipe);
    std::thread echo(fakeEcho, pipe[1], size);
    std::vector<char> message(size, 'm');
    std::vector<char> reply(size);
    for (auto _ : state)
    {
        fakeSocketWrite(pipe[0], message.data(), static_cast<int64_t>(size));
        if (fakeReadWhole(pipe[0], reply) != static_cast<int64_t>(size))
        {
            state.SkipWithError("short round trip");
            break;
        }
    }
    fakeSocketShutdown(pipe[0]);
    echo.join();
    fakeSocketClose(pipe[0]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
}

void kernelEcho(int fd, std::size_t size)
{
    std::vector<char> buffer(size);
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0 || ::send(fd, buffer.data(), static_cast<std::size_t>(n), 0) != n)
            break;
    }
}

void BM_KernelSeqPacketRoundTrip(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
    {
        state.SkipWithError("socketpair failed");
        return;
    }
    // Large messages need send buffers above the default to go as one packet.
    const int bufferSize = 1 << 20;
    for (int fd : fds)
    {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    std::thread echo(kernelEcho, fds[1], size);
    std::vector<char> message(size, 'm');
    std::vector<char> reply(size);
    for (auto _ : state)
    {
        if (::send(fds[0], message.data(), size, 0) != static_cast<ssize_t>(size) ||
            ::recv(fds[0], reply.data(), reply.size(), 0) != static_cast<ssize_t>(size))
        {
            state.SkipWithError("short round trip");
            break;
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * 2);
}

/// Threads blocked in a poll on pipes of their own, as idle poll loops are.
class IdlePollers
{
public:
    explicit IdlePollers(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            int pipe[2];
            fakeSocketPipe2(pipe);
            _writeEnds.push_back(pipe[0]);
            _threads.emplace_back(
                [fd = pipe[1]]
                {
                    FakePollFd record{ fd, FakePoll::In, 0 };
                    fakeSocketPoll(&record, 1, -1);
                    fakeSocketClose(fd);
                });
        }
    }
    ~IdlePollers()
    {
        for (int fd : _writeEnds)
            fakeSocketClose(fd);
        for (std::thread& thread : _threads)
            thread.join();
    }

private:
    std::vector<int> _writeEnds;
    std::vector<std::thread> _threads;
};

/// One 64-byte round trip through an echo thread, per call.
class EchoPair
{
public:
    EchoPair()
    {
        fakeSocketPipe2(_pipe);
        _echo = std::thread(fakeEcho, _pipe[1], 64);
    }
    ~EchoPair()
    {
        fakeSocketShutdown(_pipe[0]);
        _echo.join();
        fakeSocketClose(_pipe[0]);
    }
    void operator()()
    {
        fakeSocketWrite(_pipe[0], _message.data(), 64);
        fakeReadWhole(_pipe[0], _reply);
    }

private:
    int _pipe[2];
    std::thread _echo;
    std::vector<char> _message = std::vector<char>(64, 'm');
    std::vector<char> _reply = std::vector<char>(64);
};

/// 100 round trips through echo.
Bench::Clock::duration hundredRoundTrips(EchoPair& echo)
{
    const auto start = Bench::Clock::now();
    for (int i = 0; i < 100; ++i)
        echo();
    return Bench::Clock::now() - start;
}

// Round trips while n threads wait in polls of their own, against the same
// without them in the same iteration: "ratio".
void BM_RoundTripWithIdlePollers(benchmark::State& state)
{
    EchoPair echo;
    Bench::Clock::duration aloneTotal{}, busyTotal{};
    for (auto _ : state)
    {
        aloneTotal += hundredRoundTrips(echo);
        IdlePollers pollers(static_cast<int>(state.range(0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // until they block
        const auto busy = hundredRoundTrips(echo);
        busyTotal += busy;
        state.SetIterationTime(Bench::seconds(busy));
    }
    state.counters["ratio"] = Bench::seconds(busyTotal) / Bench::seconds(aloneTotal);
}

/// Makes and closes pairs until count pairs have ever been made in all.
void makeClosedPairs(std::size_t count)
{
    static std::size_t made = 0;
    for (; made < count; ++made)
    {
        int pipe[2];
        fakeSocketPipe2(pipe);
        fakeSocketClose(pipe[0]);
        fakeSocketClose(pipe[1]);
    }
}

/// 100 round trips, each followed by a wait for any descriptor that finds a
/// new message on the newest pair (a message counts once for the wait: each is
/// written before the wait and read after it).
Bench::Clock::duration roundTripsAndWaits()
{
    EchoPair echo;
    int pending[2];
    fakeSocketPipe2(pending);
    char byte;
    const auto start = Bench::Clock::now();
    for (int i = 0; i < 100; ++i)
    {
        echo();
        fakeSocketWrite(pending[0], "x", 1);
        fakeSocketWaitAny(1000000);
        fakeSocketRead(pending[1], &byte, 1);
    }
    const auto end = Bench::Clock::now();
    fakeSocketClose(pending[0]);
    fakeSocketClose(pending[1]);
    return end - start;
}

// The same work after n pairs were ever made, then after 100 n (the table
// only grows, so once each, repeated 20 times): "growth".
void BM_PollWithPairsEverMade(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
    {
        Bench::Clock::duration small{}, large{};
        makeClosedPairs(n);
        for (int i = 0; i < 20; ++i)
            small += roundTripsAndWaits();
        makeClosedPairs(100 * n);
        for (int i = 0; i < 20; ++i)
            large += roundTripsAndWaits();
        state.SetIterationTime(Bench::seconds(large));
        state.counters["growth"] = Bench::seconds(large) / Bench::seconds(small);
    }
}
} // namespace

BENCHMARK(BM_RoundTripWithIdlePollers)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollWithPairsEverMade)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FakeSocketRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();
BENCHMARK(BM_KernelSeqPacketRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();

BENCHMARK_MAIN();
