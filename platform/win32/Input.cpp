/*
 * Simulates popup menus, keys, the cursor and hot keys with one shared state that tests script and
 * the ordinary calls read or change. No call waits for a user: trackPopupMenu records what it was
 * asked to show and returns at once, so a test must set the choice beforehand. Hot keys are kept
 * as a list of registrations, which pressHotKey searches to find the window that gets WM_HOTKEY.
 * resetInput clears what one test leaves behind for the next.
 */
#include "platform/win32/Input.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace Platform
{
namespace
{
struct InputState
{
    // Guards the input state; held with no other lock. Messages are posted after it.
    std::mutex mutex;
    std::map<std::uintptr_t, std::vector<MenuItem>> menus;
    // Keeps counting across resetInput, so a handle from before the reset does not match a menu
    // made after it.
    std::uintptr_t nextMenu = 0x20000;
    std::uintptr_t nextChoice = 0;
    std::vector<TrackedMenu> tracked;
    std::set<int> keysDown;
    POINT cursor;
    std::vector<HotKey> hotKeys;
};

InputState& state()
{
    static InputState input;
    return input;
}

// The no-repeat flag is not part of the key combination, so 0x4002 and 0x0002 compare equal.
constexpr UINT withoutRepeat(UINT modifiers) { return modifiers & ~MOD_NOREPEAT; }
} // namespace

namespace Detail
{
void inputWindowDestroyed(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Frees the window's combinations for others and keeps pressHotKey from finding a window that
    // is gone.
    std::erase_if(state().hotKeys, [hwnd](const HotKey& k) { return k.hwnd == hwnd; });
}
} // namespace Detail

HMENU createPopupMenu()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    const std::uintptr_t id = state().nextMenu++;
    // Indexing alone creates the empty menu; without the entry, appendMenu would reject the
    // handle.
    state().menus[id];
    return handleFromId<HMENU>(id);
}

BOOL appendMenu(HMENU menu, UINT flags, std::uintptr_t id, const char16_t* text)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().menus.find(idFromHandle(menu));
    if (it == state().menus.end())
        return FALSE;
    // Null text is stored as an empty string.
    it->second.push_back(MenuItem{flags, id, text ? text : u""});
    return TRUE;
}

BOOL destroyMenu(HMENU menu)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().menus.erase(idFromHandle(menu)) ? TRUE : FALSE;
}

BOOL trackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().menus.find(idFromHandle(menu));
    if (it == state().menus.end())
        return FALSE;
    // The items are copied, so the record survives destroyMenu and later additions to the menu.
    state().tracked.push_back(TrackedMenu{it->second, POINT{x, y}, owner, flags});
    const std::uintptr_t choice = state().nextChoice;
    // A choice answers one call; the next returns 0 unless a new one is set. An unknown menu
    // returns earlier and leaves the choice waiting.
    state().nextChoice = 0;
    return static_cast<BOOL>(choice);
}

std::int16_t getKeyState(int key)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // As a signed 16-bit value this is negative, so both a test for below zero and a mask of the
    // high bit work.
    return state().keysDown.count(key) ? static_cast<std::int16_t>(0x8000) : 0;
}

std::int16_t getAsyncKeyState(int key) { return getKeyState(key); }

BOOL getCursorPos(POINT* point)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    *point = state().cursor;
    return TRUE;
}

BOOL setCursorPos(int x, int y)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().cursor = POINT{x, y};
    return TRUE;
}

BOOL registerHotKey(HWND hwnd, int id, UINT modifiers, UINT key)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto& keys = state().hotKeys;
    // Refused if this window already uses the id, or if any window holds the same combination,
    // even under another id.
    const bool taken = std::any_of(keys.begin(), keys.end(), [&](const HotKey& k) {
        return (k.hwnd == hwnd && k.id == id) ||
               (withoutRepeat(k.modifiers) == withoutRepeat(modifiers) && k.key == key);
    });
    if (taken)
    {
        setLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
        return FALSE;
    }
    keys.push_back(HotKey{hwnd, id, modifiers, key});
    return TRUE;
}

BOOL unregisterHotKey(HWND hwnd, int id)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return std::erase_if(state().hotKeys, [&](const HotKey& k) { return k.hwnd == hwnd && k.id == id; }) ? TRUE
                                                                                                          : FALSE;
}

void setNextMenuChoice(std::uintptr_t id)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().nextChoice = id;
}

std::vector<TrackedMenu> trackedMenus()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().tracked;
}

void setKeyDown(int key, bool down)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    if (down)
        state().keysDown.insert(key);
    else
        state().keysDown.erase(key);
}

std::vector<HotKey> registeredHotKeys()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().hotKeys;
}

// Modifiers are compared without the no-repeat flag, so a test need not know whether the
// registration used it.
bool pressHotKey(UINT modifiers, UINT key)
{
    HotKey target;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto& keys = state().hotKeys;
        auto it = std::find_if(keys.begin(), keys.end(), [&](const HotKey& k) {
            return withoutRepeat(k.modifiers) == withoutRepeat(modifiers) && k.key == key;
        });
        if (it == keys.end())
            return false;
        // Copied out because the list may change as soon as the lock is released.
        target = *it;
    }
    // The modifiers go in the low word and the key in the high word: modifier 0x0002 with key 0x41
    // gives 0x00410002.
    return postMessage(target.hwnd, WM_HOTKEY, static_cast<WPARAM>(target.id),
                       makeLParam(static_cast<int>(withoutRepeat(modifiers)), static_cast<int>(key))) != FALSE;
}

void resetInput()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().menus.clear();
    state().nextChoice = 0;
    state().tracked.clear();
    state().keysDown.clear();
    state().cursor = POINT{};
    state().hotKeys.clear();
}
} // namespace Platform
