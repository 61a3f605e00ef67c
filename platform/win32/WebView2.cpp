/*
 * Implements the WebView2 COM interfaces over a per-view WebViewState that the view, settings and
 * controller objects share. The host first creates an environment, then a controller, and gets the
 * view from that controller. Calls that act on a page are written to the view's record under the
 * one registry mutex; once it is released they go on to the browser functions, and where those
 * decline a navigation, script or JSON message, the built-in page functions take it. Creation
 * results reach the host through its completion handlers, not through the return value. Close ends
 * a view and must run, because the state and its two COM objects hold each other.
 */
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WebView2State.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/WindowSystem.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/webview2/chromium/DevTools.hpp"

#include <cstring>

namespace Platform
{
namespace Detail
{
// The registry is built on the first call, which C++ makes safe across threads. Its contents are
// not covered by that: callers lock its mutex before touching views, options, held completions or
// counters.
WebView2Registry& webView2Registry()
{
    static WebView2Registry registry;
    return registry;
}

// The shared_ptr is copied under the lock, so the state stays alive for the caller even if the
// registry drops its entry afterwards. A view still being created is not found, as it joins the
// list only on completion.
std::shared_ptr<WebViewState> findWebView(int id)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    for (const auto& view : webView2Registry().views)
    {
        if (view->record.id == id)
            return view;
    }
    return nullptr;
}

// Matches the exact interface pointer stored at creation. Close moves that pointer out of the
// state, so a closed view is no longer found by its old address.
std::shared_ptr<WebViewState> findWebView(ICoreWebView2* webView)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    for (const auto& view : webView2Registry().views)
    {
        if (view->webView.Get() == webView)
            return view;
    }
    return nullptr;
}

// Sends a creation result back to the thread that asked for it. The thread id is taken here and
// kept beside a held completion, so whoever releases it later still knows where it belongs.
void deliverCompletion(std::function<void()> completion)
{
    const DWORD thread = getCurrentThreadId();
    {
        // The braces end the lock before postTask runs. The completion is moved only once, since
        // the holding branch returns.
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        if (webView2Registry().options.holdCreations)
        {
            webView2Registry().held.emplace_back(thread, std::move(completion));
            return;
        }
    }
    postTask(thread, std::move(completion));
}
} // namespace Detail

namespace
{
using namespace Detail;

template <typename Handler>
HRESULT addHandler(const std::shared_ptr<WebViewState>& view, std::vector<ComPtr<Handler>> WebViewState::*member,
                   Handler* handler, EventRegistrationToken* token)
{
    if (!handler)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    ((*view).*member).push_back(ComPtr<Handler>(handler));
    // The counter is shared by all views and events, so no two registrations get the same token.
    // The token is optional; a null one still leaves the handler registered.
    if (token)
        token->value = webView2Registry().nextToken++;
    return S_OK;
}

/// Appends to a view's record, dropping its older half once it holds twice the limit.
template <typename T> void keep(std::vector<T>& entries, T entry)
{
    // With a limit of 100, entry 201 first drops the oldest 100 and leaves 101. The newest entries
    // always survive, so back() stays the latest one, but an index into the list does not stay
    // valid across calls.
    if (entries.size() >= 2 * WebViewRecordLimit)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(WebViewRecordLimit));
    entries.push_back(std::move(entry));
}

// Checks for closure and runs the action under one lock, so Close cannot slip in between. The
// action must not lock the registry again, directly or through findWebView: std::mutex is not
// recursive. That is why the callers turn to the browser only after this returns.
template <typename Action> HRESULT record(const std::shared_ptr<WebViewState>& view, Action action)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    if (view->record.closed)
        return hresultFromWin32(ERROR_INVALID_HANDLE);
    action(view->record);
    return S_OK;
}

// A thin front for the settings map in the view's record. It keeps no values of its own, so
// several Settings objects of one view write to the same place.
class Settings : public RuntimeClass<ICoreWebView2Settings9>
{
public:
    explicit Settings(std::shared_ptr<WebViewState> view) : view(std::move(view)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        // These options are the copy taken when the view was created, so changing the registry's
        // options affects later views only. Each flag hides just its own interface: with
        // offerSettings6 off, a query for ICoreWebView2Settings9 still goes through if its own
        // flag is on.
        const WebView2Options& o = view->options;
        if ((riid == ICoreWebView2Settings4::iid && !o.offerSettings4) ||
            (riid == ICoreWebView2Settings5::iid && !o.offerSettings5) ||
            (riid == ICoreWebView2Settings6::iid && !o.offerSettings6) ||
            (riid == ICoreWebView2Settings9::iid && !o.offerSettings9))
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return RuntimeClass::QueryInterface(riid, object);
    }
    HRESULT put_IsScriptEnabled(BOOL v) override { return set("IsScriptEnabled", v); }
    HRESULT put_IsWebMessageEnabled(BOOL v) override { return set("IsWebMessageEnabled", v); }
    HRESULT put_AreDefaultScriptDialogsEnabled(BOOL v) override { return set("AreDefaultScriptDialogsEnabled", v); }
    HRESULT put_AreDefaultContextMenusEnabled(BOOL v) override { return set("AreDefaultContextMenusEnabled", v); }
    HRESULT put_IsZoomControlEnabled(BOOL v) override { return set("IsZoomControlEnabled", v); }
    HRESULT put_AreDevToolsEnabled(BOOL v) override { return set("AreDevToolsEnabled", v); }
    HRESULT put_AreBrowserAcceleratorKeysEnabled(BOOL v) override
    {
        return set("AreBrowserAcceleratorKeysEnabled", v);
    }
    HRESULT put_IsPinchZoomEnabled(BOOL v) override { return set("IsPinchZoomEnabled", v); }
    HRESULT put_IsSwipeNavigationEnabled(BOOL v) override { return set("IsSwipeNavigationEnabled", v); }
    HRESULT put_IsNonClientRegionSupportEnabled(BOOL v) override
    {
        return set("IsNonClientRegionSupportEnabled", v);
    }

private:
    // The property name is the map key, so setting it again overwrites the earlier value. Any
    // nonzero BOOL counts as true: 5 is stored as true. On a closed view nothing is stored and the
    // caller gets the invalid-handle error.
    HRESULT set(const char* name, BOOL value)
    {
        return record(view, [&](WebViewRecord& r) { r.settings[name] = value != FALSE; });
    }
    std::shared_ptr<WebViewState> view;
};

// The host's view object. It owns a share of the state, which in turn owns this object until Close
// or a failed creation clears the pointer; neither would be freed otherwise.
class WebView : public RuntimeClass<ICoreWebView2_22>
{
public:
    explicit WebView(std::shared_ptr<WebViewState> view) : view(std::move(view)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if ((riid == ICoreWebView2_22::iid && !view->options.offerWebView2_22) ||
            (riid == ICoreWebView2_2::iid && !view->options.offerWebView2_2))
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return RuntimeClass::QueryInterface(riid, object);
    }
    // Makes a new object on each call; Detach passes its reference to the caller, who must release
    // it.
    HRESULT get_Settings(ICoreWebView2Settings** settings) override
    {
        *settings = Make<Settings>(view).Detach();
        return S_OK;
    }
    HRESULT get_Source(LPWSTR* uri) override
    {
        // A browser that knows the shown address answers first, before the registry lock is taken.
        // Otherwise the last recorded navigation counts, even if its page never finished loading,
        // and about:blank before the first one.
        if (std::u16string shown; browserSource(view, shown))
        {
            *uri = taskMemoryString(shown);
            return S_OK;
        }
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        const auto& navigations = view->record.navigations;
        *uri = taskMemoryString(navigations.empty() ? u"about:blank" : navigations.back());
        return S_OK;
    }
    HRESULT Navigate(LPCWSTR uri) override
    {
        if (!uri)
            return E_INVALIDARG;
        // The address is copied into the record before anything starts to load. If the view is
        // closed, the record refuses it and neither the browser nor the built-in page sees the
        // navigation.
        const HRESULT hr = record(view, [&](WebViewRecord& r) { keep(r.navigations, std::u16string(uri)); });
        if (succeeded(hr) && !browserNavigate(view, uri))
            startPage(view, uri);
        return hr;
    }
    HRESULT ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override
    {
        // Copied because the task below runs after this call has returned, when the host may have
        // freed its script. A null script becomes an empty one.
        const std::u16string text = script ? script : u"";
        const HRESULT hr = record(view, [&](WebViewRecord& r) { keep(r.scripts, text); });
        if (failed(hr))
            return hr;
        // As in a browser, the script runs later, then its completion; failCall("ExecuteScript
        // completion") makes the page fail to run it.
        const bool fails = shouldFail("ExecuteScript completion");
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> completion(handler);
        if (browserExecute(view, text, completion))
            return hr;
        // The task holds its own references to the state and the handler, so both outlive a Close
        // that comes first. A forced failure skips the script altogether and reports E_FAIL with
        // the text "null"; without a handler the script still runs and its result is dropped.
        postTask(getCurrentThreadId(), [view = view, text, completion, fails] {
            const std::u16string result = fails ? u"null" : runPageScript(view, text);
            if (completion)
                completion->Invoke(fails ? E_FAIL : S_OK, result.c_str());
        });
        return hr;
    }
    HRESULT PostWebMessageAsJson(LPCWSTR json) override
    {
        // hr is passed on to browserPostJson and returned at the end, so whatever that leaves in
        // it is the host's answer. If it declines, the page gets the message from a posted task
        // with its own copy of the text.
        HRESULT hr = record(view, [&](WebViewRecord& r) { keep(r.postedJson, std::u16string(json ? json : u"")); });
        if (succeeded(hr) && !browserPostJson(view, json ? json : u"", hr))
            postTask(getCurrentThreadId(), [view = view, text = std::u16string(json ? json : u"")] { postToPage(view, text); });
        return hr;
    }
    HRESULT PostWebMessageAsString(LPCWSTR text) override
    {
        const HRESULT hr = record(view, [&](WebViewRecord& r) { keep(r.postedStrings, std::u16string(text ? text : u"")); });
        if (succeeded(hr))
            browserPostString(view, text ? text : u"");
        return hr;
    }
    HRESULT add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h, EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::webMessage, h, t);
    }
    HRESULT add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::navigationCompleted, h, t);
    }
    HRESULT add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                     EventRegistrationToken* t) override
    {
        // A forced failure comes before the registration, so the handler is not stored and the
        // token stays untouched.
        if (shouldFail("add_WebResourceRequested"))
            return E_FAIL;
        return addHandler(view, &WebViewState::webResourceRequested, h, t);
    }
    HRESULT add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler* h,
                                                 EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::fullScreenChanged, h, t);
    }
    HRESULT add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h, EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::newWindowRequested, h, t);
    }
    HRESULT add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler* h,
                                     EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::windowCloseRequested, h, t);
    }
    HRESULT get_ContainsFullScreenElement(BOOL* contains) override
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        *contains = view->containsFullScreen ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT OpenDevToolsWindow() override
    {
        return record(view, [](WebViewRecord& r) { ++r.devToolsOpened; });
    }
    HRESULT add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler* h, EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::domContentLoaded, h, t);
    }
    HRESULT AddWebResourceRequestedFilterWithRequestSourceKinds(LPCWSTR uri, int context, int kinds) override
    {
        if (!uri || shouldFail("AddWebResourceRequestedFilterWithRequestSourceKinds"))
            return E_INVALIDARG;
        // The filter is noted before the browser learns of it, and a closed view passes nothing
        // on. Unlike navigations and scripts, filters are kept without a limit.
        const HRESULT hr =
            record(view, [&](WebViewRecord& r) { r.filters.push_back(WebResourceFilterRecord{uri, context, kinds}); });
        if (succeeded(hr))
            browserAddFilter(view, uri);
        return hr;
    }

private:
    std::shared_ptr<WebViewState> view;
};

// The host's handle on where and how a view is shown. Its setters change the record first and tell
// the browser only if that worked, with the lock already released, so a closed view's browser side
// is left alone.
class Controller : public RuntimeClass<ICoreWebView2Controller>
{
public:
    explicit Controller(std::shared_ptr<WebViewState> view) : view(std::move(view)) {}

    HRESULT get_IsVisible(BOOL* visible) override
    {
        // There is no check for closure here: after Close this still gives the last recorded
        // value, while put_IsVisible fails. The bounds and parent getters behave the same way.
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        *visible = view->record.visible ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT put_IsVisible(BOOL visible) override
    {
        const HRESULT hr = record(view, [&](WebViewRecord& r) { r.visible = visible != FALSE; });
        if (succeeded(hr))
            browserVisible(view, visible != FALSE);
        return hr;
    }
    HRESULT get_Bounds(RECT* bounds) override
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        *bounds = view->record.bounds;
        return S_OK;
    }
    HRESULT put_Bounds(RECT bounds) override
    {
        const HRESULT hr = record(view, [&](WebViewRecord& r) { r.bounds = bounds; });
        if (succeeded(hr))
            browserBounds(view, bounds);
        return hr;
    }
    HRESULT MoveFocus(int) override
    {
        const HRESULT hr = record(view, [](WebViewRecord& r) { ++r.focusMoves; });
        if (succeeded(hr))
            browserFocus(view);
        return hr;
    }
    HRESULT add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                      EventRegistrationToken* t) override
    {
        return addHandler(view, &WebViewState::acceleratorKeyPressed, h, t);
    }
    HRESULT get_ParentWindow(HWND* parent) override
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        *parent = view->record.parent;
        return S_OK;
    }
    HRESULT put_ParentWindow(HWND parent) override
    {
        const HRESULT hr = record(view, [&](WebViewRecord& r) { r.parent = parent; });
        if (succeeded(hr))
            browserParent(view);
        return hr;
    }
    // Ends the view in three steps: detach everything under the lock, release it outside, then end
    // the page and the browser side. A second call finds the pointers and handler lists already
    // empty.
    HRESULT Close() override
    {
        // Dropped after the lock, and last: this object may go with it.
        ComPtr<ICoreWebView2Controller> self;
        // The view and the host's handlers are taken out under the lock and let
        // go after it: their release may run the host's code.
        WebViewState gone;
        std::unique_lock<std::mutex> lock(webView2Registry().mutex);
        // The state's reference may be the last one to this controller. Holding it in self keeps
        // this object, and so its view member, alive until the function ends; as the first local
        // declared, self is destroyed last.
        self = std::move(view->controller);
        gone.webView = std::move(view->webView);
        // Set in the same locked section that empties the state, so another thread sees the view
        // either open with its objects or closed without them.
        view->record.closed = true;
        // The handlers may hold the controller: let them go so that nothing cycles.
        gone.webMessage.swap(view->webMessage);
        gone.navigationCompleted.swap(view->navigationCompleted);
        gone.domContentLoaded.swap(view->domContentLoaded);
        gone.webResourceRequested.swap(view->webResourceRequested);
        gone.fullScreenChanged.swap(view->fullScreenChanged);
        gone.newWindowRequested.swap(view->newWindowRequested);
        gone.windowCloseRequested.swap(view->windowCloseRequested);
        gone.acceleratorKeyPressed.swap(view->acceleratorKeyPressed);
        lock.unlock();
        // Releases the detached view and handlers now instead of at the end of the function. The
        // lock must be free by then: a handler's destructor that calls back into a view would
        // otherwise block on the mutex this thread holds.
        gone = WebViewState();
        dropPage(view);
        browserClose(view);
        return S_OK;
    }
    HRESULT get_CoreWebView2(ICoreWebView2** webView) override
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // A closed view has no object left to hand out, so the caller gets null and an error.
        // Otherwise CopyTo adds a reference for the caller, under the lock, so that Close cannot
        // move the pointer away meanwhile.
        if (view->record.closed)
        {
            *webView = nullptr;
            return hresultFromWin32(ERROR_INVALID_HANDLE);
        }
        return view->webView.CopyTo(webView);
    }

private:
    std::shared_ptr<WebViewState> view;
};

// Carries the host's answer to a resource request. The getters cover status, reason and content;
// the headers have none and are read from the public field by responseHeadersOf.
class Response : public RuntimeClass<ICoreWebView2WebResourceResponse>
{
public:
    Response(IStream* content, int status, std::u16string reason, std::u16string headers)
        : content(content), status(status), reason(std::move(reason)), headers(std::move(headers))
    {
    }
    HRESULT get_StatusCode(int* value) override
    {
        *value = status;
        return S_OK;
    }
    HRESULT get_ReasonPhrase(LPWSTR* value) override
    {
        *value = taskMemoryString(reason);
        return S_OK;
    }
    // Callers receive the same stream object, not a copy, so they share one read position.
    HRESULT get_Content(IStream** value) override { return content.CopyTo(value); }

    ComPtr<IStream> content;
    int status;
    std::u16string reason;
    std::u16string headers;
};

// Creates views and responses. The browser pointer, fixed at construction, decides for every view
// of this environment whether a Chromium page is opened for it.
class Environment : public RuntimeClass<ICoreWebView2Environment>
{
public:
    /// browser: the Chromium that shows the views, null for the recording views.
    explicit Environment(std::shared_ptr<Chromium::DevTools> browser = nullptr) : browser(std::move(browser)) {}

    HRESULT CreateCoreWebView2Controller(HWND parent,
                                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override
    {
        if (!handler)
            return E_INVALIDARG;
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completion(handler);
        // A bad parent or a forced failure is reported through the handler with E_FAIL and a null
        // controller. The call itself returns S_OK, so the host must look at the handler's result.
        if (!isWindow(parent) || shouldFail("CreateCoreWebView2Controller"))
        {
            deliverCompletion([completion] { completion->Invoke(E_FAIL, nullptr); });
            return S_OK;
        }
        auto view = std::make_shared<WebViewState>();
        {
            std::lock_guard<std::mutex> lock(webView2Registry().mutex);
            // Options are copied, and the id is drawn, under one lock: each view keeps the options
            // in force at its creation, and ids are not reused.
            view->options = webView2Registry().options;
            view->record.id = webView2Registry().nextViewId++;
            view->record.parent = parent;
            getClientRectUnlocked(parent, view->record.bounds);
        }
        // From here on the state and its two objects keep each other alive. Every path must break
        // that loop: Close does it for a finished view, the failure branch below for one whose
        // page did not open.
        view->webView = Make<WebView>(view);
        ComPtr<ICoreWebView2Controller> controller = Make<Controller>(view);
        view->controller = controller;
        // Publishes the view, then tells the host. The lock ends before Invoke because a handler
        // usually calls straight back, for example get_CoreWebView2, which takes the same mutex.
        // The captured controller reference lasts until the handler has had the chance to take its
        // own.
        auto complete = [completion, view, controller] {
            {
                std::lock_guard<std::mutex> lock(webView2Registry().mutex);
                webView2Registry().views.push_back(view);
            }
            completion->Invoke(S_OK, controller.Get());
        };
        if (!browser)
        {
            deliverCompletion(complete);
            return S_OK;
        }
        // On this path the completion is run by openChromiumPage's callback and does not pass
        // through deliverCompletion, so holdCreations does not hold it back. On failure the view
        // was never added to the registry, so clearing its two pointers is all the undoing needed.
        openChromiumPage(browser, view, [completion, view, complete](bool ok) {
            if (ok)
                return complete();
            view->webView.Reset(); // they hold each other
            view->controller.Reset();
            completion->Invoke(E_FAIL, nullptr);
        });
        return S_OK;
    }

    HRESULT CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                      ICoreWebView2WebResourceResponse** response) override
    {
        if (!response)
            return E_POINTER;
        if (shouldFail("CreateWebResourceResponse"))
            return E_OUTOFMEMORY;
        *response = Make<Response>(content, status, reason ? reason : u"", headers ? headers : u"").Detach();
        return S_OK;
    }

private:
    std::shared_ptr<Chromium::DevTools> browser;

    static void getClientRectUnlocked(HWND parent, RECT& bounds)
    {
        // The registry lock does not cover windows: the window table has its own.
        RECT client;
        // On failure the bounds keep the value they had.
        if (getClientRect(parent, &client))
            bounds = client;
    }
};
} // namespace

namespace Detail
{
std::u16string responseHeadersOf(ICoreWebView2WebResourceResponse* response)
{
    // The cast gives null for a null pointer or another implementation of the interface, and both
    // then yield empty headers.
    auto* ours = dynamic_cast<Response*>(response);
    return ours ? ours->headers : u"";
}
} // namespace Detail

HRESULT CoreWebView2EnvironmentOptions::QueryInterface(REFIID riid, void** object)
{
    // The forced failure is asked for only when this interface is requested; queries for others go
    // straight to the base class.
    if (riid == ICoreWebView2EnvironmentOptions4::iid && shouldFail("ICoreWebView2EnvironmentOptions4"))
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    return RuntimeClass::QueryInterface(riid, object);
}

HRESULT CoreWebView2EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR arguments)
{
    browserArguments = arguments ? arguments : u"";
    return S_OK;
}

HRESULT CoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* arguments)
{
    *arguments = taskMemoryString(browserArguments);
    return S_OK;
}

HRESULT CoreWebView2EnvironmentOptions::SetCustomSchemeRegistrations(UINT count,
                                                                     ICoreWebView2CustomSchemeRegistration** list)
{
    if (shouldFail("SetCustomSchemeRegistrations"))
        return E_FAIL;
    // Replaces the earlier list and holds a reference to each registration. A count of 0 just
    // empties it, while the forced failure above leaves the old list as it was.
    schemes.clear();
    for (UINT i = 0; i < count; ++i)
        schemes.emplace_back(list[i]);
    return S_OK;
}

CoreWebView2CustomSchemeRegistration::CoreWebView2CustomSchemeRegistration(LPCWSTR scheme)
    : scheme(scheme ? scheme : u"")
{
}

HRESULT CoreWebView2CustomSchemeRegistration::put_TreatAsSecure(BOOL value)
{
    treatAsSecure = value != FALSE;
    return shouldFail("put_TreatAsSecure") ? E_FAIL : S_OK;
}

HRESULT CoreWebView2CustomSchemeRegistration::put_HasAuthorityComponent(BOOL value)
{
    hasAuthorityComponent = value != FALSE;
    return shouldFail("put_HasAuthorityComponent") ? E_FAIL : S_OK;
}

HRESULT CoreWebView2CustomSchemeRegistration::SetAllowedOrigins(UINT count, LPCWSTR* origins)
{
    if (shouldFail("SetAllowedOrigins"))
        return E_FAIL;
    // Replaces the whole list, so a second call does not add to the first. The array must hold at
    // least count entries; a count of 0 leaves the list empty.
    allowedOrigins.assign(origins, origins + count);
    return S_OK;
}

// Records the request, then reports the outcome through the handler, from startChromium's callback
// or by deliverCompletion. Apart from a null handler the call returns S_OK, even where the handler
// later gets E_FAIL.
HRESULT createCoreWebView2EnvironmentWithOptions(LPCWSTR browserFolder, LPCWSTR userDataFolder,
                                                 ICoreWebView2EnvironmentOptions* options,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
{
    if (!handler)
        return E_INVALIDARG;
    WebView2EnvironmentRecord environment;
    environment.browserFolder = browserFolder ? browserFolder : u"";
    environment.userDataFolder = userDataFolder ? userDataFolder : u"";
    // Arguments and schemes can be read only from this program's own options class. Null or
    // another implementation leaves them empty, and a foreign registration in the list is skipped.
    if (auto* standard = dynamic_cast<CoreWebView2EnvironmentOptions*>(options))
    {
        environment.browserArguments = standard->browserArguments;
        for (const auto& scheme : standard->schemes)
        {
            auto* registration = dynamic_cast<CoreWebView2CustomSchemeRegistration*>(scheme.Get());
            if (registration)
                environment.schemes.push_back(WebView2SchemeRecord{registration->scheme, registration->treatAsSecure,
                                                                   registration->hasAuthorityComponent,
                                                                   registration->allowedOrigins});
        }
    }
    const bool fails = shouldFail("CreateCoreWebView2EnvironmentWithOptions");
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // Recorded before the outcome is known, so a request that is made to fail appears in the
        // list too.
        webView2Registry().environments.push_back(environment);
    }
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completion(handler);
    if (!fails && chromiumSelected())
    {
        // The environment is made only once a browser has come up; a null browser becomes E_FAIL
        // with a null environment. The callback holds its own reference to the handler, which the
        // host may release after this call returns.
        startChromium(environment, [completion](std::shared_ptr<Chromium::DevTools> browser) {
            ComPtr<ICoreWebView2Environment> shown;
            if (browser)
                shown = Make<Environment>(std::move(browser));
            completion->Invoke(shown ? S_OK : E_FAIL, shown.Get());
        });
        return S_OK;
    }
    ComPtr<ICoreWebView2Environment> created;
    if (!fails)
        created = Make<Environment>();
    // created stays null after a forced failure, and that alone turns the result into E_FAIL.
    // holdCreations delays this result just as it does a recording view's controller.
    deliverCompletion([completion, created] { completion->Invoke(created ? S_OK : E_FAIL, created.Get()); });
    return S_OK;
}
} // namespace Platform
