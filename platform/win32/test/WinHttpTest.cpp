/*
 * Runs the platform's WinHTTP calls against servers on the loopback address and checks what a
 * caller gets back. request() walks the handles from session to connection to request and folds
 * the outcome into a Result, which the tests compare with what TestHandler echoed. The Poco server
 * gives well-formed, slow, chunked and TLS answers; the raw replies of
 * componentrt::test::LoopbackServer give bodies that end too early. Some tests read getLastError()
 * after request() has returned, so they rely on its closing of the handles to leave that value
 * alone.
 */
#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/WinHttp.hpp"

#include "LoopbackServer.hpp"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace Platform;

namespace
{
// Lets the slow handler answer once the test is over.
struct Gate
{
    // Guards open, which the test's thread writes and a handler's thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    // Goes from false to true once and is not reset, so a slow request that comes late does not
    // wait.
    bool open = false;
};

// The path picks the answer: /slow waits at the gate and then echoes, /401 refuses, /big sends
// 20000 bytes, and other paths echo method, path and body.
class TestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit TestHandler(Gate& gate) : gate(gate) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        // The body is read to its end before the path is looked at, so the refusal too leaves
        // nothing unread.
        Poco::StreamCopier::copyToString(request.stream(), body);
        const std::string& path = request.getURI();
        if (path == "/slow")
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            // The predicate covers a gate opened before the wait began as well as a spurious
            // wake-up.
            gate.cv.wait(lock, [this] { return gate.open; });
        }
        if (path == "/401")
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.send() << "{\"error\":\"bad key\"}";
            return;
        }
        // "(none)" marks a request without the header, and so differs from the empty string
        // customHeader() gives when its query fails.
        response.set("X-Echo-Auth", request.get("Authorization", "(none)"));
        response.set("X-Echo-Type", request.get("Content-Type", "(none)"));
        // The header fields must be set before send(), which writes them out. The short answers
        // name no length, so Poco ends them by closing the connection; /big takes the chunked path
        // through the reader.
        response.setChunkedTransferEncoding(path == "/big");
        std::ostream& out = response.send();
        if (path == "/big")
            out << std::string(20000, 'b');
        else
            out << request.getMethod() << " " << path << " " << body;
    }

private:
    Gate& gate;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(Gate& gate) : gate(gate) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco's server owns the handler and deletes it after the request.
        return new TestHandler(gate);
    }

private:
    Gate& gate;
};

// An HTTP or HTTPS server on a free loopback port.
class LoopbackServer
{
public:
    explicit LoopbackServer(bool secure)
    {
        // Port 0 lets the system pick a free port; url() asks the socket which one it was.
        const Poco::Net::SocketAddress address("127.0.0.1", 0);
        if (secure)
        {
            // VERIFY_NONE is about the client's certificate, which this server does not ask for.
            // The client still checks the server's own.
            Poco::Net::Context::Ptr context = new Poco::Net::Context(
                Poco::Net::Context::TLS_SERVER_USE, WIN32_TEST_DATA "/selfsigned.key",
                WIN32_TEST_DATA "/selfsigned.crt", "", Poco::Net::Context::VERIFY_NONE);
            socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 16, context);
        }
        else
            socket = std::make_unique<Poco::Net::ServerSocket>(address);
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(4);
        // The server takes ownership of the factory and the parameters, and shares the socket.
        server = std::make_unique<Poco::Net::HTTPServer>(new Factory(gate), *socket, params);
        server->start();
    }
    ~LoopbackServer()
    {
        {
            // The gate opens before the server stops: a handler still waiting would otherwise stay
            // blocked on a gate about to be destroyed. The lock ends before the notify, so a woken
            // handler can take it at once.
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.open = true;
        }
        gate.cv.notify_all();
        server->stopAll(true);
    }
    std::u16string url(const std::string& scheme, const std::string& path) const
    {
        return utf8ToUtf16(scheme + "://127.0.0.1:" + std::to_string(socket->address().port()) + path);
    }

private:
    // Declared first and so destroyed last, because the handlers hold a reference to it.
    Gate gate;
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

struct Result
{
    // An HTTP status, or 0 for a timeout, or -1 when the URL or the exchange failed in another
    // way.
    int status = -1;
    std::string body;
    std::u16string echoedAuth;
    DWORD bodyError = 0; // of the query or read that failed while reading the body
};

std::u16string customHeader(HINTERNET request, const char16_t* name)
{
    char16_t value[256];
    // The size is in bytes, not characters: 512 for the 256 UTF-16 units.
    DWORD size = sizeof value;
    return winHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value, &size, nullptr) ? value : u"";
}

// Reads the body as the host's transport does; false when a query or a read fails.
bool readBody(HINTERNET request, std::string& body)
{
    DWORD available = 0;
    while (winHttpQueryDataAvailable(request, &available))
    {
        // Zero bytes available is the regular end of the body; a failed query leaves the loop and
        // returns false instead.
        if (available == 0)
            return true;
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (!winHttpReadData(request, chunk.data(), available, &read))
            return false;
        // A read may give fewer bytes than were announced, so just those are kept. What came
        // before a failure stays in body.
        body.append(chunk, 0, read);
    }
    return false;
}

// One request the way the host's transport makes it.
Result request(const std::u16string& verb, const std::u16string& url, const std::string& authorization,
               const std::string& body, int timeoutSeconds)
{
    Result result;
    char16_t host[256];
    char16_t path[8192];
    URL_COMPONENTS parts;
    parts.lpszHostName = host;
    // The capacity counts characters and includes the terminating zero.
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 8192;
    // No handle is open yet, so there is nothing to close on this way out.
    if (!winHttpCrackUrl(url.c_str(), 0, 0, &parts))
        return result;
    HINTERNET session = winHttpOpen(u"NIMB", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    // WinHTTP takes milliseconds, for resolving, connecting, sending and receiving: 1 becomes 1000
    // for each. With 0 the defaults stay.
    if (timeoutSeconds > 0)
        winHttpSetTimeouts(session, timeoutSeconds * 1000, timeoutSeconds * 1000, timeoutSeconds * 1000,
                           timeoutSeconds * 1000);
    HINTERNET connection = winHttpConnect(session, host, parts.nPort, 0);
    HINTERNET req = winHttpOpenRequest(connection, verb.c_str(), path, nullptr, nullptr, nullptr,
                                       parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    std::u16string headers = u"Content-Type: application/json\r\n";
    if (!authorization.empty())
        headers += u"Authorization: " + utf8ToUtf16(authorization) + u"\r\n";
    // A length of -1 has the call measure the zero-terminated string itself.
    winHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
    // The whole body goes along with the send, so its length and the total are the same. The
    // response is awaited only after a successful send, and a failure of either is sorted into
    // timeout or other.
    if (!winHttpSendRequest(req, nullptr, 0, body.empty() ? nullptr : body.data(), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0) ||
        !winHttpReceiveResponse(req, nullptr))
        result.status = getLastError() == ERROR_WINHTTP_TIMEOUT ? 0 : -1;
    else
    {
        // The number flag has the status written as a DWORD instead of text.
        DWORD status = 0, size = sizeof status;
        winHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                            nullptr);
        result.status = static_cast<int>(status);
        result.echoedAuth = customHeader(req, u"X-Echo-Auth");
        // The error is fetched before another call can replace it. The status and the bytes
        // already read are kept beside it.
        if (!readBody(req, result.body))
            result.bodyError = getLastError();
    }
    // Closed from the innermost handle outwards, also after a failure.
    winHttpCloseHandle(req);
    winHttpCloseHandle(connection);
    winHttpCloseHandle(session);
    return result;
}
} // namespace

TEST(WinHttp, CrackUrl)
{
    struct Case
    {
        std::u16string url;
        BOOL ok;
        int scheme;
        INTERNET_PORT port;
        std::u16string host;
        std::u16string path;
    };
    // Covers default ports (443 and 80), an empty path, and a query string that stays in the path.
    // Refused are a missing scheme, ftp, a port above 65535, and a host of 256 characters, which
    // with its terminator needs 257 places.
    const Case cases[] = {
        {u"https://api.example.test/v1/models", TRUE, INTERNET_SCHEME_HTTPS, 443, u"api.example.test", u"/v1/models"},
        {u"http://127.0.0.1:8080/v1/chat/completions?x=1", TRUE, INTERNET_SCHEME_HTTP, 8080, u"127.0.0.1",
         u"/v1/chat/completions?x=1"},
        {u"http://host", TRUE, INTERNET_SCHEME_HTTP, 80, u"host", u""},
        {u"host/path", FALSE, 0, 0, u"", u""},
        {u"ftp://host/x", FALSE, 0, 0, u"", u""},
        {u"http://host:99999/x", FALSE, 0, 0, u"", u""},
        {u"https://" + std::u16string(256, u'h') + u"/x", FALSE, 0, 0, u"", u""},
    };
    for (const Case& c : cases)
    {
        // Fresh buffers for each case, so that one case's result cannot pass for the next one's.
        char16_t host[256];
        char16_t path[8192];
        URL_COMPONENTS parts;
        parts.lpszHostName = host;
        parts.dwHostNameLength = 256;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = 8192;
        ASSERT_EQ(winHttpCrackUrl(c.url.c_str(), 0, 0, &parts), c.ok) << utf16ToUtf8(c.url);
        if (!c.ok)
            continue;
        EXPECT_EQ(parts.nScheme, c.scheme);
        EXPECT_EQ(parts.nPort, c.port);
        EXPECT_EQ(std::u16string(host), c.host);
        EXPECT_EQ(std::u16string(path), c.path);
    }
}

TEST(WinHttp, StatusBodyAndHeadersFromALoopbackServer)
{
    LoopbackServer server(false);
    const Result posted = request(u"POST", server.url("http", "/echo"), "Bearer k-1", "{\"a\":1}", 30);
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, "POST /echo {\"a\":1}");
    EXPECT_EQ(posted.echoedAuth, u"Bearer k-1");
    const Result anonymous = request(u"GET", server.url("http", "/echo"), "", "", 0);
    EXPECT_EQ(anonymous.echoedAuth, u"(none)");
    // The trailing space is the echo's separator before an empty body.
    EXPECT_EQ(anonymous.body, "GET /echo ");
    const Result refused = request(u"POST", server.url("http", "/401"), "Bearer bad", "{}", 30);
    // A refusal by the server is a completed exchange: its status and body arrive like those of a
    // 200.
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "{\"error\":\"bad key\"}");
    EXPECT_EQ(request(u"GET", server.url("http", "/big"), "", "", 30).body, std::string(20000, 'b'));
}

TEST(WinHttp, TimeOutGives12002)
{
    // The slow handler answers only once the test is over, so the request ends by its own
    // timeout of a second, whatever the machine's load; the bound is one no loaded machine
    // reaches, for a timeout read in the wrong unit.
    LoopbackServer server(false);
    const auto start = std::chrono::steady_clock::now();
    const Result result = request(u"POST", server.url("http", "/slow"), "", "{}", 1);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(getLastError(), ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(result.body, "");
    // If the 1000 milliseconds were taken as seconds, the wait would be over 16 minutes, far
    // beyond this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST(WinHttp, SelfSignedHttpsIsRefused)
{
    LoopbackServer server(true);
    const Result result = request(u"POST", server.url("https", "/echo"), "", "{}", 5);
    // The certificate is refused before there is an HTTP answer, hence -1 and not a status.
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(getLastError(), ERROR_WINHTTP_SECURE_FAILURE);
    EXPECT_EQ(result.body, "");
}

TEST(WinHttp, ClosedPortAndBadHandles)
{
    // A port that was free a moment ago: nothing listens there.
    INTERNET_PORT port = 0;
    {
        // The inner scope closes the probe before the request is made; while it listened, a
        // connection would succeed.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    const std::u16string url = utf8ToUtf16("http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(request(u"GET", url, "", "", 2).status, -1);
    EXPECT_FALSE(winHttpCloseHandle(nullptr));
    EXPECT_EQ(winHttpConnect(nullptr, u"h", 80, 0), nullptr);
    // Makes the named call fail, so the open below must give a null handle.
    failCall("WinHttpOpen");
    EXPECT_EQ(winHttpOpen(u"NIMB", 0, nullptr, nullptr, 0), nullptr);
}

TEST(WinHttp, ABodyCutOffByItsConnectionFails)
{
    componentrt::test::LoopbackServer server;
    // Ends without the blank line: each case adds its own framing header and then closes the
    // header block.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    // 500 bytes, which is 1f4 as a chunk size; the cut chunk announces 3e8, that is 1000.
    const std::string half(500, 'a');
    struct Case
    {
        const char* name;
        std::string raw;
        DWORD error; // after the body's bytes
    };
    // The whole chunked case also carries an upper-case size, a chunk extension and a trailer,
    // none of which may reach the body. In the size-line case the lone "1" has no line end, so it
    // is not yet a size; "zz" is no hexadecimal number.
    const Case cases[] = {
        {"fixed length, whole", head + "Content-Length: 500\r\n\r\n" + half, ERROR_SUCCESS},
        {"fixed length, cut", head + "Content-Length: 1000\r\n\r\n" + half, ERROR_WINHTTP_CONNECTION_ERROR},
        {"chunked, whole", head + "Transfer-Encoding: chunked\r\n\r\n1F4;x=1\r\n" + half + "\r\n0\r\nX-T: 1\r\n\r\n",
         ERROR_SUCCESS},
        {"chunked, cut in a chunk", head + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + half,
         ERROR_WINHTTP_CONNECTION_ERROR},
        {"chunked, cut before the last chunk", head + "Transfer-Encoding: chunked\r\n\r\n1f4\r\n" + half + "\r\n",
         ERROR_WINHTTP_CONNECTION_ERROR},
        {"chunked, cut in a size line", head + "Transfer-Encoding: chunked\r\n\r\n1f4\r\n" + half + "\r\n1",
         ERROR_WINHTTP_CONNECTION_ERROR},
        {"chunked, broken size", head + "Transfer-Encoding: chunked\r\n\r\n1f4\r\n" + half + "\r\nzz\r\n",
         ERROR_WINHTTP_CONNECTION_ERROR},
    };
    for (const Case& c : cases)
    {
        componentrt::test::Reply reply;
        reply.raw = c.raw;
        server.serve("/cut", reply);
        const Result result = request(u"GET", utf8ToUtf16(server.url() + "/cut"), "", "", 5);
        EXPECT_EQ(result.status, 200) << c.name;
        // The 500 bytes are delivered in the cut cases too; bodyError alone tells a cut body from
        // a whole one.
        EXPECT_EQ(result.body, half) << c.name;
        EXPECT_EQ(result.bodyError, c.error) << c.name;
    }
}
