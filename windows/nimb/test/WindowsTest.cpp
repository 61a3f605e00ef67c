/*
 * Checks the functions that create, close, move and lay out the program's windows, together with
 * titles, language direction and the drop overlay. WindowsTest keeps one host per test and can
 * connect a tab to a fake page: connectPage starts a reader, after which closing runs a script in
 * the page and waits for the answer that pageSays supplies. Without a connection a tab closes at
 * once. The tests outside the fixture start their own HostProgram, after setting monitors or
 * environment where these matter. Window state is read and changed on the host's main thread
 * through onMain.
 */
#include "windows/nimb/Windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "common/test/LogCapture.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/TaskMemoryString.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "windows/nimb/test/HostProgram.hpp"

using namespace Platform;

namespace
{
// Compared as a whole with the scripts a view ran, so every space has to match the program's text.
// The script asks the page to save and close if it can. Without that function, or after an
// exception, it posts CLOSE_WINDOW itself, so the window is not left waiting for an answer.
const std::u16string CloseScript
    = u"try {  if (window.app && window.app.map      && typeof window.app.map._saveAndClose === 'function')"
      u"    window.app.map._saveAndClose();  else window.postMobileMessage('CLOSE_WINDOW');}"
      u" catch (e) { window.postMobileMessage('CLOSE_WINDOW'); }";
// This is also compared character by character. A page without the function ignores the request.
const std::u16string ThumbnailScript = u"if (window.app && window.app.map && window.app.map.requestTabThumbnail)"
                                       u"  window.app.map.requestTabThumbnail();";

RECT windowRect(HWND hwnd)
{
    RECT rect;
    getWindowRect(hwnd, &rect);
    return rect;
}

/// A view of a tab rather than the window's tab strip.
bool isTabView(const WebViewRecord& view)
{
    // The tab strip is recognised by the first address it was sent to. A view that has not
    // navigated yet counts as a tab's view.
    return view.navigations.empty() || view.navigations.front().find(u"qtapp-tabstrip.html") == std::u16string::npos;
}

/// How many close scripts each view of the window ran, in the views' creation order; on "main".
std::vector<int> closeScriptCounts(HWND hwnd)
{
    std::vector<int> counts;
    // webViews() lists the views of all windows, so the parent is checked. The closing tests count
    // on views of closed tabs staying in the list: after the first of three pages has gone, there
    // are still three numbers.
    for (const WebViewRecord& view : webViews())
        if (view.parent == hwnd && isTabView(view))
            counts.push_back(static_cast<int>(std::count(view.scripts.begin(), view.scripts.end(), CloseScript)));
    return counts;
}

MonitorSpec monitorAt(LONG left, LONG width, LONG height, bool primary)
{
    // The work area ends 40 pixels above the monitor's lower edge, so a test can tell a window
    // that fills the work area from one that covers the monitor.
    return MonitorSpec{ RECT{ left, 0, left + width, height }, RECT{ left, 0, left + width, height - 40 },
                        USER_DEFAULT_SCREEN_DPI, primary };
}

/// A host with a tabbed window of documents; pages can be connected so that closing asks them.
class WindowsTest : public ::testing::Test
{
protected:
    // The order matters: the readers stop first, then the test's ends of the socket pairs are
    // closed, and only after this body are the members destroyed, with _host last because it is
    // declared first. Once the host has exited there is no main thread to run anything on, so that
    // step is skipped. Failures and input state are global and must not reach the next test.
    ~WindowsTest() override
    {
        // A tab still connected is disconnected on "main" before the host forgets it.
        if (!_host.exited())
            _host.onMain([] {
                for (auto& [viewId, tab] : gTabs)
                    stopReaderThread(tab);
            });
        for (const int end : _peerEnds)
            fakeSocketClose(end);
        clearFailures();
        resetInput();
    }

    /// A new tabbed window holding documents of those names; returns it and its tabs.
    std::pair<HWND, std::vector<int>> openWindow(std::vector<std::string> names)
    {
        const auto opened = _host.onMain([names] {
            WindowState& window = *createDocumentWindow(nullptr);
            for (const std::string& name : names)
                openDocument(documentRequestForPath(name), File);
            return std::make_pair(window.hwnd, window.tabs);
        });
        // The web views come later than the tabs. Waiting for all of them lets the tests run
        // scripts and compare script counts without racing their creation.
        EXPECT_TRUE(_host.waitOnMain([tabs = opened.second] {
            for (const int id : tabs)
                if (!findTab(id)->webView)
                    return false;
            return true;
        }));
        return opened;
    }

    /// The page of the tab has loaded and said "HULLO": a reader runs on a socket pair.
    void connectPage(int viewId)
    {
        // The tab's own socket is closed before its descriptor is replaced by one end of a new
        // pair. The tab keeps ends[0], while the fixture holds ends[1] open until its destructor,
        // so the reader does not see the connection end. From here on, closing a document tab asks
        // its page first.
        _host.onMain([this, viewId] {
            DocumentTab& tab = *findTab(viewId);
            fakeSocketClose(tab.fd);
            int ends[2];
            fakeSocketPipe2(ends);
            tab.fd = ends[0];
            _peerEnds.push_back(ends[1]);
            tab.shown = true;
            startReaderThread(tab);
        });
    }

    void pageSays(int viewId, std::u16string_view text)
    {
        // The line is copied into task memory, as a web message from WebView2 would be, and handed
        // to processMessage directly. The smart pointer frees it when the function ends.
        _host.onMain([viewId, line = u"MSG " + std::u16string(text)] {
            unique_cotaskmem_string message(taskMemoryString(line));
            processMessage(*findTab(viewId), message);
        });
    }

    std::vector<int> tabsOf(HWND hwnd)
    {
        return _host.onMain([hwnd] {
            const WindowState* window = findWindow(hwnd);
            return window ? window->tabs : std::vector<int>();
        });
    }

    bool windowExists(HWND hwnd) { return _host.onMain([hwnd] { return findWindow(hwnd) != nullptr; }); }

    std::vector<int> closeScriptsRun(HWND hwnd)
    {
        return _host.onMain([hwnd] { return closeScriptCounts(hwnd); });
    }

    // Declared before _peerEnds and therefore destroyed after it.
    HostProgram _host;
    std::vector<int> _peerEnds;
};
} // namespace

TEST_F(WindowsTest, ClosingATabActivatesTheOneThatTookItsPlace)
{
    // The fields are indexes into the tabs as they were opened, before the close.
    struct Case
    {
        std::size_t active;
        std::size_t closed;
        std::size_t nextActive;
    };
    // Tabs P Q R.
    const Case cases[] = { { 1, 1, 2 }, { 2, 2, 1 }, { 1, 0, 1 } };
    // Closing the active Q makes R active, as it moves into index 1. Closing the active R at the
    // end leaves no successor, so Q before it is chosen. Closing the inactive P leaves Q active,
    // although its index drops from 1 to 0.
    for (const Case& c : cases)
    {
        // Names of their own: an open document is not opened again.
        const std::string n = std::to_string(&c - cases);
        const auto [hwnd, tabs] = openWindow({ "p" + n + ".odt", "q" + n + ".odt", "r" + n + ".odt" });
        // The pages are not connected, so requestCloseTab has finished by the time it returns and
        // the result can be checked in the same function. The window title has to follow the new
        // active tab.
        _host.onMain([&, hwnd = hwnd, tabs = tabs] {
            activateTab(*findWindow(hwnd), tabs[c.active]);
            requestCloseTab(hwnd, tabs[c.closed]);
            const WindowState& window = *findWindow(hwnd);
            EXPECT_EQ(findTab(tabs[c.closed]), nullptr);
            EXPECT_EQ(window.tabs.size(), 2u);
            EXPECT_EQ(window.activeViewId, tabs[c.nextActive]) << c.active << c.closed;
            EXPECT_EQ(getWindowText(hwnd), windowTitleFor(*findTab(tabs[c.nextActive])));
        });
    }
}

TEST_F(WindowsTest, AWindowCloseAsksEachPageInTurnThenDestroysTheWindow)
{
    const auto [hwnd, tabs] = openWindow({ "p.odt", "q.odt", "r.odt" });
    for (const int id : tabs)
        connectPage(id);
    postMessage(hwnd, WM_CLOSE, 0, 0);
    std::vector<int> expected{ 0, 0, 0 };
    for (std::size_t i = 0; i < tabs.size(); ++i)
    {
        expected[i] = 1;
        // The whole list is compared, so a page asked too early would fail as well. The expected
        // counts go from 1, 0, 0 over 1, 1, 0 to 1, 1, 1.
        ASSERT_TRUE(_host.waitOnMain([&expected, hwnd = hwnd] { return closeScriptCounts(hwnd) == expected; }))
            << "page " << i << " asked, no other";
        EXPECT_EQ(tabsOf(hwnd).size(), tabs.size() - i) << "the tab stays until its page answers";
        // Both answers let the tab close: the middle page says CLOSE_WINDOW, the other two BYE.
        // Each one moves the sequence on to the next page.
        pageSays(tabs[i], i == 1 ? u"CLOSE_WINDOW" : u"BYE");
    }
    EXPECT_TRUE(_host.waitOnMain([hwnd = hwnd] { return !findWindow(hwnd); }));
    EXPECT_EQ(_host.onMain([] { return gTabs.size(); }), 1u) << "the start page is left";
}

TEST_F(WindowsTest, APageThatCancelsStopsTheWindowClose)
{
    const auto [hwnd, tabs] = openWindow({ "p.odt", "q.odt", "r.odt" });
    for (const int id : tabs)
        connectPage(id);
    postMessage(hwnd, WM_CLOSE, 0, 0);
    // The cancellation only means something once the page has been asked, so the test waits for
    // the first script and checks that the others have had none.
    ASSERT_TRUE(
        _host.waitOnMain([hwnd = hwnd] { return closeScriptCounts(hwnd) == std::vector<int>{ 1, 0, 0 }; }));
    pageSays(tabs[0], u"CLOSE_CANCELLED");
    _host.onMain([hwnd = hwnd, tabs = tabs] {
        const WindowState* window = findWindow(hwnd);
        ASSERT_NE(window, nullptr);
        // Both flags have to be reset. A closingAll left set would mark the window as still
        // closing its tabs, and a closing left set would mark the first tab as waiting for an
        // answer that it has already given.
        EXPECT_FALSE(window->closingAll);
        EXPECT_EQ(window->tabs, tabs);
        EXPECT_FALSE(findTab(tabs[0])->closing);
    });
    // Read once more after the cancellation: the second page has still not been asked.
    EXPECT_EQ(closeScriptsRun(hwnd), (std::vector<int>{ 1, 0, 0 }));
}

TEST_F(WindowsTest, StartAndWelcomePagesCloseWithoutAsking)
{
    const HWND startWindow = _host.onMain([] { return gWindows.begin()->first; });
    const auto [welcomeWindow, welcomeTab] = _host.onMain([] {
        openDocument(DocumentRequest{ "Welcome", "" }, Welcome);
        const DocumentTab& tab = gTabs.rbegin()->second;
        return std::make_pair(tab.window.load(), tab.viewId);
    });
    ASSERT_TRUE(_host.waitOnMain([id = welcomeTab] { return findTab(id)->webView != nullptr; }));
    // Connected on purpose: a document tab in this state would be asked, so the missing script
    // shows that the kind of page decides.
    connectPage(welcomeTab);
    // The start page's window comes last, because its end leaves no window and the host stops.
    for (const HWND hwnd : { welcomeWindow, startWindow })
    {
        _host.onMain([hwnd] {
            const int first = findWindow(hwnd)->tabs.front();
            requestCloseTab(hwnd, first);
            EXPECT_EQ(findTab(first), nullptr);
            EXPECT_EQ(findWindow(hwnd), nullptr);
            const std::vector<int> counts = closeScriptCounts(hwnd);
            EXPECT_EQ(std::count(counts.begin(), counts.end(), 0), static_cast<long>(counts.size())) << "no page asked";
        });
    }
    EXPECT_EQ(_host.exitCode(), 0) << "the last window's end stops the server and the program";
}

TEST_F(WindowsTest, AClosingScriptThatFailsClosesTheTabAnyway)
{
    const auto [hwnd, tabs] = openWindow({ "p.odt", "q.odt" });
    // Only a connected page gets the close script, so without this the forced failure would not be
    // met.
    connectPage(tabs[1]);
    LogCapture log("warning");
    // The script's completion reports an error, so no answer from the page can be expected. The
    // tab has to close all the same, with a warning that names it, and the other tab stays.
    failCall("ExecuteScript completion");
    postMessage(hwnd, WM_APP_CLOSE_TAB, static_cast<WPARAM>(tabs[1]), 0);
    EXPECT_TRUE(_host.waitOnMain([id = tabs[1]] { return !findTab(id); }));
    EXPECT_EQ(tabsOf(hwnd), std::vector<int>{ tabs[0] });
    const std::string expected
        = "The page of tab " + std::to_string(tabs[1]) + " could not run its close script: 0x80004005";
    EXPECT_TRUE(log.contains(expected)) << expected;
}

TEST_F(WindowsTest, TabsMoveOnlyBetweenTabbedWindowsThatCanTakeThem)
{
    const auto [source, tabs] = openWindow({ "p.odt", "q.odt", "r.odt" });
    const auto [target, targetTabs] = openWindow({ "x.odt" });
    const HWND startWindow = _host.onMain([] {
        for (const auto& [hwnd, window] : gWindows)
            if (!window.tabbed)
                return hwnd;
        return HWND();
    });
    _host.onMain([&, source = source, target = target, tabs = tabs, targetTabs = targetTabs] {
        WindowState& into = *findWindow(target);
        // Only the flag is set, without enterFullScreen, so no placement is saved and clearing the
        // flag is enough to undo it.
        into.fullScreen = true;
        adoptTab(tabs[0], into, 0);
        into.fullScreen = false;
        adoptTab(tabs[0], *findWindow(startWindow), 0);
        EXPECT_EQ(findWindow(source)->tabs, tabs) << "full screen and untabbed targets take nothing";

        // An index beyond the end is treated as the end. Starting from X, index 5 gives X P, -1
        // gives X P Q, and 0 gives R X P Q. Each move takes a tab out of the source, and the third
        // one empties it.
        adoptTab(tabs[0], into, 5);
        adoptTab(tabs[1], into, -1);
        adoptTab(tabs[2], into, 0);
        EXPECT_EQ(into.tabs, (std::vector<int>{ tabs[2], targetTabs[0], tabs[0], tabs[1] }));
        EXPECT_EQ(into.activeViewId, tabs[2]);
        EXPECT_EQ(findTab(tabs[2])->window.load(), target);
        EXPECT_EQ(findWindow(source), nullptr) << "the emptied window is destroyed";
    });
}

TEST_F(WindowsTest, DetachingNeedsASecondTabAndAWindow)
{
    const auto [hwnd, tabs] = openWindow({ "p.odt", "q.odt" });
    const std::size_t windows = _host.onMain([] { return gWindows.size(); });
    // Fails one call only: the detachment by menu further below makes its window without the
    // failure being cleared.
    failCall("CreateWindowExW");
    {
        LogCapture log("error");
        postMessage(hwnd, WM_APP_DETACH_TAB, static_cast<WPARAM>(tabs[0]), makeLParam(300, 200));
        EXPECT_EQ(tabsOf(hwnd), tabs) << "no window made: the tab stays";
        EXPECT_TRUE(log.contains("CreateWindowExW() for a document window failed"));
    }
    EXPECT_EQ(_host.onMain([] { return gWindows.size(); }), windows);
    // A failed creation must not leave an entry under the null handle in the table.
    EXPECT_EQ(_host.onMain([] { return gWindows.count(nullptr); }), 0u);

    // The third menu item moves the tab to a new window. It takes the same path as a drag, but
    // without a drop point from the message.
    setNextMenuChoice(3);
    postMessage(hwnd, WM_APP_TAB_MENU, static_cast<WPARAM>(tabs[0]), 0);
    const HWND detached = _host.onMain([id = tabs[0]] { return findTab(id)->window.load(); });
    EXPECT_NE(detached, hwnd);
    EXPECT_EQ(tabsOf(detached), std::vector<int>{ tabs[0] });
    EXPECT_EQ(tabsOf(hwnd), std::vector<int>{ tabs[1] });

    // A lone tab stays where it is, by menu or by drag.
    setNextMenuChoice(3);
    postMessage(hwnd, WM_APP_TAB_MENU, static_cast<WPARAM>(tabs[1]), 0);
    postMessage(hwnd, WM_APP_DETACH_TAB, static_cast<WPARAM>(tabs[1]), makeLParam(300, 200));
    EXPECT_EQ(tabsOf(hwnd), std::vector<int>{ tabs[1] });
    // One more than at the start: the menu made a window for the first tab, and the two later
    // requests for the lone tab made none.
    EXPECT_EQ(_host.onMain([] { return gWindows.size(); }), windows + 1);
}

TEST_F(WindowsTest, ActivatingAnotherTabAsksTheFormerPageForAThumbnail)
{
    const auto [hwnd, tabs] = openWindow({ "p.odt", "q.odt" });
    _host.onMain([hwnd = hwnd, tabs = tabs] {
        // Marked as shown by hand, as connectPage does, but without a reader, since no page has to
        // answer here.
        for (const int id : tabs)
            findTab(id)->shown = true;
        WindowState& window = *findWindow(hwnd);
        // Q, opened last, is active at first. Activating P asks Q for a thumbnail, activating P
        // again asks nobody, and activating Q asks P. Each page therefore has exactly one request.
        activateTab(window, tabs[0]);
        activateTab(window, tabs[0]);
        activateTab(window, tabs[1]);
        std::vector<std::vector<std::u16string>> scripts;
        for (const WebViewRecord& view : webViews())
            if (view.parent == hwnd && isTabView(view))
                scripts.push_back(view.scripts);
        ASSERT_EQ(scripts.size(), 2u);
        EXPECT_EQ(scripts[0], std::vector<std::u16string>{ ThumbnailScript });
        EXPECT_EQ(scripts[1], std::vector<std::u16string>{ ThumbnailScript });
        EXPECT_EQ(getWindowText(hwnd), u"q.odt - Tarnwick Office Preview");
    });
}

TEST(WindowsGeometryTest, ANewWindowStaysInsideTheWorkAreaOfItsPoint)
{
    struct Case
    {
        std::vector<MonitorSpec> monitors;
        POINT at;
        RECT work;
    };
    // The size is 90% of the work area seen in the first two cases: 1728 by 936 of 1920 by 1040.
    // That leaves the left edge a range of 0 to 192 only, so a point at x = 1900 has to push the
    // window back. In the third case the point lies on the second monitor, whose 1280 by 760 work
    // area is smaller than that size, and the window fills it.
    const Case cases[] = {
        { { monitorAt(0, 1920, 1080, true) }, { 1900, 1030 }, { 0, 0, 1920, 1040 } },
        { { monitorAt(0, 1920, 1080, true) }, { 10, 5 }, { 0, 0, 1920, 1040 } },
        { { monitorAt(0, 1920, 1080, true), monitorAt(1920, 1280, 800, false) }, { 3190, 700 }, { 1920, 0, 3200, 760 } },
    };
    for (const Case& c : cases)
    {
        setMonitors(c.monitors);
        HostProgram host;
        const RECT rect = host.onMain([&c] { return windowRect(createDocumentWindow(&c.at)->hwnd); });
        EXPECT_GE(rect.left, c.work.left);
        EXPECT_GE(rect.top, c.work.top);
        EXPECT_LE(rect.right, c.work.right);
        EXPECT_LE(rect.bottom, c.work.bottom);
        EXPECT_EQ(rect.right - rect.left, std::min<LONG>(1728, c.work.right - c.work.left)) << c.at.x;
        EXPECT_EQ(rect.bottom - rect.top, std::min<LONG>(936, c.work.bottom - c.work.top)) << c.at.x;
        EXPECT_TRUE(rect.right == c.work.right || rect.left == c.work.left) << "pushed against an edge";
    }
}

TEST(WindowsGeometryTest, WithoutMonitorInformationAWindowIsTwelveHundredByNineHundred)
{
    HostProgram host;
    const RECT rect = host.onMain([] {
        // The count of 100 covers repeated queries during the creation. The failures are cleared
        // within the same function, before the host does anything else on that thread.
        failCall("GetMonitorInfoW", 100);
        const RECT made = windowRect(createDocumentWindow(nullptr)->hwnd);
        clearFailures();
        return made;
    });
    EXPECT_EQ(rect.right - rect.left, 1200);
    EXPECT_EQ(rect.bottom - rect.top, 900);
}

TEST(WindowsGeometryTest, FullScreenCoversTheMonitorAndLeavingRestoresTheWindow)
{
    setMonitors({ monitorAt(0, 1920, 1080, true), monitorAt(1920, 1280, 1024, false) });
    HostProgram host;
    host.onMain([] {
        WindowState& window = *createDocumentWindow(nullptr);
        window.tabs.push_back(0); // a tab id is all the band needs
        // A known placement to come back to: the rectangle runs from 100, 50 to 900, 650.
        setWindowPos(window.hwnd, nullptr, 100, 50, 800, 600, SWP_NOZORDER);
        const LONG_PTR style = getWindowLongPtr(window.hwnd, GWL_STYLE);
        window.stripVisible = true;
        // The second monitor begins at x = 1920, so the point at 2000 lies on it.
        const HMONITOR second = monitorFromPoint(POINT{ 2000, 10 }, MONITOR_DEFAULTTONULL);

        enterFullScreen(window, second, true);
        EXPECT_EQ(windowRect(window.hwnd), (RECT{ 1920, 0, 3200, 1024 }));
        // WS_OVERLAPPED is zero, so this says that caption, frame and the buttons' style bits are
        // all gone. The height of 1024 above is the full monitor, not its work area of 984.
        EXPECT_EQ(getWindowLongPtr(window.hwnd, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPED);
        EXPECT_TRUE(window.fullScreen);
        EXPECT_FALSE(window.stripVisible);
        // Again, or with the primary monitor: nothing changes, the saved placement stays.
        enterFullScreen(window, gPrimaryMonitor, true);
        EXPECT_EQ(windowRect(window.hwnd), (RECT{ 1920, 0, 3200, 1024 }));

        // If the second call had saved the placement again, the full-screen rectangle would come
        // back here instead of the original one.
        leaveFullScreen(window);
        EXPECT_EQ(windowRect(window.hwnd), (RECT{ 100, 50, 900, 650 }));
        EXPECT_EQ(getWindowLongPtr(window.hwnd, GWL_STYLE), style);
        EXPECT_FALSE(window.fullScreen);
        EXPECT_TRUE(window.stripVisible) << "a tabbed window with tabs shows its band again";
        // The made-up id 0 has no tab behind it, so it is removed before the host shuts down.
        window.tabs.clear();
    });
}

TEST(WindowsGeometryTest, PresentationWindowsTakeTheMonitorsThatExist)
{
    struct Case
    {
        std::vector<MonitorSpec> monitors;
        RECT main;
        std::optional<RECT> presenter; // none: not full screen
    };
    // With one monitor the main window takes it and the presenter window keeps its place. With
    // more, the main window goes to the first monitor that is not the primary one and the
    // presenter window to the primary; a third monitor stays unused.
    const Case cases[] = {
        { { monitorAt(0, 1920, 1080, true) }, { 0, 0, 1920, 1080 }, std::nullopt },
        { { monitorAt(0, 1920, 1080, true), monitorAt(1920, 1280, 1024, false) },
          { 1920, 0, 3200, 1024 },
          RECT{ 0, 0, 1920, 1080 } },
        { { monitorAt(0, 1920, 1080, true), monitorAt(1920, 1280, 1024, false), monitorAt(3200, 1024, 768, false) },
          { 1920, 0, 3200, 1024 },
          RECT{ 0, 0, 1920, 1080 } },
        // No primary flag: the main window's monitor is A, the other one B.
        { { monitorAt(0, 1920, 1080, false), monitorAt(1920, 1280, 1024, false) },
          { 1920, 0, 3200, 1024 },
          RECT{ 0, 0, 1920, 1080 } },
    };
    for (const Case& c : cases)
    {
        setMonitors(c.monitors);
        HostProgram host;
        host.onMain([&c] {
            WindowState& main = *createDocumentWindow(nullptr);
            WindowState& presenter = *createDocumentWindow(nullptr);
            // Both windows start on the first monitor. In the case without a primary flag, the
            // main window's position decides which monitor the presenter window gets.
            setWindowPos(main.hwnd, nullptr, 100, 100, 600, 400, SWP_NOZORDER);
            setWindowPos(presenter.hwnd, nullptr, 200, 200, 500, 300, SWP_NOZORDER);
            DocumentTab& tab = addTab(main, DocumentRequest{ "show.odp", "file:///show.odp" }, File);
            tab.secondaryWindow = presenter.hwnd;
            placePresentationWindows(tab);
            EXPECT_EQ(main.monitorCount, static_cast<int>(c.monitors.size()));
            EXPECT_TRUE(main.fullScreen);
            EXPECT_EQ(windowRect(main.hwnd), c.main) << c.monitors.size();
            EXPECT_EQ(presenter.fullScreen, c.presenter.has_value());
            EXPECT_EQ(windowRect(presenter.hwnd), c.presenter.value_or(RECT{ 200, 200, 700, 500 }));
            // These tabs were added directly, without going through openDocument. Both lists are
            // emptied so that shutting down the host does not meet them, and the references into
            // gTabs are not used after this.
            main.tabs.clear();
            gTabs.clear();
        });
    }
}

TEST(WindowsGeometryTest, ADisplayChangeLaysOutAPresentationAgain)
{
    setMonitors({ monitorAt(0, 1920, 1080, true) });
    HostProgram host;
    const HWND hwnd = host.onMain([] {
        WindowState& window = *createDocumentWindow(nullptr);
        DocumentTab& tab = addTab(window, DocumentRequest{ "show.odp", "file:///show.odp" }, File);
        // Sets up by hand what a running presentation looks like: the tab is active and the window
        // is marked as presenting.
        window.activeViewId = tab.viewId;
        window.presentationFullScreen = true;
        placePresentationWindows(tab);
        return window.hwnd;
    });
    setMonitors({ monitorAt(0, 1920, 1080, true), monitorAt(1920, 1280, 1024, false) });
    // The new monitor list alone moves nothing; the message triggers the new layout. The window
    // was on the only monitor and now goes to the second one, leaving the primary free.
    sendMessage(hwnd, WM_DISPLAYCHANGE, 0, 0);
    host.onMain([hwnd] {
        EXPECT_EQ(findWindow(hwnd)->monitorCount, 2);
        EXPECT_EQ(windowRect(hwnd), (RECT{ 1920, 0, 3200, 1024 }));
        findWindow(hwnd)->tabs.clear();
        gTabs.clear();
    });
}

TEST(WindowsTitleTest, TitleNamesTheDocumentBeforeTheProduct)
{
    HostProgram host;
    // An empty title gives the product name alone, without a leading dash. The umlaut checks the
    // conversion from UTF-8 to UTF-16.
    const std::pair<std::string, std::u16string> cases[] = {
        { "", u"Tarnwick Office Preview" },
        { "Report.odt", u"Report.odt - Tarnwick Office Preview" },
        { "Übersicht.ods", u"Übersicht.ods - Tarnwick Office Preview" },
    };
    for (const auto& [title, expected] : cases)
    {
        DocumentTab tab;
        tab.title = title;
        EXPECT_EQ(host.onMain([&tab] { return windowTitleFor(tab); }), expected);
    }
}

TEST(WindowsLanguageTest, RightToLeftGoesByThePrimarySubtag)
{
    // The whole first subtag is compared, up to a dash or underscore: "ar_EG.UTF-8" counts as
    // "ar", but "arn" and "hak" do not match "ar" and "ha". The comparison is case-sensitive, so
    // "AR" is false, and the script is ignored, so "ha-Latn" is true.
    const std::pair<const char*, bool> cases[] = {
        { "ar", true },       { "ar-EG", true },  { "ha-Latn", true }, { "he-IL", true },  { "yi", true },
        { "khw", true },      { "ar_EG.UTF-8", true }, { "arn", false }, { "hak", false }, { "en-US", false },
        { "AR", false },      { "", false },      { "fr", false },
    };
    for (const auto& [language, expected] : cases)
        EXPECT_EQ(isRightToLeftLanguage(language), expected) << language;
}

TEST(WindowsLanguageTest, ARightToLeftLanguageMirrorsNewDocumentWindows)
{
    // Set before the host starts, and restored only after it has ended, because locals are
    // destroyed in reverse order.
    ScopedEnv lang("LANG", "he-IL");
    HostProgram host;
    const LONG_PTR exStyle
        = host.onMain([] { return getWindowLongPtr(createDocumentWindow(nullptr)->hwnd, GWL_EXSTYLE); });
    // WS_EX_LAYOUTRTL mirrors the window; WS_EX_NOINHERITLAYOUT keeps its child windows from being
    // mirrored too.
    EXPECT_EQ(exStyle & (WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT), WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT);
}

TEST(WindowsOverlayTest, TheDropOverlayHidesOnceNoButtonIsHeld)
{
    HostProgram host;
    host.onMain([] {
        WindowState& window = *createDocumentWindow(nullptr);
        // Created visible, so the test can see it being hidden. Its window class has to be
        // registered by then, which is why a host is running.
        window.dropOverlay = createWindowEx(0, u"NIMBDropOverlayWindow", u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10,
                                            window.hwnd, nullptr, gInstance, nullptr);
        // A held button may mean that a drag is still going on, so the overlay has to stay. The
        // right button counts as well as the left.
        setKeyDown(VK_RBUTTON, true);
        hideDropOverlayIfIdle(window);
        EXPECT_TRUE(isWindowVisible(window.dropOverlay));
        setKeyDown(VK_RBUTTON, false);
        hideDropOverlayIfIdle(window);
        EXPECT_FALSE(isWindowVisible(window.dropOverlay));
    });
    resetInput();
}

TEST(WindowsCloseAllTest, ClosingEveryWindowEndsTheProgram)
{
    HostProgram host;
    // The start page window and a document window with two tabs are open. No page is connected, so
    // nothing has to be answered before the program can end with code 0.
    host.onMain([] {
        createDocumentWindow(nullptr);
        openDocument(documentRequestForPath("a.odt"), File);
        openDocument(documentRequestForPath("b.odt"), File);
        closeAllWindows();
    });
    EXPECT_EQ(host.exitCode(), 0);
}
