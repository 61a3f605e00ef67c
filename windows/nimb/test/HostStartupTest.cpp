/*
 * Starts the whole host through HostProgram, one run per case, and checks what startup, queued
 * documents, shutdown and failures leave behind. HostProgram starts the "main" thread in its
 * constructor, so environment variables, injected failures and log captures have to be in place
 * before it is built. The host's records are read inside onMain or waitOnMain, which run on "main"
 * between its messages, and the test thread compares the copies. The death tests at the end call
 * the host's code directly in a child process, because it aborts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "common/DataFolder.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/HostHooks.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "windows/nimb/test/HostProgram.hpp"

using namespace Platform;

namespace
{
// Plain values copied out of a tab, so that the test thread can compare them without touching the
// live record on "main".
struct TabSummary
{
    std::string title;
    std::string url;
    int type = 0;
    unsigned appDocId = 0;
    bool operator==(const TabSummary&) const = default;
};

// Has to run on "main", since it walks gTabs. The tests take the order of that container as the
// order in which the documents were opened.
std::vector<TabSummary> tabsInOrder()
{
    std::vector<TabSummary> tabs;
    for (const auto& [viewId, tab] : gTabs)
        tabs.push_back({ tab.title, tab.url, tab.type, tab.appDocId });
    return tabs;
}

// Does no percent-encoding, so it fits only paths that need none; the expected address of "b
// c.odt" is written out by hand in its test.
std::string fileUri(const std::string& path)
{
    return "file://" + std::filesystem::absolute(path).lexically_normal().string();
}

/// Each message box, as it is shown, goes to standard error for the death test to match.
void printMessageBox(const MessageBoxRecord& box)
{
    // Any non-null owner prints as "hidden-owner", which keeps handle values out of the patterns
    // to match.
    std::fprintf(stderr, "box owner=%s caption=%s text=%s\n", box.owner ? "hidden-owner" : "none",
                 utf16ToUtf8(box.caption).c_str(), utf16ToUtf8(box.text).c_str());
}

// Calls wWinMain without HostProgram's thread, private folders or cleanup, which suits a child
// process that is expected to die during startup.
void runWinMainOnThisThread()
{
    char program[] = "tarnwick";
    char* argv[] = { program, nullptr };
    runWinMain(1, argv, wWinMain);
}
} // namespace

TEST(HostStartupTest, SettlesLanguageDataFolderAndProgramFolder)
{
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    // With this variable unset the data folder falls back to XDG_DATA_HOME, which HostProgram
    // points into its own folder.
    ScopedEnv dataDir("NIMB_TEST_DATA_DIR", nullptr);
    HostProgram host;
    // make_tuple copies the globals, so the checks below don't depend on what "main" does next.
    const auto values = host.onMain([] {
        return std::make_tuple(gUiLanguage, getDataFolderPath().toString(), gProgramFolder, gProgramFolderUri,
                               gProductName, explicitAppUserModelId());
    });
    EXPECT_EQ(std::get<0>(values), "de_DE.UTF-8");
    EXPECT_EQ(std::get<1>(values), host.folder() / "data/Tarnwick Office Preview/");
    EXPECT_FALSE(std::get<2>(values).empty());
    EXPECT_EQ(std::get<2>(values).back(), '/');
    EXPECT_EQ(std::get<3>(values), "file://" + std::get<2>(values));
    EXPECT_EQ(std::get<4>(values), u"Tarnwick Office Preview");
    EXPECT_EQ(std::get<5>(values), u"Tarnwick.Tarnwick Office Preview");
}

TEST(HostStartupTest, TestDataFolderIsCreatedAndHoldsTheRecentFiles)
{
    TempDirectory outside;
    // Neither "nested" nor "data" exists yet, so the host has to create both levels.
    const std::string dataDir = outside / "nested/data";
    ScopedEnv dataDirEnv("NIMB_TEST_DATA_DIR", dataDir.c_str());
    HostProgram host;
    EXPECT_EQ(host.onMain([] { return getDataFolderPath().toString(); }), dataDir + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dataDir));
    // The recent files are written where they were read from.
    host.onMain([] { gRecentFiles.add("file:///tmp/a.odt", ""); });
    EXPECT_TRUE(std::filesystem::exists(dataDir + "/recentFiles.txt"));
}

TEST(HostStartupTest, RemoteDebuggingPortTakesDigitsOnly)
{
    // A value with a stray character is dropped whole: "9222x" gives an empty port, not 9222.
    const std::pair<const char*, std::u16string> cases[] = { { "9222", u"9222" }, { "9222x", u"" }, { "", u"" } };
    for (const auto& [value, expected] : cases)
    {
        ScopedEnv port("NIMB_TEST_REMOTE_DEBUGGING_PORT", value);
        HostProgram host;
        EXPECT_EQ(host.onMain([] { return gRemoteDebuggingPort; }), expected) << value;
    }
}

TEST(HostStartupTest, StartPageOpensWithoutDocuments)
{
    // In the second command line an option comes first, and the "a.odt" after it is neither opened
    // nor queued.
    const std::vector<std::vector<std::string>> commandLines = { {}, { "--disable-background-networking", "a.odt" } };
    for (const auto& arguments : commandLines)
    {
        HostProgram host(arguments);
        // Stops the test here on a timeout, because the next step dereferences gTabs.begin().
        ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 1; }));
        host.onMain([] {
            const DocumentTab& tab = gTabs.begin()->second;
            EXPECT_EQ(tab.type, Starter);
            EXPECT_EQ(tab.fd, -1);
            EXPECT_EQ(tab.appDocId, 0u);
            const WindowState* window = findWindow(tab.window.load());
            // A failed ASSERT returns from this lambda only, which is enough to keep the null
            // window from being read below.
            ASSERT_NE(window, nullptr);
            EXPECT_FALSE(window->tabbed);
            // WS_OVERLAPPEDWINDOW combines several style bits; masking and comparing with the
            // whole value requires all of them, while other bits may be set too.
            EXPECT_EQ(static_cast<DWORD>(getWindowLongPtr(window->hwnd, GWL_STYLE)) & WS_OVERLAPPEDWINDOW,
                      WS_OVERLAPPEDWINDOW);
            EXPECT_TRUE(gFilesToOpen.empty());
        });
    }
}

TEST(HostStartupTest, CommandLineDocumentsOpenOneAfterAnotherLoad)
{
    HostProgram host({ "a.odt", "dir/b c.odt", "c.ods" });
    ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 1; }));
    // The first document opens by itself and each later one needs a post: with loaded = 1 the post
    // brings the second tab, with loaded = 2 the third, and the loop ends.
    for (std::size_t loaded = 1; loaded < 3; ++loaded)
    {
        EXPECT_EQ(host.onMain([] { return gTabs.size(); }), loaded);
        // What the kit's run-loop thread calls after a load.
        postOpenNextQueuedFile();
        ASSERT_TRUE(host.waitOnMain([loaded] { return gTabs.size() == loaded + 1; }));
    }
    const std::vector<TabSummary> tabs = host.onMain(tabsInOrder);
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0].title, "a.odt");
    EXPECT_EQ(tabs[0].url, fileUri("a.odt"));
    EXPECT_EQ(tabs[1].title, "b c.odt");
    // The space becomes %20 in the address, while the title above keeps it.
    EXPECT_EQ(tabs[1].url, "file://" + std::filesystem::absolute("dir").string() + "/b%20c.odt");
    EXPECT_EQ(tabs[2].title, "c.ods");
    for (std::size_t i = 0; i < tabs.size(); ++i)
    {
        EXPECT_EQ(tabs[i].type, File);
        EXPECT_EQ(tabs[i].appDocId, tabs[0].appDocId + i) << "consecutive application document ids";
    }
    // The first id is only known to lie between 42 and 141, so the loop above checks the others
    // relative to it.
    EXPECT_GE(tabs[0].appDocId, 42u);
    EXPECT_LT(tabs[0].appDocId, 142u);
    // All in one tabbed window, which is the last document window.
    host.onMain([] {
        ASSERT_EQ(gWindows.size(), 1u);
        EXPECT_TRUE(gWindows.begin()->second.tabbed);
        EXPECT_EQ(gWindows.begin()->second.tabs.size(), 3u);
        EXPECT_EQ(gLastDocumentWindow, gWindows.begin()->first);
    });
}

TEST(HostStartupTest, AnOpenDocumentIsActivatedAndTheQueueGoesOn)
{
    {
        // This host lives in its own block because it must be gone before the next one starts:
        // both use the same process-wide records, window classes and server thread.
        HostProgram host({ "a.odt", "b.odt", "a.odt" });
        ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 1; }));
        postOpenNextQueuedFile();
        ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 2; }));
        postOpenNextQueuedFile();
        // The repeated "a.odt" adds no tab to wait for, so the emptied queue is the sign that it
        // has been taken.
        ASSERT_TRUE(host.waitOnMain([] { return gFilesToOpen.empty(); }));
        host.onMain([] {
            EXPECT_EQ(gTabs.size(), 2u);
            const WindowState& window = gWindows.begin()->second;
            EXPECT_EQ(window.activeViewId, gTabs.begin()->first);
            EXPECT_EQ(getForegroundWindow(), window.hwnd);
        });
    }
    // The next queued document opens without another load.
    HostProgram host({ "a.odt", "b.odt", "a.odt", "c.odt" });
    ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 1; }));
    postOpenNextQueuedFile();
    ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 2; }));
    // This single post takes the repeated "a.odt", which only activates its tab, and then goes on
    // to "c.odt", so the count rises from two to three.
    postOpenNextQueuedFile();
    ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 3; }));
    EXPECT_EQ(host.onMain(tabsInOrder).back().title, "c.odt");
}

TEST(HostStartupTest, LastWindowClosedStopsTheServerAndEndsTheLoop)
{
    // The server renders the clipboard on its way out, sending to "main" while "main" joins it.
    std::atomic<bool> served{ false };
    // sendMessage returns only after "main" has handled the message. If "main" stopped serving
    // sent messages while joining the server thread, both would wait for each other and exitCode
    // would give -1000.
    HostProgram host({}, [&served] {
        waitForShutdownRequest();
        served = sendMessage(hiddenOwnerWindow(), WM_RENDERALLFORMATS, 0, 0) == 0;
    });
    ASSERT_TRUE(host.waitOnMain([] { return gWindows.size() == 1; }));
    const HWND window = host.onMain([] { return gWindows.begin()->first; });
    postMessage(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(host.exitCode(), 0);
    // Final by now: the result behind exitCode is set only after the server thread has been
    // joined.
    EXPECT_TRUE(served);
    // Read while the host object still exists, as its destructor resets the shutdown state.
    EXPECT_TRUE(ShutdownFlags::getShutdownRequestFlag());
}

TEST(HostStartupTest, FailedClassRegistrationReturnsOneWithoutAServerThread)
{
    const std::vector<std::function<void()>> failures = {
        [] { failCall("RegisterClassExW"); }, // the hidden owner window's class
        [] {
            // The main class: its name is already taken.
            WNDCLASSEXW taken;
            taken.lpfnWndProc = defWindowProc;
            taken.lpszClassName = u"NIMB";
            registerClassEx(&taken);
        },
    };
    for (const auto& fail : failures)
    {
        // Forgets the boxes of the previous round, so that exactly one is counted below.
        resetShell();
        fail();
        bool started = false;
        // The replacement server body does nothing but set the flag, so a false value after the
        // exit shows that the body never ran.
        HostProgram host({}, [&started] { started = true; });
        EXPECT_EQ(host.exitCode(), 1);
        EXPECT_FALSE(started);
        EXPECT_FALSE(gServerThread.joinable());
        const std::vector<MessageBoxRecord> boxes = messageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, nullptr);
        EXPECT_EQ(boxes[0].text, u"Call to RegisterClassExW failed");
        EXPECT_EQ(boxes[0].caption, u"Tarnwick Office Preview");
        EXPECT_EQ(boxes[0].type, MB_OK);
        // Frees the name the second case took; left registered, it would make later hosts in this
        // process fail to start.
        unregisterClass(u"NIMB", nullptr);
        clearFailures();
    }
}

TEST(HostStartupTest, FakeSocketLinesAreLoggedAtTraceLevelOnly)
{
    // A null level leaves the variable unset, which must silence the line just as "debug" does.
    const std::pair<const char*, bool> cases[] = { { "trace", true }, { nullptr, false }, { "debug", false } };
    for (const auto& [level, logged] : cases)
    {
        LogCapture capture;
        ScopedEnv logLevel("NIMB_LOGLEVEL", level);
        HostProgram host;
        // Drops what startup logged, so that only the line sent next can match.
        capture.clear();
        host.onMain([] { logFakeSocketLine("FakeSocket: #12 connected"); });
        // The line carries no source location.
        bool found = false;
        // Matching the end of the line fixes the thread name, level and text together; a source
        // location after the text would break the match.
        for (const std::string& line : capture.lines())
            found = found || line.ends_with("[ main ] TRC  FakeSocket: #12 connected");
        EXPECT_EQ(found, logged) << (level ? level : "unset");
    }
}

using HostStartupDeathTest = ::testing::Test;

TEST_F(HostStartupDeathTest, FatalErrorBoxShowsTheMessageOwnedByTheHiddenOwnerAndAborts)
{
    // The "threadsafe" style runs the test binary afresh for the child instead of only forking,
    // which matters in a process where other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setMessageBoxHook(printMessageBox);
            setHiddenOwnerWindow(handleFromId<HWND>(0x10010));
            fatalError("Dokument kaputt: Größe");
        },
        ::testing::KilledBySignal(SIGABRT), "box owner=hidden-owner caption=ERROR text=Dokument kaputt: Größe");
}

TEST_F(HostStartupDeathTest, FailedComInitialisationIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // COM fails before a hidden owner window has been set, hence "owner=none". The parentheses are
    // escaped because the expected text is a regular expression.
    EXPECT_EXIT(
        {
            setMessageBoxHook(printMessageBox);
            failCall("CoInitializeEx");
            runWinMainOnThisThread();
        },
        ::testing::KilledBySignal(SIGABRT), "box owner=none caption=ERROR text=CoInitializeEx\\(\\) failed");
}
