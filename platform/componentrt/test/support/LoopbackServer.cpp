/*
 * Runs a Poco HTTP or HTTPS server on one pooled thread, copies each request into a plain record
 * and writes back the reply chosen for it. The constructor binds the socket, builds the URL from
 * it and starts the server; from then on the factory makes a handler for a request, and the
 * handler gets its reply from answer(). One mutex guards the recorded requests, the served replies
 * and the stop flag, which the test's thread and the server's thread share. Stopping first wakes a
 * delayed reply, then ends the server and its threads.
 */
#include "LoopbackServer.hpp"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <strings.h>

namespace componentrt::test
{
namespace
{
class Handler final : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(LoopbackServer& server) : m_server(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        SeenRequest seen;
        seen.method = request.getMethod();
        seen.uri = request.getURI();
        for (const auto& field : request)
            seen.headers.emplace_back(field.first, field.second);
        Poco::StreamCopier::copyToString(request.stream(), seen.body);
        const Reply reply = m_server.answer(seen);
        if (!reply.raw.empty())
        {
            // Whatever the test wants on the wire, such as a reply cut off in its body.
            Poco::Net::StreamSocket socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).detachSocket();
            // The socket was detached from the request, so Poco writes no status line or headers
            // of its own: these bytes are all the client gets.
            socket.sendBytes(reply.raw.data(), static_cast<int>(reply.raw.size()));
            socket.shutdownSend();
            return;
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        response.setContentType("application/json");
        // Chunked wins over announcedLength. Otherwise a length of 0 or more is sent even when it
        // is wrong: 100 announced for a body of 10 bytes leaves the client 90 short.
        if (reply.chunked)
            response.setChunkedTransferEncoding(true);
        else
            response.setContentLength64(reply.announcedLength >= 0 ? reply.announcedLength
                                                                  : static_cast<Poco::Int64>(reply.body.size()));
        response.send() << reply.body;
    }

private:
    LoopbackServer& m_server;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(LoopbackServer& server) : m_server(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco's server owns the handler and deletes it after the request.
        return new Handler(m_server);
    }

private:
    LoopbackServer& m_server;
};

Poco::Net::ServerSocket listen(const TlsFiles* tls, unsigned short port)
{
    const Poco::Net::SocketAddress address("127.0.0.1", port);
    if (!tls)
        return Poco::Net::ServerSocket(address);
    Poco::Net::initializeSSL();
    Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::TLS_SERVER_USE, tls->keyFile, tls->certificateFile, "", Poco::Net::Context::VERIFY_NONE);
    // Poco sockets are handles to a shared implementation, so returning this one as a plain
    // ServerSocket keeps its TLS.
    return Poco::Net::SecureServerSocket(address, 64, context);
}
} // namespace

std::string SeenRequest::header(const std::string& name) const
{
    // Header names compare without regard to case; of a repeated header the first one sent is
    // returned.
    for (const auto& field : headers)
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0)
            return field.second;
    return {};
}

LoopbackServer::LoopbackServer(Handler handler, const TlsFiles* tls, unsigned short port)
    : m_handler(std::move(handler))
{
    Poco::Net::ServerSocket socket = listen(tls, port);
    // The port is read back from the bound socket, since a requested port of 0 is replaced by the
    // one the system picked.
    m_url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(socket.address().port());
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(1);
    m_threads = std::make_unique<Poco::ThreadPool>(1, 1);
    m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *m_threads, socket, params);
    // Started last: a request may reach answer() at once, and the members it uses are set by now.
    m_server->start();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop()
{
    {
        // The flag changes under the mutex, so a wait in answer() can't miss it. The lock ends
        // before the threads are joined, because a delayed answer() needs the mutex to finish. A
        // second call, such as the destructor's after an explicit stop(), returns here.
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    m_stopping.notify_all();
    m_server->stopAll(true);
    m_server.reset(); // closes the listening socket
    m_threads->joinAll(); // the connections' work ends
    m_threads->stopAll(); // then their threads
}

Reply LoopbackServer::answer(const SeenRequest& request)
{
    std::unique_lock lock(m_mutex);
    // Recorded before the reply is made, so hits() already counts a request whose answer is still
    // delayed.
    m_requests.push_back(request);
    Reply reply;
    if (m_handler)
    {
        // The test's handler may take its own locks and call back into the server.
        lock.unlock();
        reply = m_handler(request);
        lock.lock();
    }
    else
        reply = served(request.uri);
    // The wait releases the mutex, so the test can go on reading requests meanwhile. A delay of
    // 5000 ends early once m_stopped is set; a delay of 0 doesn't wait.
    m_stopping.wait_for(lock, std::chrono::milliseconds(reply.delayMilliseconds), [this] { return m_stopped; });
    return reply;
}

std::vector<SeenRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t LoopbackServer::hits() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void LoopbackServer::serve(const std::string& uri, Reply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies[uri] = std::move(reply);
}

// The caller holds m_mutex, which must not be locked again here.
Reply LoopbackServer::served(const std::string& uri) const
{
    auto found = m_replies.find(uri);
    if (found == m_replies.end())
        found = m_replies.find("");
    return found == m_replies.end() ? Reply{404, ""} : found->second;
}
} // namespace componentrt::test
