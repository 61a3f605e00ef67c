#pragma once
// Stand-in for popup menus, key state, the cursor and hot keys, all scripted by
// tests: a tracked menu answers the choice a test set, keys are down when a test
// says so, and a hot key fires when a test presses it. Any thread.

#include "platform/win32/Types.hpp"

#include <string>
#include <vector>

namespace Platform
{
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_SEPARATOR = 0x0800;
constexpr UINT TPM_RIGHTBUTTON = 0x0002;
constexpr UINT TPM_RETURNCMD = 0x0100;

constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_NOREPEAT = 0x4000;

constexpr int VK_LBUTTON = 0x01;
constexpr int VK_RBUTTON = 0x02;
constexpr int VK_TAB = 0x09;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_PRIOR = 0x21;
constexpr int VK_NEXT = 0x22;

struct MenuItem
{
    UINT flags = 0;
    std::uintptr_t id = 0;
    std::u16string text;
};

/// What one trackPopupMenu call showed.
struct TrackedMenu
{
    std::vector<MenuItem> items;
    POINT at;
    HWND owner = nullptr;
    UINT flags = 0;
};

struct HotKey
{
    HWND hwnd = nullptr;
    int id = 0;
    UINT modifiers = 0;
    UINT key = 0;
};

HMENU createPopupMenu();
BOOL appendMenu(HMENU menu, UINT flags, std::uintptr_t id, const char16_t* text);
BOOL destroyMenu(HMENU menu);
/// Records the menu and returns the choice the test set (0, cancelled, by default).
BOOL trackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect);

/// High bit set while the key is down.
std::int16_t getKeyState(int key);
std::int16_t getAsyncKeyState(int key);
BOOL getCursorPos(POINT* point);
BOOL setCursorPos(int x, int y);

/// FALSE with ERROR_HOTKEY_ALREADY_REGISTERED when the id is taken for the window.
BOOL registerHotKey(HWND hwnd, int id, UINT modifiers, UINT key);
BOOL unregisterHotKey(HWND hwnd, int id);

/// Test seams.
void setNextMenuChoice(std::uintptr_t id);
std::vector<TrackedMenu> trackedMenus();
void setKeyDown(int key, bool down);
std::vector<HotKey> registeredHotKeys();
/// Posts WM_HOTKEY to the window that registered the combination; false when none did.
bool pressHotKey(UINT modifiers, UINT key);
void resetInput();
} // namespace Platform
