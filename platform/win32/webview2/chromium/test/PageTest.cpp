// Drives a real headless Chromium through the pipe layer and the page layer.

#include "platform/win32/webview2/chromium/Page.hpp"
#include "platform/win32/webview2/chromium/PageShim.hpp"
#include "platform/win32/webview2/chromium/test/ChromiumTestSupport.hpp"

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>

#include <cerrno>
#include <csignal>

#include <sys/wait.h>

namespace Platform::Chromium::Test
{
namespace
{

// Runs a real browser and checks launch arguments, navigation, scripts, messages, keys, request
// answering, popups and shutdown. The fixture starts one browser for its whole suite and gives
// tests fresh pages whose events are written into a Recorder. Work is asynchronous: a test issues
// a command, pumps the loop until a recorded value or callback result changes, then asserts. The
// page's handlers hold a reference to the Recorder, so it is declared before the page and outlives
// it. The lifetime tests kill or shut down their browser, so they start one of their own.
struct Recorder
{
    int domContentLoaded = 0;
    // One entry per finished navigation, true for success. load() waits for this list to grow.
    std::vector<bool> completions;
    // The JSON form comes first. The text is set only when the page posted a string; an object
    // leaves it empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> messages;
    int closeRequests = 0;
    std::vector<KeyEvent> keys;
    // Returned by the key handler: true claims the key for the host, false lets it go on to the
    // page.
    bool handleKeys = false;
    // Keeping the pointer holds the request after the handler has returned, so a test can adopt it
    // later.
    std::vector<std::shared_ptr<NewWindowRequest>> newWindows;
    // Optional: when it is empty, the handler leaves the request unanswered.
    std::function<void(const std::shared_ptr<ResourceRequest>&)> onRequest;
};

class ChromiumPageTest : public ::testing::Test
{
protected:
    // A browser that cannot start is no failure here: devTools stays null and the reason is kept
    // for SetUp() to skip each test with.
    static void SetUpTestSuite()
    {
        folder = std::make_unique<Folder>();
        std::string why;
        devTools = startBrowser(loop, (folder->path / "UDF").string(), why);
        if (!devTools)
            skipReason = "Chromium cannot run here: " + why;
    }
    static void TearDownTestSuite()
    {
        // The connection goes before the folder, because the browser's data folder lies inside it.
        devTools.reset();
        folder.reset();
    }

    void SetUp() override
    {
        // Checked before each test, so a browser lost in an earlier test makes the later ones
        // skip.
        if (!devTools || !devTools->alive())
            GTEST_SKIP() << skipReason;
    }

    // Turns the callback-style creation into a plain return value by pumping the loop. On failure
    // it records a non-fatal error and returns null, so callers assert on the result before using
    // it.
    std::shared_ptr<Page> newPage(Recorder& recorder)
    {
        std::shared_ptr<Page> made;
        bool done = false;
        Page::create(devTools, [&](std::shared_ptr<Page> page, const std::string& error) {
            EXPECT_TRUE(page) << error;
            made = page;
            done = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return done; }));
        if (!made)
            return nullptr;
        // Handlers are attached only once the page exists; anything it raised earlier is not
        // recorded.
        wire(*made, recorder);
        return made;
    }

    static void wire(Page& page, Recorder& r)
    {
        page.events.domContentLoaded = [&r] { ++r.domContentLoaded; };
        page.events.navigationCompleted = [&r](bool ok) { r.completions.push_back(ok); };
        page.events.webMessage = [&r](const std::string& json, const std::optional<std::string>& text) {
            r.messages.emplace_back(json, text);
        };
        page.events.closeRequested = [&r] { ++r.closeRequests; };
        page.events.acceleratorKey = [&r](const KeyEvent& key) {
            r.keys.push_back(key);
            return r.handleKeys;
        };
        page.events.newWindowRequested = [&r](const std::shared_ptr<NewWindowRequest>& request) {
            r.newWindows.push_back(request);
        };
        page.events.resourceRequested = [&r](const std::shared_ptr<ResourceRequest>& request) {
            if (r.onRequest)
                r.onRequest(request);
        };
    }

    // Returns once a navigation has completed, successfully or not; the caller reads the outcome
    // from completions.back(). The ASSERT leaves only this helper, not the calling test.
    void load(Page& page, Recorder& r, const std::string& url)
    {
        // Counted before navigating so that an earlier load cannot satisfy the wait: with one
        // completion already recorded, it waits for the second.
        const std::size_t before = r.completions.size();
        page.navigate(url);
        ASSERT_TRUE(loop.runUntil([&] { return r.completions.size() > before; })) << url;
    }

    // Gives the success flag and the result text. If no answer comes in time the test is marked
    // failed and the pair is false with "no answer", so callers need no check of their own.
    std::pair<bool, std::string> evaluate(Page& page, const std::string& script)
    {
        std::optional<std::pair<bool, std::string>> result;
        page.evaluate(script, [&](bool ok, const std::string& text) { result.emplace(ok, text); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); })) << script;
        return result.value_or(std::make_pair(false, std::string("no answer")));
    }

    /// Evaluates until the script gives the expected JSON (the page works asynchronously).
    bool waitFor(Page& page, const std::string& script, const std::string& expected)
    {
        // Up to 100 tries with 50 ms between them, so at least five seconds before giving up. Each
        // evaluate() also pumps the loop, which lets host callbacks run meanwhile. Only the text
        // is compared, not the success flag.
        for (int i = 0; i < 100; ++i)
        {
            if (evaluate(page, script).second == expected)
                return true;
            ::usleep(50000);
        }
        return false;
    }

    // The body goes in verbatim, so scripts in it run as part of the document. The returned value
    // is passed straight to navigate() and compared with the page's url().
    std::string pageUrl(const std::string& body)
    {
        return folder->write("page" + std::to_string(++pages) + ".html",
                             "<!doctype html><html><body>" + body + "</body></html>");
    }

    // Static like the connection, which is started with this loop and lives across tests.
    static inline Loop loop;
    static inline std::unique_ptr<Folder> folder;
    static inline std::shared_ptr<DevTools> devTools;
    static inline std::string skipReason;
    // Google Test builds a new fixture object per test, so numbering restarts at page1.html in the
    // shared folder.
    int pages = 0;
};

TEST(ChromiumLaunch, ArgumentsKeepTheFixedOnesFirstAndHeadlessOnlyWhenAsked)
{
    struct Case
    {
        bool headless;
        std::vector<std::string> extra;
        std::vector<std::string> tail; // what ends the list
    };
    const std::vector<Case> cases{
        {true, {}, {}},
        {false, {"--allow-file-access-from-files"}, {"--allow-file-access-from-files"}},
        {false,
         {"--allow-file-access-from-files", "--remote-debugging-address=0.0.0.0", "--remote-debugging-port=9"},
         {"--allow-file-access-from-files", "--remote-debugging-port=9", "--remote-debugging-address=127.0.0.1"}},
    };
    for (const Case& c : cases)
    {
        LaunchOptions options;
        options.userDataDir = "/data/UDF";
        options.headless = c.headless;
        options.arguments = c.extra;
        const auto args = launchArguments(options);
        // Seven fixed entries plus the tail, so at least ten in the third case. Asserted first
        // because the iterator arithmetic below needs that many elements.
        ASSERT_GE(args.size(), 7u + c.tail.size());
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
                  (std::vector<std::string>{"/usr/bin/chromium", "--remote-debugging-pipe", "--user-data-dir=/data/UDF",
                                            "--no-first-run", "--disable-background-networking",
                                            "--disable-component-update", "--disable-sync"}));
        // The two modes exclude each other: a headless start has no app window, and a visible one
        // opens an empty one.
        EXPECT_EQ(std::count(args.begin(), args.end(), "--headless"), c.headless ? 1 : 0);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--app=data:text/html,"), c.headless ? 0 : 1);
        EXPECT_EQ(std::vector<std::string>(args.end() - c.tail.size(), args.end()), c.tail);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--remote-debugging-address=0.0.0.0"), 0);
    }
}

TEST(ChromiumLaunch, AMissingBrowserFailsTheStart)
{
    LaunchOptions options;
    options.executable = "/nonexistent/chromium";
    Loop loop;
    // The failure is thrown by start() itself, so the loop is never pumped.
    EXPECT_THROW(DevTools::start(options, loop.poster()), std::runtime_error);
}

TEST_F(ChromiumPageTest, NavigationRaisesTheLoadEventsAndAFailedOneReportsFailure)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    const std::string url = pageUrl("<p>hello</p>");
    load(*page, r, url);
    EXPECT_EQ(r.completions.back(), true);
    EXPECT_GE(r.domContentLoaded, 1);
    EXPECT_EQ(page->url(), url);

    // A missing file still ends in a completion event, which is why load() returns here instead of
    // timing out.
    load(*page, r, "file:///nonexistent/tarnwick/missing.html");
    EXPECT_EQ(r.completions.back(), false);
}

TEST_F(ChromiumPageTest, ScriptsGiveTheirValueAsJsonAndFailOnAnException)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    load(*page, r, pageUrl(""));
    // The result is the value of the last statement, serialised as JSON: "var kept = 5; kept"
    // gives 5. JSON has no undefined, so that case comes back as null.
    const std::vector<std::pair<std::string, std::pair<bool, std::string>>> cases{
        {"1 + 1", {true, "2"}},
        {"({a: 'x', b: [1, null]})", {true, R"({"a":"x","b":[1,null]})"}},
        {"undefined", {true, "null"}},
        {"'line\\n\"q\"'", {true, R"("line\n\"q\"")"}},
        {"var kept = 5; kept", {true, "5"}},
    };
    for (const auto& [script, expected] : cases)
        EXPECT_EQ(evaluate(*page, script), expected) << script;
    EXPECT_EQ(evaluate(*page, "kept").second, "5"); // global scope, as the host's scripts expect
    // A thrown error and a syntax error both arrive through the callback with a false flag.
    EXPECT_FALSE(evaluate(*page, "throw new Error('boom')").first);
    EXPECT_FALSE(evaluate(*page, "this is not javascript").first);
}

TEST_F(ChromiumPageTest, MessagesTravelBothWays)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    load(*page, r, pageUrl("<script>window.got = [];"
                           "chrome.webview.addEventListener('message', e => got.push(e.data));</script>"));
    evaluate(*page, "chrome.webview.postMessage('plain text'); chrome.webview.postMessage({call: 'x', args: [1]});");
    ASSERT_TRUE(loop.runUntil([&] { return r.messages.size() >= 2; }));
    EXPECT_EQ(r.messages[0], std::make_pair(std::string(R"("plain text")"), std::optional<std::string>("plain text")));
    EXPECT_EQ(r.messages[1], std::make_pair(std::string(R"({"call":"x","args":[1]})"), std::optional<std::string>()));

    EXPECT_TRUE(page->postJson(R"({"k": "v"})"));
    page->postString("a \"quoted\" string");
    // Rejected text is not delivered: the exact comparison below allows only the two earlier
    // messages.
    EXPECT_FALSE(page->postJson("{not json"));
    EXPECT_TRUE(waitFor(*page, "got", R"([{"k":"v"},"a \"quoted\" string"])"));
}

TEST_F(ChromiumPageTest, OnlyTheTopDocumentsMessagesReachTheHost)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    // Built with single quotes only, because it also ends up inside the double-quoted srcdoc
    // attribute.
    const std::string forged =
        "JSON.stringify({kind: 'message', json: JSON.stringify('MSG exportfile'), text: 'MSG exportfile'})";
    // The embedded frame tries the bridge and the binding itself; the top document then reaches into a
    // frame of its own that no script of ours ran in; last the top document speaks.
    const std::string frame = std::string("<script>try { chrome.webview.postMessage('uno .uno:Quit'); } catch (e) {}") +
                              "try { window." + shimBinding + "(" + forged + "); } catch (e) {}</script>";
    // The order matters: the embedded frame runs its script, its load event then creates the blank
    // frame and tries the binding there, and the top document posts last. Its message therefore
    // marks the end of all attempts.
    load(*page, r,
         pageUrl("<iframe id='f' srcdoc=\"" + frame + "\"></iframe><script>"
                 "document.getElementById('f').addEventListener('load', () => {"
                 "  const blank = document.body.appendChild(document.createElement('iframe'));"
                 "  try { blank.contentWindow." + shimBinding + "(" + forged + "); } catch (e) {}"
                 "  chrome.webview.postMessage('top here');"
                 "});</script>"));
    ASSERT_TRUE(loop.runUntil([&] { return !r.messages.empty(); }));
    // Messages of one session arrive in order: anything the frames sent would be here before it.
    EXPECT_EQ(r.messages, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                              {R"("top here")", std::optional<std::string>("top here")}}));
    EXPECT_EQ(evaluate(*page, "typeof document.getElementById('f').contentWindow.chrome?.webview").second,
              R"("undefined")");
}

TEST_F(ChromiumPageTest, WindowCloseAsksTheHost)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    load(*page, r, pageUrl(""));
    evaluate(*page, "window.close()");
    EXPECT_TRUE(loop.runUntil([&] { return r.closeRequests == 1; }));
    // Closing is only a request; the page lives on until the host acts.
    EXPECT_TRUE(page->alive());
}

TEST_F(ChromiumPageTest, CtrlTabGoesToTheHostFirstAndReachesThePageOnlyWhenUnhandled)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    load(*page, r, pageUrl("<script>window.keys = [];"
                           "addEventListener('keydown', e => keys.push(e.key + (e.ctrlKey ? '+ctrl' : '')));</script>"));
    // Sends one key press as a down and an up event to this page's session. The modifiers value is
    // 2 for Ctrl alone and 2 | 8 = 10 with Shift.
    auto press = [&](bool shift) {
        for (const char* type : {"rawKeyDown", "keyUp"})
        {
            Json params = new Poco::JSON::Object;
            params->set("type", type);
            params->set("key", "Tab");
            params->set("code", "Tab");
            params->set("windowsVirtualKeyCode", 9);
            params->set("modifiers", 2 | (shift ? 8 : 0)); // Ctrl, Shift
            devTools->call("Input.dispatchKeyEvent", params, page->sessionId(), nullptr);
        }
    };
    r.handleKeys = true;
    press(true);
    // Two entries, because the host is told of both the press and the release.
    ASSERT_TRUE(loop.runUntil([&] { return r.keys.size() >= 2; }));
    EXPECT_TRUE(r.keys[0].down && r.keys[0].ctrl && r.keys[0].shift);
    EXPECT_EQ(r.keys[0].virtualKey, 9u);
    EXPECT_FALSE(r.keys[1].down);
    EXPECT_EQ(evaluate(*page, "keys").second, "[]");

    // The handler reads this when the event arrives, so it is set before the keys are sent.
    r.handleKeys = false;
    press(false);
    // The page listens for keydown only, hence a single entry for the press and release.
    EXPECT_TRUE(waitFor(*page, "keys", R"(["Tab+ctrl"])"));
}
TEST_F(ChromiumPageTest, FilteredRequestsAreAnsweredByTheHostWithTheirRange)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    std::vector<std::pair<std::string, std::string>> seen; // url, Range
    r.onRequest = [&](const std::shared_ptr<ResourceRequest>& request) {
        seen.emplace_back(request->url(), request->header("range").value_or(""));
        // The range 2-5 covers four bytes, and the body's length is given explicitly because it
        // contains a zero byte that would end a plain C string after two. The page comes from a
        // file, so the fetch is cross-origin and fails without the allow-origin header.
        if (request->url().find("/media") != std::string::npos)
            request->fulfil(206, "Partial Content",
                            {{"Content-Type", "application/octet-stream"},
                             {"Access-Control-Allow-Origin", "*"},
                             {"Content-Range", "bytes 2-5/10"}},
                            std::string("\x02\x03\x00\xff", 4));
    };
    // Set before the fetch, since only requests matching a filter are offered to the host.
    page->addFilter("https://media.tarnwick.invalid/*");
    load(*page, r, pageUrl(""));
    // The trailing 0 makes the script's value a plain number instead of the fetch promise; the
    // outcome is read later from the result variable.
    evaluate(*page, "window.result = 'pending';"
                    "fetch('https://media.tarnwick.invalid/media?Tag=1', {headers: {Range: 'bytes=2-5'}})"
                    ".then(async resp => { result = [resp.status, Array.from(new Uint8Array(await resp.arrayBuffer()))]; })"
                    ".catch(e => { result = 'failed'; }); 0");
    EXPECT_TRUE(waitFor(*page, "result", "[206,[2,3,0,255]]"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], std::make_pair(std::string("https://media.tarnwick.invalid/media?Tag=1"), std::string("bytes=2-5")));
}

TEST_F(ChromiumPageTest, AnOpenedWindowIsHeldUntilAPageAdoptsIt)
{
    Recorder r;
    auto page = newPage(r);
    ASSERT_TRUE(page);
    load(*page, r, pageUrl(""));
    // Posts while it loads, so the message is recorded only if the adopting page has its bridge
    // and handlers ready before the document runs.
    const std::string second = pageUrl("<script>chrome.webview.postMessage('second here')</script>");
    // The opener's script stays blocked while the new window is held, as in the host.
    page->evaluate("window.open(" + jsonQuote(second) + ", '_blank'); 0", nullptr);
    // The opener's script was sent without a callback, since the evaluate() helper would wait for
    // an answer that the held window delays.
    ASSERT_TRUE(loop.runUntil([&] { return !r.newWindows.empty(); }));
    EXPECT_EQ(r.newWindows[0]->url(), second);

    Recorder popupEvents;
    auto popup = newPage(popupEvents);
    ASSERT_TRUE(popup);
    // Empty means no answer yet, which keeps a refused adoption apart from a pending one.
    std::optional<bool> adopted;
    popup->adopt(r.newWindows[0], [&](bool ok) { adopted = ok; });
    // The test gives up its own reference straight away, so the adoption has to finish without it.
    r.newWindows.clear();
    ASSERT_TRUE(loop.runUntil([&] { return adopted.has_value(); }));
    EXPECT_TRUE(*adopted);
    EXPECT_TRUE(loop.runUntil([&] { return !popupEvents.messages.empty(); }));
    EXPECT_EQ(popupEvents.messages.at(0).second, std::optional<std::string>("second here"));
    EXPECT_EQ(popup->url(), second);
    EXPECT_EQ(evaluate(*popup, "location.href").second, jsonQuote(second));
}

TEST(ChromiumLifetime, ADeadBrowserFailsCallsAndItsChildIsReaped)
{
    Loop loop;
    Folder folder;
    std::string why;
    auto devTools = startBrowser(loop, (folder.path / "UDF").string(), why);
    if (!devTools)
        GTEST_SKIP() << "Chromium cannot run here: " << why;
    std::shared_ptr<Page> page;
    bool made = false;
    Page::create(devTools, [&](std::shared_ptr<Page> p, const std::string&) {
        page = p;
        made = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return made; }));
    ASSERT_TRUE(page);
    bool gone = false;
    devTools->onGone([&] { gone = true; });
    // Read while the connection exists; it is needed again after devTools has been released.
    const int pid = devTools->pid();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(loop.runUntil([&] { return gone; }));
    EXPECT_FALSE(devTools->alive());
    EXPECT_FALSE(page->alive());
    std::optional<bool> result;
    // A call on a dead page still gets its callback, with false, so callers waiting for an answer
    // do not hang.
    page->evaluate("1", [&](bool ok, const std::string&) { result = ok; });
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);

    page.reset();
    devTools.reset();
    // A child still running would give 0 and an unreaped one its pid; -1 with ECHILD means no such
    // child is left.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1); // already reaped
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChromiumLifetime, DestroyingTheConnectionEndsTheBrowser)
{
    Loop loop;
    Folder folder;
    std::string why;
    auto devTools = startBrowser(loop, (folder.path / "UDF").string(), why);
    if (!devTools)
        GTEST_SKIP() << "Chromium cannot run here: " << why;
    const int pid = devTools->pid();
    devTools.reset();
    // Signal 0 only asks whether the process exists. An unreaped child would still count as
    // existing, so ESRCH shows it has both ended and been collected by the time reset() returns.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChromiumLifetime, AskedToQuitTheBrowserQuitsAndLeavesNothingOfItsRun)
{
    Loop loop;
    Folder folder;
    std::string why;
    // All the time it needs: only a browser that does not quit at all is killed here.
    auto devTools = startBrowser(loop, (folder.path / "UDF").string(), why, std::chrono::minutes(10));
    if (!devTools)
        GTEST_SKIP() << "Chromium cannot run here: " << why;
    // Copied before quitting, so the path can be checked once the run is over.
    const std::filesystem::path scratch = devTools->scratchFolder();
    // Reads the data folder anew on each call, so the same check serves before and after quitting.
    const auto singletons = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path / "UDF"))
        {
            if (entry.path().filename().string().starts_with("Singleton"))
                names.push_back(entry.path().filename().string());
        }
        return names;
    };
    ASSERT_FALSE(singletons().empty()); // it holds the data folder while it runs
    // Tells a browser that left by itself from one that had to be killed.
    EXPECT_EQ(devTools->quit(), Ending::Quit);
    // Compared with an empty list so that a failure prints the names left behind.
    EXPECT_EQ(singletons(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(scratch));
}
} // namespace
} // namespace Platform::Chromium::Test
