#pragma once
// Stand-ins, on "main", for the host operations that the page commands, printing and
// file drops call but that come with the window, tab-strip, title-bar and model-list
// code still to be merged. Each keeps the signature of the operation it stands for
// and is removed when the real one arrives.

#include <string>
#include <string_view>

#include "platform/win32/Types.hpp"

struct DocumentTab;
struct WindowState;

// Windows and tabs.
void enterFullScreen(WindowState& window, Platform::HMONITOR monitor, bool savePlacement);
void leaveFullScreen(WindowState& window);
void placePresentationWindows(DocumentTab& tab);
std::u16string windowTitleFor(const DocumentTab& tab);
void closeAllWindows();
bool handleClosingCommand(DocumentTab& tab, std::u16string_view command);

// Tab strip, title bar and hover card.
void syncTabStrip(WindowState& window);
void postToTabStrip(WindowState& window, const std::string& signal, const std::string& argument);
std::string currentThemeName();
void applyTitleBarThemeToAll();
void renderTabHoverCard();
void documentRect(Platform::RECT& rect, const WindowState& window);

// The AI model list: answers the call once through sendCallReply.
void fetchAIModels(std::string payload, Platform::HWND window, int viewId, int callId);
