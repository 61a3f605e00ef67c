#pragma once
// Internal to the stand-in: the state of every web view (what the host did to it and
// its handlers), shared by the WebView2 objects and the test drivers. Guarded by
// webView2Mutex; handlers are invoked with it released.

#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/webview2/ChromiumViews.hpp"
#include "platform/win32/webview2/PageBackEnd.hpp"

#include <memory>
#include <mutex>

namespace Platform::Detail
{
struct WebViewState
{
    WebViewRecord record;
    WebView2Options options;
    bool containsFullScreen = false;
    ComPtr<ICoreWebView2> webView; // both dropped when the controller closes
    ComPtr<ICoreWebView2Controller> controller;
    std::vector<ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> webMessage;
    std::vector<ComPtr<ICoreWebView2NavigationCompletedEventHandler>> navigationCompleted;
    std::vector<ComPtr<ICoreWebView2DOMContentLoadedEventHandler>> domContentLoaded;
    std::vector<ComPtr<ICoreWebView2WebResourceRequestedEventHandler>> webResourceRequested;
    std::vector<ComPtr<ICoreWebView2ContainsFullScreenElementChangedEventHandler>> fullScreenChanged;
    std::vector<ComPtr<ICoreWebView2NewWindowRequestedEventHandler>> newWindowRequested;
    std::vector<ComPtr<ICoreWebView2WindowCloseRequestedEventHandler>> windowCloseRequested;
    std::vector<ComPtr<ICoreWebView2AcceleratorKeyPressedEventHandler>> acceleratorKeyPressed;
    /// What the view shows, from the page back end; used without the lock, on the views' thread.
    std::shared_ptr<Page> page;
    /// The browser's page when Chromium shows the views; owner thread only.
    std::shared_ptr<Chromium::Page> browserPage;
};

struct WebView2Registry
{
    // Guards the registry and every view's state; held with no other lock.
    // Handlers are invoked and released with it released.
    std::mutex mutex;
    WebView2Options options;
    std::vector<WebView2EnvironmentRecord> environments;
    std::vector<std::shared_ptr<WebViewState>> views;
    std::vector<std::pair<DWORD, std::function<void()>>> held;
    std::map<int, std::shared_ptr<NewWindowOutcome>> newWindows;
    std::int64_t nextToken = 1;
    /// Ids are given when a controller is asked for, so that views made at once differ.
    int nextViewId = 1;
    PageBackEnd pageBackEnd;
};

WebView2Registry& webView2Registry();
std::shared_ptr<WebViewState> findWebView(int id);
/// The view whose web view object this is (null when not one of ours).
std::shared_ptr<WebViewState> findWebView(ICoreWebView2* webView);

/// Runs a completion on the calling thread's loop, or holds it when the test says so.
void deliverCompletion(std::function<void()> completion);

/// Copies a view's handlers of one event under the lock.
template <typename Handler>
std::vector<ComPtr<Handler>> handlersOf(const std::shared_ptr<WebViewState>& view,
                                        std::vector<ComPtr<Handler>> WebViewState::*member)
{
    std::lock_guard<std::mutex> lock(webView2Registry().mutex);
    return view ? (*view).*member : std::vector<ComPtr<Handler>>();
}

/// A navigation: the back end's page for the address replaces the old one, and the
/// load events follow on the calling thread's loop unless a test holds them.
void startPage(const std::shared_ptr<WebViewState>& view, const std::u16string& uri);
/// Runs a host script in the view's page; "null" without a page.
std::u16string runPageScript(const std::shared_ptr<WebViewState>& view, std::u16string_view script);
/// Hands a JSON web message of the host to the view's page, if it has one.
void postToPage(const std::shared_ptr<WebViewState>& view, std::u16string_view json);
/// The view's DOMContentLoaded reached its page.
void pageLoaded(const std::shared_ptr<WebViewState>& view);
/// Drops the view's page (the view closed).
void dropPage(const std::shared_ptr<WebViewState>& view);

ComPtr<ICoreWebView2Deferral> makeDeferral(std::function<void()> onComplete);

/// The header lines a response was created with.
std::u16string responseHeadersOf(ICoreWebView2WebResourceResponse* response);
} // namespace Platform::Detail
