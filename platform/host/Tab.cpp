/*
 * Runs one tab's connection on its own thread, from finding the server's listener to printing the
 * closing line. Started tabs are counted in a total shared by all, which start() raises and run()
 * lowers on every path, so that waitUntilAllEnded() can hold the process until their last lines
 * are out. The loop ends when the tab is flagged as closing or the server ends the connection.
 */
#include "platform/host/Tab.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/AppDocRegistry.hpp"
#include "common/ProcUtil.hpp"
#include "common/Uri.hpp"
#include "net/FakeSocket.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
/// How long a tab waits for the server to listen.
constexpr std::chrono::seconds ListenWait{30};

/// How often a tab's loop looks whether it was closed.
constexpr int ClosePollMs = 100;

std::mutex OutputMutex;

/// The tabs whose loop runs, and its signal when one ends.
std::mutex RunningMutex;
std::condition_variable RunningCV;
// Guarded by RunningMutex; it counts from start() on, before the thread has run at all.
int Running = 0;

void print(const std::string& line)
{
    std::lock_guard<std::mutex> lock(OutputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Gives the listening descriptor, or -1 once the 30 seconds have passed; it looks every 10 ms.
int waitForListener()
{
    const auto deadline = std::chrono::steady_clock::now() + ListenWait;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int fd = MIRLWSD::ClientListenFD;
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void write(int fd, const std::string& message) { fakeSocketWrite(fd, message.data(), static_cast<int64_t>(message.size())); }
} // namespace

Tab::Tab(std::string path, uint32_t appDocId)
    : _uri(fileUri(path))
    , _appDocId(appDocId)
{
}

Tab::~Tab()
{
    // Returns only when the loop has ended, by the closing flag or by the server. The thread
    // changes _fd, so the descriptor is looked at only after the join.
    if (_thread.joinable())
        _thread.join();
    if (_fd >= 0)
        fakeSocketClose(_fd);
}

std::string Tab::fileUri(const std::string& path)
{
    // The path is made absolute from the working directory and tidied as text only: in /home/u,
    // "docs/../a.odt" becomes /home/u/a.odt before encoding. Links are not resolved and the file
    // need not exist.
    return "file://" + Uri::encode(std::filesystem::absolute(path).lexically_normal().string(), "");
}

void Tab::start()
{
    {
        // Counted before the thread exists; otherwise a waiter could see zero while a started tab
        // had yet to begin.
        std::lock_guard<std::mutex> lock(RunningMutex);
        ++Running;
    }
    _thread = std::thread(&Tab::run, this);
}

bool Tab::waitUntilAllEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(RunningMutex);
    // The condition is checked first, so with no tab running this returns true at once; false
    // means the time ran out.
    return RunningCV.wait_for(lock, timeout, [] { return Running == 0; });
}

bool Tab::connect()
{
    const int listenFd = waitForListener();
    if (listenFd < 0)
    {
        print("error: the server does not listen");
        return false;
    }
    _fd = fakeSocketSocket();
    if (_fd < 0 || (fakeSocketConnect(_fd, listenFd) != 0 && errno != EINPROGRESS))
    {
        print("error: cannot connect to the server");
        return false;
    }
    // The id is registered before the first line that carries it goes out.
    AppDocRegistry::allocate(_appDocId);
    write(_fd, _uri + ' ' + std::to_string(_appDocId) + ' ' + _uri);
    write(_fd, "load url=" + _uri);
    return true;
}

void Tab::run()
{
    ProcUtil::setThreadName("tab_" + std::to_string(_appDocId));
    if (connect())
        readUntilClosed();
    // Reached after a failed connect too, or the count would never return to zero. It follows the
    // tab's last print, so a waiter that sees zero knows the output is complete.
    std::lock_guard<std::mutex> lock(RunningMutex);
    --Running;
    RunningCV.notify_all();
}

void Tab::readUntilClosed()
{
    for (;;)
    {
        // Looked at before each poll, so closing waits for at most one poll of 100 ms and the
        // message in hand.
        if (_closing)
        {
            // The server sees the connection end and unloads the document.
            fakeSocketClose(_fd);
            // Marks the socket as closed, so that the destructor does not close it a second time.
            // When the server ends the connection instead, the descriptor stays for the
            // destructor.
            _fd = -1;
            break;
        }
        FakePollFd record{_fd, FakePoll::In, 0};
        if (fakeSocketPoll(&record, 1, ClosePollMs) <= 0)
            continue;
        const int64_t length = fakeSocketAvailableDataLength(_fd);
        // No length to read yet: back to the closing check. A length of 0 goes on to the read,
        // which then reports the end.
        if (length < 0)
            continue;
        std::string message(static_cast<std::size_t>(length), '\0');
        // A read of nothing is the end of the connection.
        if (fakeSocketRead(_fd, message.data(), length) <= 0)
            break;
        printMessage(message);
    }
    print("closed: tab " + std::to_string(_appDocId));
}

void Tab::printMessage(const std::string& message) const
{
    // Binary parts (tiles, images) follow the first line; only their size is shown.
    const std::size_t end = message.find('\n');
    if (end == std::string::npos)
        print(message);
    else
        print(message.substr(0, end) + " [+" + std::to_string(message.size() - end) + " bytes]");
}
