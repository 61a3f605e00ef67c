#pragma once
// Test helpers for running the whole server as the desktop host does: the
// server run on "app" with kits on the stand-in office core, once per test
// process (its shutdown ends the process, see runUntilShutdown); pages
// connected to its client socket that send lines and await what comes back;
// and the end-to-end fixture that opens documents through them. A page is
// used by one thread at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/Uri.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Kit.hpp"
#include "kit/test/KitTestMain.hpp"
#include "kit/test/TestOffice.hpp"
#include "net/FakeSocket.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "net/test/PollTestUtil.hpp"
#include "platform/win32/Debugger.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/KitFixture.hpp"

/// A server whose run a test starts itself.
class RunnableServer : public TestServer
{
public:
    using TestServer::TestServer;
    int runNow() { return Poco::Util::Application::run(); }
    int runMain() { return main({}); }
};

/// Starts server on a thread named "app" that runs it as the host does, and
/// waits until it listens for pages; false after 20 s. A run that returns
/// ends the process with 98: the server's run ends it itself.
inline bool startOnApp(RunnableServer& server)
{
    std::thread([&server] {
        ProcUtil::setThreadName("app");
        std::fprintf(stderr, "the run returned %d\n", server.runNow());
        std::_Exit(98);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (MIRLWSD::ClientListenFD < 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace endtoend
{
/// What a death test's child reports when the server ends the process.
inline std::function<void()>& exitReport()
{
    static std::function<void()> report;
    return report;
}

/// As the server ends the process: the test folders that lived until then go,
/// and its run must have taken its jail root along, else the process ends with 88.
inline void atForcedExit()
{
    if (exitReport())
        exitReport()();
    kittest::foldersUntilTheEnd().clear();
    if (!MIRLWSD::ChildRoot.empty() && std::filesystem::exists(MIRLWSD::ChildRoot))
    {
        std::fprintf(stderr, "the jail root outlived the run: %s\n", MIRLWSD::ChildRoot.c_str());
        std::fflush(stderr);
        std::_Exit(88);
    }
}

/// Requests shutdown, which must end the process within limit: the server
/// ends it, or the watchdog does with 99.
[[noreturn]] inline void shutDown(std::chrono::seconds limit)
{
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "still running %d s after the shutdown request\n", static_cast<int>(limit.count()));
        std::_Exit(99);
    }).detach();
    ShutdownFlags::requestShutdown();
    std::this_thread::sleep_for(std::chrono::hours(1));
    std::_Exit(97);
}

/// The result of the tests that ran beside the server.
inline int& testResult()
{
    static int result = 1;
    return result;
}

/// The server's end of a test process: the tests' result, or 88 (see atForcedExit), or 1 when the
/// run left something in the process's temporary folder; a leak fails it in a sanitized build.
inline void endAsTested()
{
    atForcedExit();
    int result = testResult();
    for (const std::string& left : kittest::removeOwnedTempFolder())
    {
        std::fprintf(stderr, "left in the temporary folder: %s\n", left.c_str());
        result = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    Util::endProcess(result);
}

/// Once the tests have run, requests shutdown as the host does at its end:
/// the server's run then ends the process (endAsTested), within 60 s.
class ShutdownAfterTheTests : public testing::EmptyTestEventListener
{
public:
    void OnTestProgramEnd(const testing::UnitTest& unitTest) override
    {
        testResult() = unitTest.Passed() ? 0 : 1;
        std::fflush(stdout);
        Util::setClipboardRenderHook(endAsTested);
        shutDown(std::chrono::seconds(60));
    }
};
} // namespace endtoend

/// In a death test's child: runs a server on "app" as the host does, calls
/// whileRunning once it listens, then requests shutdown, which must end the
/// process within 30 s. atExit runs when the server ends the process, which
/// then ends with 88 when the run left its jail root behind.
[[noreturn]] inline void runUntilShutdown(const std::map<std::string, std::string>& settings,
                                          const std::function<void()>& whileRunning,
                                          std::function<void()> atExit = {})
{
    Platform::setDebuggerPresentOverride(true);
    Log::initialize("test", "information");
    endtoend::exitReport() = std::move(atExit);
    Util::setClipboardRenderHook(endtoend::atForcedExit);
    setStandInKitHost(kittest::folderUntilTheEnd().path());
    static RunnableServer server(settings);
    if (!startOnApp(server))
        std::_Exit(94);
    whileRunning();
    endtoend::shutDown(std::chrono::seconds(30));
}

/// A page connected to the running server's client socket. Every message it
/// receives is kept; await finds them in order.
class Page
{
public:
    static constexpr std::chrono::seconds DefaultWait{20};

    /// Connects and sends the host's handshake: the document's URL and the tab's document id.
    Page(const std::string& url, uint32_t appDocId)
        : _fd(fakeSocketSocket())
    {
        EXPECT_EQ(0, fakeSocketConnect(_fd, MIRLWSD::ClientListenFD));
        send(url + ' ' + std::to_string(appDocId));
    }

    ~Page() { close(); }

    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    void send(const std::string& line) const
    {
        if (_fd >= 0)
            fakeSocketWrite(_fd, line.data(), static_cast<int64_t>(line.size()));
    }

    /// The tab goes away: the connection closes.
    void close()
    {
        if (_fd >= 0)
            fakeSocketClose(_fd);
        _fd = -1;
    }

    /// The first message past the last one awaited that starts with prefix,
    /// and the search goes on after it; empty after the time-out.
    std::string await(const std::string& prefix, std::chrono::seconds timeout = DefaultWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            for (; _cursor < _received.size(); ++_cursor)
                if (_received[_cursor].starts_with(prefix))
                    return _received[_cursor++];
            if (std::chrono::steady_clock::now() > deadline || !readOne(deadline))
                return std::string();
        }
    }

    /// The first message so far that starts with prefix, waiting for it;
    /// empty after the time-out. Unlike await, it moves nothing on.
    std::string find(const std::string& prefix, std::chrono::seconds timeout = DefaultWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t at = 0;; ++at)
        {
            if (at == _received.size() && (std::chrono::steady_clock::now() > deadline || !readOne(deadline)))
                return std::string();
            if (_received[at].starts_with(prefix))
                return _received[at];
        }
    }

    /// Every message so far, what has arrived included.
    const std::vector<std::string>& received()
    {
        while (readOne(std::chrono::steady_clock::now()))
        {
        }
        return _received;
    }

    /// How many messages so far start with prefix.
    std::size_t count(const std::string& prefix)
    {
        std::size_t found = 0;
        for (const std::string& message : received())
            found += message.starts_with(prefix);
        return found;
    }

    /// The first lines of the messages so far, for failure reports; "<closed>" marks the end.
    std::string describe()
    {
        std::string text;
        for (const std::string& message : received())
            text += message.substr(0, std::min<std::size_t>(message.find('\n'), 200)) + '\n';
        return _ended ? text + "<closed>\n" : text;
    }

    /// True once the server closed the connection.
    bool ended() const { return _ended; }

private:
    /// Reads one message, waiting for it until deadline; false when none came.
    bool readOne(std::chrono::steady_clock::time_point deadline)
    {
        if (_fd < 0 || _ended)
            return false;
        do
        {
            FakePollFd record{_fd, FakePoll::In, 0};
            // Up to the deadline, in short waits; none at all once it has passed.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 20));
            if (fakeSocketPoll(&record, 1, wait) <= 0)
                continue;
            const int64_t length = fakeSocketAvailableDataLength(_fd);
            if (length < 0)
                continue;
            std::string message(static_cast<std::size_t>(length), '\0');
            if (fakeSocketRead(_fd, message.data(), length) == 0)
            {
                _ended = true;
                return false;
            }
            _received.push_back(std::move(message));
            return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    int _fd;
    std::vector<std::string> _received;
    std::size_t _cursor = 0;
    bool _ended = false;
};

/// A page admitted to url's document that asked for it to be loaded; the
/// admission lines are awaited up to the load result.
inline std::unique_ptr<Page> openPage(const std::string& url, uint32_t appDocId = 1)
{
    auto page = std::make_unique<Page>(url, appDocId);
    EXPECT_FALSE(page->await("commandresult: { \"command\": \"load\"").empty()) << url << '\n' << page->describe();
    page->send("load url=" + url);
    return page;
}

/// As openPage, up to the view's "loaded:" line.
inline std::unique_ptr<Page> openLoadedPage(const std::string& url, uint32_t appDocId = 1)
{
    auto page = openPage(url, appDocId);
    EXPECT_FALSE(page->await("loaded: ").empty()) << url << '\n' << page->describe();
    return page;
}

/// The document text the kit holds for the page's view: a round trip through the kit, so what the kit
/// was asked before has been answered by then.
inline std::string documentText(Page& page)
{
    page.send("uno .uno:SelectAll");
    page.send("gettextselection mimetype=text/plain;charset=utf-8");
    const std::string answer = page.await("textselectioncontent: ");
    return answer.substr(std::min(answer.size(), std::string("textselectioncontent: ").size()));
}

/// Holds the kits' run loop, where the office core works, until released
/// (at the latest when it goes): what the kits are asked meanwhile waits.
class KitLoopHold
{
public:
    KitLoopHold()
        : _released(_release.get_future().share())
    {
        held = postToRunLoop([released = _released] { released.wait(); });
    }
    ~KitLoopHold() { release(); }

    void release()
    {
        if (!_done)
            _release.set_value();
        _done = true;
    }

    /// False when no kit ran.
    bool held = false;

private:
    std::promise<void> _release;
    std::shared_future<void> _released;
    bool _done = false;
};

/// The server of the test process, started by the first test that needs it
/// and running until the process ends; timed saves come after one idle second.
class EndToEndTest : public ::testing::Test
{
public:
    /// The broker's loop wakes every second, so that timed saves are on time.
    static std::map<std::string, std::string> serverSettings()
    {
        return {{"per_document.idlesave_duration_secs", "1"}, {"storage.wopi.locking.refresh", "1"}};
    }

protected:
    void SetUp() override { ASSERT_TRUE(serverRunning()) << "the server did not start listening"; }

    /// The documents stay the server's until their brokers have ended (a last view's leaving may
    /// still save, or keep a copy beside the document): only then does their folder go.
    void TearDown() override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (brokersRegistered() > 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << brokersRegistered() << " document brokers did not end within 60 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static std::size_t brokersRegistered()
    {
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        return DocBrokers.size();
    }

    /// A document file with that name (which may name a folder to make first) and content; its "file" URL.
    std::string writeDocument(const std::string& name, const std::string& content)
    {
        std::filesystem::create_directories(std::filesystem::path(_files / name).parent_path());
        return Platform::fileUrlOfPath(_files.write(name, content));
    }

    /// The document's file content now.
    std::string savedContent(const std::string& url) const { return readAll(Poco::URI(url).getPath()); }

    static std::string docKey(const std::string& url)
    {
        return RequestDetails::getDocKey(RequestDetails::sanitizeURI(url));
    }

    /// The registered broker of the document, null when none.
    static std::shared_ptr<DocumentBroker> registered(const std::string& url)
    {
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        const auto it = DocBrokers.find(docKey(url));
        return it != DocBrokers.end() ? it->second : nullptr;
    }

    /// Runs fn on the broker's thread and returns its result.
    template <typename Fn> static auto onBroker(const std::shared_ptr<DocumentBroker>& broker, Fn fn)
    {
        const std::shared_ptr<TerminatingPoll> poll = broker->getPoll().lock();
        if (!poll)
            throw std::runtime_error("the broker has no poll");
        return runOn(*poll, std::move(fn));
    }

    /// The test interface of the office core that the kits loaded.
    static OfficeCoreTesting& core() { return *testingOf(getSharedOffice().get()); }

    /// Starts the process's server with settings; later calls keep the first one's server.
    static bool serverRunning(const std::map<std::string, std::string>& settings = serverSettings())
    {
        static const bool running = start(settings);
        return running;
    }

private:
    static bool start(const std::map<std::string, std::string>& settings)
    {
        setStandInKitHost(kittest::folderUntilTheEnd().path());
        static RunnableServer server(settings);
        // The server runs past the tests, which end it as the host does; its end checks the temporary folder.
        kittest::tempFolderCheckedAtTheEnd() = true;
        testing::UnitTest::GetInstance()->listeners().Append(new endtoend::ShutdownAfterTheTests);
        return startOnApp(server);
    }

    TempDirectory _files;
};
