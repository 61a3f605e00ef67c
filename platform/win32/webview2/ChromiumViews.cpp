#include "platform/win32/webview2/ChromiumViews.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/WebView2State.hpp"
#include "platform/win32/WindowSystem.hpp"
#include "platform/win32/webview2/ViewDesktop.hpp"
#include "platform/win32/webview2/chromium/Page.hpp"
#include "platform/win32/webview2/chromium/PageShim.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

namespace Platform::Detail
{
namespace
{
/// Popups held for the host, by the outcome of their new-window request.
std::map<const NewWindowOutcome*, std::pair<int, std::shared_ptr<Chromium::NewWindowRequest>>>& heldWindows()
{
    static std::map<const NewWindowOutcome*, std::pair<int, std::shared_ptr<Chromium::NewWindowRequest>>> held;
    return held;
}

std::vector<std::string> splitArguments(const std::u16string& text)
{
    std::vector<std::string> arguments;
    std::istringstream words(utf16ToUtf8(text));
    for (std::string word; words >> word;)
        arguments.push_back(word);
    return arguments;
}

/// "Name: value" lines, each ended by CR LF.
std::vector<std::pair<std::string, std::string>> headerLines(const std::u16string& text)
{
    std::vector<std::pair<std::string, std::string>> headers;
    std::istringstream lines(utf16ToUtf8(text));
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    return headers;
}

/// Ctrl and Shift are down, for the host's handler reading them, while the key is told.
bool tellKey(int id, const Chromium::KeyEvent& key)
{
    setKeyDown(VK_CONTROL, key.ctrl);
    setKeyDown(VK_SHIFT, key.shift);
    const bool handled = pressAcceleratorKey(id, key.down ? COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN
                                                          : COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP,
                                             key.virtualKey);
    setKeyDown(VK_CONTROL, false);
    setKeyDown(VK_SHIFT, false);
    return handled;
}

void answer(int id, const std::shared_ptr<Chromium::ResourceRequest>& request)
{
    std::vector<std::pair<std::u16string, std::u16string>> headers;
    if (auto range = request->header("Range"))
        headers.emplace_back(u"Range", utf8ToUtf16(*range));
    const WebResourceOutcome outcome =
        feedWebResourceRequest(id, utf8ToUtf16(request->url()), utf8ToUtf16(request->method()), std::move(headers));
    if (outcome.answered)
        request->fulfil(outcome.status, utf16ToUtf8(outcome.reason), headerLines(outcome.headers), outcome.body);
    else
        request->proceed();
}

void holdNewWindow(int id, const std::shared_ptr<Chromium::NewWindowRequest>& request)
{
    const int number = requestNewWindow(id, utf8ToUtf16(request->url()));
    std::shared_ptr<NewWindowOutcome> outcome;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        outcome = webView2Registry().newWindows[number];
    }
    if (!outcome)
        return;
    heldWindows()[outcome.get()] = {id, request};
    const NewWindowOutcome now = newWindowOutcome(number);
    if (now.newWindowView)
        newWindowBound(outcome.get(), *now.newWindowView);
    // Left to the browser when no one waits to bind it: it then shows the window itself.
    else if (!now.deferralTaken || now.deferralCompleted)
        heldWindows().erase(outcome.get());
}

/// The views that joined their host window's window on the desktop, and that host window.
std::map<int, HWND>& desktopViews()
{
    static std::map<int, HWND> views;
    return views;
}

/// The desktop frame that holds the view's window; none without a window manager or before it joins.
std::shared_ptr<ViewDesktop> desktopHolding(int id)
{
    auto desktop = viewDesktop();
    return desktop && desktopViews().contains(id) ? desktop : nullptr;
}

/// The view's bounds are in its parent's client area; its browser window takes them on the
/// screen, where the desktop keeps it.
void place(const std::shared_ptr<WebViewState>& view)
{
    RECT bounds;
    HWND parent;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        bounds = view->record.bounds;
        parent = view->record.parent;
    }
    POINT corner{bounds.left, bounds.top};
    clientToScreen(parent, &corner);
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    if (const auto desktop = desktopHolding(view->record.id); desktop && width > 0 && height > 0)
        desktop->placeView(view->record.id, RECT{corner.x, corner.y, corner.x + width, corner.y + height});
    view->browserPage->setBounds(corner.x, corner.y, width, height);
}

/// The host window that shows the view.
HWND rootOf(const std::shared_ptr<WebViewState>& view)
{
    HWND parent;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        parent = view->record.parent;
    }
    return getAncestor(parent, GA_ROOT);
}

HostWindowShape shapeOf(HWND host)
{
    HostWindowShape shape;
    getWindowRect(host, &shape.rect);
    shape.zoomed = isZoomed(host) != FALSE;
    RECT buttons{};
    if (dwmGetWindowAttribute(host, DWMWA_CAPTION_BUTTON_BOUNDS, &buttons, sizeof buttons) == S_OK)
        shape.buttons = buttons;
    if (const auto colour = windowAttribute(host, DWMWA_CAPTION_COLOR); colour && colour->size() == sizeof(COLORREF))
        std::memcpy(&shape.captionColour, colour->data(), sizeof(COLORREF));
    shape.title = getWindowText(host);
    return shape;
}

/// The desktop shows the host window where it is now, with its title.
void tellDesktop(HWND hwnd)
{
    const auto desktop = viewDesktop();
    if (desktop && std::any_of(desktopViews().begin(), desktopViews().end(),
                               [hwnd](const auto& each) { return each.second == hwnd; }))
        desktop->hostChanged(hwnd, shapeOf(hwnd));
}

/// A view's browser window joins its host window's on the desktop, once the window shows the
/// marker as its title; done runs then.
void joinDesktop(const std::shared_ptr<ViewDesktop>& desktop, const std::shared_ptr<WebViewState>& view,
                 int browser, std::function<void(bool ok)> done)
{
    const HWND host = rootOf(view);
    const int id = view->record.id;
    const std::string marker = "tarnwick-view-" + std::to_string(::getpid()) + "-" + std::to_string(id);
    desktopViews()[id] = host;
    desktop->hostChanged(host, shapeOf(host));
    bool visible;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        visible = view->record.visible;
    }
    desktop->showView(id, visible);
    const std::string script = "document.title = " + Chromium::jsonQuote(marker);
    const std::weak_ptr<Chromium::Page> target = view->browserPage;
    auto remark = [target, script] {
        if (const auto page = target.lock())
            page->evaluate(script, nullptr);
    };
    view->browserPage->evaluate(script, [desktop, host, id, marker, browser, remark, done, view](bool, const std::string&) {
        // Placed again once joined: the host's bounds may have changed while it joined. The
        // host is the one it has then: its tab may have moved meanwhile.
        const auto now = desktopViews().find(id);
        desktop->adopt(now != desktopViews().end() ? now->second : host, id, marker, browser, remark, [done, view] {
            if (view->browserPage)
                place(view);
            done(true);
        });
    });
}

/// The view's window left the desktop's: a host window without views goes from it.
void leaveDesktop(const std::shared_ptr<WebViewState>& view)
{
    const auto desktop = viewDesktop();
    if (desktop && desktopViews().erase(view->record.id))
        desktop->forget(view->record.id);
}

/// A drag on a page's drag region moves its host window, as a drag of its caption does; a
/// double click maximises or restores it.
void captionDrag(int id, const std::string& phase, int x, int y)
{
    static struct
    {
        HWND host = nullptr;
        POINT start{};
        RECT rect{};
    } drag;
    auto view = findWebView(id);
    if (!view)
        return;
    const HWND host = rootOf(view);
    if (!host)
        return;
    const auto desktop = desktopHolding(id);
    const bool onDesktop = desktop != nullptr;
    if (phase == "double")
    {
        showWindow(host, isZoomed(host) ? SW_RESTORE : SW_MAXIMIZE);
        if (onDesktop)
            desktop->dragCaption(host, phase, POINT{x, y});
        return;
    }
    if (onDesktop)
        return desktop->dragCaption(host, phase, POINT{x, y});
    if (phase == "down")
    {
        drag.host = isZoomed(host) ? nullptr : host;
        drag.start = POINT{x, y};
        getWindowRect(host, &drag.rect);
        return;
    }
    if (drag.host != host)
        return;
    setWindowPos(host, nullptr, drag.rect.left + x - drag.start.x, drag.rect.top + y - drag.start.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (phase == "up")
        drag.host = nullptr;
}

/// A view's browser window closed by the user closes the host window it shows, as its close
/// button would: the host asks the pages that are left, and the last window stops the server.
void closeHostWindowOf(int id)
{
    auto view = findWebView(id);
    if (!view)
        return;
    HWND parent;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        if (view->record.closed)
            return;
        parent = view->record.parent;
    }
    if (const HWND window = getAncestor(parent, GA_ROOT))
        postMessage(window, WM_CLOSE, 0, 0);
}

/// The host window moved or changed size: its views' browser windows follow.
void followWindow(HWND hwnd)
{
    std::vector<std::shared_ptr<WebViewState>> views;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        views = webView2Registry().views;
    }
    for (const auto& view : views)
    {
        HWND parent;
        {
            std::lock_guard<std::mutex> lock(webView2Registry().mutex);
            if (view->record.closed)
                continue;
            parent = view->record.parent;
        }
        if (view->browserPage && (parent == hwnd || getAncestor(parent, GA_ROOT) == hwnd))
            place(view);
    }
    tellDesktop(hwnd);
}

void wire(Chromium::Page& page, int id)
{
    page.events.gone = [id] { closeHostWindowOf(id); };
    page.events.domContentLoaded = [id] { fireDOMContentLoaded(id); };
    page.events.navigationCompleted = [id](bool ok) { fireNavigationCompleted(id, ok); };
    page.events.webMessage = [id](const std::string& json, const std::optional<std::string>& text) {
        injectWebMessage(id, utf8ToUtf16(json), text ? std::optional<std::u16string>(utf8ToUtf16(*text)) : std::nullopt);
    };
    page.events.fullScreenChanged = [id](bool on) { setContainsFullScreenElement(id, on); };
    page.events.closeRequested = [id] { fireWindowCloseRequested(id); };
    // What the page tells its user of an error reaches the terminal too, as the scripted page's does.
    page.events.consoleError = [](const std::string& text) { std::fprintf(stderr, "error: %s\n", text.c_str()); };
    page.events.acceleratorKey = [id](const Chromium::KeyEvent& key) { return tellKey(id, key); };
    page.events.captionDrag = [id](const std::string& phase, int x, int y) { captionDrag(id, phase, x, y); };
    page.events.resourceRequested = [id](const std::shared_ptr<Chromium::ResourceRequest>& r) { answer(id, r); };
    page.events.newWindowRequested = [id](const std::shared_ptr<Chromium::NewWindowRequest>& r) {
        holdNewWindow(id, r);
    };
}
} // namespace

bool chromiumSelected()
{
    return ProcessEnvironment::value(WebViewBrowserVariable) == "chromium";
}

void chromiumError(const std::string& text)
{
    std::fprintf(stderr, "error: WebView2 stand-in: %s\n", text.c_str());
}

void startChromium(const WebView2EnvironmentRecord& environment,
                   std::function<void(std::shared_ptr<Chromium::DevTools>)> done)
{
    Chromium::LaunchOptions options;
    options.userDataDir = nativePath(environment.userDataFolder);
    options.headless = Chromium::noDisplay();
    options.arguments = splitArguments(environment.browserArguments);
    const DWORD thread = getCurrentThreadId();
    std::shared_ptr<Chromium::DevTools> browser;
    try
    {
        browser = Chromium::DevTools::start(options, [thread](std::function<void()> task) {
            postTask(thread, std::move(task));
        });
    }
    catch (const std::exception& e)
    {
        chromiumError(e.what());
        postTask(thread, [done] { done(nullptr); });
        return;
    }
    browser->onGone([] {
        chromiumError("Chromium has gone");
        // Every view went with it: each host window closes as its close button would.
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(webView2Registry().mutex);
            for (const auto& view : webView2Registry().views)
                ids.push_back(view->record.id);
        }
        for (const int id : ids)
            closeHostWindowOf(id);
    });
    setWindowMovedHook(followWindow);
    setWindowTextHook(tellDesktop);
    browser->call("Browser.getVersion", nullptr, "", [browser, done](const Chromium::Reply& reply) {
        if (!reply.ok)
            chromiumError("Chromium did not start: " + reply.error);
        done(reply.ok ? browser : nullptr);
    });
}

void openChromiumPage(const std::shared_ptr<Chromium::DevTools>& browser, const std::shared_ptr<WebViewState>& view,
                      std::function<void(bool ok)> done)
{
    const int process = browser->pid();
    Chromium::Page::create(browser, [process, view, done](std::shared_ptr<Chromium::Page> page, const std::string& error) {
        if (!page)
        {
            chromiumError("no page for a web view: " + error);
            return done(false);
        }
        wire(*page, view->record.id);
        view->browserPage = page;
        place(view);
        // Only a host window that draws its own title bar (it sets its caption's colour) has its
        // views join one window; the others keep the window manager's title bars.
        if (const auto desktop = viewDesktop(); desktop && windowAttribute(rootOf(view), DWMWA_CAPTION_COLOR))
            return joinDesktop(desktop, view, process, done);
        done(true);
    });
}

bool browserNavigate(const std::shared_ptr<WebViewState>& view, const std::u16string& uri)
{
    if (!view->browserPage)
        return false;
    view->browserPage->navigate(utf16ToUtf8(uri));
    return true;
}

bool browserExecute(const std::shared_ptr<WebViewState>& view, const std::u16string& script,
                    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> completion)
{
    if (!view->browserPage)
        return false;
    const std::weak_ptr<Chromium::Page> target = view->browserPage;
    view->browserPage->evaluate(utf16ToUtf8(script), [completion, target](bool ok, const std::string& result) {
        // A script meant for a page that has closed meanwhile is dropped, as a closed view's is.
        const auto page = target.lock();
        if (!ok && page && page->alive())
            chromiumError("a script failed: " + result);
        if (completion)
            completion->Invoke(ok ? S_OK : E_FAIL, ok ? utf8ToUtf16(result).c_str() : u"null");
    });
    return true;
}

bool browserPostJson(const std::shared_ptr<WebViewState>& view, const std::u16string& json, HRESULT& hr)
{
    if (!view->browserPage)
        return false;
    hr = view->browserPage->postJson(utf16ToUtf8(json)) ? S_OK : E_INVALIDARG;
    return true;
}

bool browserPostString(const std::shared_ptr<WebViewState>& view, const std::u16string& text)
{
    if (!view->browserPage)
        return false;
    view->browserPage->postString(utf16ToUtf8(text));
    return true;
}

bool browserAddFilter(const std::shared_ptr<WebViewState>& view, const std::u16string& pattern)
{
    if (!view->browserPage)
        return false;
    view->browserPage->addFilter(utf16ToUtf8(pattern));
    return true;
}

bool browserBounds(const std::shared_ptr<WebViewState>& view, const RECT&)
{
    if (!view->browserPage)
        return false;
    place(view);
    return true;
}

bool browserVisible(const std::shared_ptr<WebViewState>& view, bool visible)
{
    if (!view->browserPage)
        return false;
    // On a desktop the view's window is withdrawn: a minimised one is the window manager's to
    // show again, with its family or when it is moved, and without one stays on the screen.
    if (const auto desktop = desktopHolding(view->record.id))
    {
        desktop->showView(view->record.id, visible);
        if (visible)
            place(view);
        return true;
    }
    view->browserPage->setVisible(visible);
    return true;
}

bool browserParent(const std::shared_ptr<WebViewState>& view)
{
    if (!view->browserPage)
        return false;
    const auto desktop = desktopHolding(view->record.id);
    const HWND host = rootOf(view);
    if (!desktop || !host)
        return true;
    HWND& joined = desktopViews()[view->record.id];
    if (joined == host)
        return true;
    // The new host window shows on the desktop first, so that the view has a family to join.
    joined = host;
    desktop->hostChanged(host, shapeOf(host));
    desktop->moveView(view->record.id, host);
    return true;
}

bool browserFocus(const std::shared_ptr<WebViewState>& view)
{
    if (!view->browserPage)
        return false;
    if (const auto desktop = desktopHolding(view->record.id))
        desktop->focusView(view->record.id);
    return true;
}

bool browserSource(const std::shared_ptr<WebViewState>& view, std::u16string& uri)
{
    if (!view->browserPage)
        return false;
    uri = utf8ToUtf16(view->browserPage->url());
    return true;
}

void browserClose(const std::shared_ptr<WebViewState>& view)
{
    if (auto page = std::exchange(view->browserPage, nullptr))
    {
        leaveDesktop(view);
        page->close();
    }
}

void newWindowBound(const NewWindowOutcome* outcome, int viewId)
{
    auto held = heldWindows().find(outcome);
    if (held == heldWindows().end())
        return;
    auto request = held->second.second;
    heldWindows().erase(held);
    auto view = findWebView(viewId);
    if (!view || !view->browserPage)
        return; // dropped: the browser shows the window itself
    view->browserPage->adopt(request, [](bool ok) {
        if (!ok)
            chromiumError("a new window could not be shown in its web view");
    });
}
} // namespace Platform::Detail
