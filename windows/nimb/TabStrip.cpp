/*
 * Connects each window's tab strip, a web page, with the host's tab records. Messages from the
 * page come in through onTabStripWebMessage, are parsed by processStripMessage and run through the
 * table in stripCalls; several effects are posted to a window as private messages instead of
 * running inside the page's callback. In the other direction syncTabStrip works out whether the
 * strip shows and sends the whole tab list, so code that changes the order or state of tabs calls
 * it afterwards. A key handler for web view controllers turns Ctrl+Tab into a tab switch.
 */
#include "windows/nimb/TabStrip.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Windows.hpp"

using namespace Platform;

namespace
{
using Arguments = Poco::JSON::Array;

/// One call of the page: its minimum number of arguments and its effect.
struct StripCall
{
    // Calls with fewer arguments are refused before run is entered; surplus ones are ignored.
    std::size_t minimum = 0;
    std::function<void(WindowState&, const Arguments&)> run;
};

// These accessors throw a Poco exception when the value does not convert, which
// processStripMessage catches and logs as an unhandled message.
int intArgument(const Arguments& args, unsigned index) { return args.get(index).convert<int>(); }
double doubleArgument(const Arguments& args, unsigned index) { return args.get(index).convert<double>(); }
std::string textArgument(const Arguments& args, unsigned index) { return args.get(index).convert<std::string>(); }
bool boolArgument(const Arguments& args, unsigned index) { return args.get(index).convert<bool>(); }

/// A point as two signed 16-bit halves of an LPARAM.
LPARAM packPoint(POINT point) { return makeLParam(static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y)); }

/// A JSON string literal: quotes, backslashes and control characters escaped,
/// everything else (UTF-8 included) as it is.
void appendJsonString(std::string& out, const std::string& text)
{
    out += '"';
    for (const char c : text)
    {
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative, count as below 0x20 and be escaped wrongly.
                if (static_cast<unsigned char>(c) < 0x20)
                {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
                    out += escape;
                }
                else
                    out += c;
        }
    }
    out += '"';
}

// The thumbnail itself is not sent, only whether there is one. The path appears only for tabs of
// type File or NewDocument, so the page must cope without it.
void appendTab(std::string& out, const DocumentTab& tab, bool active)
{
    out += "{\"active\":";
    out += active ? "true" : "false";
    out += ",\"docType\":";
    appendJsonString(out, tab.docType);
    out += ",\"hasThumbnail\":";
    out += tab.thumbnail.empty() ? "false" : "true";
    out += ",\"id\":" + std::to_string(tab.viewId);
    out += ",\"modified\":";
    out += tab.modified ? "true" : "false";
    if (tab.type == File || tab.type == NewDocument)
    {
        out += ",\"path\":";
        appendJsonString(out, fileUriToWindowsPath(tab.url));
    }
    out += ",\"title\":";
    appendJsonString(out, tab.title);
    out += '}';
}

/// The strip rectangle's top-left corner in screen coordinates.
RECT stripOnScreen(const WindowState& window)
{
    // tabStripRect gives client coordinates; both corners are converted so that the result can be
    // compared with the cursor position.
    RECT strip;
    tabStripRect(strip, window);
    POINT topLeft{ strip.left, strip.top };
    POINT bottomRight{ strip.right, strip.bottom };
    clientToScreen(window.hwnd, &topLeft);
    clientToScreen(window.hwnd, &bottomRight);
    return RECT{ topLeft.x, topLeft.y, bottomRight.x, bottomRight.y };
}

void newTabRequested()
{
    // A starter tab in any window is reused by bringing its window to the front; only without one
    // is a new starter opened.
    for (const auto& [viewId, tab] : gTabs)
        if (tab.type == Starter)
        {
            setForegroundWindow(tab.window.load());
            return;
        }
    openDocument(DocumentRequest{}, Starter);
}

void tabContextMenuRequested(WindowState& window, int viewId, double x, double y)
{
    const RECT strip = stripOnScreen(window);
    const int dpi = static_cast<int>(getDpiForWindow(window.hwnd));
    // The page counts in units of 1/96 inch from the strip's corner. At 144 dpi an x of 100
    // becomes 150 pixels.
    POINT point{ strip.left + mulDiv(static_cast<int>(std::lround(x)), dpi, 96),
                 strip.top + mulDiv(static_cast<int>(std::lround(y)), dpi, 96) };
    // Back to client coordinates, because trackTabMenu converts from client to screen itself.
    screenToClient(window.hwnd, &point);
    // Posted so that the menu's own message loop starts after the page's callback has returned.
    postMessage(window.hwnd, WM_APP_TAB_MENU, static_cast<WPARAM>(viewId), packPoint(point));
}

/// The host window under a screen point: the root window there, or its owner; null for none.
WindowState* hostWindowAt(POINT point)
{
    const HWND under = windowFromPoint(point);
    const HWND root = under ? getAncestor(under, GA_ROOT) : nullptr;
    if (!root)
        return nullptr;
    if (WindowState* window = findWindow(root))
        return window;
    // A popup or dialog owned by a host window counts as that window, so a drop on it does not
    // detach the tab.
    return findWindow(getWindow(root, GW_OWNER));
}

// Decides what a drag means that no strip accepted: outside the host's windows the tab is
// detached, over another tabbed window it moves there, and over its own window nothing happens.
void tabDragEnded(WindowState& window, int viewId, bool dropHandled)
{
    POINT cursor;
    // The high bit tells that Escape is down at this moment, which cancels the drag.
    if (dropHandled || (getAsyncKeyState(VK_ESCAPE) & 0x8000) || !getCursorPos(&cursor))
        return;
    WindowState* target = hostWindowAt(cursor);
    if (!target)
    {
        // Goes to the source window with the cursor's screen position, where the new window is
        // wanted.
        postMessage(window.hwnd, WM_APP_DETACH_TAB, static_cast<WPARAM>(viewId), packPoint(cursor));
        return;
    }
    if (target == &window || !target->tabbed)
        return;
    const RECT strip = stripOnScreen(*target);
    // Right and bottom edges are exclusive, as usual for a RECT, so a cursor at x equal to
    // strip.right is outside.
    const bool overStrip = cursor.x >= strip.left && cursor.x < strip.right && cursor.y >= strip.top && cursor.y < strip.bottom;
    // Over the strip nothing is posted here; the call that names a position there is
    // tabAdoptFromOtherWindow.
    if (!overStrip)
        postMessage(target->hwnd, WM_APP_ADOPT_TAB, static_cast<WPARAM>(viewId), static_cast<LPARAM>(-1));
}

// Gives a page that asks for its state the theme and then the full tab list, whether or not
// anything changed.
void requestSync(WindowState& window)
{
    postToTabStrip(window, "themeChanged", currentThemeName());
    syncTabStrip(window);
}

// Keyed by the exact call name. An entry with an empty effect, such as targetDragOver, is still
// needed: without it the message would be logged as unhandled.
const std::map<std::string, StripCall>& stripCalls()
{
    static const std::map<std::string, StripCall> calls{
        { "requestSync", { 0, [](WindowState& w, const Arguments&) { requestSync(w); } } },
        { "debug", { 1, [](WindowState&, const Arguments& a) { Log::debug("From the tab strip: ", textArgument(a, 0)); } } },
        { "newTabRequested", { 0, [](WindowState&, const Arguments&) { newTabRequested(); } } },
        { "tabActivated", { 1, [](WindowState& w, const Arguments& a) { activateTab(w, intArgument(a, 0)); } } },
        { "tabCloseRequested",
          { 1, [](WindowState& w, const Arguments& a) {
               // Posted because closing a tab can end the window whose strip is still in this
               // callback.
               postMessage(w.hwnd, WM_APP_CLOSE_TAB, static_cast<WPARAM>(intArgument(a, 0)), 0);
           } } },
        { "tabContextMenuRequested",
          { 3, [](WindowState& w, const Arguments& a) {
               tabContextMenuRequested(w, intArgument(a, 0), doubleArgument(a, 1), doubleArgument(a, 2));
           } } },
        { "tabReordered", { 2, [](WindowState& w, const Arguments& a) { reorderTab(w, intArgument(a, 0), intArgument(a, 1)); } } },
        { "tabDragStarted", { 0, [](WindowState&, const Arguments&) { hideTabHoverCard(); } } },
        { "tabDragEnded",
          { 2, [](WindowState& w, const Arguments& a) { tabDragEnded(w, intArgument(a, 0), boolArgument(a, 1)); } } },
        { "targetDragOver", { 0, [](WindowState&, const Arguments&) {} } },
        { "tabAdoptFromOtherWindow",
          { 2, [](WindowState& w, const Arguments& a) {
               // Posted to the window whose strip took the drop, which is the adopting one; the
               // second argument is the position.
               postMessage(w.hwnd, WM_APP_ADOPT_TAB, static_cast<WPARAM>(intArgument(a, 0)),
                           static_cast<LPARAM>(intArgument(a, 1)));
           } } },
        { "tabHoverStarted",
          { 8, [](WindowState& w, const Arguments& a) {
               // Page coordinates may be fractions; they are rounded but not scaled to the
               // window's dpi here.
               showTabHoverCard(w, intArgument(a, 0), static_cast<int>(std::lround(doubleArgument(a, 1))),
                                static_cast<int>(std::lround(doubleArgument(a, 2))), textArgument(a, 3),
                                textArgument(a, 4), textArgument(a, 5), boolArgument(a, 6), textArgument(a, 7));
           } } },
        { "tabHoverEnded", { 0, [](WindowState&, const Arguments&) { hideTabHoverCard(); } } },
    };
    return calls;
}

/// The call's effect; false when the message is no call of the page or lacks arguments.
bool runStripCall(WindowState& window, const JsonUtil::ObjectPtr& object)
{
    const Poco::Dynamic::Var call = object->get("call");
    const Poco::Dynamic::Var args = object->get("args");
    // Missing args count as an empty list, so calls with a minimum of 0 may leave them out; any
    // other type than an array is refused.
    if (!call.isString() || (!args.isEmpty() && args.type() != typeid(Poco::JSON::Array::Ptr)))
        return false;
    const auto found = stripCalls().find(call.extract<std::string>());
    const Poco::JSON::Array::Ptr list = args.isEmpty() ? Poco::JSON::Array::Ptr(new Poco::JSON::Array)
                                                       : args.extract<Poco::JSON::Array::Ptr>();
    if (found == stripCalls().end() || list->size() < found->second.minimum)
        return false;
    found->second.run(window, *list);
    return true;
}

// Returning S_OK without put_Handled leaves the key to the page, which is what happens for
// everything but Ctrl+Tab in a host window.
HRESULT onTabSwitchAccelerator(ICoreWebView2Controller* controller, ICoreWebView2AcceleratorKeyPressedEventArgs* args)
{
    int kind = 0;
    UINT key = 0;
    // The parent is asked for at each key press, so a controller moved to another window switches
    // tabs in its present one.
    HWND parent = nullptr;
    args->get_KeyEventKind(&kind);
    args->get_VirtualKey(&key);
    if ((kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN)
        || key != VK_TAB || !(getKeyState(VK_CONTROL) & 0x8000) || failed(controller->get_ParentWindow(&parent)))
        return S_OK;
    const WindowState* window = findWindow(parent);
    if (!window)
        return S_OK;
    if (window->fullScreen)
    {
        // In full screen the key is swallowed: the tabs do not switch and the page does not see it
        // either.
        args->put_Handled(TRUE);
        return S_OK;
    }
    if (window->tabs.size() < 2)
        return S_OK;
    // Shift reverses the direction; -1 wraps to a huge WPARAM and handleTabMessage turns it back.
    const WPARAM step = (getKeyState(VK_SHIFT) & 0x8000) ? static_cast<WPARAM>(-1) : 1;
    postMessage(parent, WM_APP_SWITCH_TAB, step, 0);
    args->put_Handled(TRUE);
    return S_OK;
}
} // namespace

void processStripMessage(WindowState& window, const std::string& message)
{
    try
    {
        JsonUtil::ObjectPtr object;
        const std::size_t first = message.find_first_not_of(" \t\r\n");
        const bool looksLikeObject = first != std::string::npos && message[first] == '{';
        // Broken text that starts like an object gets its own log line; other text, such as a bare
        // number, falls through to the general one at the end.
        if (!JsonUtil::parseJSON(message, object) && looksLikeObject)
        {
            Log::error("Unparseable message from the tab strip: '", message, "'");
            return;
        }
        if (object && runStripCall(window, object))
            return;
    }
    catch (const Poco::Exception&)
    {
        // An argument that does not convert: the message is not one of the page's calls.
    }
    catch (const std::exception&)
    {
    }
    Log::error("Unhandled message from the tab strip: '", message, "'");
}

HRESULT onTabStripWebMessage(HWND hwnd, ICoreWebView2WebMessageReceivedEventArgs* args)
{
    WindowState* window = findWindow(hwnd);
    LPWSTR json = nullptr;
    if (!window || failed(args->get_WebMessageAsJson(&json)) || !json)
        return S_OK;
    std::string message;
    // The conversion error is caught here so that the memory below is freed and no exception
    // crosses the COM callback.
    try
    {
        message = Util::wideToUtf8(json);
    }
    catch (const std::exception& error)
    {
        Log::error("A tab strip message is no UTF-16 text: ", error.what());
    }
    // The string from get_WebMessageAsJson belongs to the caller, so it is freed before the
    // message is acted on.
    coTaskMemFree(json);
    if (!message.empty())
        processStripMessage(*window, message);
    return S_OK;
}

HRESULT onTabStripLoaded(HWND hwnd)
{
    WindowState* window = findWindow(hwnd);
    // Only the first load counts; a later one finds stripLoaded set and changes nothing.
    if (!window || window->stripLoaded)
        return S_OK;
    window->stripLoaded = true;
    // Until now the controller was kept hidden even if the strip was wanted; this applies the
    // state that syncTabStrip recorded meanwhile.
    if (window->stripController)
        window->stripController->put_IsVisible(window->stripVisible);
    return S_OK;
}

void syncTabStrip(WindowState& window)
{
    const bool visible = window.tabbed && !window.tabs.empty() && !window.fullScreen;
    // Only a change of visibility needs a new layout, since the strip's space is then given up or
    // taken back.
    if (visible != window.stripVisible)
    {
        window.stripVisible = visible;
        if (!visible)
            hideTabHoverCard();
        if (window.stripController)
            window.stripController->put_IsVisible(visible && window.stripLoaded);
        layoutWindow(window);
    }
    // Sent even while the strip is hidden, so the page has the current list when it shows again.
    postToTabStrip(window, "tabsChanged", tabsChangedJson(window));
}

void postToTabStrip(WindowState& window, const std::string& signal, const std::string& argument)
{
    // Before the web view exists the signal is dropped, not queued; the page can fetch the state
    // later with requestSync.
    if (window.stripWebView)
        window.stripWebView->PostWebMessageAsJson(Util::utf8ToWide(stripSignalJson(signal, argument)).c_str());
}

// The argument always becomes a JSON string, even if it holds JSON itself: the list "[]" is sent
// as {"args":["[]"],"signal":"tabsChanged"}, and the page has to parse it a second time.
std::string stripSignalJson(const std::string& signal, const std::string& argument)
{
    std::string json = "{\"args\":[";
    appendJsonString(json, argument);
    json += "],\"signal\":";
    appendJsonString(json, signal);
    return json + '}';
}

std::string tabsChangedJson(const WindowState& window)
{
    std::string json = "[";
    for (const int id : window.tabs)
        if (const DocumentTab* tab = findTab(id))
        {
            // More than the opening bracket means a tab was already written. Testing the text
            // rather than the position keeps the commas right when ids without a record are
            // skipped.
            if (json.size() > 1)
                json += ',';
            appendTab(json, *tab, id == window.activeViewId);
        }
    return json + "]";
}

void reorderTab(WindowState& window, int from, int to)
{
    const int count = static_cast<int>(window.tabs.size());
    if (from < 0 || from == to || to < 0 || to >= count || from >= count)
        return;
    const int id = window.tabs[static_cast<std::size_t>(from)];
    window.tabs.erase(window.tabs.begin() + from);
    // The position counts in the finished order, after the removal. Moving 0 to 2 in 7, 8, 9
    // leaves 8, 9 and then gives 8, 9, 7.
    window.tabs.insert(window.tabs.begin() + to, id);
    syncTabStrip(window);
    // Dragging leaves the keyboard focus in the strip, so it is handed back to the active document
    // if that is shown.
    if (const DocumentTab* active = findTab(window.activeViewId); active && active->controller && active->shown)
        active->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void installTabSwitchAccelerator(ICoreWebView2Controller* controller)
{
    // The token is not kept, so the handler cannot be removed on its own and stays as long as the
    // controller.
    EventRegistrationToken token;
    controller->add_AcceleratorKeyPressed(
        Callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(onTabSwitchAccelerator).Get(), &token);
}
