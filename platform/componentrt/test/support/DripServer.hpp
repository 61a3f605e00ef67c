// componentrt::test::DripServer: a TCP server on 127.0.0.1 (a free port) for tests of clients
// that must end by a deadline. It answers each connection, one at a time, with the given start at
// once and then the drip one byte per interval, and closes it when the drip is out or the client
// went. Its thread is owned by the test thread and ends with the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Poco::Net
{
class ServerSocket;
}

namespace componentrt::test
{
class DripServer
{
public:
    DripServer(std::string start, std::string drip,
               std::chrono::milliseconds interval = std::chrono::milliseconds(250));
    ~DripServer();
    DripServer(const DripServer&) = delete;
    DripServer& operator=(const DripServer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const { return m_url; }
    std::size_t connections() const { return m_connections; }

private:
    void run();
    // False when the server stops during the wait.
    bool wait(std::chrono::milliseconds time);

    const std::string m_start;
    const std::string m_drip;
    const std::chrono::milliseconds m_interval;
    std::unique_ptr<Poco::Net::ServerSocket> m_socket;
    std::string m_url;
    std::atomic<std::size_t> m_connections{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
} // namespace componentrt::test
