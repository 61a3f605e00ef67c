#include "windows/nimb/DocumentViews.hpp"

#include <set>
#include <vector>

#include "common/Log.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/WebView2.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/ServerThread.hpp"

using namespace Platform;

namespace
{
ComPtr<ICoreWebView2Environment> Environment;
bool EnvironmentRequested = false;
std::vector<std::function<void(ICoreWebView2Environment*)>> WaitingForEnvironment;
DocumentViewPlaceholder Placeholder;
/// Views whose socket the placeholder took over.
std::set<int> PlaceholderViews;

HRESULT environmentCreated(HRESULT result, ICoreWebView2Environment* environment)
{
    if (failed(result) || !environment)
        fatalError("The WebView2 environment could not be created");
    Environment = environment;
    for (const auto& callback : std::exchange(WaitingForEnvironment, {}))
        callback(Environment.Get());
    return S_OK;
}
} // namespace

void withWebView2Environment(std::function<void(ICoreWebView2Environment*)> callback)
{
    if (Environment)
    {
        callback(Environment.Get());
        return;
    }
    WaitingForEnvironment.push_back(std::move(callback));
    if (EnvironmentRequested)
        return;
    EnvironmentRequested = true;
    // The browser arguments, the user data folder and the custom scheme come with the views.
    createCoreWebView2EnvironmentWithOptions(
        nullptr, nullptr, nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(environmentCreated).Get());
}

void createTabStrip(WindowState&)
{
    // Until the strip page exists a tabbed window shows no strip.
}

void createDocumentView(int viewId)
{
    // Until the document pages exist, the program's placeholder reads the tab's socket.
    DocumentTab* tab = findTab(viewId);
    if (!tab || tab->fd < 0 || !Placeholder.open)
        return;
    PlaceholderViews.insert(viewId);
    Placeholder.open(viewId, tab->fd, tab->url, tab->appDocId);
}

void closeDocumentView(DocumentTab& tab)
{
    if (PlaceholderViews.erase(tab.viewId) != 0 && Placeholder.close)
        Placeholder.close(tab.viewId);
    else if (tab.fd >= 0)
        fakeSocketClose(tab.fd);
    tab.fd = -1;
}

void setDocumentViewPlaceholder(DocumentViewPlaceholder placeholder) { Placeholder = std::move(placeholder); }
