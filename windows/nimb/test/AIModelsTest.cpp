/*
 * Checks how the model list is fetched from an AI provider: the choice of endpoint, the reply
 * text, and delivery of that reply to a window. A loopback HTTP server plays the provider and
 * records each request under a mutex, since its handlers run on server threads while the test
 * thread reads. The last test runs the fetch on worker threads, then pumps its own message queue
 * so that the window procedure collects the posted replies.
 */
#include "windows/nimb/AIModels.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include "common/test/LogCapture.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"

using namespace Platform;

namespace
{
// Searched for in the captured log, so it has to be a text that no log line would hold by chance;
// rows that use "k" as their key are not covered by that search.
const std::string Key = "sk-secret-4242";

/// What the provider saw: each request's method, path and authorisation.
struct Seen
{
    std::mutex mutex;
    std::vector<std::string> requests;
};

class ProviderHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ProviderHandler(Seen& seen) : _seen(seen) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        {
            std::lock_guard<std::mutex> lock(_seen.mutex);
            // Recorded before the response is sent, so a client that has its reply can rely on the
            // request being in the list. A request without the header is stored with "-" in its
            // place.
            _seen.requests.push_back(request.getMethod() + " " + request.getURI() + " " +
                                     request.get("Authorization", "-"));
        }
        // The base URL selects this branch: ".../rejecting/" loses its last slash and gains
        // "/v1/models", which gives "/rejecting/v1/models".
        if (request.getURI().starts_with("/rejecting/"))
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED);
            response.send() << R"({"error":{"message":"Incorrect API key provided"}})";
            return;
        }
        response.send() << R"({"data":[{"id":"model-a"}]})";
    }

private:
    Seen& _seen;
};

class ProviderFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit ProviderFactory(Seen& seen) : _seen(seen) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // The server deletes the handler after its request, so whatever must last longer is kept
        // in the shared record.
        return new ProviderHandler(_seen);
    }

private:
    Seen& _seen;
};

/// A loopback provider.
class Provider
{
public:
    // Port 0 lets the system pick a free port, which url() then reads back from the server. The
    // server takes ownership of the factory and the parameters.
    Provider()
        : _server(new ProviderFactory(_seen), Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                  new Poco::Net::HTTPServerParams)
    {
        _server.start();
    }
    ~Provider() { _server.stopAll(true); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_server.port()); }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(_seen.mutex);
        return _seen.requests;
    }

private:
    // Declared before the server, so it is built first and destroyed last; the handlers hold a
    // reference to it.
    Seen _seen;
    Poco::Net::HTTPServer _server;
};

// Joins the values without escaping them, so they must not contain quotes or backslashes.
std::string payload(const std::string& provider, const std::string& key, const std::string& baseUrl)
{
    return R"({"provider":")" + provider + R"(","apiKey":")" + key + R"(","baseUrl":")" + baseUrl + "\"}";
}

/// A port on which nothing listens.
std::uint16_t closedPort()
{
    // Binding makes the system choose a free port; the socket closes on return, so a later
    // connection to that port finds no listener.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// Outlives a single test, so a test must clear it before collecting. It needs no lock as long as
// the messages are dispatched on the thread that reads it.
std::vector<std::string>& replies()
{
    static std::vector<std::string> list;
    return list;
}

LRESULT replyCollector(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_APP_POST_JSON)
        return defWindowProc(hwnd, message, wParam, lParam);
    // The message hands over a malloc'ed string in wParam, which the receiver must free after
    // copying it; lParam carries the call's number.
    char* text = reinterpret_cast<char*>(wParam);
    replies().push_back(std::to_string(lParam) + " " + text);
    std::free(text);
    return 0;
}
} // namespace

TEST(AIModelsTest, PresetsNameTheProvidersHttpsEndpointsAndCustomDropsOneSlash)
{
    struct Case
    {
        const char* provider;
        const char* baseUrl;
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        { "openai", "http://ignored.invalid", "https://api.openai.com/v1/models", "" },
        { "groq", "", "https://api.groq.com/openai/v1/models", "" },
        { "together", "", "https://api.together.xyz/v1/models", "" },
        { "mistral", "", "https://api.mistral.ai/v1/models", "" },
        { "custom", "http://h/api/", "http://h/api/v1/models", "" },
        { "custom", "http://h//", "http://h//v1/models", "" },
        { "custom", "", "", R"({"error":"Missing baseUrl for custom provider"})" },
        { "Custom", "http://h/", "", R"({"error":"Unknown provider"})" },
    };
    for (const Case& c : cases)
    {
        const ModelListEndpoint endpoint = modelListEndpoint(c.provider, c.baseUrl);
        EXPECT_EQ(endpoint.url, c.url) << c.provider;
        EXPECT_EQ(endpoint.error, c.error) << c.provider;
    }
}

TEST(AIModelsTest, RepliesAreTheProvidersAnswerOrOneErrorObjectAndTheKeyIsNeverLogged)
{
    Provider provider;
    LogCapture log("trace");
    struct Case
    {
        std::string payload;
        std::string reply;
        std::vector<std::string> requests;
    };
    const std::string models = R"({"data":[{"id":"model-a"}]})";
    // An empty request list means the call must fail without reaching this provider. A provider's
    // own 401 body is passed on unchanged, and text ahead of the JSON object is skipped.
    const Case cases[] = {
        { payload("custom", Key, provider.url() + "/"), models, { "GET /v1/models Bearer " + Key } },
        { payload("custom", Key, provider.url() + "/rejecting/"),
          R"({"error":{"message":"Incorrect API key provided"}})",
          { "GET /rejecting/v1/models Bearer " + Key } },
        { "before " + payload("custom", "k", provider.url()), models, { "GET /v1/models Bearer k" } },
        { payload("custom", Key, "http://127.0.0.1:" + std::to_string(closedPort())),
          R"({"error":"Failed to reach the AI provider"})", {} },
        { "no object here", R"({"error":"Invalid payload"})", {} },
        { R"({"provider":"custom",)", R"({"error":"Invalid payload"})", {} },
        { R"({"provider":"openai"})", R"({"error":"Missing provider or apiKey"})", {} },
        { payload("", Key, provider.url()), R"({"error":"Missing provider or apiKey"})", {} },
        { payload("openai", "", provider.url()), R"({"error":"Missing provider or apiKey"})", {} },
        { payload("custom", Key, ""), R"({"error":"Missing baseUrl for custom provider"})", {} },
        { payload("Custom", Key, provider.url()), R"({"error":"Unknown provider"})", {} },
    };
    // The provider's list grows over the whole loop, so each row compares only the entries added
    // since the previous one.
    std::size_t seen = 0;
    for (const Case& c : cases)
    {
        EXPECT_EQ(fetchAIModelsReply(c.payload), c.reply) << c.payload;
        const std::vector<std::string> requests = provider.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end()),
                  c.requests)
            << c.payload;
        seen = requests.size();
    }
    // Shows that the capture really received the fetch's log lines; without it the search for the
    // key below could pass on an empty log.
    EXPECT_TRUE(log.contains("Missing JSON property [apiKey]"));
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(Key), std::string::npos) << line;
}

TEST(AIModelsTest, TheWorkerAnswersItsCallOnceAsAJsonString)
{
    Provider provider;
    // A window class name can be registered only once per process, so the static keeps a repeated
    // run of this test from registering it again.
    static const bool registered = [] {
        WNDCLASSEXW windowClass;
        windowClass.lpfnWndProc = replyCollector;
        windowClass.lpszClassName = u"NimbTestModelsWindow";
        return registerClassEx(&windowClass) != 0;
    }();
    (void)registered;
    const HWND window = createWindowEx(0, u"NimbTestModelsWindow", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    replies().clear();
    // 12 comes back as the message's lParam and 3 as the "id" inside the JSON. Joining before the
    // next worker starts fixes the order of the two replies.
    std::thread worker(fetchAIModels, payload("custom", "k", provider.url()), window, 12, 3);
    worker.join();
    std::thread failing(fetchAIModels, std::string("{}"), window, 12, 4);
    failing.join();
    MSG msg;
    // The replies wait in this thread's queue, because this thread created the window; nothing
    // reaches the collector until they are dispatched here.
    while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        dispatchMessage(&msg);
    // The provider's body arrives as a JSON string with its quotes escaped, not as a nested
    // object, and a failure takes the same form. Comparing the whole list also catches a call that
    // is answered twice.
    EXPECT_EQ(replies(), (std::vector<std::string>{ R"(12 {"id":3,"reply":"{\"data\":[{\"id\":\"model-a\"}]}"})",
                                                    R"(12 {"id":4,"reply":"{\"error\":\"Missing provider or apiKey\"}"})" }));
    destroyWindow(window);
}
