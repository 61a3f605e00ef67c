/*
 * Checks the HTTP transport for AI requests against real sockets on the loopback address. A Poco
 * server whose handler records each request covers ordinary replies, while RawServer writes bytes
 * by hand for replies a proper server would not send. Tests go through post(), which uses the
 * registered transport and waits for its completion, or call winHttpRequest directly. A completed
 * exchange gives the HTTP status, even an error status; a time-out gives 0 and other failures give
 * -1, both with an empty body.
 */
#include <gtest/gtest.h>

#include "common/ProcUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/WinHttp.hpp"
#include "windows/nimb/WinHttpTransport.hpp"

#include "LoopbackServer.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <chrono>
#include <future>
#include <thread>

namespace
{
// Its "sk-test" part is what the log is searched for, to show that the key is not written there.
const char* const Key = "Bearer sk-test-0123456789";

// What the server saw of the last request.
struct Seen
{
    // Guards the strings and the flag, which server threads write and the test reads; the counter
    // is atomic and needs no lock.
    std::mutex mutex;
    std::string method;
    std::string contentType;
    std::string authorization;
    // Tells a missing header from an empty one, since authorization is "" in both cases.
    bool hasAuthorization = false;
    std::string body;
    std::atomic<int> requests{0};
};

// The path selects the reply: /bytes/N sends N bytes, /401 an error with a JSON body, /delay waits
// first, and other paths echo method, path and body.
class Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(Seen& seen) : _seen(seen) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        {
            std::lock_guard<std::mutex> lock(_seen.mutex);
            _seen.method = request.getMethod();
            _seen.contentType = request.get("Content-Type", "");
            _seen.hasAuthorization = request.has("Authorization");
            _seen.authorization = request.get("Authorization", "");
            _seen.body = body;
        }
        ++_seen.requests;
        if (request.getURI() == "/delay")
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (request.getURI().starts_with("/bytes/"))
        {
            // A reply of the asked size, written in pieces.
            std::size_t left = std::stoull(request.getURI().substr(7));
            response.setContentLength64(static_cast<Poco::UInt64>(left));
            std::ostream& out = response.send();
            const std::string piece(1 << 20, 'x');
            // Pieces are 1 MiB, so 67108864 bytes take 64 rounds and one byte more takes a 65th.
            // The stream turns bad when the client hangs up, which ends the loop early.
            while (left > 0 && out)
            {
                const std::size_t n = std::min(left, piece.size());
                out.write(piece.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
            return;
        }
        if (request.getURI() == "/401")
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.send() << "{\"error\":{\"message\":\"Incorrect API key\"}}";
            return;
        }
        response.send() << "reply to " << request.getMethod() << ' ' << request.getURI() << ": " << body;
    }

private:
    Seen& _seen;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(Seen& seen) : _seen(seen) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The Poco server takes ownership and deletes the handler after the request.
        return new Handler(_seen);
    }

private:
    Seen& _seen;
};

// Serves each connection on 127.0.0.1 in turn with serve, which gets the connection after its
// request (or a TLS hello) was read and the flag that ends the server; its own thread.
class RawServer
{
public:
    using Serve = std::function<void(Poco::Net::StreamSocket&, const std::atomic<bool>& stop)>;

    // Port 0 lets the system choose a free port, which port() then reports.
    explicit RawServer(Serve serve)
        : _serve(std::move(serve))
        , _socket(Poco::Net::SocketAddress("127.0.0.1", 0))
        , _thread([this] { run(); })
    {
    }
    // The join waits for the connection being served, so a long-running serve function has to
    // watch the stop flag.
    ~RawServer()
    {
        _stop = true;
        _thread.join();
    }
    std::uint16_t port() const { return _socket.address().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1/chat"; }

private:
    void run()
    {
        while (!_stop)
        {
            // Waits 50 ms at most, so that a stop is noticed even when nobody connects.
            if (!_socket.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket client = _socket.acceptConnection();
            // A client that connects and stays silent holds the thread for one second, then the
            // receive throws and the next connection gets its turn.
            client.setReceiveTimeout(Poco::Timespan(1, 0));
            try
            {
                char buffer[4096];
                // One read of up to 4096 bytes, whose content is dropped.
                client.receiveBytes(buffer, sizeof buffer);
                _serve(client, _stop);
            }
            catch (const Poco::Exception&)
            {
                // The client gave up first.
            }
        }
    }

    const Serve _serve;
    Poco::Net::ServerSocket _socket;
    std::atomic<bool> _stop{false};
    // Declared last, so that the members run() uses are constructed before the thread starts.
    std::thread _thread;
};

// Answers every connection with one fixed plain HTTP reply, whatever it was sent.
void cannedReply(Poco::Net::StreamSocket& client, const std::atomic<bool>&)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
    client.sendBytes(reply.data(), static_cast<int>(reply.size()));
    // Ends the sending side, then reads until the client closes. Closing with unread input could
    // reset the connection and lose the reply on its way.
    client.shutdownSend();
    char buffer[4096];
    while (client.receiveBytes(buffer, sizeof buffer) > 0)
    {
    }
}

// Answers with a head sent at once, then drips the rest a byte at a time, each well within the
// request's per-phase time-out, for up to twenty seconds.
RawServer::Serve dripping(std::string head, std::string dripped)
{
    // Captures copies, because the function runs on the server's thread after dripping() has
    // returned.
    return [head, dripped](Poco::Net::StreamSocket& client, const std::atomic<bool>& stop)
    {
        if (!head.empty())
            client.sendBytes(head.data(), static_cast<int>(head.size()));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Repeats the dripped text without end at five bytes a second: "1\r\nx\r\n" has six bytes,
        // so one chunk takes about 1.2 seconds.
        for (std::size_t i = 0; !stop && std::chrono::steady_clock::now() < end; ++i)
        {
            client.sendBytes(&dripped[i % dripped.size()], 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
}

struct Completion
{
    // A value no test expects, so a status that was never set stands out.
    int status = 1000;
    std::string body;
    std::string threadName;
};

class WinHttpTransportTest : public ::testing::Test
{
protected:
    WinHttpTransportTest()
        : server(new Factory(seen), Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                 new Poco::Net::HTTPServerParams)
    {
        server.start();
        registerAIHttpTransport();
    }
    ~WinHttpTransportTest() override
    {
        // Stops the server and aborts open connections before the transport is unregistered.
        // Clearing the failures keeps an armed failCall from reaching the next test.
        server.stopAll(true);
        setAIHttpTransport(nullptr);
        Platform::clearFailures();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    // Sends through the registered transport and waits for the completion, for as long as it takes
    // (a 64 MiB reply under a sanitizer on a loaded machine takes long; the test's limit ends a hang).
    static Completion post(const std::string& target, const std::string& body, const std::string& authorization,
                           int timeoutSecs)
    {
        // Shared because a promise cannot be copied as a std::function's target must be; it also
        // keeps the promise alive until the completing thread is done with it.
        auto promise = std::make_shared<std::promise<Completion>>();
        std::future<Completion> done = promise->get_future();
        getAIHttpTransport()(AIHttpRequest{target, body, authorization, timeoutSecs},
                             [promise](int status, std::string reply) {
                                 // The name is read inside the callback, so it is that of the
                                 // thread that completes the request.
                                 promise->set_value(Completion{status, std::move(reply), ProcUtil::getThreadName()});
                             });
        return done.get();
    }

    // Declared before server, whose handlers refer to it, and so destroyed after it.
    Seen seen;
    Poco::Net::HTTPServer server;
};

TEST_F(WinHttpTransportTest, PostCarriesTheBodyAndHeadersOnItsOwnThread)
{
    LogCapture log;
    const Completion reply = post(url("/v1/chat/completions"), "{\"model\":\"m\"}", Key, 30);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "reply to POST /v1/chat/completions: {\"model\":\"m\"}");
    EXPECT_EQ(reply.threadName, "aihttp");
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.contentType, "application/json");
    EXPECT_EQ(seen.authorization, Key);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
}

TEST_F(WinHttpTransportTest, EmptyAuthorizationSendsNoHeader)
{
    EXPECT_EQ(post(url("/x"), "{}", "", 30).status, 200);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_FALSE(seen.hasAuthorization);
    EXPECT_EQ(seen.contentType, "application/json");
}

TEST_F(WinHttpTransportTest, GetSendsTheSameHeadersAndNoBody)
{
    // Calls the blocking function directly, so the result comes back on the test's own thread.
    const HttpResult result = winHttpRequest(u"GET", url("/v1/models"), Key, "", 30);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "reply to GET /v1/models: ");
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.contentType, "application/json");
    EXPECT_EQ(seen.authorization, Key);
    EXPECT_EQ(seen.body, "");
}

TEST_F(WinHttpTransportTest, ErrorStatusPassesTheProviderBodyOn)
{
    // An error status is still a complete exchange, so the caller gets the body with the server's
    // explanation.
    const Completion reply = post(url("/401"), "{}", Key, 30);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "{\"error\":{\"message\":\"Incorrect API key\"}}");
}

TEST_F(WinHttpTransportTest, AReplyBeyondTheCapFailsTheRequest)
{
    LogCapture log("error");
    // A reply of exactly the cap still passes and logs nothing; one byte more fails as a whole,
    // and the part already received is not handed on.
    const HttpResult fitting = winHttpRequest(u"GET", url("/bytes/" + std::to_string(MaxHttpReplyBytes)), Key, "", 30);
    EXPECT_EQ(fitting.status, 200);
    EXPECT_EQ(fitting.body.size(), MaxHttpReplyBytes);
    EXPECT_FALSE(log.contains("is larger than"));

    const Completion over = post(url("/bytes/" + std::to_string(MaxHttpReplyBytes + 1)), "{}", Key, 30);
    EXPECT_EQ(over.status, -1);
    EXPECT_EQ(over.body, "");
    EXPECT_TRUE(log.contains("HTTP reply with status 200 is larger than 67108864 bytes: request failed"));
}

TEST_F(WinHttpTransportTest, AReplyCutOffInItsBodyFailsTheRequest)
{
    componentrt::test::LoopbackServer cutting;
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const std::string half(500, 'a');
    // Both replies announce 1000 bytes, the second as a chunk of hexadecimal 3e8, and deliver 500.
    // The half must not pass for a complete body.
    for (const std::string& raw : {head + "Content-Length: 1000\r\n\r\n" + half,
                                   head + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + half})
    {
        // A fresh capture for each round, so the first round's message cannot satisfy the second.
        LogCapture log("error");
        componentrt::test::Reply cut;
        cut.raw = raw;
        cutting.serve("/v1/chat", cut);
        const Completion reply = post(cutting.url() + "/v1/chat", "{}", Key, 5);
        EXPECT_EQ(reply.status, -1) << raw.substr(0, 60);
        EXPECT_EQ(reply.body, "");
        EXPECT_TRUE(log.contains("HTTP reply with status 200 broke off after 500 bytes (error 12030): request failed"))
            << raw.substr(0, 60);
    }
}

TEST_F(WinHttpTransportTest, TimeOutsOfZeroOrLessAreNotSetAndHugeOnesDoNotOverflow)
{
    const Platform::WinHttpTimeouts unset;
    const Platform::WinHttpTimeouts longest{INT_MAX, INT_MAX, INT_MAX};
    // Zero and -1 must leave the default time-outs in place. INT_MAX seconds do not fit an int as
    // milliseconds, so the value is limited to INT_MAX instead of wrapping to a negative number.
    // The delayed reply gives a wrongly tiny time-out the chance to strike.
    for (const auto& [timeout, sent] : {std::pair{0, unset}, std::pair{-1, unset}, std::pair{INT_MAX, longest}})
    {
        EXPECT_EQ(winHttpRequest(u"POST", url("/delay"), "", "{}", timeout).status, 200) << timeout;
        EXPECT_EQ(Platform::lastSentTimeouts(), sent) << timeout;
    }
}

TEST_F(WinHttpTransportTest, SilentServerTimesOutWithStatusZero)
{
    // The system completes connections to a listening socket without accept, so the client can
    // connect and send but gets no reply.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0)); // never accepts
    const Completion reply =
        post("http://127.0.0.1:" + std::to_string(silent.address().port()) + "/v1/chat", "{}", Key, 1);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.threadName, "aihttp");
    // The request's own second ended it, not a default time-out of half a minute.
    EXPECT_EQ(Platform::lastSentTimeouts(), (Platform::WinHttpTimeouts{1000, 1000, 1000}));
}

TEST_F(WinHttpTransportTest, AReplyThatDripsEndsAsATimeOutAtTheRequestsDeadline)
{
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // Each case drips in another part of the reply. The announced 100000000 bytes exceed the cap,
    // yet a time-out is expected, so the cap has to count the bytes received. The header case
    // never sends the blank line that would end the head.
    const struct
    {
        const char* what;
        std::string head;
        std::string dripped;
    } cases[] = {
        {"body of fixed length", head + "Content-Length: 100000000\r\n\r\n", "x"},
        {"chunked body", head + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
        {"headers", head, "X-Slow: abcdefghijklmnopqrstuvwxyz\r\n"},
    };
    for (const auto& c : cases)
    {
        // Made anew for each case; its destructor sets the stop flag, which ends the drip after
        // the current pause.
        RawServer drip(dripping(c.head, c.dripped));
        LogCapture log("error");
        const auto start = std::chrono::steady_clock::now();
        // Two seconds for the whole exchange; each byte comes well within two seconds of the last.
        const Completion reply = post(drip.url(), "{}", Key, 2);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.status, 0) << c.what;
        EXPECT_EQ(reply.body, "") << c.what;
        // The drip goes on for twenty seconds: only the deadline ends the request sooner.
        EXPECT_LT(took, std::chrono::seconds(15)) << c.what;
        EXPECT_TRUE(log.contains("HTTP request did not end within 2 s: request timed out")) << c.what;
    }
}

TEST_F(WinHttpTransportTest, HttpsOpensASecureRequest)
{
    // The same server and port serve both requests. The plain one succeeding shows that the server
    // answers, so the failure of the second comes from the TLS handshake.
    RawServer plain(cannedReply);
    const std::string at = "127.0.0.1:" + std::to_string(plain.port()) + "/v1/models";
    const HttpResult http = winHttpRequest(u"GET", "http://" + at, "", "", 5);
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.body, "plain");
    const HttpResult https = winHttpRequest(u"GET", "https://" + at, "", "", 5);
    EXPECT_EQ(https.status, -1); // the handshake meets a plain reply
    EXPECT_EQ(https.body, "");
}

TEST_F(WinHttpTransportTest, FailuresGiveMinusOneAndReachNoHandler)
{
    std::uint16_t closedPort = 0;
    {
        // Binds a free port and closes it again at the end of the block, so that nothing listens
        // there when it is used.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = probe.address().port();
    }
    const std::string port = std::to_string(server.port());
    // A refused connection, a missing scheme, a foreign scheme, a host name of 256 characters and
    // a path of 8192 including its slash.
    const std::string cases[] = {
        "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
        "127.0.0.1:" + port + "/no-scheme",
        "ftp://127.0.0.1:" + port + "/x",
        "http://" + std::string(256, 'a') + ":" + port + "/x",
        "http://127.0.0.1:" + port + "/" + std::string(8191, 'p'),
    };
    for (const std::string& target : cases)
    {
        const Completion reply = post(target, "{}", Key, 5);
        EXPECT_EQ(reply.status, -1) << target.substr(0, 40);
        EXPECT_EQ(reply.body, "");
    }
    // Four of the addresses carry the port of the running server, so a request that slipped
    // through would be counted here.
    EXPECT_EQ(seen.requests, 0);
}

TEST_F(WinHttpTransportTest, AThreadThatCannotStartCompletesAtOnceWithMinusOne)
{
    // Makes the thread's start fail, so the transport has to report the failure itself.
    Platform::failCall("_beginthreadex");
    std::thread::id completedOn;
    int status = 1000;
    // Captures locals by reference, which relies on the callback running before this call returns;
    // the thread ids compared below confirm that it ran on the caller's thread.
    getAIHttpTransport()(AIHttpRequest{url("/x"), "{}", Key, 30}, [&](int s, std::string) {
        status = s;
        completedOn = std::this_thread::get_id();
    });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(completedOn, std::this_thread::get_id());
    EXPECT_EQ(seen.requests, 0);
}
} // namespace
