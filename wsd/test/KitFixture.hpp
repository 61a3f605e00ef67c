#pragma once
// Test helpers for kits: a started server whose prisoner poll listens on its
// kit socket, with the stand-in office core as the kits' core; a count of the
// running kit threads; and a kit connection's server end driven by the test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/ShutdownFlags.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Kit.hpp"
#include "net/FakeSocket.hpp"
#include "net/SocketDisposition.hpp"
#include "net/StreamSocket.hpp"
#include "wsd/MIRLWSDServer.hpp"
#include "wsd/Process.hpp"
#include "wsd/test/ServerFixture.hpp"

/// The number of threads of this process whose name starts with prefix.
inline int countThreads(const std::string& prefix)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with(prefix))
            ++count;
    }
    return count;
}

/// Waits until no kit thread runs; false after 20 s.
inline bool waitForKitsToEnd()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (countThreads("qvkit_main_") > 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/// Gives the kits the stand-in office core and a private data folder.
inline void setStandInKitHost(const std::string& dataFolder)
{
    KitHostServices host;
    host.installationFolder = std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string() + '/';
    host.dataFolderPath = dataFolder;
    setKitHostServices(host);
}

/// The spare kits, under their mutex.
inline std::vector<std::shared_ptr<ChildProcess>> spareKits()
{
    std::lock_guard<std::mutex> lock(NewChildrenMutex);
    return MIRLWSD::NewChildren;
}

/// Waits until count kits are spare; false after 20 s.
inline bool waitForSpareKits(std::size_t count)
{
    std::unique_lock<std::mutex> lock(NewChildrenMutex);
    return NewChildrenCV.wait_for(lock, std::chrono::seconds(20),
                                  [count] { return MIRLWSD::NewChildren.size() >= count; });
}

/// A server started far enough for kits: its prisoner poll runs with the kit socket.
class KitServerTest : public ServerStartTest
{
protected:
    void SetUp() override
    {
        ServerStartTest::SetUp();
        _server = std::make_unique<TestServer>(serverSettings());
        _server->start();
        setStandInKitHost(_dataFolder.path());
        MIRLWSD::Server->startPrisoners();
    }

    /// The configuration the server starts with.
    virtual std::map<std::string, std::string> serverSettings() const { return {}; }

    void TearDown() override
    {
        // Dropping the kit sockets ends the kits.
        MIRLWSD::PrisonerPoll->joinThread();
        MIRLWSD::PrisonerPoll->removeSockets();
        {
            std::lock_guard<std::mutex> lock(NewChildrenMutex);
            MIRLWSD::NewChildren.clear();
        }
        EXPECT_TRUE(waitForKitsToEnd());
        _server.reset();
        ShutdownFlags::resetShutdownState();
        ServerStartTest::TearDown();
    }

    TempDirectory _dataFolder;
    std::unique_ptr<TestServer> _server;
};

/// One input record as a stream socket holds it: 8-byte little-endian length, then the bytes.
inline std::string inputRecord(const std::string& text)
{
    std::string record(StreamSocket::RecordHeaderSize, '\0');
    uint64_t length = text.size();
    for (std::size_t i = 0; i < StreamSocket::RecordHeaderSize; ++i, length >>= 8)
        record[i] = static_cast<char>(length & 0xFF);
    return record + text;
}

/// The server end of one kit connection with its PrisonerRequestDispatcher,
/// polled on the test thread; the far end plays the kit.
class PrisonerLine
{
public:
    PrisonerLine()
        : _poll("prisoner_line")
        , _dispatcher(std::make_shared<PrisonerRequestDispatcher>())
    {
        int fds[2];
        fakeSocketPipe2(fds);
        _farFd = fds[1];
        _poll.useCallerThread();
        _socket = StreamSocket::create(std::string(), fds[0], Socket::Type::Unix, false,
                                       StreamSocket::HostType::Local, _dispatcher, StreamSocket::ReadType::Kit);
        _poll.insertNewSocket(_socket);
        _poll.poll(0);
    }

    ~PrisonerLine()
    {
        _poll.endLoop();
        _socket.reset();
        if (_farFd >= 0)
            fakeSocketClose(_farFd);
    }

    PrisonerLine(const PrisonerLine&) = delete;
    PrisonerLine& operator=(const PrisonerLine&) = delete;

    /// Puts records into the input buffer together, then lets the dispatcher take them.
    void receive(std::initializer_list<std::string> messages)
    {
        for (const auto& message : messages)
            _socket->getInBuffer().append(inputRecord(message));
        SocketDisposition disposition(_socket);
        _dispatcher->handleIncomingMessage(disposition);
    }

    /// The kit drops its connection; the poll notices.
    void kitDisconnects()
    {
        fakeSocketClose(_farFd);
        _farFd = -1;
        for (int i = 0; i < 4; ++i)
            _poll.poll(0);
    }

    const std::shared_ptr<StreamSocket>& socket() const { return _socket; }
    std::shared_ptr<ChildProcess> child() const { return _dispatcher->getChildProcess(); }

private:
    SocketPoll _poll;
    std::shared_ptr<PrisonerRequestDispatcher> _dispatcher;
    std::shared_ptr<StreamSocket> _socket;
    int _farFd = -1;
};
