#include "platform/componentrt/SocketDeadline.hpp"

#include <sys/socket.h>

namespace linguistic::http
{
SocketDeadline::SocketDeadline(Clock::time_point deadline) : m_deadline(deadline)
{
    m_thread = std::thread([this] { watch(); });
}

SocketDeadline::~SocketDeadline() { finish(); }

void SocketDeadline::arm(int socket)
{
    std::lock_guard lock(m_mutex);
    m_socket = socket;
    // Armed after its deadline: the watch may have given up waiting already.
    m_wake.notify_one();
}

bool SocketDeadline::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    return m_fired;
}

void SocketDeadline::watch()
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_until(lock, m_deadline, [this] { return m_finished; });
    // Past the deadline an arming still to come ends the exchange as it happens.
    m_wake.wait(lock, [this] { return m_finished || m_socket >= 0; });
    if (m_finished)
        return;
    m_fired = true;
    // Shut down, not closed: the descriptor stays the exchange's until it closes it.
    ::shutdown(m_socket, SHUT_RDWR);
}
} // namespace linguistic::http
