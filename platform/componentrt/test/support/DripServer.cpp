/*
 * Serves connections one after another on a background thread that starts in the constructor and
 * is joined in the destructor. wait() is both the pause between drip bytes and the check for a
 * stop, so one condition variable ends either quickly. m_mutex guards m_stopping, while the
 * connection count is atomic because other threads may read it.
 */
#include "DripServer.hpp"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/socket.h>

namespace componentrt::test
{
DripServer::DripServer(std::string start, std::string drip, std::chrono::milliseconds interval)
    : m_start(std::move(start)), m_drip(std::move(drip)), m_interval(interval),
      m_socket(std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0)))
{
    // Port 0 let the system choose, so the real port is known once the socket is bound.
    m_url = "http://127.0.0.1:" + std::to_string(m_socket->address().port());
    m_thread = std::thread([this] { run(); });
}

DripServer::~DripServer()
{
    {
        // Setting the flag under the mutex keeps the wake-up from falling between a waiter's check
        // and its sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool DripServer::wait(std::chrono::milliseconds time)
{
    std::unique_lock lock(m_mutex);
    // wait_for answers the predicate's value, so a zero time just tests the flag.
    return !m_wake.wait_for(lock, time, [this] { return m_stopping; });
}

void DripServer::run()
{
    const Poco::Timespan step(0, 20'000);
    while (wait(std::chrono::milliseconds(0)))
    {
        // Waits in short steps so that a stop is seen soon.
        if (!m_socket->poll(step, Poco::Net::Socket::SELECT_READ))
            continue;
        Poco::Net::StreamSocket connection = m_socket->acceptConnection();
        ++m_connections;
        try
        {
            // The request is small and comes at once; what it says does not matter.
            char request[65536];
            if (connection.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ))
                connection.receiveBytes(request, sizeof request);
            // MSG_NOSIGNAL keeps a departed client from raising SIGPIPE, which would end the test
            // process.
            connection.sendBytes(m_start.data(), static_cast<int>(m_start.size()), MSG_NOSIGNAL);
            for (const char byte : m_drip)
            {
                if (!wait(m_interval))
                    break;
                connection.sendBytes(&byte, 1, MSG_NOSIGNAL);
            }
        }
        catch (const Poco::Exception&)
        {
            // the client went: the next connection
        }
        connection.close();
    }
}
} // namespace componentrt::test
