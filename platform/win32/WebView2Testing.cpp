/*
 * Plays the page's side for tests: each driver finds a view by id, builds an event argument
 * object, invokes the host's handlers with it and, where there is an answer, reads it back from
 * that object. The views, options, held creations and new-window outcomes live in the shared
 * registry. Its mutex is taken for short copies and released before handlers run, because it is
 * not recursive and handlers come back into code that locks it. New-window requests are numbered,
 * so their outcome can be read long after the handlers returned. resetWebView2 puts the registry
 * back for the next test.
 */
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/WebView2State.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Platform
{
namespace
{
using namespace Detail;

// A one-shot completion: it runs the given function at the first Complete and then forgets it.
class Deferral : public RuntimeClass<ICoreWebView2Deferral>
{
public:
    explicit Deferral(std::function<void()> onComplete) : onComplete(std::move(onComplete)) {}
    HRESULT Complete() override
    {
        if (!onComplete)
            return E_UNEXPECTED;
        // The member is emptied before the function runs, so a Complete made from inside it is
        // already refused. The function and what it captured die at the end of this statement,
        // which drops any reference it held on the event arguments.
        std::exchange(onComplete, nullptr)();
        return S_OK;
    }

private:
    std::function<void()> onComplete;
};

// Carries the JSON form and, for string messages only, the plain text. Leaving text empty is how a
// test sends a message that is not a string.
class WebMessageArgs : public RuntimeClass<ICoreWebView2WebMessageReceivedEventArgs>
{
public:
    WebMessageArgs(std::u16string source, std::u16string json, std::optional<std::u16string> text)
        : source(std::move(source)), json(std::move(json)), text(std::move(text))
    {
    }
    HRESULT get_Source(LPWSTR* value) override { return give(source, value); }
    HRESULT get_WebMessageAsJson(LPWSTR* value) override { return give(json, value); }
    HRESULT TryGetWebMessageAsString(LPWSTR* value) override
    {
        if (!text)
        {
            *value = nullptr;
            return E_INVALIDARG;
        }
        return give(*text, value);
    }

private:
    // Makes a fresh task-memory copy on each call, so the caller frees what it gets and the stored
    // string stays intact.
    static HRESULT give(const std::u16string& s, LPWSTR* value)
    {
        *value = taskMemoryString(s);
        return S_OK;
    }
    std::u16string source;
    std::u16string json;
    std::optional<std::u16string> text;
};

// One class serves both load events, each reached through its own interface. The success flag
// matters only to NavigationCompleted; fireDOMContentLoaded passes true simply to fill it.
class NavigationArgs : public RuntimeClass<ICoreWebView2NavigationCompletedEventArgs,
                                           ICoreWebView2DOMContentLoadedEventArgs>
{
public:
    explicit NavigationArgs(bool success) : success(success) {}
    HRESULT get_IsSuccess(BOOL* value) override
    {
        *value = success ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT get_NavigationId(std::uint64_t* id) override
    {
        *id = 1;
        return S_OK;
    }

private:
    bool success;
};

class KeyArgs : public RuntimeClass<ICoreWebView2AcceleratorKeyPressedEventArgs>
{
public:
    KeyArgs(int kind, UINT key) : kind(kind), key(key) {}
    HRESULT get_KeyEventKind(int* value) override
    {
        *value = kind;
        return S_OK;
    }
    HRESULT get_VirtualKey(UINT* value) override
    {
        *value = key;
        return S_OK;
    }
    HRESULT get_Handled(BOOL* value) override
    {
        *value = handled;
        return S_OK;
    }
    HRESULT put_Handled(BOOL value) override
    {
        handled = value;
        return S_OK;
    }
    // Public so that pressAcceleratorKey can read the host's verdict from the object once the
    // handlers have returned.
    BOOL handled = FALSE;

private:
    int kind;
    UINT key;
};

class RequestHeaders : public RuntimeClass<ICoreWebView2HttpRequestHeaders>
{
public:
    explicit RequestHeaders(std::vector<std::pair<std::u16string, std::u16string>> headers)
        : headers(std::move(headers))
    {
    }
    HRESULT GetHeader(LPCWSTR name, LPWSTR* value) override
    {
        auto it = find(name);
        if (it == headers.end())
        {
            *value = nullptr;
            return hresultFromWin32(ERROR_FILE_NOT_FOUND);
        }
        *value = taskMemoryString(it->second);
        return S_OK;
    }
    HRESULT Contains(LPCWSTR name, BOOL* contains) override
    {
        *contains = find(name) != headers.end() ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::vector<std::pair<std::u16string, std::u16string>>::iterator find(LPCWSTR name)
    {
        // Names are compared in lower case, as HTTP header names ignore case: "Range" finds
        // "RANGE". A null name is looked up as an empty one. With duplicates, the first in the
        // list wins.
        const std::u16string wanted = lowerAscii(name ? name : u"");
        return std::find_if(headers.begin(), headers.end(),
                            [&](const auto& header) { return lowerAscii(header.first) == wanted; });
    }
    std::vector<std::pair<std::u16string, std::u16string>> headers;
};

class Request : public RuntimeClass<ICoreWebView2WebResourceRequest>
{
public:
    Request(std::u16string uri, std::u16string method, ComPtr<ICoreWebView2HttpRequestHeaders> headers)
        : uri(std::move(uri)), method(std::move(method)), headers(std::move(headers))
    {
    }
    HRESULT get_Uri(LPWSTR* value) override
    {
        *value = taskMemoryString(uri);
        return S_OK;
    }
    HRESULT get_Method(LPWSTR* value) override
    {
        *value = taskMemoryString(method);
        return S_OK;
    }
    HRESULT get_Headers(ICoreWebView2HttpRequestHeaders** value) override { return headers.CopyTo(value); }

private:
    std::u16string uri;
    std::u16string method;
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
};

// The meeting point of one request: handlers put the response here, and feedWebResourceRequest
// reads it together with the number of open deferrals.
class ResourceArgs : public RuntimeClass<ICoreWebView2WebResourceRequestedEventArgs>
{
public:
    explicit ResourceArgs(ComPtr<ICoreWebView2WebResourceRequest> request) : request(std::move(request)) {}
    HRESULT get_Request(ICoreWebView2WebResourceRequest** value) override { return request.CopyTo(value); }
    HRESULT get_Response(ICoreWebView2WebResourceResponse** value) override { return response.CopyTo(value); }
    HRESULT put_Response(ICoreWebView2WebResourceResponse* value) override
    {
        // Checked before the assignment, so a failure arranged by a test leaves an earlier
        // response in place.
        if (shouldFail("put_Response"))
            return E_FAIL;
        response = value;
        return S_OK;
    }
    HRESULT GetDeferral(ICoreWebView2Deferral** value) override
    {
        // Counted up here and down when the deferral completes. The completion holds a reference
        // to this object, so a deferral completed after feedWebResourceRequest returned still has
        // a live counter. As a Deferral runs its function once, the count cannot drop twice for
        // one deferral.
        ++deferralsOpen;
        *value = makeDeferral([this, self = ComPtr<ResourceArgs>(this)] { --deferralsOpen; }).Detach();
        return S_OK;
    }
    HRESULT get_ResourceContext(int* value) override
    {
        *value = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
        return S_OK;
    }

    ComPtr<ICoreWebView2WebResourceRequest> request;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    int deferralsOpen = 0;
};

// Writes the handler's decisions into an outcome shared with the registry, so they remain readable
// after this object is gone.
class NewWindowArgs : public RuntimeClass<ICoreWebView2NewWindowRequestedEventArgs>
{
public:
    NewWindowArgs(std::u16string uri, std::shared_ptr<NewWindowOutcome> outcome)
        : uri(std::move(uri)), outcome(std::move(outcome))
    {
    }
    HRESULT get_Uri(LPWSTR* value) override
    {
        *value = taskMemoryString(uri);
        return S_OK;
    }
    HRESULT put_NewWindow(ICoreWebView2* value) override
    {
        newWindow = value;
        auto view = findWebView(value);
        {
            std::lock_guard<std::mutex> lock(webView2Registry().mutex);
            // A null pointer or a foreign web view clears the id, also when an earlier call had
            // set one.
            outcome->newWindowView = view ? std::optional<int>(view->record.id) : std::nullopt;
        }
        // Done outside the block above, so the mutex is free during the call.
        if (view)
            newWindowBound(outcome.get(), view->record.id);
        return S_OK;
    }
    HRESULT get_NewWindow(ICoreWebView2** value) override { return newWindow.CopyTo(value); }
    HRESULT put_Handled(BOOL value) override
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        outcome->handled = value != FALSE;
        return S_OK;
    }
    HRESULT get_Handled(BOOL* value) override
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        *value = outcome->handled ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT GetDeferral(ICoreWebView2Deferral** value) override
    {
        {
            // The deferral is noted as taken at once and as completed only by the lambda. The
            // lambda captures the shared outcome and not this object, so a completion that comes
            // late, even after a reset, still has somewhere to write.
            std::lock_guard<std::mutex> lock(webView2Registry().mutex);
            outcome->deferralTaken = true;
        }
        *value = makeDeferral([outcome = outcome] {
            std::lock_guard<std::mutex> lock(webView2Registry().mutex);
            outcome->deferralCompleted = true;
        }).Detach();
        return S_OK;
    }

private:
    std::u16string uri;
    std::shared_ptr<NewWindowOutcome> outcome;
    ComPtr<ICoreWebView2> newWindow;
};

// Matches the whole text, with '*' as the only special character and with case significant.
// Pattern "a*c" on "abc": 'a' equals 'a'; the star first tries an empty run, and "c" against "bc"
// fails; it then swallows 'b', and "c" against "c" succeeds.
bool matches(std::u16string_view pattern, std::u16string_view text)
{
    if (pattern.empty())
        return text.empty();
    // Either the star ends here and the rest of the pattern must match, or it takes one more
    // character and stays in force. The emptiness test stops the second branch at the end of the
    // text.
    if (pattern[0] == u'*')
        return matches(pattern.substr(1), text) || (!text.empty() && matches(pattern, text.substr(1)));
    return !text.empty() && pattern[0] == text[0] && matches(pattern.substr(1), text.substr(1));
}

// Reads from the stream's current position to its end; it does not rewind first.
std::string readAll(IStream* stream)
{
    std::string bytes;
    char buffer[4096];
    for (;;)
    {
        ULONG read = 0;
        const HRESULT hr = stream->Read(buffer, sizeof buffer, &read);
        // Appended before the result is checked, because a stream may return its last bytes
        // together with S_FALSE. With 5000 bytes the first pass adds 4096 and the second 904;
        // testing first could lose those 904.
        bytes.append(buffer, read);
        if (hr != S_OK || read == 0)
            return bytes;
    }
}

// Invokes the handlers of one event with the web view as sender; an unknown id does nothing. The
// loop walks a copy of the list, so a handler may register another one without disturbing it; the
// newcomer is first called at the next event.
template <typename Handler, typename... Args>
void fire(int id, std::vector<ComPtr<Handler>> WebViewState::*member, Args... args)
{
    auto view = findWebView(id);
    if (!view)
        return;
    for (const auto& handler : handlersOf(view, member))
        handler->Invoke(view->webView.Get(), args...);
}
} // namespace

namespace Detail
{
ComPtr<ICoreWebView2Deferral> makeDeferral(std::function<void()> onComplete)
{
    return Make<Deferral>(std::move(onComplete));
}
} // namespace Detail

// Replaces the options as a whole: a field the caller leaves unset goes back to its default and
// does not keep its earlier value.
void setWebView2Options(WebView2Options options)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    webView2Registry().options = options;
}

void releaseHeldWebView2Creations()
{
    std::vector<std::pair<DWORD, std::function<void()>>> held;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // Swapping empties the list under the lock and leaves the posting for afterwards. A
        // creation held in the meantime lands in the new list and waits for the next release.
        held.swap(webView2Registry().held);
    }
    // Each completion goes to the thread it was stored with, so it runs when that thread
    // dispatches its messages and not inside this call.
    for (auto& [thread, completion] : held)
        postTask(thread, std::move(completion));
}

std::vector<WebView2EnvironmentRecord> webView2Environments()
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    return webView2Registry().environments;
}

// Returns copies taken at one moment, in the registry's order. Later host calls do not show up in
// them.
std::vector<WebViewRecord> webViews()
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    std::vector<WebViewRecord> records;
    for (const auto& view : webView2Registry().views)
        records.push_back(view->record);
    return records;
}

void injectWebMessage(int id, std::u16string json, std::optional<std::u16string> text)
{
    auto view = findWebView(id);
    if (!view)
        return;
    std::u16string source;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // The message claims to come from the address last navigated to, or from about:blank when
        // the view has not navigated yet. A host that checks the source sees that address.
        source = view->record.navigations.empty() ? u"about:blank" : view->record.navigations.back();
    }
    ComPtr<ICoreWebView2WebMessageReceivedEventArgs> args = Make<WebMessageArgs>(source, json, text);
    fire(id, &WebViewState::webMessage, args.Get());
}

void fireDOMContentLoaded(int id)
{
    ComPtr<ICoreWebView2DOMContentLoadedEventArgs> args = Make<NavigationArgs>(true);
    fire(id, &WebViewState::domContentLoaded, args.Get());
    // The host's handlers run before the page is told. The view is looked up again because those
    // handlers may have changed what is registered.
    if (auto view = findWebView(id))
        pageLoaded(view);
}

void fireNavigationCompleted(int id, bool success)
{
    ComPtr<ICoreWebView2NavigationCompletedEventArgs> args = Make<NavigationArgs>(success);
    fire(id, &WebViewState::navigationCompleted, args.Get());
}

void setContainsFullScreenElement(int id, bool contains)
{
    if (auto view = findWebView(id))
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // Stored before the event fires, because handlers learn the new state by asking the view.
        // The event fires even when the value is the same as before.
        view->containsFullScreen = contains;
    }
    fire(id, &WebViewState::fullScreenChanged, static_cast<IUnknown*>(nullptr));
}

void fireWindowCloseRequested(int id) { fire(id, &WebViewState::windowCloseRequested, static_cast<IUnknown*>(nullptr)); }

bool pressAcceleratorKey(int id, int kind, UINT key)
{
    auto view = findWebView(id);
    if (!view)
        return false;
    // Kept as the concrete type so that handled can be read directly below. This driver does not
    // use fire, since the sender here is the controller and not the web view.
    ComPtr<KeyArgs> args = Make<KeyArgs>(kind, key);
    for (const auto& handler : handlersOf(view, &WebViewState::acceleratorKeyPressed))
        handler->Invoke(view->controller.Get(), args.Get());
    return args->handled != FALSE;
}

WebResourceOutcome feedWebResourceRequest(int id, std::u16string uri, std::u16string method,
                                          std::vector<std::pair<std::u16string, std::u16string>> headers)
{
    WebResourceOutcome outcome;
    auto view = findWebView(id);
    if (!view)
        return outcome;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        const auto& filters = view->record.filters;
        // One matching filter is enough. Without any, the result is returned with filtered false
        // and the handlers never see the request, as with a request the host did not subscribe to.
        outcome.filtered = std::any_of(filters.begin(), filters.end(),
                                       [&](const WebResourceFilterRecord& f) { return matches(f.uri, uri); });
    }
    if (!outcome.filtered)
        return outcome;
    ComPtr<ResourceArgs> args =
        Make<ResourceArgs>(Make<Request>(uri, method, Make<RequestHeaders>(std::move(headers))));
    // The handlers share one argument object, so a response put by a later handler replaces an
    // earlier one.
    for (const auto& handler : handlersOf(view, &WebViewState::webResourceRequested))
        handler->Invoke(view->webView.Get(), args.Get());
    // Measured right after the handlers return: a deferral taken and completed inside a handler
    // counts 1 and then 0, and is not reported. A response put later, after a deferral, is not
    // part of this outcome.
    outcome.deferred = args->deferralsOpen > 0;
    ComPtr<ICoreWebView2WebResourceResponse> response = args->response;
    if (!response)
        return outcome;
    outcome.answered = true;
    response->get_StatusCode(&outcome.status);
    LPWSTR reason = nullptr;
    response->get_ReasonPhrase(&reason);
    // A null reason becomes an empty string. The text is copied before the task memory is freed on
    // the next line.
    outcome.reason = reason ? reason : u"";
    coTaskMemFree(reason);
    outcome.headers = responseHeadersOf(response.Get());
    ComPtr<IStream> content;
    response->get_Content(&content);
    if (content)
        outcome.body = readAll(content.Get());
    return outcome;
}

int requestNewWindow(int id, std::u16string uri)
{
    auto outcome = std::make_shared<NewWindowOutcome>();
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // Numbers start at 1 and follow the size of the map: with two requests recorded, the next
        // is 3. The outcome is stored before the event fires, and also when the id is unknown; it
        // then keeps its defaults.
        number = static_cast<int>(webView2Registry().newWindows.size()) + 1;
        webView2Registry().newWindows[number] = outcome;
    }
    ComPtr<ICoreWebView2NewWindowRequestedEventArgs> args = Make<NewWindowArgs>(std::move(uri), outcome);
    fire(id, &WebViewState::newWindowRequested, args.Get());
    return number;
}

NewWindowOutcome newWindowOutcome(int request)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    auto it = webView2Registry().newWindows.find(request);
    // Returns a copy of the state so far, so a test asks again after the host completes its
    // deferral. An unknown number gives a default outcome.
    return it == webView2Registry().newWindows.end() ? NewWindowOutcome{} : *it->second;
}

void resetWebView2()
{
    std::vector<std::shared_ptr<WebViewState>> views;
    {
        std::lock_guard<std::mutex> lock(webView2Registry().mutex);
        // The views are moved out so that their handlers and objects are released after the lock
        // has ended. Releasing them can run host destructors, which may come back for the same
        // mutex.
        views.swap(webView2Registry().views);
        webView2Registry().environments.clear();
        webView2Registry().held.clear();
        webView2Registry().newWindows.clear();
        webView2Registry().options = WebView2Options{};
        webView2Registry().pageBackEnd = nullptr;
        // View ids start again at 1, so ids from before the reset must not be reused. nextToken is
        // left alone and keeps counting.
        webView2Registry().nextViewId = 1;
    }
    // Break the view's cycle with its web view object and drop the host's handlers.
    for (auto& view : views)
        *view = WebViewState{};
}
} // namespace Platform
