/*
 * Sets up and tears down the process-wide state that the strip and title bar tests share:
 * gWindows, gTabs, the hover card, input, monitors and the list of recorded messages. A test makes
 * a window first, then tabs in it, then views, since each step works on the result of the one
 * before. Posted messages and WebView2 completions both arrive through the thread's message queue,
 * so they take effect only when pump() runs. The recorded list is static because the window
 * procedure is a plain callback with no helper object to reach.
 */
#pragma once
// Test helper: host windows on the calling thread, entered in gWindows, whose
// procedure records the private messages posted to them; tabs added to them; strip
// and tab views made by the WebView2 stand-in. Private registry and data folders;
// everything is forgotten when the helper goes.

#include <string>
#include <vector>

#include "common/DataFolder.hpp"
#include "common/test/TempDirectory.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/HostRecords.hpp"

// Equality compares all four fields, so an expected list in a test pins the receiving window and
// both parameters, not just the message.
struct StripPost
{
    Platform::HWND hwnd = nullptr;
    Platform::UINT message = 0;
    Platform::WPARAM wParam = 0;
    Platform::LPARAM lParam = 0;
    bool operator==(const StripPost&) const = default;
};

class StripWindows
{
public:
    StripWindows()
    {
        // A static initialiser runs once per process, so later helpers reuse the class instead of
        // registering the same name again.
        static const bool registered = [] {
            Platform::WNDCLASSEXW windowClass;
            windowClass.lpfnWndProc = recordingProc;
            windowClass.lpszClassName = u"NimbTestStripWindow";
            return Platform::registerClassEx(&windowClass) != 0;
        }();
        (void)registered;
        posted().clear();
        setDataFolderPath(Poco::Path(_folder.path() + "/data/"));
    }

    ~StripWindows()
    {
        gTabs.clear();
        gWindows.clear();
        _environment.Reset();
        Platform::resetWebView2();
        pump();
        for (const Platform::HWND hwnd : _created)
            Platform::destroyWindow(hwnd);
        if (gHoverCard.window)
            Platform::destroyWindow(gHoverCard.window);
        if (gHoverCard.bitmap)
            Platform::deleteObject(gHoverCard.bitmap);
        // The card is a global that outlives the helper. Clearing it after its window and bitmap
        // are destroyed keeps stale handles from the next test.
        gHoverCard = HoverCardState{};
        Platform::resetInput();
        Platform::resetMonitors();
        Platform::clearFailures();
        posted().clear();
        setDataFolderPath(Poco::Path());
    }

    /// A visible captioned window at that rectangle, entered in gWindows.
    WindowState& window(Platform::RECT rect, bool tabbed = true, Platform::HWND owner = nullptr)
    {
        const Platform::HWND hwnd = foreignWindow(rect, owner);
        WindowState& state = gWindows[hwnd];
        state.hwnd = hwnd;
        state.tabbed = tabbed;
        return state;
    }

    /// A visible window that is not the host's.
    Platform::HWND foreignWindow(Platform::RECT rect, Platform::HWND owner = nullptr)
    {
        const Platform::HWND hwnd = Platform::createWindowEx(
            0, u"NimbTestStripWindow", u"", Platform::WS_OVERLAPPEDWINDOW | Platform::WS_VISIBLE, rect.left, rect.top,
            rect.right - rect.left, rect.bottom - rect.top, owner, nullptr, nullptr, nullptr);
        _created.push_back(hwnd);
        return hwnd;
    }

    DocumentTab& tab(WindowState& window, const std::string& title, int type = File,
                     const std::string& url = "file:///C:/Docs/x.odt")
    {
        DocumentTab& tab = addTab(window, DocumentRequest{ title, url }, type);
        // Only the first tab becomes active; later ones leave activeViewId alone, so tests can
        // rely on the first tab being the active one.
        if (window.activeViewId == 0)
            window.activeViewId = tab.viewId;
        return tab;
    }

    /// Makes the window's strip view; returns its stand-in id.
    int strip(WindowState& window)
    {
        Platform::ComPtr<Platform::ICoreWebView2Controller> controller = makeController(window.hwnd);
        window.stripController = controller;
        controller->get_CoreWebView2(&window.stripWebView);
        // makeController() returns after the creation has completed, so the newest record in the
        // list is the one just made.
        return Platform::webViews().back().id;
    }

    /// Gives the tab a view; returns its stand-in id.
    int view(DocumentTab& tab)
    {
        tab.controller = makeController(tab.window.load());
        tab.controller->get_CoreWebView2(&tab.webView);
        return Platform::webViews().back().id;
    }

    static Platform::WebViewRecord record(int id)
    {
        // Returns a copy, so a test must call again to see later changes. An unknown id gives a
        // default record.
        for (const Platform::WebViewRecord& record : Platform::webViews())
            if (record.id == id)
                return record;
        return {};
    }

    /// The private messages posted since the last call.
    static std::vector<StripPost> takePosted()
    {
        // Posted messages reach the window procedure only when dispatched, so the queue is drained
        // before the list is taken and left empty.
        pump();
        return std::exchange(posted(), {});
    }

    static void pump()
    {
        Platform::MSG msg;
        while (Platform::peekMessage(&msg, nullptr, 0, 0, Platform::PM_REMOVE))
            Platform::dispatchMessage(&msg);
    }

private:
    static std::vector<StripPost>& posted()
    {
        static std::vector<StripPost> list;
        return list;
    }

    static Platform::LRESULT recordingProc(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam,
                                           Platform::LPARAM lParam)
    {
        // Covers WM_APP to WM_APP + 15. Recorded messages are not acted on: a request to close a
        // tab leaves the tab in place.
        if (message >= Platform::WM_APP && message < Platform::WM_APP + 16)
        {
            posted().push_back({ hwnd, message, wParam, lParam });
            return 0;
        }
        return Platform::defWindowProc(hwnd, message, wParam, lParam);
    }

    Platform::ComPtr<Platform::ICoreWebView2Controller> makeController(Platform::HWND parent)
    {
        using namespace Platform;
        // The environment is made on first use and shared by all views of this helper.
        if (!_environment)
        {
            createCoreWebView2EnvironmentWithOptions(
                nullptr, u"UDF", nullptr,
                Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                    [this](HRESULT, ICoreWebView2Environment* created) {
                        _environment = created;
                        return S_OK;
                    })
                    .Get());
            pump();
        }
        ComPtr<ICoreWebView2Controller> controller;
        _environment->CreateCoreWebView2Controller(
            parent, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        [&controller](HRESULT, ICoreWebView2Controller* created) {
                            // The handler writes to a local variable by reference, so it has to
                            // run before this function returns; the pump below sees to that.
                            controller = created;
                            return S_OK;
                        })
                        .Get());
        pump();
        return controller;
    }

    // Must stay the first member: the two environment settings below build their paths from it,
    // and members are initialised in order of declaration.
    TempDirectory _folder;
    ScopedEnv _config{ "XDG_CONFIG_HOME", (_folder.path() + "/config").c_str() };
    ScopedEnv _registry{ "TARNWICK_REGISTRY_FILE", (_folder.path() + "/registry").c_str() };
    Platform::ComPtr<Platform::ICoreWebView2Environment> _environment;
    std::vector<Platform::HWND> _created;
};
