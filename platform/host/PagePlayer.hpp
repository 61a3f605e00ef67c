#pragma once
// Stands in for a tab's document page until the host has its own: connects the
// tab's in-process socket to the server, sends the handshake and the page's load
// line, and prints every message it receives on standard output. Made and
// destroyed on "main"; its loop runs on its own thread ("tab_" + id) until the
// server closes the connection or the tab closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class PagePlayer
{
public:
    /// Takes the socket fd over; it is closed when the player is destroyed.
    PagePlayer(int fd, std::string uri, uint32_t appDocId);
    /// Stops reading, joins the thread and closes the socket.
    ~PagePlayer();
    PagePlayer(const PagePlayer&) = delete;
    PagePlayer& operator=(const PagePlayer&) = delete;

    void start();

private:
    void run();
    bool connect();
    /// The handshake with the page's two clocks, as a page sends it.
    std::string handshake() const;

    const int _fd;
    const std::string _uri;
    const uint32_t _appDocId;
    /// Where the page's performance clock reads zero.
    const std::chrono::steady_clock::time_point _created = std::chrono::steady_clock::now();
    std::atomic<bool> _stop{ false };
    std::thread _thread;
};
