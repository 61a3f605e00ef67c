// Message round trips per second through an in-process socket pair and,
// for comparison, through a kernel socketpair(AF_UNIX, SOCK_SEQPACKET).
// An echo thread sends every message back; one iteration is one round trip.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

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
} // namespace

BENCHMARK(BM_FakeSocketRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();
BENCHMARK(BM_KernelSeqPacketRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();

BENCHMARK_MAIN();
