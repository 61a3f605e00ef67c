#pragma once
// The host windows' caption metrics and title-bar theme, and the tab hover card.
// "main" only.

#include "platform/win32/Types.hpp"

/// SM_CYFRAME plus SM_CXPADDEDBORDER at the window's DPI.
int frameThickness(Platform::HWND hwnd);

struct WindowState;

/// The tab views' rectangle in client coordinates: below the caption band.
void documentRect(Platform::RECT& rect, const WindowState& window);

/// Frame extension and the bounds of the strip and the tab views (WM_SIZE).
void layoutWindow(WindowState& window);

/// The stored dark-mode preference, else the system's app theme (dark unless it reads as light).
bool prefersDarkTheme();

/// Dark or light caption for the window, from the preferences or the system setting.
void applyTitleBarTheme(Platform::HWND hwnd);

/// Forgets the hovered tab, stops the card's timer 1 and hides the card.
void hideHoverCard();

/// Draws the hovered tab's card into its bitmap and shows it (the card's timer 1).
void showHoverCard();
