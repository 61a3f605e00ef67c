// componentrt::test::LoopbackServer: an HTTP or HTTPS server on 127.0.0.1 (a free port) for
// tests of HTTP clients. It answers every request through the test's handler, or else with the
// replies the test serves by URI, on the server's own threads, one request at a time, and
// records what it was sent. Owned by the test thread; replies change only through serve().
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco
{
class ThreadPool;
}
namespace Poco::Net
{
class HTTPServer;
}

namespace componentrt::test
{
struct SeenRequest
{
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body;
    std::string header(const std::string& name) const; // empty when absent
};

struct Reply
{
    int status = 200;
    std::string body;
    int delayMilliseconds = 0; // before answering; cut short when the server stops
    long long announcedLength = -1; // the Content-Length sent, when not the body's
    bool chunked = false;           // sent in chunks, without a Content-Length
    std::string raw = {};           // when set: sent as it is instead, then the connection closes
};

// The key and the certificate an HTTPS server presents.
struct TlsFiles
{
    std::string keyFile;
    std::string certificateFile;
};

class LoopbackServer
{
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // Port 0 takes a free one.
    explicit LoopbackServer(Handler handler = {}, const TlsFiles* tls = nullptr, unsigned short port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:<port>" or "https://...".
    std::string url() const { return m_url; }
    std::vector<SeenRequest> requests() const;
    std::size_t hits() const;
    // Without a handler: the reply for requests of the URI (path and query); "" stands for every
    // URI without a reply of its own. Unserved URIs get 404.
    void serve(const std::string& uri, Reply reply);
    // Closes the port; later connections are refused.
    void stop();

    // Called on a server thread.
    Reply answer(const SeenRequest& request);

private:
    Reply served(const std::string& uri) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stopped = false;
    Handler m_handler;
    std::map<std::string, Reply> m_replies;
    std::vector<SeenRequest> m_requests;
    // The server's threads end with it: a thread that made a TLS handshake and lived on to the
    // process's end would keep the TLS library's state for the thread past the library's cleanup.
    std::unique_ptr<Poco::ThreadPool> m_threads;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    std::string m_url;
};
} // namespace componentrt::test
