#pragma once
// The stand-in's second back end: web views shown by a real Chromium. The environment
// owns the browser; each view's controller owns one page, whose events run the view's
// handlers. Everything runs on the thread that created the environment.

#include "platform/win32/WebView2Testing.hpp"

#include <functional>
#include <memory>
#include <string>

namespace Platform
{
/// Set to "chromium" to show the views in Chromium (scripts/run.sh does when it is installed).
inline constexpr const char* WebViewBrowserVariable = "TARNWICK_WEBVIEW2_BROWSER";
} // namespace Platform

namespace Platform::Chromium
{
class DevTools;
class Page;
} // namespace Platform::Chromium

namespace Platform::Detail
{
struct WebViewState;

bool chromiumSelected();
/// Starts the browser for an environment; done gets it, or null after an error line.
void startChromium(const WebView2EnvironmentRecord& environment,
                   std::function<void(std::shared_ptr<Chromium::DevTools>)> done);
/// Opens the view's page; done gets false after an error line.
void openChromiumPage(const std::shared_ptr<Chromium::DevTools>& browser, const std::shared_ptr<WebViewState>& view,
                      std::function<void(bool ok)> done);
/// The host bound a requested new window to a view (put_NewWindow).
void newWindowBound(const NewWindowOutcome* outcome, int viewId);
/// Writes one error line of the back end.
void chromiumError(const std::string& text);

// What a view does when Chromium shows it; each is false (nothing done) for other views.
bool browserNavigate(const std::shared_ptr<WebViewState>& view, const std::u16string& uri);
/// A script that throws, or a page that is gone, completes with E_FAIL.
bool browserExecute(const std::shared_ptr<WebViewState>& view, const std::u16string& script,
                    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> completion);
/// hr is E_INVALIDARG for a text that is not JSON.
bool browserPostJson(const std::shared_ptr<WebViewState>& view, const std::u16string& json, HRESULT& hr);
bool browserPostString(const std::shared_ptr<WebViewState>& view, const std::u16string& text);
bool browserAddFilter(const std::shared_ptr<WebViewState>& view, const std::u16string& pattern);
bool browserBounds(const std::shared_ptr<WebViewState>& view, const RECT& bounds);
bool browserVisible(const std::shared_ptr<WebViewState>& view, bool visible);
/// The view has another parent window: on a desktop its window joins the new host window's.
bool browserParent(const std::shared_ptr<WebViewState>& view);
/// The view's window takes the keyboard focus (on a desktop that tracks it).
bool browserFocus(const std::shared_ptr<WebViewState>& view);
bool browserSource(const std::shared_ptr<WebViewState>& view, std::u16string& uri);
void browserClose(const std::shared_ptr<WebViewState>& view);
} // namespace Platform::Detail
