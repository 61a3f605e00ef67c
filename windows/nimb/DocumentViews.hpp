#pragma once
// The shared WebView2 environment and the document views of the tabs, on "main".
// Until the host's own views exist, a document view is what the program installs:
// its page player reads the tab's socket.

#include <functional>
#include <string>

namespace Platform
{
struct ICoreWebView2Environment;
}

/// Calls callback with the shared environment, at once or once it has been created.
void withWebView2Environment(std::function<void(Platform::ICoreWebView2Environment*)> callback);

struct WindowState;

/// Requests the tab-strip view of a tabbed window; completes later.
void createTabStrip(WindowState& window);

/// Builds the document view of the tab, once its controller exists.
void createDocumentView(int viewId);

struct DocumentTab;

/// Ends the tab's view and closes its socket.
void closeDocumentView(DocumentTab& tab);

/// Stands in for a document view: started with the tab's socket, stopped when the tab closes.
struct DocumentViewPlaceholder
{
    std::function<void(int viewId, int fd, const std::string& url, unsigned appDocId)> open;
    /// Takes the socket over: closes it once its reading has stopped.
    std::function<void(int viewId)> close;
};
/// Set by the program before start-up; without it a view reads nothing.
void setDocumentViewPlaceholder(DocumentViewPlaceholder placeholder);
