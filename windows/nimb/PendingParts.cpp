/*
 * Writes tab strip signals to the debug log only, derives the theme name from prefersDarkTheme,
 * and forwards title bar and hover card updates to their own functions.
 */
#include "windows/nimb/PendingParts.hpp"

#include <Poco/Dynamic/Var.h>

#include "common/Log.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/TitleBar.hpp"

void postToTabStrip(WindowState& window, const std::string& signal, const std::string& argument)
{
    Log::debug("Tab strip of window ", window.hwnd, " to receive ", signal, " ", argument);
}

std::string currentThemeName() { return prefersDarkTheme() ? "dark" : "light"; }

void applyTitleBarThemeToAll()
{
    for (const auto& entry : gWindows)
        applyTitleBarTheme(entry.first);
}

void renderTabHoverCard() { showHoverCard(); }

void fetchAIModels(std::string, Platform::HWND window, int viewId, int callId)
{
    // The payload goes unread; window, view and call id route the single reply.
    sendCallReply(window, viewId, callId, Poco::Dynamic::Var(std::string("{\"error\":\"Failed to reach the AI provider\"}")));
}
