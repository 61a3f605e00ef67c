/*
 * Tests the tab strip from both ends: JSON calls from the strip page go in through
 * processStripMessage(), and the results are read as messages posted to host windows, as signals
 * posted back to the page, or as changed window state. Calls that need the host's message loop
 * show up in takePosted(), while activation and reordering change the WindowState at once. Table
 * cases in a test share one window, so each loop either restores the state it changes or checks
 * that it did not change.
 */
#include "windows/nimb/TabStrip.hpp"

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "windows/nimb/test/StripWindows.hpp"

using namespace Platform;

namespace
{
// The two windows leave a gap between x 800 and 1000, so a point inside one is never inside the
// other.
const RECT Left{ 0, 0, 800, 600 };
const RECT Right{ 1000, 0, 1800, 600 };

std::vector<int> orderOf(const WindowState& window) { return window.tabs; }

std::u16string lastPost(int view)
{
    // The last signal is enough where a call sends several, as a sync sends the theme before the
    // tabs.
    const auto posts = StripWindows::record(view).postedJson;
    return posts.empty() ? u"" : posts.back();
}
} // namespace

// A call is acted on only if its name is known and its arguments are present and of a usable type.
// Everything else leaves the posted list empty and the active tab as it was, and the text received
// goes to the log.
TEST(TabStripTest, CallsNeedTheirArgumentsAndOthersAreLoggedOnly)
{
    StripWindows host;
    WindowState& window = host.window(Left);
    const int p = host.tab(window, "P").viewId;
    const int q = host.tab(window, "Q").viewId;
    const HWND hwnd = window.hwnd;
    struct Case
    {
        std::string message;
        std::vector<StripPost> posted;
        const char* logged;
    };
    // Numbers may come as JSON strings, so 7 and "7" post the same message, and the order of the
    // keys does not matter. A missing second argument, an object in place of the array or a call
    // name that is not a string counts as unhandled; text that is not JSON has its own log line.
    const Case cases[] = {
        { R"({"call":"tabCloseRequested","args":[7]})", { { hwnd, WM_APP_CLOSE_TAB, 7, 0 } }, nullptr },
        { R"({"call":"tabCloseRequested","args":["7"]})", { { hwnd, WM_APP_CLOSE_TAB, 7, 0 } }, nullptr },
        { R"({"args":[9,2],"call":"tabAdoptFromOtherWindow"})", { { hwnd, WM_APP_ADOPT_TAB, 9, 2 } }, nullptr },
        { R"({"call":"tabAdoptFromOtherWindow","args":[9]})", {}, "Unhandled message from the tab strip: '" },
        { R"({"call":"tabActivated"})", {}, "Unhandled message from the tab strip: '{\"call\":\"tabActivated\"}'" },
        { R"({"call":"tabActivated","args":["x"]})", {}, "Unhandled message from the tab strip: '" },
        { R"({"call":"tabActivated","args":{"a":1}})", {}, "Unhandled message from the tab strip: '" },
        { R"({"call":5,"args":[]})", {}, "Unhandled message from the tab strip: '" },
        { R"({"args":[]})", {}, "Unhandled message from the tab strip: '" },
        { R"({"call":"noSuchCall"})", {}, "Unhandled message from the tab strip: '" },
        { R"(["tabActivated"])", {}, "Unhandled message from the tab strip: '[\"tabActivated\"]'" },
        { R"("text")", {}, "Unhandled message from the tab strip: '\"text\"'" },
        { R"({"call":)", {}, "Unparseable message from the tab strip: '{\"call\":'" },
        { R"({"call":"targetDragOver"})", {}, nullptr },
        { R"({"call":"debug","args":["from the page"]})", {}, "From the tab strip: from the page" },
    };
    for (const Case& c : cases)
    {
        // A fresh capture for each case, so a line logged for one message cannot satisfy the check
        // of the next.
        LogCapture log("trace");
        processStripMessage(window, c.message);
        EXPECT_EQ(StripWindows::takePosted(), c.posted) << c.message;
        EXPECT_EQ(window.activeViewId, p) << c.message;
        // A null text means the call must leave no line about the tab strip at all, which also
        // covers a known call that does nothing here.
        if (c.logged)
            EXPECT_TRUE(log.contains(c.logged)) << c.message;
        else
            EXPECT_FALSE(log.contains("tab strip")) << c.message;
    }
    // Runs after the loop because it changes the active tab, which the loop expects to stay at the
    // first one.
    processStripMessage(window, R"({"call":"tabActivated","args":[)" + std::to_string(q) + "]}");
    EXPECT_EQ(window.activeViewId, q);
}

// The arguments are the old and the new position, counted from 0. The new position is the index
// after the tab has been taken out.
TEST(TabStripTest, ReorderingMovesOneTabAndIgnoresPositionsOutOfRange)
{
    StripWindows host;
    WindowState& window = host.window(Left);
    const int p = host.tab(window, "P").viewId;
    const int q = host.tab(window, "Q").viewId;
    const int r = host.tab(window, "R").viewId;
    const int strip = host.strip(window);
    struct Case
    {
        const char* args;
        std::vector<int> order;
    };
    // With P, Q, R, moving 0 to 2 takes P out, leaving Q, R, and puts it back at index 2: Q, R, P.
    // Position 3 is one past the end and is refused, not clamped; a move from 1 to 1 is valid but
    // changes nothing.
    const Case cases[] = {
        { "[0,2]", { q, r, p } }, { "[2,0]", { r, p, q } }, { "[\"1\",\"2\"]", { p, r, q } }, { "[0,3]", { p, q, r } },
        { "[-1,0]", { p, q, r } }, { "[0,-1]", { p, q, r } }, { "[3,0]", { p, q, r } }, { "[1,1]", { p, q, r } },
    };
    for (const Case& c : cases)
    {
        // Restores the order, so each case starts from P, Q, R whatever the last one did.
        window.tabs = { p, q, r };
        const std::size_t postsBefore = StripWindows::record(strip).postedJson.size();
        processStripMessage(window, std::string(R"({"call":"tabReordered","args":)") + c.args + "}");
        EXPECT_EQ(orderOf(window), c.order) << c.args;
        // The page is told only of a real change: one signal for a move, none for a refused or
        // empty one.
        const bool moved = c.order != std::vector<int>{ p, q, r };
        EXPECT_EQ(StripWindows::record(strip).postedJson.size(), postsBefore + (moved ? 1 : 0)) << c.args;
    }
}

// The list is compared as text, so the alphabetical order of the keys and the absence of spaces
// are part of what is checked.
TEST(TabStripTest, TabsChangedIsCompactSortedAndCarriesPathsOfFilesOnly)
{
    StripWindows host;
    WindowState& window = host.window(Left);
    // The title has non-ASCII letters, quotes and markup: only the quotes may be escaped. The %20
    // in the URL must come out as a space in the path.
    DocumentTab& file = host.tab(window, "Ünïcode \"quoted\" <b>", File, "file:///C:/Docs/a%20b.odt");
    file.docType = "text";
    file.modified = true;
    file.thumbnail = "png";
    DocumentTab& fresh = host.tab(window, "", NewDocument, "file:///C:/Docs/new.ods");
    fresh.docType = "spreadsheet";
    // Has a file URL like the tabs before it, yet its entry carries no path: the tab's type
    // decides, not whether a URL is present.
    DocumentTab& welcome = host.tab(window, "Welcome", Welcome, "file:///C:/Program/welcome.odp");
    welcome.docType = "welcome";
    DocumentTab& starter = host.tab(window, "Start\n", Starter, "");
    starter.docType = "starter";
    window.activeViewId = fresh.viewId;
    window.tabs.push_back(999); // a missing tab is skipped
    const std::string ids[] = { std::to_string(file.viewId), std::to_string(fresh.viewId),
                                std::to_string(welcome.viewId), std::to_string(starter.viewId) };
    // Entries follow the order of window.tabs. The thumbnail is reported only as present or not,
    // its bytes are not sent.
    EXPECT_EQ(tabsChangedJson(window),
              "[{\"active\":false,\"docType\":\"text\",\"hasThumbnail\":true,\"id\":" + ids[0] +
                  ",\"modified\":true,\"path\":\"C:\\\\Docs\\\\a b.odt\",\"title\":\"Ünïcode \\\"quoted\\\" <b>\"},"
                  "{\"active\":true,\"docType\":\"spreadsheet\",\"hasThumbnail\":false,\"id\":" + ids[1] +
                  ",\"modified\":false,\"path\":\"C:\\\\Docs\\\\new.ods\",\"title\":\"\"},"
                  "{\"active\":false,\"docType\":\"welcome\",\"hasThumbnail\":false,\"id\":" + ids[2] +
                  ",\"modified\":false,\"title\":\"Welcome\"},"
                  "{\"active\":false,\"docType\":\"starter\",\"hasThumbnail\":false,\"id\":" + ids[3] +
                  ",\"modified\":false,\"title\":\"Start\\n\"}]");
}

TEST(TabStripTest, RequestSyncSendsTheThemeAndTheTabsAndShowsTheBandOnlyWithTabs)
{
    StripWindows host;
    WindowState& empty = host.window(Left);
    const int emptyStrip = host.strip(empty);
    processStripMessage(empty, R"({"call":"requestSync"})");
    const auto posts = StripWindows::record(emptyStrip).postedJson;
    // Two signals even for a window without tabs, the theme first, so the page gets an explicit
    // empty list.
    ASSERT_EQ(posts.size(), 2u);
    // The private registry holds no theme setting and no preference is set, which gives the light
    // theme.
    EXPECT_EQ(posts[0], uR"({"args":["light"],"signal":"themeChanged"})");
    EXPECT_EQ(posts[1], uR"({"args":["[]"],"signal":"tabsChanged"})");
    EXPECT_FALSE(empty.stripVisible);

    WindowState& window = host.window(Right);
    const int id = host.tab(window, "Tëst").viewId;
    const int strip = host.strip(window);
    processStripMessage(window, R"({"call":"requestSync","args":[]})");
    EXPECT_TRUE(window.stripVisible);
    // The tab list is itself a JSON text passed as one string argument, so it is escaped twice: a
    // path separator is one backslash in the path, two in the list and four in the signal.
    EXPECT_EQ(lastPost(strip), u"{\"args\":[\"[{\\\"active\\\":true,\\\"docType\\\":\\\"other\\\",\\\"hasThumbnail\\\":false,"
                               u"\\\"id\\\":" + Util::utf8ToWide(std::to_string(id)) +
                                   u",\\\"modified\\\":false,\\\"path\\\":\\\"C:\\\\\\\\Docs\\\\\\\\x.odt\\\",\\\"title\\\":"
                                   u"\\\"Tëst\\\"}]\"],\"signal\":\"tabsChanged\"}");
    // The strip view shows only once its page has loaded, and then follows the band.
    EXPECT_FALSE(StripWindows::record(strip).visible);
    onTabStripLoaded(window.hwnd);
    EXPECT_TRUE(StripWindows::record(strip).visible);
    // Full screen hides the band although the window still has a tab, and the strip view goes with
    // it.
    window.fullScreen = true;
    syncTabStrip(window);
    EXPECT_FALSE(window.stripVisible);
    EXPECT_FALSE(StripWindows::record(strip).visible);
}

// The page reports the dragged tab and whether some drop target took it. The host then decides
// from the cursor position and the Escape key, both read when the message is processed, so each
// case sets them first.
TEST(TabStripTest, TabDragEndedDetachesOrAdoptsOnlyWhereTheHostTakesPart)
{
    StripWindows host;
    WindowState& source = host.window(Left);
    const int dragged = host.tab(source, "P").viewId;
    host.tab(source, "Q");
    WindowState& target = host.window(Right);
    host.tab(target, "R");
    // Without this the target would have no band, and the point at y 20 would not count as over
    // its strip.
    target.stripVisible = true;
    WindowState& startPage = host.window(RECT{ 0, 700, 400, 1000 }, false);
    // Stands for a dialog of the target: a drop on it counts as a drop on its owner. The next
    // window has no owner and counts as empty desktop.
    const HWND ownedByTarget = host.foreignWindow(RECT{ 1900, 0, 2000, 100 }, target.hwnd);
    host.foreignWindow(RECT{ 1900, 500, 2000, 600 });
    (void)startPage;
    setMonitors({ MonitorSpec{ RECT{ 0, 0, 2560, 1440 }, RECT{ 0, 0, 2560, 1400 }, 96, true } });
    const std::string ended = R"({"call":"tabDragEnded","args":[)" + std::to_string(dragged) + ",";
    struct Case
    {
        POINT cursor;
        bool escape;
        const char* dropHandled;
        std::vector<StripPost> posted;
    };
    const WPARAM id = static_cast<WPARAM>(dragged);
    // A drop on a free spot posts a detach to the source window with the screen point in lParam; a
    // drop on another tabbed window posts an adoption to that window, with -1 as position. Handled
    // drops, Escape, the source window and the window without tabs post nothing. The 0 shows that
    // the flag is also read from a number in a string.
    const Case cases[] = {
        { { 2200, 900 }, false, "true", {} },
        { { 2200, 900 }, true, "false", {} },
        { { 2200, 900 }, false, "false", { { source.hwnd, WM_APP_DETACH_TAB, id, makeLParam(2200, 900) } } },
        { { 1400, 300 }, false, "false", { { target.hwnd, WM_APP_ADOPT_TAB, id, -1 } } },
        { { 1400, 300 }, false, "0", { { target.hwnd, WM_APP_ADOPT_TAB, id, -1 } } },
        { { 1400, 20 }, false, "false", {} },  // over the other window's strip
        { { 400, 300 }, false, "false", {} },  // over its own window
        { { 200, 800 }, false, "false", {} },  // over a window of the host without tabs
        { { 1950, 50 }, false, "false", { { target.hwnd, WM_APP_ADOPT_TAB, id, -1 } } },
        { { 1950, 550 }, false, "false", { { source.hwnd, WM_APP_DETACH_TAB, id, makeLParam(1950, 550) } } },
    };
    (void)ownedByTarget;
    for (const Case& c : cases)
    {
        setCursorPos(c.cursor.x, c.cursor.y);
        setKeyDown(VK_ESCAPE, c.escape);
        processStripMessage(source, ended + c.dropHandled + "]}");
        EXPECT_EQ(StripWindows::takePosted(), c.posted) << c.cursor.x << "," << c.cursor.y << " " << c.dropHandled;
    }
}

// The page sends the id and a point in CSS pixels; the host gets a client point in device pixels,
// so the window's own position at (100, 50) is not added.
TEST(TabStripTest, ContextMenuPointIsScaledFromCssPixelsToTheWindowsDpi)
{
    StripWindows host;
    setMonitors({ MonitorSpec{ RECT{ 0, 0, 2880, 1620 }, RECT{ 0, 0, 2880, 1560 }, 144, true } });
    WindowState& window = host.window(RECT{ 100, 50, 1300, 950 });
    const int id = host.tab(window, "P").viewId;
    window.stripVisible = true;
    // The fractions show that rounding comes before scaling: 10.4 becomes 10, then 15, where
    // scaling first would give 15.6 and so 16. One coordinate is a string to cover both forms.
    processStripMessage(window, R"({"call":"tabContextMenuRequested","args":[)" + std::to_string(id) +
                                    R"(,10.4,"20.6"]})");
    // The strip starts below the frame inset (12 at 144 DPI); 10 and 21 CSS pixels are 15 and 32.
    EXPECT_EQ(StripWindows::takePosted(),
              (std::vector<StripPost>{ { window.hwnd, WM_APP_TAB_MENU, static_cast<WPARAM>(id), makeLParam(15, 44) } }));
}

// The handler's result and the posted message are checked apart, since a key can be swallowed
// without switching tabs.
TEST(TabStripTest, CtrlTabSwitchesTabsExceptWithOneTabOrInFullScreen)
{
    StripWindows host;
    WindowState& window = host.window(Left);
    DocumentTab& first = host.tab(window, "P");
    const int strip = host.strip(window);
    const int document = host.view(first);
    installTabSwitchAccelerator(window.stripController.Get());
    installTabSwitchAccelerator(first.controller.Get());
    setKeyDown(VK_CONTROL, true);
    // With one tab there is nothing to switch to, so the key is left to the page.
    EXPECT_FALSE(pressAcceleratorKey(strip, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_TAB));
    EXPECT_TRUE(StripWindows::takePosted().empty());

    // The second tab needs no view of its own; its presence in the window is enough to turn
    // switching on.
    host.tab(window, "Q");
    struct Case
    {
        int view;
        int kind;
        UINT key;
        bool control;
        bool shift;
        bool fullScreen;
        bool handled;
        std::vector<StripPost> posted;
    };
    // The step is in wParam: 1 forward, -1 with Shift. It works from the strip and from a
    // document, and for system key downs too. In full screen the key is handled but nothing is
    // posted; key up, Tab without Ctrl and Ctrl with another key pass through.
    const Case cases[] = {
        { strip, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_TAB, true, false, false, true, { { window.hwnd, WM_APP_SWITCH_TAB, 1, 0 } } },
        { document, COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN, VK_TAB, true, true, false, true,
          { { window.hwnd, WM_APP_SWITCH_TAB, static_cast<WPARAM>(-1), 0 } } },
        { document, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_TAB, true, false, true, true, {} },
        { document, COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP, VK_TAB, true, false, false, false, {} },
        { document, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_TAB, false, false, false, false, {} },
        { document, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, VK_NEXT, true, false, false, false, {} },
    };
    for (const Case& c : cases)
    {
        setKeyDown(VK_CONTROL, c.control);
        setKeyDown(VK_SHIFT, c.shift);
        // All three are set in every case, so no key or mode carries over from the case before.
        window.fullScreen = c.fullScreen;
        EXPECT_EQ(pressAcceleratorKey(c.view, c.kind, c.key), c.handled) << c.kind << " " << c.key;
        EXPECT_EQ(StripWindows::takePosted(), c.posted) << c.kind << " " << c.key;
    }
}
