#pragma once
// Operations on the host's windows and tabs, on "main" only: creating a tabbed
// window, activating, closing and moving tabs.
// Until the tab strip and document views exist they keep only the records right.

#include <optional>

#include "platform/win32/Types.hpp"

struct WindowState;

/// Makes a shown "NIMB" document window (centred on at when given), enters it tabbed
/// into gWindows and makes it the last document window.
WindowState& createTabbedWindow(std::optional<Platform::POINT> at = std::nullopt);

/// Makes viewId the window's active tab; nothing when there is no such tab.
void activateTab(WindowState& window, int viewId);

/// Removes the tab, then destroys the window when no tab is left, or posts
/// WM_APP_CLOSE_TAB for the new first tab while the window's closingAll is set.
void closeTab(Platform::HWND hwnd, int viewId);

/// Moves the tab into target at index (-1: the end).
void adoptTab(int viewId, WindowState& target, int index);

/// With at least two tabs in the window: a new tabbed window at the point adopts the tab.
void moveTabToNewWindow(Platform::HWND hwnd, int viewId, std::optional<Platform::POINT> at);
