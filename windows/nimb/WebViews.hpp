#pragma once
// The host's web views, on "main": the one WebView2 environment that every view
// shares (its options, the "mirl" scheme, callbacks queued until it exists), the tab
// strip view of a tabbed window, the document view of each tab with its editor
// address, and the document views' handlers: showing on first load, full-screen
// elements, new windows that a page opens (secondary windows) and their close
// requests. Handlers capture view ids or window handles and look them up again.

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/WebView2.hpp"

struct DocumentTab;
struct WindowState;

/// Null until created; then kept until the process ends.
extern Platform::ComPtr<Platform::ICoreWebView2Environment> gWebViewEnvironment;
/// Waiting for the environment, in the order of the calls.
extern std::vector<std::function<void(Platform::ICoreWebView2Environment*)>> gPendingEnvironmentCallbacks;
/// Set once the creation has started; never cleared.
extern bool gEnvironmentRequested;

/// Calls callback with the environment, at once when it exists, else once created.
void withWebView2Environment(std::function<void(Platform::ICoreWebView2Environment*)> callback);

/// Completion of the environment's creation; a null environment is fatal.
Platform::HRESULT onEnvironmentCreated(Platform::HRESULT result, Platform::ICoreWebView2Environment* environment);

/// "--allow-file-access-from-files", with the remote-debugging port when one is set.
std::u16string webViewBrowserArguments();

/// Requests the window's strip view; it stays hidden until its page has loaded.
void createTabStrip(WindowState& window);

/// The strip page's address with the theme, direction and translated labels.
std::string tabStripAddress();

/// Requests the document view of the tab; nothing when the tab has gone.
void createDocumentView(int viewId);

/// The editor page's address for the tab (recording File and NewDocument tabs as recent).
std::string documentPageAddress(const DocumentTab& tab);

/// First DOMContentLoaded or NavigationCompleted: marks the tab shown, shows it when active.
Platform::HRESULT revealDocumentView(int viewId);

Platform::HRESULT onFullScreenElementChanged(int viewId, Platform::ICoreWebView2* sender);

/// A page asks for a new window: a secondary window for blank or the editor's own
/// pages, the system's handling of a hyperlink for anything else.
Platform::HRESULT onNewWindowRequested(Platform::ICoreWebView2Environment* environment, int viewId,
                                       Platform::ICoreWebView2NewWindowRequestedEventArgs* args);

Platform::HRESULT onSecondaryControllerCreated(int newViewId, int openerViewId,
                                               Platform::ICoreWebView2NewWindowRequestedEventArgs* args,
                                               Platform::ICoreWebView2Deferral* deferral, Platform::HRESULT result,
                                               Platform::ICoreWebView2Controller* controller);

/// A secondary window's page called window.close(): its window closes the usual way.
Platform::HRESULT onWindowCloseRequested(int viewId);
