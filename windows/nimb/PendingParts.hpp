#pragma once
// Stand-ins, on "main", for the host operations that the page commands and file drops
// call but that come with the tab-strip, title-bar and model-list code still to be
// merged. Each keeps the signature of the operation it stands for
// and is removed when the real one arrives.

#include <string>

#include "platform/win32/Types.hpp"

struct DocumentTab;
struct WindowState;

// Tab strip, title bar and hover card.
void postToTabStrip(WindowState& window, const std::string& signal, const std::string& argument);
std::string currentThemeName();
void applyTitleBarThemeToAll();
void renderTabHoverCard();

// The AI model list: answers the call once through sendCallReply.
void fetchAIModels(std::string payload, Platform::HWND window, int viewId, int callId);
