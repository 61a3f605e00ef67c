// linguistic::http::SocketDeadline: ends one HTTP exchange at its deadline, whatever the peer
// sends. Its thread waits until the deadline and then shuts the connection's socket down in both
// directions, so a receive that is waiting, or a peer that sends one byte at a time, ends at once.
// Owned by the exchange's thread, which arms it with the socket once connected and calls finish()
// before the socket is closed; the watch's thread ends in finish() or the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace linguistic::http
{
class SocketDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SocketDeadline(Clock::time_point deadline);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // The connection to shut down at the deadline: a connected socket that stays open until
    // finish(). At most once.
    void arm(int socket);
    // Stops the watch; true when the deadline came first and the socket was shut down.
    bool finish();

private:
    void watch();

    const Clock::time_point m_deadline;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_socket = -1;
    bool m_finished = false;
    bool m_fired = false;
    std::thread m_thread;
};
} // namespace linguistic::http
