#pragma once
// Operations on the host's windows and tabs, on "main" only: tabbed windows,
// activating, closing (with the page's consent) and moving tabs, full screen and
// the two-monitor presentation layout, window titles, the right-to-left test and
// the page's closing answers.

#include <string>
#include <string_view>

#include "platform/win32/Types.hpp"

struct WindowState;
struct DocumentTab;

/// Makes, shows and registers a tabbed document window and starts its tab strip;
/// at (screen coordinates) centres its caption there. Null, after a log line, when
/// the system makes no window.
WindowState* createDocumentWindow(const Platform::POINT* at);

/// Makes the tab the visible, focused one of the window; nothing for an unknown id.
void activateTab(WindowState& window, int viewId);

/// Takes the id out of the window's order and picks the next active tab.
void removeTabFromWindow(WindowState& window, int viewId);

/// Closes a tab: asks its page first when it has one that may hold edits, removes it
/// once the page agreed (or when there is none to ask).
void requestCloseTab(Platform::HWND hwnd, int viewId);

/// Detaches a tab into a new tabbed window; a lone tab stays.
void moveTabToNewWindow(Platform::HWND hwnd, int viewId, const Platform::POINT* at);

/// Moves a tab from its tabbed window into target before index (out of range: the end).
void adoptTab(int viewId, WindowState& target, int index);

void enterFullScreen(WindowState& window, Platform::HMONITOR monitor, bool savePlacement);
void leaveFullScreen(WindowState& window);

/// The slide show full screen on a secondary monitor, the presenter screen on the primary one.
void placePresentationWindows(DocumentTab& tab);

/// "<title> - Tarnwick Office Preview", or the product name alone for an empty title.
std::u16string windowTitleFor(const DocumentTab& tab);

/// Whether the UI language's primary subtag is that of a right-to-left script.
bool isRightToLeftLanguage(const std::string& language);

/// Posts WM_CLOSE to every window, in map order.
void closeAllWindows();

/// Timer 1 of a window: hides the drop overlay once no mouse button is held.
void hideDropOverlayIfIdle(WindowState& window);

/// The page's closing answers: "BYE" and "CLOSE_WINDOW" (agreed), "CLOSE_CANCELLED".
void pageAgreedToClose(DocumentTab& tab);
void pageCancelledClose(DocumentTab& tab);
/// The page-command row of those answers; false for any other command.
bool handleClosingCommand(DocumentTab& tab, std::u16string_view command);
