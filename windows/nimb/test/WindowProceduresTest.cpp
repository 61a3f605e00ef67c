/*
 * Checks how the program's windows answer messages: sizing, hit tests, closing, switching and
 * moving tabs, menus, drops and DPI changes. A typical test starts a HostProgram, opens windows
 * with openDocumentWindow, sends or posts a message, then compares the outcome. The window and tab
 * tables, gWindows and gTabs, are read inside onMain or waitOnMain, which run a function on the
 * host's main thread and hand back its result. Monitors, forced call failures and the next menu
 * choice are global settings, so a test has to make them before the message that depends on them.
 */
#include "windows/nimb/WindowProcedures.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/Error.hpp"
#include "platform/win32/FileDialog.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/Windows.hpp"
#include "windows/nimb/test/HostProgram.hpp"

using namespace Platform;

namespace
{
// Describes a primary monitor at the origin with the default DPI. The work area keeps the full
// width and loses height only at the bottom: 1920, 1080, 1040 leaves 40 pixels below it.
MonitorSpec monitorOf(LONG width, LONG height, LONG workHeight)
{
    return MonitorSpec{ RECT{ 0, 0, width, height }, RECT{ 0, 0, width, workHeight }, USER_DEFAULT_SCREEN_DPI, true };
}

RECT windowRect(HWND hwnd)
{
    RECT rect;
    getWindowRect(hwnd, &rect);
    return rect;
}

/// A tabbed window with documents of those names; returns it and its view ids.
std::pair<HWND, std::vector<int>> openDocumentWindow(HostProgram& host, std::vector<std::string> names)
{
    // openDocument is told no window, so this relies on the window just created being the one that
    // receives the documents. Creating another document window between the two steps would break
    // that.
    return host.onMain([names] {
        WindowState& window = *createDocumentWindow(nullptr);
        for (const std::string& name : names)
            openDocument(documentRequestForPath(name), File);
        return std::make_pair(window.hwnd, window.tabs);
    });
}

std::vector<int> tabsOf(HostProgram& host, HWND hwnd)
{
    // A destroyed window and a window without tabs both give an empty list. A test that has to
    // tell them apart asks findWindow itself.
    return host.onMain([hwnd] {
        const WindowState* window = findWindow(hwnd);
        return window ? window->tabs : std::vector<int>();
    });
}

// The text is allocated with malloc by strdup, and its ownership travels with the message: the
// window procedure that handles it has to free it, and the test must not touch it again.
WPARAM heapText(const char* text) { return reinterpret_cast<WPARAM>(strdup(text)); }
} // namespace

TEST(WindowProceduresTest, WelcomeWindowIsSixteenByNineInsideThePrimaryMonitor)
{
    struct Case
    {
        std::optional<MonitorSpec> monitor;
        RECT expected;
    };
    // The width is 90% of the monitor's and the height 9/16 of that: 1920 gives 1728 by 972. The
    // window is centred in the whole monitor, not in the work area: (1080 - 972) / 2 = 54, while
    // the 1040 high work area would give 34. Without monitor information a fixed 1280 by 720
    // applies.
    const Case cases[] = {
        { monitorOf(1920, 1080, 1040), RECT{ 96, 54, 96 + 1728, 54 + 972 } },
        { monitorOf(1920, 1200, 1160), RECT{ 96, 114, 96 + 1728, 114 + 972 } },
        { std::nullopt, RECT{ 0, 0, 1280, 720 } },
    };
    for (const Case& c : cases)
    {
        if (c.monitor)
            setMonitors({ *c.monitor });
        HostProgram host;
        const HWND welcome = host.onMain([&c] {
            // Armed once the host runs and directly before the welcome window is made. The
            // clearFailures at the end of the round keeps the failure from reaching a later round
            // or test.
            if (!c.monitor)
                failCall("GetMonitorInfoW");
            openDocument(DocumentRequest{ "Welcome", "" }, Welcome);
            // The last entry has the highest key; the test takes it to be the tab that was opened
            // just now.
            const DocumentTab& tab = gTabs.rbegin()->second;
            EXPECT_EQ(tab.type, Welcome);
            EXPECT_GE(tab.fd, 0);
            EXPECT_NE(tab.appDocId, 0u);
            return tab.window.load();
        });
        const RECT rect = windowRect(welcome);
        // Without monitor information only the size is promised, so the position is compared just
        // for the cases with a monitor.
        if (c.monitor)
        {
            EXPECT_EQ(rect, c.expected);
        }
        EXPECT_EQ(rect.right - rect.left, c.expected.right - c.expected.left);
        EXPECT_EQ(rect.bottom - rect.top, c.expected.bottom - c.expected.top);
        // WS_POPUP is the top bit of the 32-bit style. Narrowing to DWORD drops any sign extension
        // of the wider LONG_PTR before the comparison.
        EXPECT_EQ(static_cast<DWORD>(getWindowLongPtr(welcome, GWL_STYLE)) & WS_POPUP, WS_POPUP);
        clearFailures();
    }
}

TEST(WindowProceduresTest, SizingKeepsTheMinimumOfTheWorkArea)
{
    struct Case
    {
        WPARAM edge;
        RECT proposed;
        RECT expected;
    };
    struct Layout
    {
        MonitorSpec monitor;
        std::vector<Case> cases;
    };
    // The usual minimum is a quarter of the work width by a third of its height, rounded down:
    // 1920 / 4 = 480 and 1040 / 3 = 346. A dragged edge moves while the opposite one stays: left
    // becomes 1300 - 480 = 820. A dimension that is too small but not being dragged grows around
    // its centre: 1000 to 1100 has its centre at 1050 and becomes 810 to 1290. An edge value
    // outside the WMSZ range, such as 9, leaves even a 10 by 10 rectangle alone.
    const Layout layouts[] = {
        { monitorOf(1920, 1080, 1040), // minimum 480 by 346
          {
              { WMSZ_LEFT, { 1000, 100, 1300, 900 }, { 820, 100, 1300, 900 } },
              { WMSZ_RIGHT, { 1000, 100, 1300, 900 }, { 1000, 100, 1480, 900 } },
              { WMSZ_TOP, { 100, 500, 1000, 700 }, { 100, 354, 1000, 700 } },
              { WMSZ_BOTTOMLEFT, { 100, 500, 200, 700 }, { -280, 500, 200, 846 } },
              { WMSZ_TOP, { 1000, 100, 1100, 900 }, { 810, 100, 1290, 900 } },
              { WMSZ_LEFT, { 500, 500, 1500, 600 }, { 500, 377, 1500, 723 } },
              { 9, { 0, 0, 10, 10 }, { 0, 0, 10, 10 } },
          } },
        { monitorOf(400, 1000, 1000), // ratio below 0.49: 1000 by 333
          { { WMSZ_BOTTOMRIGHT, { 0, 0, 100, 100 }, { 0, 0, 1000, 333 } } } },
        { monitorOf(3000, 1000, 1000), // ratio above 2.01: 750 by 800
          { { WMSZ_TOPLEFT, { 100, 100, 200, 200 }, { -550, -600, 200, 200 } } } },
    };
    for (const Layout& layout : layouts)
    {
        setMonitors({ layout.monitor });
        HostProgram host;
        ASSERT_TRUE(host.waitOnMain([] { return !gWindows.empty(); }));
        const HWND window = host.onMain([] { return gWindows.begin()->first; });
        for (const Case& c : layout.cases)
        {
            RECT rect = c.proposed;
            // WM_SIZING edits the rectangle in place through lParam. sendMessage returns only
            // after the message is handled, so a pointer to a local variable is enough here; a
            // posted message could outlive it.
            EXPECT_EQ(sendMessage(window, WM_SIZING, c.edge, reinterpret_cast<LPARAM>(&rect)), TRUE);
            EXPECT_EQ(rect, c.expected) << "edge " << c.edge << " width " << layout.monitor.work.right;
        }
    }
}

TEST(WindowProceduresTest, WithoutMonitorInformationTheMinimumIsThousandByEightHundred)
{
    HostProgram host;
    ASSERT_TRUE(host.waitOnMain([] { return !gWindows.empty(); }));
    const HWND window = host.onMain([] { return gWindows.begin()->first; });
    // Armed only after the window exists, so it hits the query made while sizing. The top left
    // corner stays put and the bottom right one grows to the fallback minimum.
    failCall("GetMonitorInfoW");
    RECT rect{ 0, 0, 10, 10 };
    sendMessage(window, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&rect));
    EXPECT_EQ(rect, (RECT{ 0, 0, 1000, 800 }));
    clearFailures();
}

TEST(WindowProceduresTest, HitTestFindsTheTopResizeBandCaptionAndClient)
{
    HostProgram host;
    const HWND window = openDocumentWindow(host, {}).first;
    const HWND startPage = host.onMain([] {
        for (const auto& [hwnd, state] : gWindows)
            if (!state.tabbed)
                return hwnd;
        return HWND();
    });
    // WM_NCHITTEST takes screen coordinates, so the offsets are added to the window's current
    // rectangle on each call. With fromRight, dx counts back from the right edge. Offsets 43 and
    // 44 below probe both sides of the caption's lower limit: 43 is its last row, 44 is already
    // client area.
    auto hit = [](HWND hwnd, LONG dx, LONG dy, bool fromRight = false) {
        const RECT r = windowRect(hwnd);
        return sendMessage(hwnd, WM_NCHITTEST, 0, makeLParam(fromRight ? r.right - dx : r.left + dx, r.top + dy));
    };
    // The frame band is 8 pixels at 96 DPI, the caption 44.
    EXPECT_EQ(hit(window, 2, 2), HTTOPLEFT);
    EXPECT_EQ(hit(window, 3, 2, true), HTTOPRIGHT);
    EXPECT_EQ(hit(window, 300, 2), HTTOP);
    EXPECT_EQ(hit(window, 300, 20), HTCAPTION);
    EXPECT_EQ(hit(window, 300, 43), HTCAPTION);
    EXPECT_EQ(hit(window, 300, 44), HTCLIENT);
    EXPECT_EQ(hit(window, -5, 100), HTNOWHERE);
    EXPECT_EQ(hit(startPage, 2, 2), HTCLIENT);

    // In a mirrored window the corners swap: the one on the left of the screen now answers as the
    // right one, so the resize direction fits the mirrored layout.
    setWindowLongPtr(window, GWL_EXSTYLE, WS_EX_LAYOUTRTL);
    EXPECT_EQ(hit(window, 2, 2), HTTOPRIGHT);
    EXPECT_EQ(hit(window, 3, 2, true), HTTOPLEFT);

    // A maximized window has no resize band. The same points that gave a corner and the top edge
    // before now belong to the caption.
    host.onMain([window] { showWindow(window, SW_MAXIMIZE); });
    EXPECT_EQ(hit(window, 2, 2), HTCAPTION);
    EXPECT_EQ(hit(window, 300, 2), HTCAPTION);
}

TEST(WindowProceduresTest, CloseClosesTheTabsInTurnAndASingleCloseStopsThat)
{
    HostProgram host;
    const auto [window, tabs] = openDocumentWindow(host, { "a.odt", "b.odt", "c.odt" });
    ASSERT_EQ(tabs.size(), 3u);
    // Calling WndProc directly on the main thread shows the state between two steps: the first tab
    // is already gone, the other two are still there and closingAll is set. The remaining tabs
    // follow through later messages, hence the wait below. The init-captures are needed because
    // C++17 lambdas cannot capture structured bindings by name.
    host.onMain([window = window, first = tabs[0]] {
        WndProc(window, WM_CLOSE, 0, 0);
        const WindowState* state = findWindow(window);
        ASSERT_NE(state, nullptr);
        EXPECT_TRUE(state->closingAll);
        EXPECT_EQ(state->tabs.size(), 2u);
        EXPECT_EQ(findTab(first), nullptr);
    });
    EXPECT_TRUE(host.waitOnMain([window = window] { return !findWindow(window); }));
    EXPECT_FALSE(host.exited()) << "the start page window is still open";

    // A close request for a tab that is not the first ends the sequence.
    const auto [other, otherTabs] = openDocumentWindow(host, { "d.odt", "e.odt", "f.odt" });
    // closingAll is set by hand to imitate a sequence under way. Had the flag survived the close
    // of the second tab, the first and third would follow it.
    host.onMain([other = other, second = otherTabs[1]] {
        findWindow(other)->closingAll = true;
        WndProc(other, WM_APP_CLOSE_TAB, static_cast<WPARAM>(second), 0);
        EXPECT_FALSE(findWindow(other)->closingAll);
    });
    EXPECT_EQ(tabsOf(host, other), (std::vector<int>{ otherTabs[0], otherTabs[2] }));
}

TEST(WindowProceduresTest, LastDocumentWindowFollowsActivationAndDestruction)
{
    HostProgram host;
    ASSERT_TRUE(host.waitOnMain([] { return gWindows.size() == 1; }));
    const auto windows = host.onMain([] {
        return std::vector<HWND>{ createDocumentWindow(nullptr)->hwnd, createDocumentWindow(nullptr)->hwnd,
                                 createDocumentWindow(nullptr)->hwnd };
    });
    // Creating a document window makes it the last one, even before it is activated.
    EXPECT_EQ(host.onMain([] { return gLastDocumentWindow; }), windows[2]);
    host.onMain([&windows] { setForegroundWindow(windows[0]); });
    EXPECT_EQ(host.onMain([] { return gLastDocumentWindow; }), windows[0]);
    const std::vector<HotKey> hotKeys = registeredHotKeys();
    ASSERT_EQ(hotKeys.size(), 1u);
    EXPECT_EQ(hotKeys[0].hwnd, windows[0]);
    EXPECT_EQ(hotKeys[0].id, 218);
    EXPECT_EQ(hotKeys[0].modifiers, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT);
    EXPECT_EQ(hotKeys[0].key, 0x49u);
    // The hot key belongs to the active document window only: activation registers it and
    // deactivation has to remove it, or it would be held while another program is in use.
    sendMessage(windows[0], WM_ACTIVATE, WA_INACTIVE, 0);
    EXPECT_TRUE(registeredHotKeys().empty());

    // The start page window is older but not tabbed: it never becomes the last document window.
    const auto afterDestroying = [&host](HWND hwnd) {
        return host.onMain([hwnd] {
            destroyWindow(hwnd);
            return gLastDocumentWindow;
        });
    };
    // Destroying the current last window passes the role to a remaining tabbed window. Destroying
    // windows[2] changes nothing, as windows[1] holds the role by then. After the third there is
    // no tabbed window left and the result is null, while the start page keeps the host running.
    EXPECT_EQ(afterDestroying(windows[0]), windows[1]);
    EXPECT_EQ(afterDestroying(windows[2]), windows[1]);
    EXPECT_EQ(afterDestroying(windows[1]), nullptr);
    EXPECT_FALSE(host.exited());
}

TEST(WindowProceduresTest, ScriptsAndJsonReachTheTabsPageAndArePaidForEitherWay)
{
    HostProgram host;
    const auto [window, tabs] = openDocumentWindow(host, { "a.odt" });
    ASSERT_TRUE(host.waitOnMain([viewId = tabs[0]] { return findTab(viewId)->webView != nullptr; }));
    // wParam carries the text, lParam the view id. No wait follows the four posts: the test relies
    // on posted messages being handled before the next onMain function runs. The non-ASCII letter
    // checks the conversion from UTF-8 to UTF-16.
    postMessage(window, WM_APP_EXECUTE_SCRIPT, heapText("window.x = 'ä';"), tabs[0]);
    postMessage(window, WM_APP_POST_JSON, heapText("{\"a\":1}"), tabs[0]);
    // A tab that has gone: the payload is freed without effect.
    postMessage(window, WM_APP_EXECUTE_SCRIPT, heapText("lost();"), 999);
    postMessage(window, WM_APP_POST_JSON, heapText("{}"), 999);
    host.onMain([window = window] {
        std::vector<std::u16string> scripts, json;
        for (const WebViewRecord& view : webViews())
        {
            // webViews() covers the views of all windows, so those of other windows are left out.
            // Comparing the complete lists also shows that the payloads for view 999 reached no
            // view of this window.
            if (view.parent != window)
                continue;
            scripts.insert(scripts.end(), view.scripts.begin(), view.scripts.end());
            json.insert(json.end(), view.postedJson.begin(), view.postedJson.end());
        }
        EXPECT_EQ(scripts, std::vector<std::u16string>{ u"window.x = 'ä';" });
        EXPECT_EQ(json, std::vector<std::u16string>{ u"{\"a\":1}" });
    });
}

TEST(WindowProceduresTest, SwitchingTabsWrapsAroundAndNeedsTwoTabs)
{
    HostProgram host;
    const auto [window, tabs] = openDocumentWindow(host, { "a.odt", "b.odt", "c.odt" });
    const HWND single = openDocumentWindow(host, {}).first;
    const auto active = [&host](HWND hwnd) { return host.onMain([hwnd] { return findWindow(hwnd)->activeViewId; }); };
    host.onMain([window = window, first = tabs[0]] { activateTab(*findWindow(window), first); });
    // Offsets are added to the active index modulo the number of tabs, starting from 0 of 3: -1
    // gives 2, then 1 wraps to 0, 1 gives 1, and -4 gives 1 - 4 = -3, which wraps to 0. wParam is
    // unsigned, so the receiver has to read it as a signed value.
    const std::pair<WPARAM, int> steps[] = { { static_cast<WPARAM>(-1), 2 }, { 1, 0 }, { 1, 1 }, { static_cast<WPARAM>(-4), 0 } };
    for (const auto& [offset, index] : steps)
    {
        postMessage(window, WM_APP_SWITCH_TAB, offset, 0);
        EXPECT_EQ(active(window), tabs[static_cast<std::size_t>(index)]);
    }
    const int singleTab = host.onMain([single] {
        openDocument(documentRequestForPath("z.odt"), File);
        return findWindow(single)->activeViewId;
    });
    postMessage(single, WM_APP_SWITCH_TAB, 1, 0);
    EXPECT_EQ(active(single), singleTab);
}

TEST(WindowProceduresTest, TabMenuChoicesCloseOrMoveTabs)
{
    HostProgram host;
    const auto [window, tabs] = openDocumentWindow(host, { "a.odt", "b.odt", "c.odt" });
    setNextMenuChoice(2); // Close Others
    // lParam holds the menu position relative to the window, with signed halves: 10, -5 has to
    // arrive as left + 10 and top - 5 in screen coordinates.
    postMessage(window, WM_APP_TAB_MENU, static_cast<WPARAM>(tabs[1]), makeLParam(10, -5));
    EXPECT_TRUE(host.waitOnMain([window = window] { return findWindow(window)->tabs.size() == 1; }));
    EXPECT_EQ(tabsOf(host, window), std::vector<int>{ tabs[1] });
    const TrackedMenu menu = trackedMenus().back();
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_EQ(menu.items[0].text, u"Close");
    EXPECT_EQ(menu.items[1].text, u"Close Others");
    EXPECT_EQ(menu.items[2].text, u"Move Tab to New Window");
    EXPECT_EQ(menu.flags, TPM_RETURNCMD | TPM_RIGHTBUTTON);
    EXPECT_EQ(menu.owner, window);
    EXPECT_EQ(menu.at.x, windowRect(window).left + 10);
    EXPECT_EQ(menu.at.y, windowRect(window).top - 5);

    // Cancelled: nothing; Move Tab to New Window with one tab: nothing either.
    for (const std::uintptr_t choice : { 0u, 3u })
    {
        // The choice is set before the message, because the menu takes it when it is shown, and
        // anew in each round.
        setNextMenuChoice(choice);
        postMessage(window, WM_APP_TAB_MENU, static_cast<WPARAM>(tabs[1]), 0);
        EXPECT_EQ(tabsOf(host, window), std::vector<int>{ tabs[1] });
    }
    setNextMenuChoice(1); // Close
    postMessage(window, WM_APP_TAB_MENU, static_cast<WPARAM>(tabs[1]), 0);
    EXPECT_TRUE(host.waitOnMain([window = window] { return !findWindow(window); }));
}

TEST(WindowProceduresTest, TabsMoveToNewAndOtherWindows)
{
    HostProgram host;
    const auto [source, tabs] = openDocumentWindow(host, { "a.odt", "b.odt", "c.odt" });
    const std::size_t windowsBefore = host.onMain([] { return gWindows.size(); });
    // Detaching carries the drop point in lParam, while adopting, further below, carries the index
    // in the receiving window: 0 puts the tab at the front and -1 at the end.
    postMessage(source, WM_APP_DETACH_TAB, static_cast<WPARAM>(tabs[0]), makeLParam(500, 400));
    const HWND detached = host.onMain([viewId = tabs[0]] { return findTab(viewId)->window.load(); });
    EXPECT_NE(detached, source);
    EXPECT_EQ(host.onMain([] { return gWindows.size(); }), windowsBefore + 1);
    EXPECT_EQ(tabsOf(host, detached), std::vector<int>{ tabs[0] });
    EXPECT_EQ(tabsOf(host, source), (std::vector<int>{ tabs[1], tabs[2] }));

    // Adopted at the front of the detached window; its former window keeps the other tab.
    postMessage(detached, WM_APP_ADOPT_TAB, static_cast<WPARAM>(tabs[2]), 0);
    EXPECT_EQ(tabsOf(host, detached), (std::vector<int>{ tabs[2], tabs[0] }));
    EXPECT_EQ(tabsOf(host, source), std::vector<int>{ tabs[1] });
    // The last tab adopted elsewhere takes its window with it.
    postMessage(detached, WM_APP_ADOPT_TAB, static_cast<WPARAM>(tabs[1]), -1);
    EXPECT_EQ(tabsOf(host, detached), (std::vector<int>{ tabs[2], tabs[0], tabs[1] }));
    EXPECT_FALSE(host.onMain([source = source] { return findWindow(source) != nullptr; }));
}

TEST(WindowProceduresTest, HoverCardNeverTakesActivationOrMouseHits)
{
    // These answers depend on the message alone, so the procedure can be called with a null
    // window. HTTRANSPARENT lets the mouse reach the window beneath, and the nonzero result for
    // WM_ERASEBKGND tells Windows that no erasing is left to do.
    const std::pair<UINT, LRESULT> cases[] = { { WM_MOUSEACTIVATE, MA_NOACTIVATE },
                                               { WM_NCHITTEST, HTTRANSPARENT },
                                               { WM_ERASEBKGND, 1 } };
    for (const auto& [message, result] : cases)
        EXPECT_EQ(HoverCardWndProc(nullptr, message, 0, 0), result) << message;
}

TEST(WindowProceduresTest, MonitorEnumerationListsEveryMonitorWithItsFlags)
{
    setMonitors({ monitorOf(1920, 1080, 1040),
                  MonitorSpec{ RECT{ 1920, 0, 3200, 1024 }, RECT{ 1920, 0, 3200, 1024 }, 96, false } });
    std::vector<MonitorEntry> monitors;
    // The procedure collects the monitors in the vector whose address is passed as lParam, so the
    // vector has to live until the enumeration returns.
    enumDisplayMonitors(nullptr, nullptr, monitorEnumProc, reinterpret_cast<LPARAM>(&monitors));
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].flags, MONITORINFOF_PRIMARY);
    EXPECT_EQ(monitors[1].flags, 0u);
    resetMonitors();
}

TEST(WindowProceduresTest, FileOpenRequestsAreOwnedByTheForegroundHostWindow)
{
    HostProgram host;
    ASSERT_TRUE(host.waitOnMain([] { return gWindows.size() == 1; }));
    const HWND startPage = host.onMain([] {
        setForegroundWindow(gWindows.begin()->first);
        return gWindows.begin()->first;
    });
    std::promise<std::thread::id> answered;
    // Without captures the lambda converts to the plain function pointer the request takes; the
    // promise travels as the context pointer. Recording the thread id proves that the answer comes
    // on the host's main thread, not on the one that asked.
    const auto answer = [](void* promise, const char*) {
        static_cast<std::promise<std::thread::id>*>(promise)->set_value(std::this_thread::get_id());
    };
    const FileDialogFilter filters[] = { { "Text", "*.odt" } };
    ASSERT_NE(requestFileOpenDialog("Pick", filters, 1, answer, &answered), 0);
    EXPECT_EQ(answered.get_future().get(), host.onMain([] { return std::this_thread::get_id(); }));
    const std::vector<FileDialogRecord> records = fileDialogRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().owner, startPage);
    EXPECT_EQ(records.back().title, u"Pick");
}

TEST(WindowProceduresTest, DroppedFilesOpenAsDocuments)
{
    HostProgram host;
    ASSERT_TRUE(host.waitOnMain([] { return gWindows.size() == 1; }));
    const HWND startPage = host.onMain([] { return gWindows.begin()->first; });
    // Dropped on the caption: outside the client area.
    ASSERT_TRUE(dropFiles(startPage, { u"/tmp/dropped one.odt" }, POINT{ 5, -5 }, true));
    // The start page's tab is the first one, the dropped document the second. It opens in a tabbed
    // window although the drop landed on the untabbed start page.
    ASSERT_TRUE(host.waitOnMain([] { return gTabs.size() == 2; }));
    host.onMain([] {
        const DocumentTab& tab = gTabs.rbegin()->second;
        EXPECT_EQ(tab.title, "dropped one.odt");
        EXPECT_EQ(tab.url, "file:///tmp/dropped%20one.odt");
        EXPECT_TRUE(findWindow(tab.window.load())->tabbed);
    });
    EXPECT_EQ(liveGlobalBlocks(), 0u) << "the drop handle is finished";
}

TEST(WindowProceduresTest, DpiChangeTakesTheSuggestedRectangleAndTheHotKeyOpensDevTools)
{
    HostProgram host;
    const auto [window, tabs] = openDocumentWindow(host, { "a.odt" });
    ASSERT_TRUE(host.waitOnMain([viewId = tabs[0]] { return findTab(viewId)->webView != nullptr; }));
    RECT suggested{ 100, 120, 900, 720 };
    // The suggested rectangle is taken over unchanged, position and size alike.
    sendMessage(window, WM_DPICHANGED, 0, reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(windowRect(window), suggested);

    // The hot key is registered on activation, so the window has to come to the foreground before
    // the key press can reach it.
    host.onMain([window = window] { setForegroundWindow(window); });
    ASSERT_TRUE(pressHotKey(MOD_CONTROL | MOD_SHIFT, 0x49));
    EXPECT_TRUE(host.waitOnMain([window = window] {
        for (const WebViewRecord& view : webViews())
            if (view.parent == window && view.devToolsOpened == 1)
                return true;
        return false;
    }));
}
