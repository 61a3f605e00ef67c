#pragma once
// The host's records of its top-level windows and their document tabs, the maps
// that own them and the hover card's state. Only "main" reads or writes them,
// without locks; other threads post a private window message naming a view id,
// and the receiver looks the tab up again. The one exception: a tab's `window`,
// which its reader thread loads atomically.

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Messages.hpp"
#include "platform/win32/WebView2.hpp"
#include "windows/nimb/DocumentRequest.hpp"

/// What a tab shows.
enum TabType : int
{
    File = 0,        // a document file
    NewDocument = 1, // a new document from a template
    Welcome = 2,     // the welcome presentation, in a popup window of its own
    Starter = 3,     // the start page; no server connection
};

/// The host's private window messages; payloads in wParam are freed by the receiver.
constexpr Platform::UINT WM_APP_EXECUTE_SCRIPT = Platform::WM_APP + 1;
constexpr Platform::UINT WM_APP_OPEN_NEXT_FILE = Platform::WM_APP + 2;
constexpr Platform::UINT WM_APP_POST_JSON = Platform::WM_APP + 3;
constexpr Platform::UINT WM_APP_CLOSE_TAB = Platform::WM_APP + 5;
constexpr Platform::UINT WM_APP_SWITCH_TAB = Platform::WM_APP + 6;
constexpr Platform::UINT WM_APP_TAB_MENU = Platform::WM_APP + 7;
constexpr Platform::UINT WM_APP_DETACH_TAB = Platform::WM_APP + 8;
constexpr Platform::UINT WM_APP_ADOPT_TAB = Platform::WM_APP + 9;

/// One document view. Keeps its address while in `gTabs` (its reader thread holds it).
struct DocumentTab
{
    int viewId = 0;
    /// Read by the tab's reader thread while "main" may move the tab.
    std::atomic<Platform::HWND> window{ nullptr };
    /// A window this tab's page asked to open (the presenter screen).
    Platform::HWND secondaryWindow = nullptr;
    /// For the tab of a secondary window: the tab whose page opened it.
    int openerViewId = 0;
    bool isSecondary = false;
    /// Host end of the in-process socket.
    int fd = -1;
    /// Closing end 0 stops the reader thread, which polls end 1 beside fd.
    int stopPipe[2] = { -1, -1 };
    std::string title;
    std::string url;
    int type = File;
    /// Key of the application document registry; 0 for start pages and secondary views.
    unsigned appDocId = 0;
    std::string docType = "other";
    bool modified = false;
    /// PNG bytes of the page's last thumbnail.
    std::string thumbnail;
    /// The page has loaded once; until then the view stays hidden.
    bool shown = false;
    /// The page agreed to close: the next close request removes the tab.
    bool closing = false;
    Platform::ComPtr<Platform::ICoreWebView2Controller> controller;
    Platform::ComPtr<Platform::ICoreWebView2> webView;
    std::thread readerThread;
    /// Set by the reader when it closed fd and stopPipe[1] itself; "main" closes
    /// what is still open after the join.
    std::atomic<bool> readerClosedDescriptors{ false };
};

struct FileDropTarget;

/// One top-level window of the host.
struct WindowState
{
    Platform::HWND hwnd = nullptr;
    /// A document window with the tab strip in its title area.
    bool tabbed = false;
    /// View ids in strip order.
    std::vector<int> tabs;
    /// 0 = none.
    int activeViewId = 0;
    Platform::ComPtr<Platform::ICoreWebView2Controller> stripController;
    Platform::ComPtr<Platform::ICoreWebView2> stripWebView;
    bool stripVisible = false;
    bool stripLoaded = false;
    Platform::HWND dropOverlay = nullptr;
    FileDropTarget* dropTarget = nullptr;
    /// Monitors counted when the presentation windows were last placed.
    int monitorCount = 0;
    Platform::RECT savedRect;
    Platform::LONG savedStyle = 0;
    bool fullScreen = false;
    bool presentationFullScreen = false;
    /// The whole window is closing: its tabs close one after another.
    bool closingAll = false;

};

/// The tab hover card: one window, created at its first show and kept.
struct HoverCardState
{
    Platform::HWND window = nullptr;
    bool roundedCorners = false;
    /// Tab the card is for; 0 = none.
    int viewId = 0;
    Platform::POINT anchor;
    bool alignRight = false;
    Platform::COLORREF background = 0xFAF9F8;
    Platform::COLORREF text = 0x333333;
    Platform::COLORREF border = 0x949494;
    Platform::COLORREF thumbnailBackground = 0xE8E8E8;
    /// The card image last rendered; the card window paints it.
    Platform::HBITMAP bitmap = nullptr;
};

/// Ordered by handle value; owns the window records.
extern std::map<Platform::HWND, WindowState> gWindows;
/// Owns the tab records; a tab is erased only after its reader thread was joined.
extern std::map<int, DocumentTab> gTabs;
/// The next view id; starts at 1.
extern int gNextViewId;
/// The tabbed window activated last; new File and NewDocument tabs open there.
extern Platform::HWND gLastDocumentWindow;
extern HoverCardState gHoverCard;

/// The tab of a view id, or null.
DocumentTab* findTab(int viewId);
/// The record of a host window, or null.
WindowState* findWindow(Platform::HWND hwnd);
