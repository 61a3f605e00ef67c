/*
 * Exercises the bridge between a tab's page and the server over in-process sockets. Lines from the
 * page enter through processMessage(): HULLO connects the tab and starts its reader thread, other
 * MSG lines go to the server, and CALL lines are answered through a hook. What the server sends
 * back is turned by the reader into a script and posted to the tab's window, whose test procedure
 * records it in deliveries(). TestServer plays the server's end. The recording runs when the test
 * thread pumps its messages, so tests must wait for deliveries before they look at them.
 */
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/test/WebViewFixture.hpp"
#include "wsd/MIRLWSD.hpp"

using namespace Platform;

namespace
{
constexpr int ViewId = 5;
const std::string TabUrl = "file:///home/user/a%20b.odt";

// Keeps the window as well as the text, so a test can see where a message went after its tab
// moved.
struct Delivery
{
    HWND window;
    UINT message;
    int viewId;
    std::string text;
};

// Shared by all test windows and tests, hence cleared in SetUp() and TearDown(). It has no lock:
// the window procedure fills it on the thread that created the windows, which is also the one that
// reads it.
std::vector<Delivery>& deliveries()
{
    static std::vector<Delivery> list;
    return list;
}

/// Stands for the host's window procedure: takes the payload and frees it.
LRESULT collectingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_APP_EXECUTE_SCRIPT && message != WM_APP_POST_JSON)
        return defWindowProc(hwnd, message, wParam, lParam);
    char* text = reinterpret_cast<char*>(wParam);
    // The record copies the text into a string, so the payload can be freed right after it.
    deliveries().push_back({hwnd, message, static_cast<int>(lParam), text});
    std::free(text);
    return 0;
}

HWND makeWindow()
{
    // The class is registered once per process, however many windows are made.
    static const bool registered = [] {
        WNDCLASSEXW windowClass;
        windowClass.lpfnWndProc = collectingProc;
        windowClass.lpszClassName = u"NimbTestPageWindow";
        return registerClassEx(&windowClass) != 0;
    }();
    (void)registered;
    return createWindowEx(0, u"NimbTestPageWindow", u"", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
}

/// Serves the calling thread's messages until count deliveries have arrived (or 10 s).
bool waitForDeliveries(std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (deliveries().size() < count && std::chrono::steady_clock::now() < deadline)
    {
        MSG msg;
        // Peeking does not block, so the deadline is still checked when nothing arrives.
        if (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            dispatchMessage(&msg);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return deliveries().size() >= count;
}

void pumpAll()
{
    MSG msg;
    while (peekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
        dispatchMessage(&msg);
}

/// Open in-process descriptors, probed without side effects.
int openFakeDescriptors()
{
    // A descriptor is opened and closed at once to learn an upper bound, then each number below it
    // is polled. A poll with timeout 0 takes no data; Nval marks a number that is not open. Tests
    // compare the count before and after.
    const int top = fakeSocketSocket();
    fakeSocketClose(top);
    int open = 0;
    for (int fd = 0; fd < top; ++fd)
    {
        FakePollFd probe{fd, 0, 0};
        fakeSocketPoll(&probe, 1, 0);
        open += probe.revents != FakePoll::Nval;
    }
    return open;
}

// Builds the script expected for a message. The payload is Base64, so quotes, NUL bytes and
// "</script>" cannot break it; binary messages are decoded by atob() in the page and text by
// b64d().
std::string script(bool binary, const std::string& message)
{
    return std::string("window.TheFakeWebSocket.onmessage({'data': window.") + (binary ? "atob('" : "b64d('") +
           Util::base64Encode(message) + "')});";
}

/// The server message a delivery script carries.
std::string decodeScript(const std::string& text)
{
    // The second "window." stands at 43, so a search from 40 skips the one at the start; the
    // payload begins after the next "('". The 5 characters cut from the end are "')});".
    const std::size_t start = text.find("('", text.find("window.", 40)) + 2;
    return Util::base64Decode(text.substr(start, text.size() - start - 5));
}

/// A listening client socket in place of the server's, accepting one connection.
class TestServer
{
public:
    explicit TestServer(bool listenNow = true)
    {
        _listener = fakeSocketSocket();
        fakeSocketListen(_listener);
        // Accepting blocks, so it has a thread of its own, started even when the listener is not
        // announced yet. That thread writes _fd, so the other methods join it through accepted()
        // before they use the descriptor.
        _acceptor = std::thread([this] { _fd = fakeSocketAccept4(_listener); });
        if (listenNow)
            listen();
    }
    ~TestServer()
    {
        MIRLWSD::ClientListenFD = -1;
        // Closing the listener releases an accept that no tab ever answered; joining before that
        // would wait forever.
        fakeSocketClose(_listener);
        if (_acceptor.joinable())
            _acceptor.join();
        closeConnection();
    }

    void listen() { MIRLWSD::ClientListenFD = _listener; }

    /// The next message from the tab; "<none>" when none comes within 5 s.
    std::string read()
    {
        accepted();
        FakePollFd poll{_fd, FakePoll::In, 0};
        if (fakeSocketPoll(&poll, 1, 5000) <= 0)
            return "<none>";
        std::string message(static_cast<std::size_t>(fakeSocketAvailableDataLength(_fd)), '\0');
        message.resize(static_cast<std::size_t>(std::max<int64_t>(0, fakeSocketRead(_fd, message.data(), message.size()))));
        return message;
    }

    bool nothingToRead()
    {
        accepted();
        FakePollFd poll{_fd, FakePoll::In, 0};
        // Proves silence for 50 ms only, which is why it follows a read() of the last message
        // expected.
        return fakeSocketPoll(&poll, 1, 50) == 0;
    }

    void write(const std::string& message)
    {
        accepted();
        fakeSocketWrite(_fd, message.data(), static_cast<int64_t>(message.size()));
    }

    void closeConnection()
    {
        accepted();
        if (_fd >= 0)
            fakeSocketClose(_fd);
        _fd = -1;
    }

    bool pending()
    {
        FakePollFd poll{_listener, FakePoll::In, 0};
        return fakeSocketPoll(&poll, 1, 0) > 0;
    }

private:
    void accepted()
    {
        if (_acceptor.joinable())
            _acceptor.join();
    }

    int _listener = -1;
    int _fd = -1;
    std::thread _acceptor;
};

// Stands in for the host's table of calls: it answers one keyword at once and returns false for
// others, which the bridge then logs as unhandled.
bool testCallRow(DocumentTab& tab, int callId, std::u16string_view keyword)
{
    if (keyword != u"GETRECENTDOCS")
        return false;
    sendCallReply(tab.window.load(), tab.viewId, callId, Poco::Dynamic::Var(std::string("[]")));
    return true;
}

class PageBridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        deliveries().clear();
        // Counted before newTab() opens a socket, so TearDown() expects the tab's own socket to be
        // closed as well.
        _baseline = openFakeDescriptors();
        _window = makeWindow();
        newTab(File);
    }

    void TearDown() override
    {
        // The reader uses the tab and posts to its window, so it is stopped before either goes.
        stopReaderThread(tab());
        gTabs.erase(ViewId);
        destroyWindow(_window);
        setPageCommandHooks(nullptr, nullptr);
        pumpAll();
        deliveries().clear();
        EXPECT_EQ(openFakeDescriptors(), _baseline);
    }

    void newTab(int type)
    {
        DocumentTab& made = gTabs[ViewId];
        made.viewId = ViewId;
        made.window = _window;
        made.type = type;
        made.url = TabUrl;
        made.appDocId = 42;
        // Still unconnected: HULLO is what connects this socket to the server.
        made.fd = fakeSocketSocket();
    }

    DocumentTab& tab() { return gTabs.at(ViewId); }

    void send(std::u16string_view text)
    {
        unique_cotaskmem_string message(taskMemoryString(text));
        processMessage(tab(), message);
    }

    int _baseline = 0;
    HWND _window = nullptr;
};
} // namespace

TEST_F(PageBridgeTest, HulloOnAStartPageDoesNothing)
{
    TestServer server;
    tab().type = Starter;
    send(u"MSG HULLO");
    EXPECT_FALSE(tab().readerThread.joinable());
    EXPECT_FALSE(server.pending());
}

TEST_F(PageBridgeTest, HandshakeFirstThenLinesUnchanged)
{
    TestServer server;
    send(u"MSG HULLO");
    EXPECT_TRUE(tab().readerThread.joinable());
    // The first message on a connection names the document: the tab's URL, a space and its
    // appDocId.
    EXPECT_EQ(server.read(), TabUrl + " 42");
    send(u"MSG load url=x lang=de Größe");
    EXPECT_EQ(server.read(), "load url=x lang=de Größe");
    EXPECT_TRUE(server.nothingToRead());
}

TEST_F(PageBridgeTest, AnEmptyLineIsDroppedAndTheConnectionStays)
{
    // A zero-length message reads as the peer having closed: the server would end the session.
    TestServer server;
    send(u"MSG HULLO");
    EXPECT_EQ(server.read(), TabUrl + " 42");
    LogCapture log("warning");
    send(u"MSG ");
    send(u"MSG status");
    EXPECT_EQ(server.read(), "status");
    EXPECT_TRUE(server.nothingToRead());
    EXPECT_TRUE(log.contains("Dropped an empty message of view"));
}

TEST_F(PageBridgeTest, SecondHulloOnlyWarns)
{
    TestServer server;
    send(u"MSG HULLO");
    LogCapture log("warning");
    send(u"MSG HULLO");
    EXPECT_TRUE(log.contains("already connected"));
    EXPECT_EQ(server.read(), TabUrl + " 42");
    EXPECT_TRUE(server.nothingToRead());
}

TEST_F(PageBridgeTest, FailedConnectStartsNoReader)
{
    // This socket never listens, so the connection is refused, unlike the case of a server that
    // has not announced its listener yet.
    const int notListening = fakeSocketSocket();
    MIRLWSD::ClientListenFD = notListening;
    LogCapture log("error");
    send(u"MSG HULLO");
    MIRLWSD::ClientListenFD = -1;
    fakeSocketClose(notListening);
    EXPECT_FALSE(tab().readerThread.joinable());
    EXPECT_TRUE(log.contains("cannot connect to the server"));
}

TEST_F(PageBridgeTest, ScriptsAreByteExact)
{
    const std::vector<std::string> binaryPrefixes = {
        "exportslides:", "tile:", "tilecombine:", "delta:", "rendersearchresult:", "slidelayer:", "zstdslidelayer:",
        "zstdvectorprimitives:", "zstdvectorprimitivesdelta:", "zstdvectorrenderingfont:", "windowpaint:", "urp:",
        "remotedoccommandresult:"};
    std::vector<std::pair<std::string, bool>> cases;
    // The explicit length of 8 keeps the NUL byte, which would otherwise end the string before its
    // last byte.
    for (const std::string& prefix : binaryPrefixes)
        cases.emplace_back(prefix + std::string("\x89PNG\r\n\0\xff", 8), true);
    // With one byte after the prefix the message still counts as text, with two as binary.
    // "tilegone:" and "invalidatetiles:" only resemble the binary prefixes.
    cases.emplace_back("tile:x", false);
    cases.emplace_back("tile:xy", true);
    cases.emplace_back("tilegone: part=0", false);
    cases.emplace_back("invalidatetiles: EMPTY", false);
    cases.emplace_back("statusindicatorfinish: ümlaut 'quoted' </script>", false);
    cases.emplace_back(std::string("b\0", 2), false);

    TestServer server;
    send(u"MSG HULLO");
    for (const auto& [message, binary] : cases)
        server.write(message);
    ASSERT_TRUE(waitForDeliveries(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(deliveries()[i].message, WM_APP_EXECUTE_SCRIPT);
        EXPECT_EQ(deliveries()[i].viewId, ViewId);
        EXPECT_EQ(deliveries()[i].window, _window);
        EXPECT_EQ(deliveries()[i].text, script(cases[i].second, cases[i].first));
    }
}

TEST_F(PageBridgeTest, CallsAreAnsweredWithTheirIds)
{
    setPageCommandHooks(nullptr, testCallRow);
    LogCapture log("error");
    send(u"CALL 7 GETRECENTDOCS");
    send(u"CALL GETRECENTDOCS");
    // No reply is expected for an unknown call, hence two deliveries for three calls. The log may
    // name the keyword but not its arguments, which can hold keys.
    send(u"CALL 9 NOSUCHCALL {\"apiKey\":\"sk-test-1234\"}");
    pumpAll();
    ASSERT_EQ(deliveries().size(), 2u);
    EXPECT_EQ(deliveries()[0].message, WM_APP_POST_JSON);
    EXPECT_EQ(deliveries()[0].viewId, ViewId);
    EXPECT_EQ(deliveries()[0].text, R"({"id":7,"reply":"[]"})");
    // A call without a number is answered with id 0.
    EXPECT_EQ(deliveries()[1].text, R"({"id":0,"reply":"[]"})");
    EXPECT_TRUE(log.contains("Unhandled CALL message: NOSUCHCALL"));
    EXPECT_FALSE(log.contains("sk-test-1234"));
}

TEST_F(PageBridgeTest, CallReplyCarriesObjects)
{
    Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
    reply->set("models", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    // Replies may come from any thread: they are posted, and the window procedure runs on this
    // thread once it pumps.
    std::thread worker([&] { sendCallReply(_window, ViewId, 3, reply); });
    worker.join();
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(deliveries()[0].text, R"({"id":3,"reply":{"models":[]}})");
}

TEST_F(PageBridgeTest, PageErrorsAndNotesAreLogged)
{
    LogCapture log("trace");
    send(u"ERR something broke");
    send(u"DBG a note");
    send(u"XYZ ignored");
    send(u"MSG");
    EXPECT_TRUE(log.contains("ERR") && log.contains("From JS: ERR something broke"));
    EXPECT_TRUE(log.contains("From JS: DBG a note"));
    EXPECT_FALSE(log.contains("From JS: XYZ"));
    EXPECT_TRUE(deliveries().empty());
}

// Covers each way a secret can travel: page to server, error text, call arguments and server to
// page.
TEST_F(PageBridgeTest, NoLogLineHoldsASecret)
{
    TestServer server;
    LogCapture log("trace");
    send(u"MSG HULLO");
    send(u"MSG load url=file:///a.odt password=Sekrit123 lang=en");
    send(u"ERR load failed password=Sekrit123");
    send(u"CALL 4 FETCHAIMODELS {\"baseUrl\":\"https://ai.invalid\",\"apiKey\":\"sk-test-1234\"}");
    server.write("error: cmd=load kind=passwordrequired password=Sekrit123");
    ASSERT_TRUE(waitForDeliveries(1));
    // Shows that the load line was logged, so the searches below do not pass merely because
    // nothing was written.
    EXPECT_TRUE(log.contains("Handling other message:'load url=file:///a.odt"));
    for (const std::string& line : log.lines())
    {
        EXPECT_EQ(line.find("Sekrit123"), std::string::npos) << line;
        EXPECT_EQ(line.find("sk-test-1234"), std::string::npos) << line;
    }
}

TEST_F(PageBridgeTest, TenThousandMessagesInOrderAndAMovedTabKeepsItsScripts)
{
    constexpr int Count = 10000;
    const HWND second = makeWindow();
    TestServer server;
    send(u"MSG HULLO");
    std::promise<void> tabMoved;
    // Written from another thread, because this one has to serve the window messages meanwhile.
    std::thread writer([&] {
        for (int i = 0; i < Count; ++i)
        {
            // The second half is written only once the tab is in its new window.
            if (i == Count / 2)
                tabMoved.get_future().wait();
            server.write("message " + std::to_string(i));
        }
    });
    // Kept and not asserted yet: returning here would leave the writer waiting and its thread
    // unjoined, which ends the program.
    const bool firstHalf = waitForDeliveries(Count / 2);
    // The reader thread loads the window for each message while this thread changes it. The first
    // 5000 messages have arrived by now, and the next is written only after the promise is set.
    tab().window = second;
    tabMoved.set_value();
    const bool all = waitForDeliveries(Count);
    writer.join();
    ASSERT_TRUE(firstHalf && all);
    bool moved = false;
    for (int i = 0; i < Count; ++i)
    {
        ASSERT_EQ(decodeScript(deliveries()[i].text), "message " + std::to_string(i));
        // Once posted to the new window, never again to the old one.
        moved = moved || deliveries()[i].window == second;
        // The flag never goes back, so one switch of window is allowed and a late message to the
        // old window fails.
        ASSERT_EQ(deliveries()[i].window, moved ? second : _window) << i;
    }
    EXPECT_TRUE(moved);
    // TearDown() destroys only _window, so the reader must stop before this second window goes.
    // Stopping again in TearDown() does no harm.
    stopReaderThread(tab());
    destroyWindow(second);
}

TEST_F(PageBridgeTest, ConnectionCyclesLeaveNoDescriptors)
{
    struct Cycle
    {
        const char* name;
        bool serverGoneFirst;
        bool listenLate;
    };
    for (const Cycle& cycle : {Cycle{"stopped", false, false}, Cycle{"server gone", true, false},
                               Cycle{"HULLO before the server listens", false, true}})
    {
        SCOPED_TRACE(cycle.name);
        // This count includes the tab's unconnected socket.
        const int before = openFakeDescriptors();
        {
            // When listening late, ClientListenFD is set 100 ms after HULLO, and the handshake
            // must still arrive: the tab waits for the server instead of giving up.
            TestServer server(!cycle.listenLate);
            std::thread late;
            if (cycle.listenLate)
                late = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    server.listen();
                });
            send(u"MSG HULLO");
            if (late.joinable())
                late.join();
            EXPECT_EQ(server.read(), TabUrl + " 42");
            if (cycle.serverGoneFirst)
            {
                server.closeConnection();
                // The reader ends on its own; the stop below must not wait for it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stopReaderThread(tab());
            EXPECT_EQ(tab().fd, -1);
            EXPECT_EQ(tab().stopPipe[0], -1);
            EXPECT_EQ(tab().stopPipe[1], -1);
        }
        // Stopping closed the tab's socket, so a new one restores the count taken at the start and
        // serves the next round.
        tab().fd = fakeSocketSocket();
        EXPECT_EQ(openFakeDescriptors(), before);
    }
}

TEST_F(PageBridgeTest, WebMessagesThatAreNoStringsAreIgnored)
{
    WebViewFixture view;
    view.webView()->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [](ICoreWebView2* webView, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return onDocumentWebMessage(ViewId, webView, args);
            })
            .Get(),
        nullptr);
    LogCapture log("debug");
    // Passed without the string form, so the message stands for a page that posted an object.
    injectWebMessage(view.viewId(), u"{\"a\":1}");
    EXPECT_TRUE(log.contains("not a string"));
    injectWebMessage(view.viewId(), u"\"DBG hello\"", u"DBG hello");
    EXPECT_TRUE(log.contains("From JS: DBG hello"));
    // Erasing the tab does not close its socket. The message sent afterwards names a view without
    // a tab and must be dropped.
    fakeSocketClose(tab().fd);
    gTabs.erase(ViewId);
    log.clear();
    injectWebMessage(view.viewId(), u"\"DBG gone\"", u"DBG gone");
    EXPECT_FALSE(log.contains("gone"));
    // TearDown() looks the tab up and would throw without one.
    newTab(File);
    // Strings received from the web view must be freed on each path, including the ignored
    // messages.
    EXPECT_EQ(liveTaskMemoryBlocks(), 0u);
}

// A server that lets go of the tab (a document it refused before any load) must not hold
// back the files queued after it; a tab the host stops itself moves no queue.
TEST_F(PageBridgeTest, AConnectionTheServerEndsLetsTheNextQueuedFileOpen)
{
    const HWND owner = makeWindow();
    setHiddenOwnerWindow(owner);
    const auto queuePosted = [owner](std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        MSG msg;
        // Looks before checking the time, so a wait of 0 still tests the queue once. The filter
        // takes this one message and leaves others queued.
        while (!peekMessage(&msg, owner, WM_APP_OPEN_NEXT_FILE, WM_APP_OPEN_NEXT_FILE, PM_REMOVE))
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    {
        TestServer server;
        send(u"MSG HULLO");
        EXPECT_EQ(server.read(), TabUrl + " 42");
        server.write("error: cmd=storage kind=loadfailed errordetail=refused");
        server.closeConnection();
        EXPECT_TRUE(queuePosted(std::chrono::seconds(10)));
        stopReaderThread(tab());
    }
    // The stop left the tab without a socket, and the second HULLO needs one.
    tab().fd = fakeSocketSocket();
    {
        TestServer server;
        send(u"MSG HULLO");
        EXPECT_EQ(server.read(), TabUrl + " 42");
        // The reader has ended once the stop returns: whatever it posted is queued by then.
        stopReaderThread(tab());
        // The same session as before, except that the host ends it: nothing may have been posted.
        EXPECT_FALSE(queuePosted(std::chrono::milliseconds(0)));
    }
    tab().fd = fakeSocketSocket();
    setHiddenOwnerWindow(nullptr);
    destroyWindow(owner);
}
