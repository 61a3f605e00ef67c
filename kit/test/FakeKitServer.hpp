#pragma once
// Test helper: the server side of kit connections. Listens on an in-process
// socket as the server's kit socket does, starts kits on threads named as
// the server names them, allocates their application document registry
// entries, and reads and writes the kits' connections directly.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/AppDocRegistry.hpp"
#include "common/ProcUtil.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Kit.hpp"
#include "net/FakeSocket.hpp"

class FakeKitServer
{
public:
    FakeKitServer()
        : _listenFd(fakeSocketSocket())
    {
        if (_listenFd < 0 || fakeSocketListen(_listenFd) != 0)
            throw std::runtime_error("FakeKitServer: cannot listen");

        KitHostServices host;
        host.installationFolder = std::filesystem::path(OFFICECORE_LIBRARY).parent_path().string() + '/';
        host.dataFolderPath = _dataFolder.path();
        setKitHostServices(host);
    }

    ~FakeKitServer()
    {
        for (int fd : _connections)
            fakeSocketClose(fd);
        for (auto& [id, kit] : _kits)
            if (kit.joinable())
                kit.join();
        fakeSocketClose(_listenFd);
    }

    FakeKitServer(const FakeKitServer&) = delete;
    FakeKitServer& operator=(const FakeKitServer&) = delete;

    int listenFd() const { return _listenFd; }

    /// "qvkit_main_" + the id in lower-case hexadecimal, at least three digits.
    static std::string kitThreadName(unsigned appDocId)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "qvkit_main_%03x", appDocId);
        return name;
    }

    /// Starts a kit for appDocId on its own thread, as the server does.
    void startKit(unsigned appDocId, int serverFd = -1)
    {
        AppDocRegistry::allocate(appDocId);
        const int fd = serverFd < 0 ? _listenFd : serverFd;
        _kits[appDocId] = std::thread([appDocId, fd] {
            ProcUtil::setThreadName(kitThreadName(appDocId));
            qvkit_main(fd, "default", appDocId);
        });
    }

    /// Waits until the kit's qvkit_main has returned.
    void joinKit(unsigned appDocId)
    {
        auto it = _kits.find(appDocId);
        if (it != _kits.end() && it->second.joinable())
            it->second.join();
    }

    /// Accepts the next kit connection; -1 after the time-out.
    int acceptKit(int timeoutMs = 10000)
    {
        if (!waitReadable(_listenFd, timeoutMs))
            return -1;
        const int fd = fakeSocketAccept4(_listenFd);
        if (fd >= 0)
            _connections.push_back(fd);
        return fd;
    }

    /// The next whole message from a kit; nullopt-like "<timeout>" after the time-out, "<closed>" at its end.
    std::string read(int fd, int timeoutMs = 10000)
    {
        if (!waitReadable(fd, timeoutMs))
            return "<timeout>";
        const int64_t size = fakeSocketAvailableDataLength(fd);
        if (size <= 0)
            return "<closed>";
        std::string message(static_cast<std::size_t>(size), '\0');
        if (fakeSocketRead(fd, message.data(), size) != size)
            return "<closed>";
        return message;
    }

    /// Reads until a message starting with prefix arrives; "<timeout>" or "<closed>" otherwise.
    std::string readUntil(int fd, const std::string& prefix, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const std::string message = read(fd, std::max<int>(0, static_cast<int>(left.count())));
            if (message.starts_with(prefix) || message == "<timeout>" || message == "<closed>")
                return message;
            _skipped.push_back(message);
        }
    }

    void send(int fd, const std::string& line) { fakeSocketWrite(fd, line.data(), static_cast<int64_t>(line.size())); }

    /// Ends a kit's connection from the server side.
    void close(int fd)
    {
        fakeSocketClose(fd);
        std::erase(_connections, fd);
    }

    const std::vector<std::string>& skipped() const { return _skipped; }

private:
    static bool waitReadable(int fd, int timeoutMs)
    {
        FakePollFd pollFd{ fd, FakePoll::In, 0 };
        return fakeSocketPoll(&pollFd, 1, timeoutMs) > 0;
    }

    TempDirectory _dataFolder;
    int _listenFd;
    std::vector<int> _connections;
    std::map<unsigned, std::thread> _kits;
    std::vector<std::string> _skipped;
};
