#pragma once
// The host's side of the tab strip page of every tabbed window: the page's calls
// ({"call", "args"}), the two signals back to it ({"signal", "args"}), the tab order,
// drags between windows and the Ctrl+Tab accelerator of every view. "main" only;
// handlers capture plain values and look their window up again.

#include <string>

#include "platform/win32/Types.hpp"

namespace Platform
{
struct ICoreWebView2Controller;
struct ICoreWebView2WebMessageReceivedEventArgs;
} // namespace Platform

struct WindowState;

/// Handles one message of the strip page; nothing escapes.
void processStripMessage(WindowState& window, const std::string& message);
/// The strip's WebMessageReceived: the message's JSON for the window while it exists.
Platform::HRESULT onTabStripWebMessage(Platform::HWND hwnd, Platform::ICoreWebView2WebMessageReceivedEventArgs* args);
/// The strip's DOMContentLoaded: the strip view shows from now on while the band does.
Platform::HRESULT onTabStripLoaded(Platform::HWND hwnd);

/// The band's visibility, then "tabsChanged" with the window's tabs.
void syncTabStrip(WindowState& window);
/// Posts stripSignalJson(signal, argument); nothing before the strip view exists.
void postToTabStrip(WindowState& window, const std::string& signal, const std::string& argument);
/// {"args":[argument],"signal":signal}, compact.
std::string stripSignalJson(const std::string& signal, const std::string& argument);
/// The "tabsChanged" text: one object per tab in strip order, keys sorted, compact.
std::string tabsChangedJson(const WindowState& window);
/// Moves the tab at position from so that it ends at position to; out of range: nothing.
void reorderTab(WindowState& window, int from, int to);

/// Registers the Ctrl+Tab handler on a view's controller.
void installTabSwitchAccelerator(Platform::ICoreWebView2Controller* controller);
