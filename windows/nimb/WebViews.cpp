/*
 * Makes the web views for tab strips, document tabs and the secondary windows that pages open, all
 * from one shared environment. Callers queue until the environment exists. Creation is
 * asynchronous, so callbacks carry a window handle or view id and look the record up again when
 * they run. Strip and document views get settings, handlers and bounds before they navigate, and
 * stay hidden until their page has loaded. A secondary view is handed to the requesting page
 * through a deferral, which has to be completed on failure as well.
 */
#include "windows/nimb/WebViews.hpp"

#include <exception>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/DataFolder.hpp"
#include "common/Log.hpp"
#include "common/MediaHost.hpp"
#include "common/Util.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/TaskMemoryString.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/MediaRequests.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/Printing.hpp"
#include "windows/nimb/ServerThread.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/TabStrip.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Translations.hpp"
#include "windows/nimb/Windows.hpp"

using namespace Platform;

// Null until onEnvironmentCreated stores it, then kept for each later view.
ComPtr<ICoreWebView2Environment> gWebViewEnvironment;
// Requests made before the environment was there, run once and in the order they came.
std::vector<std::function<void(ICoreWebView2Environment*)>> gPendingEnvironmentCallbacks;
// Set with the first request and not reset, so later callers only join the queue.
bool gEnvironmentRequested = false;

namespace
{
/// Runs a handler's body: no exception may reach the web view that called it.
template <typename Body> HRESULT guarded(const char* what, Body body)
{
    try
    {
        return body();
    }
    catch (const std::exception& exc)
    {
        Log::error(what, " failed: ", exc.what());
    }
    catch (...)
    {
        Log::error(what, " failed");
    }
    // Reached only after an exception was logged; otherwise the body's own result has been
    // returned.
    return E_FAIL;
}

// A scheme can be registered only while the environment is being created, not afterwards, which is
// why a failure here ends the program.
ComPtr<CoreWebView2CustomSchemeRegistration> mirlScheme()
{
    auto scheme = Make<CoreWebView2CustomSchemeRegistration>(u"mirl");
    // Pages of the scheme count as a secure context, as https pages do, and may use the web
    // features reserved for those.
    if (failed(scheme->put_TreatAsSecure(TRUE)))
        fatalError("schemeRegistration->put_TreatAsSecure() failed");
    if (failed(scheme->put_HasAuthorityComponent(TRUE)))
        fatalError("schemeRegistration->put_HasAuthorityComponent() failed");
    LPCWSTR origins[] = { u"*" };
    if (failed(scheme->SetAllowedOrigins(1, origins)))
        fatalError("schemeRegistration->SetAllowedOrigins() failed");
    return scheme;
}

std::u16string userDataFolder()
{
    std::string folder = getDataFolderPath().toString();
    // Trailing separators go first, so a folder "C:\Data\" gives "C:\Data\UDF" without a doubled
    // backslash.
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return Util::utf8ToWide(folder) + u"\\UDF";
}

void requestEnvironment()
{
    const auto scheme = mirlScheme();
    const ComPtr<ICoreWebView2EnvironmentOptions> options = Make<CoreWebView2EnvironmentOptions>();
    options->put_AdditionalBrowserArguments(webViewBrowserArguments().c_str());
    // The scheme list is not part of the basic options interface and has to be set through this
    // later one.
    ComPtr<ICoreWebView2EnvironmentOptions4> options4;
    if (failed(options.As(&options4)))
        fatalError("options.As() failed");
    // The array holds a borrowed pointer; the local scheme keeps the object alive during the call.
    ICoreWebView2CustomSchemeRegistration* schemes[] = { scheme.Get() };
    if (failed(options4->SetCustomSchemeRegistrations(1, schemes)))
        fatalError("options4->SetCustomSchemeRegistrations() failed");
    const std::u16string folder = userDataFolder();
    // The null first argument selects the installed WebView2 runtime. The result arrives later in
    // the callback, so no environment exists yet when this function returns.
    createCoreWebView2EnvironmentWithOptions(
        nullptr, folder.c_str(), options.Get(),
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [](HRESULT result, ICoreWebView2Environment* environment) {
                return guarded("The web view environment's creation",
                               [&] { return onEnvironmentCreated(result, environment); });
            })
            .Get());
}

std::string translatedLabel(const char* key, const std::string& text)
{
    std::string encoded;
    // The listed characters would end or split the value in the query. "Close tab" under
    // closeTabText becomes "&closeTabText=Close%20tab".
    Poco::URI::encode(Util::wideToUtf8(translateUiText(text)), "&=+#?", encoded);
    return std::string("&") + key + "=" + encoded;
}

/// The document's address in the page's file_path: only what would end the value is encoded.
std::string filePathValue(const std::string& url)
{
    // Percent signs stay as they are because the address is already encoded: "a%20b&c.odt" becomes
    // "a%20b%26c.odt", and %20 is not encoded twice. A bare plus could be read as a blank by the
    // page's query parser.
    std::string value;
    for (const char c : url)
    {
        if (c == '&')
            value += "%26";
        else if (c == '#')
            value += "%23";
        else if (c == '+')
            value += "%2B";
        else
            value += c;
    }
    return value;
}

void applyStripSettings(ICoreWebView2* webView)
{
    ComPtr<ICoreWebView2Settings> settings;
    webView->get_Settings(&settings);
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The strip stands in for a title bar, so the browser's context menu, zoom and swipe
    // navigation are turned off.
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    // These later settings exist only on newer runtimes. Where the interface is missing, the
    // setting is left at its default and the strip still works.
    if (ComPtr<ICoreWebView2Settings5> settings5; succeeded(settings.As(&settings5)))
        settings5->put_IsPinchZoomEnabled(FALSE);
    if (ComPtr<ICoreWebView2Settings6> settings6; succeeded(settings.As(&settings6)))
        settings6->put_IsSwipeNavigationEnabled(FALSE);
    // Lets the page mark parts of itself as caption through the CSS property app-region, so the
    // window can be dragged there.
    if (ComPtr<ICoreWebView2Settings9> settings9; succeeded(settings.As(&settings9)))
        settings9->put_IsNonClientRegionSupportEnabled(TRUE);
}

HRESULT stripControllerCreated(HWND hwnd, ICoreWebView2Controller* controller)
{
    WindowState* window = findWindow(hwnd);
    // The window may have been closed while the controller was being made, and a failed creation
    // passes no controller.
    if (!window || !controller)
        return E_FAIL;
    window->stripController = controller;
    controller->get_CoreWebView2(&window->stripWebView);
    const ComPtr<ICoreWebView2> webView = window->stripWebView;
    applyStripSettings(webView.Get());
    EventRegistrationToken token;
    // The handler captures the handle and not the WindowState pointer, because messages can
    // outlive the record.
    webView->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [hwnd](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return guarded("A tab strip message", [&] { return onTabStripWebMessage(hwnd, args); });
            })
            .Get(),
        &token);
    installTabSwitchAccelerator(controller);
    // Hidden until onTabStripLoaded, so an empty page is not seen in the caption.
    controller->put_IsVisible(FALSE);
    RECT strip;
    tabStripRect(strip, *window);
    controller->put_Bounds(strip);
    if (ComPtr<ICoreWebView2_2> webView2; succeeded(webView.As(&webView2)))
        webView2->add_DOMContentLoaded(Callback<ICoreWebView2DOMContentLoadedEventHandler>(
                                           [hwnd](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*) {
                                               return guarded("The tab strip's load",
                                                              [&] { return onTabStripLoaded(hwnd); });
                                           })
                                           .Get(),
                                       &token);
    // Navigation comes last: the message and load handlers have to be registered before the page
    // can send anything.
    webView->Navigate(Util::utf8ToWide(tabStripAddress()).c_str());
    return S_OK;
}

void applyDocumentSettings(ICoreWebView2* webView)
{
    ComPtr<ICoreWebView2Settings> settings;
    webView->get_Settings(&settings);
    settings->put_IsScriptEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    // Turns off the browser's own shortcuts, such as F5 for reload and Ctrl+F for find, so that
    // the keys reach the editor page.
    if (ComPtr<ICoreWebView2Settings4> settings4; succeeded(settings.As(&settings4)))
        settings4->put_AreBrowserAcceleratorKeysEnabled(FALSE);
}

// Whichever event comes first shows the view, and the second finds shown already set.
// NavigationCompleted is also raised for a failed navigation, so such a view does not stay hidden
// for good.
void addRevealHandlers(ICoreWebView2_22* webView, int viewId)
{
    EventRegistrationToken token;
    webView->add_DOMContentLoaded(Callback<ICoreWebView2DOMContentLoadedEventHandler>(
                                      [viewId](ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*) {
                                          return guarded("Showing a document view",
                                                         [&] { return revealDocumentView(viewId); });
                                      })
                                      .Get(),
                                  &token);
    webView->add_NavigationCompleted(Callback<ICoreWebView2NavigationCompletedEventHandler>(
                                         [viewId](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                                             return guarded("Showing a document view",
                                                            [&] { return revealDocumentView(viewId); });
                                         })
                                         .Get(),
                                     &token);
}

/// The media and "mirl" requests go to the host; a failure leaves the view blank.
HRESULT addResourceHandlers(ICoreWebView2_22* webView, ICoreWebView2Environment* environment)
{
    // Requests raise the event only if a filter matches. The source kinds include workers, whose
    // requests the older filter call does not cover.
    HRESULT hr = webView->AddWebResourceRequestedFilterWithRequestSourceKinds(
        u"mirl://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    if (failed(hr))
    {
        Log::error("AddWebResourceRequestedFilterWithRequestSourceKinds() failed");
        return hr;
    }
    const std::u16string media = u"https://" + Util::utf8ToWide(MediaHost::Name) + u"/*";
    hr = webView->AddWebResourceRequestedFilterWithRequestSourceKinds(
        media.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
    if (failed(hr))
    {
        Log::error("AddWebResourceRequestedFilterWithRequestSourceKinds() for the media host failed");
        return hr;
    }
    // The token is not kept, as the handler stays registered for the whole life of the view.
    EventRegistrationToken token;
    hr = webView->add_WebResourceRequested(mediaRequestHandler(environment).Get(), &token);
    if (failed(hr))
        Log::error("add_WebResourceRequested() failed");
    // On a failure documentControllerCreated returns before it navigates.
    return hr;
}

void addPageHandlers(ICoreWebView2_22* webView, ICoreWebView2Environment* environment, int viewId)
{
    EventRegistrationToken token;
    // Handlers carry the view id, which stays valid as a key when the tab moves to another window.
    webView->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [viewId](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                return guarded("A page message", [&] { return onDocumentWebMessage(viewId, sender, args); });
            })
            .Get(),
        &token);
    webView->add_ContainsFullScreenElementChanged(
        Callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler>([viewId](ICoreWebView2* sender, IUnknown*) {
            return guarded("A full-screen change", [&] { return onFullScreenElementChanged(viewId, sender); });
        }).Get(),
        &token);
    // The environment parameter is only borrowed, so the handler holds its own reference for
    // requests that come much later.
    const ComPtr<ICoreWebView2Environment> shared(environment);
    webView->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler>(
            [shared, viewId](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                return guarded("A new-window request",
                               [&] { return onNewWindowRequested(shared.Get(), viewId, args); });
            })
            .Get(),
        &token);
}

HRESULT documentControllerCreated(int viewId, ICoreWebView2Environment* environment,
                                  ICoreWebView2Controller* controller)
{
    DocumentTab* tab = findTab(viewId);
    // The two cases differ: without a controller there is nothing to close, without a tab the new
    // controller has no owner and must be closed here.
    if (!tab || !controller)
    {
        // The tab closed meanwhile: its view goes unused.
        if (controller)
            controller->Close();
        return E_FAIL;
    }
    tab->controller = controller;
    controller->get_CoreWebView2(&tab->webView);
    ComPtr<ICoreWebView2_22> webView;
    // The request filters of addResourceHandlers need this interface, so a runtime without it ends
    // the program instead of showing a broken page.
    if (!tab->webView || failed(tab->webView.As(&webView)))
        fatalError("Could not get webView22");
    applyDocumentSettings(webView.Get());
    // The tab may have moved to another window while the controller was made.
    const HWND hwnd = tab->window.load();
    // The controller was made for the window the tab had at the time of the request; this puts it
    // under the present one.
    controller->put_ParentWindow(hwnd);
    installTabSwitchAccelerator(controller);
    if (const WindowState* window = findWindow(hwnd))
    {
        RECT bounds;
        documentRect(bounds, *window);
        controller->put_Bounds(bounds);
        // revealDocumentView shows it once the page has loaded, and only if the tab is active
        // then.
        controller->put_IsVisible(FALSE);
    }
    addRevealHandlers(webView.Get(), viewId);
    if (const HRESULT hr = addResourceHandlers(webView.Get(), environment); failed(hr))
        return hr;
    addPageHandlers(webView.Get(), environment, viewId);
    // Comes after all handlers so that the page's first requests and messages already find them.
    webView->Navigate(Util::utf8ToWide(documentPageAddress(*tab)).c_str());
    return S_OK;
}

/// Blank pages and the editor's own pages get a window of ours; links do not.
bool opensSecondaryWindow(const std::string& uri)
{
    // Has no path to compare, so it is settled before the addresses are parsed.
    if (uri == "about:blank")
        return true;
    try
    {
        Poco::URI prefix(gProgramFolderUri);
        prefix.resolve("../mirl/");
        Poco::URI address(uri);
        // Removes "../" steps, so an address cannot match the prefix and yet lead out of the
        // folder.
        address.normalize();
        return address.toString().starts_with(prefix.toString());
    }
    catch (const Poco::Exception& exc)
    {
        Log::warn("A page asked for a new window at a bad address: ", exc.displayText());
        // An address that cannot be parsed is then treated as a link by onNewWindowRequested.
        return false;
    }
}

/// 17/20 of the nearest work area, centred.
RECT secondaryWindowRect(HWND opener)
{
    MONITORINFO info;
    // CW_USEDEFAULT lets the system choose the place. The caller subtracts left from right and top
    // from bottom, which gives back 1200 by 900.
    if (!getMonitorInfo(monitorFromWindow(opener, MONITOR_DEFAULTTONEAREST), &info))
        return RECT{ CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT + 1200, CW_USEDEFAULT + 900 };
    const RECT& work = info.rcWork;
    // Multiplying before dividing keeps the precision. A work area of 1920 by 1040 at 0, 0 gives
    // 1632 by 884, placed at 144, 78.
    const LONG width = (work.right - work.left) * 17 / 20;
    const LONG height = (work.bottom - work.top) * 17 / 20;
    const LONG left = work.left + (work.right - work.left - width) / 2;
    const LONG top = work.top + (work.bottom - work.top - height) / 2;
    return RECT{ left, top, left + width, top + height };
}

/// A secondary window whose view could not be made goes again, tab and all.
void abandonSecondaryWindow(int newViewId, int openerViewId)
{
    HWND hwnd = nullptr;
    if (const DocumentTab* tab = findTab(newViewId))
    {
        // Read before the erase, which makes the tab pointer invalid.
        hwnd = tab->window.load();
        gTabs.erase(newViewId);
        if (WindowState* window = findWindow(hwnd))
        {
            // The tab is already gone, so the window must not refer to it any more when its
            // closing messages are handled.
            window->tabs.clear();
            window->activeViewId = 0;
        }
    }
    // The opener may have opened another secondary window since; only a link to this very window
    // is cleared.
    if (DocumentTab* opener = findTab(openerViewId); opener && hwnd && opener->secondaryWindow == hwnd)
        opener->secondaryWindow = nullptr;
    // The user may have closed the window before its view was ready.
    if (hwnd && isWindow(hwnd))
        destroyWindow(hwnd);
}

bool attachSecondaryView(int newViewId, int openerViewId, ICoreWebView2NewWindowRequestedEventArgs* args,
                         ICoreWebView2Deferral* deferral, ICoreWebView2Controller* controller)
{
    DocumentTab* tab = findTab(newViewId);
    DocumentTab* opener = findTab(openerViewId);
    // Until the view is known to exist, nothing is changed and the request is not answered, so the
    // caller can still clean everything up.
    if (!tab || !opener || !controller)
        return false;
    ComPtr<ICoreWebView2> webView;
    controller->get_CoreWebView2(&webView);
    if (!webView)
        return false;
    tab->webView = webView;
    EventRegistrationToken token;
    // Raised when the page's script calls window.close(); the host has to close the window itself.
    webView->add_WindowCloseRequested(Callback<ICoreWebView2WindowCloseRequestedEventHandler>(
                                          [newViewId](ICoreWebView2*, IUnknown*) {
                                              return guarded("A window close request",
                                                             [&] { return onWindowCloseRequested(newViewId); });
                                          })
                                          .Get(),
                                      &token);
    // Shown at once, without waiting for revealDocumentView, since addRevealHandlers is not used
    // for these views.
    controller->put_IsVisible(TRUE);
    tab->controller = controller;
    RECT client;
    // The view fills the whole client area; no strip or caption band is taken off.
    getClientRect(tab->window.load(), &client);
    controller->put_Bounds(client);
    // WebView2 loads the requested page into this view itself, so there is no Navigate here. The
    // view has to be set before the deferral is completed, because completion makes the request's
    // answer final.
    args->put_NewWindow(webView.Get());
    args->put_Handled(TRUE);
    deferral->Complete();
    placePresentationWindows(*opener);
    return true;
}
} // namespace

// The callback runs either inside this call or much later. It must therefore not hold references
// to windows or tabs, only handles and ids.
void withWebView2Environment(std::function<void(ICoreWebView2Environment*)> callback)
{
    if (gWebViewEnvironment)
    {
        callback(gWebViewEnvironment.Get());
        return;
    }
    gPendingEnvironmentCallbacks.push_back(std::move(callback));
    if (gEnvironmentRequested)
        return;
    // Set before the request goes out, so that a call made in the meantime queues up and does not
    // create a second environment.
    gEnvironmentRequested = true;
    requestEnvironment();
}

HRESULT onEnvironmentCreated(HRESULT, ICoreWebView2Environment* environment)
{
    // Goes by the pointer and not by the result code. No view can be made without an environment,
    // so the program ends.
    if (!environment)
        fatalError("CreateCoreWebView2EnvironmentWithOptions() gave us no environment");
    // Stored before the callbacks run: one that asks for the environment again is served directly.
    gWebViewEnvironment = environment;
    // Emptying the list first keeps the loop valid and makes sure that no callback runs twice.
    const auto pending = std::exchange(gPendingEnvironmentCallbacks, {});
    for (const auto& callback : pending)
        callback(environment);
    return S_OK;
}

std::u16string webViewBrowserArguments()
{
    // Lets a page loaded from a file: address read other file: addresses, which the browser
    // otherwise refuses. The arguments take effect only when the environment is created, so a port
    // set later has no influence.
    std::u16string arguments = u"--allow-file-access-from-files";
    if (!gRemoteDebuggingPort.empty())
        arguments += u" --remote-debugging-port=" + gRemoteDebuggingPort;
    return arguments;
}

void createTabStrip(WindowState& window)
{
    // Only the handle is captured, as the window record may be gone when the view is ready. On
    // return the strip does not exist yet.
    const HWND hwnd = window.hwnd;
    withWebView2Environment([hwnd](ICoreWebView2Environment* environment) {
        environment->CreateCoreWebView2Controller(
            hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                      [hwnd](HRESULT, ICoreWebView2Controller* controller) {
                          return guarded("The tab strip's view",
                                         [&] { return stripControllerCreated(hwnd, controller); });
                      })
                      .Get());
    });
}

std::string tabStripAddress()
{
    // Theme, direction and labels are fixed in the address when the strip is loaded. "dir" is
    // added only for right-to-left languages, and the labels go through the catalogue, which has
    // to be loaded before.
    return gProgramFolderUri + "../mirl/qtapp-tabstrip.html?darkTheme=" + (prefersDarkTheme() ? "true" : "false")
           + "&titleBar=true" + (isRightToLeftLanguage(gUiLanguage) ? "&dir=rtl" : "")
           + translatedLabel("closeTabText", "Close tab") + translatedLabel("newText", "New")
           + translatedLabel("untitledText", "(untitled)");
}

void createDocumentView(int viewId)
{
    withWebView2Environment([viewId](ICoreWebView2Environment* environment) {
        // Looked up when the environment is there and not before: the tab may be closed by then,
        // or belong to another window.
        const DocumentTab* tab = findTab(viewId);
        if (!tab)
            return;
        // Held by the callback until the controller arrives, because the handlers of the page need
        // the environment too.
        const ComPtr<ICoreWebView2Environment> shared(environment);
        environment->CreateCoreWebView2Controller(
            tab->window.load(), Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                    [viewId, shared](HRESULT, ICoreWebView2Controller* controller) {
                                        return guarded("A document view", [&] {
                                            return documentControllerCreated(viewId, shared.Get(), controller);
                                        });
                                    })
                                    .Get());
    });
}

std::string documentPageAddress(const DocumentTab& tab)
{
    std::string address = gProgramFolderUri + "../mirl/mirl.html?";
    // The start page shows no document, so it gets neither an address nor a permission.
    if (tab.type == Starter)
        address += "starterMode=true";
    else
    {
        // Building the address also records the document as recently used, so this should run once
        // per opening. The welcome document is not recorded.
        if (tab.type == File || tab.type == NewDocument)
            gRecentFiles.add(tab.url, "");
        address += "file_path=" + filePathValue(tab.url) + "&permission=edit&appdocid=" + std::to_string(tab.appDocId)
                   + "&userinterfacemode=notebookbar";
    }
    address += "&lang=" + gUiLanguage + "&dir=" + (isRightToLeftLanguage(gUiLanguage) ? "rtl" : "")
               + "&darkTheme=" + (prefersDarkTheme() ? "true" : "false");
    if (tab.type != Starter)
    {
        // A new document can be edited at once; other documents start read-only although their
        // permission is "edit".
        if (tab.type != NewDocument)
            address += "&startreadonly=true";
        if (tab.type == Welcome)
            address += "&welcome=true";
    }
    return address;
}

HRESULT revealDocumentView(int viewId)
{
    DocumentTab* tab = findTab(viewId);
    const WindowState* window = tab ? findWindow(tab->window.load()) : nullptr;
    // A second load event, or a later navigation in the same view, must not show a view again that
    // was hidden by a tab switch.
    if (!window || tab->shown)
        return S_OK;
    // Set for a background tab too: its page is ready, but the view stays hidden for now.
    tab->shown = true;
    if (window->activeViewId == viewId && tab->controller)
    {
        tab->controller->put_IsVisible(TRUE);
        // Puts the keyboard focus into the page, so typing works without a click.
        tab->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    return S_OK;
}

HRESULT onFullScreenElementChanged(int viewId, ICoreWebView2* sender)
{
    const DocumentTab* tab = findTab(viewId);
    WindowState* window = tab ? findWindow(tab->window.load()) : nullptr;
    if (!window)
        return S_OK;
    // Starts as FALSE, so if the query fails the window leaves full screen and does not get stuck
    // in it.
    BOOL contains = FALSE;
    sender->get_ContainsFullScreenElement(&contains);
    if (contains)
        enterFullScreen(*window, monitorFromWindow(tab->window.load(), MONITOR_DEFAULTTONEAREST), true);
    else
        leaveFullScreen(*window);
    return S_OK;
}

HRESULT onNewWindowRequested(ICoreWebView2Environment* environment, int viewId,
                             ICoreWebView2NewWindowRequestedEventArgs* args)
{
    DocumentTab* opener = findTab(viewId);
    if (!opener)
        return S_OK;
    // WebView2 allocates the string and the wrapper frees it when the handler ends, so the text is
    // copied into address.
    unique_cotaskmem_string uri;
    args->get_Uri(uri.put());
    const std::u16string address = uri ? uri.get() : u"";
    if (!opensSecondaryWindow(Util::wideToUtf8(address)))
    {
        // Tells WebView2 not to open a window of its own; the link goes to openHyperlink instead.
        args->put_Handled(TRUE);
        openHyperlink(opener->window.load(), address);
        return S_OK;
    }
    // Keeps the request open after this handler returns, as the view is made asynchronously. From
    // here on each way out has to complete it, or the page's request stays pending.
    ComPtr<ICoreWebView2Deferral> deferral;
    args->GetDeferral(&deferral);
    const RECT rect = secondaryWindowRect(opener->window.load());
    const HWND hwnd = createWindowEx(0, u"NIMB", gProductName.c_str(), WS_OVERLAPPEDWINDOW, rect.left, rect.top,
                                     rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, gInstance,
                                     nullptr);
    if (!hwnd)
    {
        Log::error("CreateWindowExW() for a secondary window failed, error ", getLastError());
        // Completed without a view of ours, since there is no window to put one in.
        deferral->Complete();
        return S_OK;
    }
    // Lets the opener find its window; abandonSecondaryWindow takes the link back if the view
    // cannot be made.
    opener->secondaryWindow = hwnd;
    WindowState& window = gWindows[hwnd];
    window.hwnd = hwnd;
    DocumentTab& tab = addTab(window, DocumentRequest(), File);
    tab.isSecondary = true;
    tab.openerViewId = viewId;
    window.activeViewId = tab.viewId;
    showWindow(hwnd, gShowCommand);
    const int newViewId = tab.viewId;
    // The references keep the arguments and the deferral alive until the controller's callback,
    // long after this handler has returned.
    const ComPtr<ICoreWebView2NewWindowRequestedEventArgs> request(args);
    environment->CreateCoreWebView2Controller(
        hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                  [newViewId, viewId, request, deferral](HRESULT result, ICoreWebView2Controller* controller) {
                      return onSecondaryControllerCreated(newViewId, viewId, request.Get(), deferral.Get(), result,
                                                          controller);
                  })
                  .Get());
    return S_OK;
}

HRESULT onSecondaryControllerCreated(int newViewId, int openerViewId, ICoreWebView2NewWindowRequestedEventArgs* args,
                                     ICoreWebView2Deferral* deferral, HRESULT, ICoreWebView2Controller* controller)
{
    // The guarded helper is not used here: it would only log, whereas a failure must also remove
    // the window and finish the request.
    try
    {
        if (attachSecondaryView(newViewId, openerViewId, args, deferral, controller))
            return S_OK;
    }
    catch (const std::exception& exc)
    {
        Log::error("A secondary window's view failed: ", exc.what());
    }
    // Closed before its parent window is destroyed, and the request is completed last, when no
    // trace of the tab is left.
    if (controller)
        controller->Close();
    abandonSecondaryWindow(newViewId, openerViewId);
    deferral->Complete();
    return E_FAIL;
}

HRESULT onWindowCloseRequested(int viewId)
{
    if (const DocumentTab* tab = findTab(viewId))
        postMessage(tab->window.load(), WM_CLOSE, 0, 0);
    return S_OK;
}
