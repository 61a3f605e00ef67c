#pragma once
// One document tab of the stand-in host: connects to the server's client
// socket, sends the handshake and the page's load line, and prints every
// message it receives on standard output. Its loop runs on its own thread
// ("tab_" + id) until the server closes the connection.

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

private:
    void run();
    bool connect();
    void printMessage(const std::string& message) const;

    /// The handshake with the page's two clocks, as a page sends it.
    std::string handshake() const;

    const std::string _uri;
    const uint32_t _appDocId;
    /// Where the tab's performance clock reads zero.
    const std::chrono::steady_clock::time_point _created = std::chrono::steady_clock::now();
    int _fd = -1;
    std::thread _thread;
};
