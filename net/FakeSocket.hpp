#pragma once
// In-process socket pairs behind a flat, descriptor-based interface. Every
// connection of the process runs over them. One write is one message and one
// read takes one whole message; connect blocks until accepted. All state sits
// in one process-wide table under one lock and one condition variable, so any
// thread may call any function and wait for any descriptor.

#include <cstdint>
#include <string>

/// One poll record, laid out as the WinSock one: 64-bit descriptor (only the
/// low 32 bits are used, as a signed int), requested and returned event masks.
struct FakePollFd
{
    int64_t fd;
    int16_t events;
    int16_t revents;
};
static_assert(sizeof(FakePollFd) == 16);

/// Event bits of FakePollFd: the WinSock values, whatever the platform's own.
namespace FakePoll
{
constexpr int16_t RdNorm = 0x0100;
constexpr int16_t RdBand = 0x0200;
constexpr int16_t In = RdNorm | RdBand;
constexpr int16_t Out = 0x0010;
constexpr int16_t Hup = 0x0002;
constexpr int16_t Nval = 0x0004;
constexpr int16_t Err = 0x0001;
constexpr int16_t Pri = 0x0400;
} // namespace FakePoll

using FakeSocketLoggingCallback = void (*)(const std::string& line);

extern "C"
{
    int fakeSocketSocket();
    int fakeSocketPipe2(int pipefds[2]);
    int fakeSocketPoll(FakePollFd* fds, int nfds, int timeoutMs);
    void fakeSocketWaitAny(int timeoutUs);
    int fakeSocketListen(int fd);
    int fakeSocketConnect(int fd1, int fd2);
    int fakeSocketAccept4(int fd);
    int fakeSocketPeer(int fd);
    int64_t fakeSocketAvailableDataLength(int fd);
    int64_t fakeSocketRead(int fd, void* buf, int64_t nbytes);
    int64_t fakeSocketWrite(int fd, const void* buf, int64_t nbytes);
    int fakeSocketShutdown(int fd);
    int fakeSocketClose(int fd);
    void fakeSocketDumpState();
    void fakeSocketSetLoggingCallback(FakeSocketLoggingCallback callback);
}
