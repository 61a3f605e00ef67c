#pragma once
// Test seams of the WebView2 stand-in: how creations complete and which optional
// faces exist, what each web view recorded, and the page's side of a view (web
// messages, load events, keys, full screen, close and new-window requests, and web
// resource requests answered by the host). Call them on the views' thread.

#include "platform/win32/WebView2.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform
{
struct WebView2Options
{
    bool holdCreations = false; // completions wait for releaseHeldWebView2Creations
    bool holdLoadEvents = false; // no DOMContentLoaded and NavigationCompleted after Navigate
    bool offerWebView2_2 = true;
    bool offerWebView2_22 = true;
    bool offerSettings4 = true;
    bool offerSettings5 = true;
    bool offerSettings6 = true;
    bool offerSettings9 = true;
};

struct WebView2SchemeRecord
{
    std::u16string scheme;
    bool treatAsSecure = false;
    bool hasAuthorityComponent = false;
    std::vector<std::u16string> allowedOrigins;
};

struct WebView2EnvironmentRecord
{
    std::u16string browserFolder;
    std::u16string userDataFolder;
    std::u16string browserArguments;
    std::vector<WebView2SchemeRecord> schemes;
};

struct WebResourceFilterRecord
{
    std::u16string uri;
    int context = 0;
    int sourceKinds = 0;
};

/// The navigations, scripts and posted messages a view keeps for tests: at least
/// the newest this many of each, never more than twice that, so a long-running
/// program does not grow with every message it shows.
constexpr std::size_t WebViewRecordLimit = 10000;

struct WebViewRecord
{
    int id = 0;
    HWND parent = nullptr;
    bool visible = true;
    RECT bounds;
    bool closed = false;
    std::vector<std::u16string> navigations;
    std::vector<std::u16string> scripts;
    std::vector<std::u16string> postedJson;
    std::vector<std::u16string> postedStrings;
    std::vector<WebResourceFilterRecord> filters;
    std::map<std::string, bool> settings;
    int focusMoves = 0;
    int devToolsOpened = 0;
};

/// What the host answered to one web resource request.
struct WebResourceOutcome
{
    bool filtered = false; // a filter of the view matched, so the handlers ran
    bool answered = false; // a response was set
    bool deferred = false; // a deferral was taken and not yet completed
    int status = 0;
    std::u16string reason;
    std::u16string headers;
    std::string body;
};

struct NewWindowOutcome
{
    bool handled = false;
    std::optional<int> newWindowView;
    bool deferralTaken = false;
    bool deferralCompleted = false;
};

void setWebView2Options(WebView2Options options);
/// Posts every held creation completion to its thread.
void releaseHeldWebView2Creations();
std::vector<WebView2EnvironmentRecord> webView2Environments();
/// Every web view made so far, in creation order.
std::vector<WebViewRecord> webViews();

void injectWebMessage(int view, std::u16string json, std::optional<std::u16string> text = std::nullopt);
void fireDOMContentLoaded(int view);
void fireNavigationCompleted(int view, bool success);
void setContainsFullScreenElement(int view, bool contains);
void fireWindowCloseRequested(int view);
/// True when a handler marked the key handled.
bool pressAcceleratorKey(int view, int kind, UINT key);
WebResourceOutcome feedWebResourceRequest(int view, std::u16string uri, std::u16string method,
                                          std::vector<std::pair<std::u16string, std::u16string>> headers = {});
/// Returns the request's number for newWindowOutcome.
int requestNewWindow(int view, std::u16string uri);
NewWindowOutcome newWindowOutcome(int request);
void resetWebView2();
} // namespace Platform
