#pragma once
// One document tab of the stand-in host: connects to the server's client
// socket, sends the handshake and the page's load line, and prints every
// message it receives on standard output. Its loop runs on its own thread
// ("tab_" + id) until the server closes the connection or the tab is closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class Tab
{
public:
    Tab(std::string path, uint32_t appDocId);
    ~Tab();
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    /// The handshake's document URL: "file://" and the percent-encoded absolute path.
    static std::string fileUri(const std::string& path);

    void start();
    /// Any thread: the tab's thread closes its connection, as a closed window does.
    void close() { _closing = true; }

    /// Waits until every started tab's loop has ended; false after timeout.
    static bool waitUntilAllEnded(std::chrono::milliseconds timeout);

private:
    void run();
    bool connect();
    void readUntilClosed();
    void printMessage(const std::string& message) const;

    const std::string _uri;
    const uint32_t _appDocId;
    int _fd = -1;
    std::atomic<bool> _closing{false};
    std::thread _thread;
};
