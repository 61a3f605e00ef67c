#pragma once
// The custom title bar of tabbed windows: caption metrics, the rectangles of the tab
// strip and the document views, the dark or light caption, and the tab hover card
// (`gHoverCard`, whose window is made at the first show and kept). "main" only.

#include <string>

#include "platform/win32/Types.hpp"

struct WindowState;

/// SM_CYFRAME plus SM_CXPADDEDBORDER at the window's DPI.
int frameInset(Platform::HWND hwnd);
/// Both bits of WS_CAPTION are in the window's style (full screen removes them).
bool isCaptioned(Platform::HWND hwnd);
/// Frame inset plus 36 dip for a tabbed captioned window, else 0.
int captionHeight(const WindowState& window);

/// The strip band in client coordinates, ending where the caption buttons begin.
void tabStripRect(Platform::RECT& rect, const WindowState& window);
/// The client area below the frame inset and the strip band.
void documentRect(Platform::RECT& rect, const WindowState& window);
/// Extends the frame over the caption band and gives the strip and every tab view their bounds.
void layoutWindow(WindowState& window);

/// The stored dark-mode preference, else the system's app theme (dark unless it reads as light).
bool prefersDarkTheme();
/// "dark" or "light", as prefersDarkTheme decides.
std::string currentThemeName();
/// Dark or light caption for one window; caption colours for tabbed captioned windows.
void applyTitleBarTheme(Platform::HWND hwnd);
void applyTitleBarThemeToAll();

/// WM_NCHITTEST of a tabbed captioned window once the default answer was the client area.
Platform::LRESULT captionHitTest(const WindowState& window, Platform::UINT message, Platform::WPARAM wParam,
                                 Platform::LPARAM lParam);

/// From the strip's "tabHoverStarted": x and y are CSS pixels relative to the strip view.
void showTabHoverCard(WindowState& window, int viewId, int x, int y, const std::string& background,
                      const std::string& text, const std::string& border, bool alignRight,
                      const std::string& thumbnailBackground);
/// Forgets the hovered tab, stops the card's timer 1 and hides the card.
void hideTabHoverCard();
/// Draws and places the card for gHoverCard's tab, or hides it.
void renderTabHoverCard();

/// A CSS colour (#RGB, #RGBA, #RRGGBB, #RRGGBBAA, rgb(), rgba()) as a COLORREF, else fallback.
Platform::COLORREF parseCssColor(const std::string& text, Platform::COLORREF fallback);
