/*
 * Keeps one clipboard for the whole process: a list of formats with their memory blocks, in a
 * single state behind a mutex. A thread opens it, empties it so that its window becomes the owner,
 * places data and closes it, and closing tells the listeners of a change. A format placed with
 * null is filled in later: reading it, or destroying the owner's window, sends the owner a render
 * message, whose handler calls setClipboardData again. The mutex is therefore released before each
 * sendMessage, and state needed afterwards is looked up afresh.
 */
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Platform
{
namespace
{
// A format has at most one entry, as setClipboardData replaces an existing one. The order of
// entries is the order of enumeration.
struct Entry
{
    UINT format = 0;
    HGLOBAL data = nullptr; // null: announced for delayed rendering
};

struct ClipboardState
{
    // Guards the clipboard; may take the global memory lock to free entries,
    // never the other way. Window messages are sent and posted after it.
    std::mutex mutex;
    // 0 when nobody has it open. Access is checked against this thread and not openWindow, which
    // may be null while the clipboard is open.
    DWORD openThread = 0;
    HWND openWindow = nullptr;
    HWND owner = nullptr;
    // Thread that may call setClipboardData without opening, for as long as a render message to
    // the owner is being handled; 0 otherwise.
    DWORD renderingThread = 0;
    // Set by emptying and placing, cleared by closing, so many edits in one session give a
    // listener a single update.
    bool changed = false;
    DWORD sequence = 1;
    std::vector<Entry> entries;
    std::set<HWND> listeners;
    std::map<std::u16string, UINT> formatIds; // by lower-case name
    std::map<UINT, std::u16string> formatNames;
    UINT nextFormat = 0xC000;
};

ClipboardState& state()
{
    static ClipboardState clipboard;
    return clipboard;
}

bool openedHere(const ClipboardState& s) { return s.openThread != 0 && s.openThread == getCurrentThreadId(); }

// The caller holds the state mutex. Announced entries have no block to free.
void freeEntries(std::vector<Entry>& entries)
{
    for (const Entry& entry : entries)
    {
        if (entry.data)
            globalFree(entry.data);
    }
    entries.clear();
}

// The pointer leads into the vector, so it is good only until entries changes or the mutex is
// released.
Entry* findEntry(ClipboardState& s, UINT format)
{
    auto it = std::find_if(s.entries.begin(), s.entries.end(), [format](const Entry& e) { return e.format == format; });
    return it == s.entries.end() ? nullptr : &*it;
}

bool hasDelayed(const ClipboardState& s)
{
    return std::any_of(s.entries.begin(), s.entries.end(), [](const Entry& e) { return e.data == nullptr; });
}
} // namespace

namespace Detail
{
// Lets the owner render what it only announced while its window can still take messages. Has to
// run before clipboardWindowDestroyed, which discards entries that are still null.
void clipboardWindowDestroying(HWND hwnd)
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().owner != hwnd || !hasDelayed(state()))
            return;
        // The handler places data without opening the clipboard, so setClipboardData must
        // recognise the thread by this id.
        state().renderingThread = getCurrentThreadId();
    }
    // Sent with the mutex free: the handler's setClipboardData locks it, and std::mutex is not
    // recursive.
    sendMessage(hwnd, WM_RENDERALLFORMATS, 0, 0);
    std::lock_guard<std::mutex> lock(state().mutex);
    state().renderingThread = 0;
}

// Rendered blocks outlive their owner and stay readable. openThread is kept, so a thread that
// opened with this window still has to close.
void clipboardWindowDestroyed(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    s.listeners.erase(hwnd);
    if (s.owner == hwnd)
    {
        // What the owner never rendered is gone with it.
        std::erase_if(s.entries, [](const Entry& e) { return e.data == nullptr; });
        s.owner = nullptr;
    }
    if (s.openWindow == hwnd)
        s.openWindow = nullptr;
}
} // namespace Detail

BOOL openClipboard(HWND owner)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    // The thread that has it open may open it again. That only replaces openWindow; opens are not
    // counted, so one close ends them all.
    if (shouldFail("OpenClipboard") || (s.openThread != 0 && s.openThread != getCurrentThreadId()))
    {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    s.openThread = getCurrentThreadId();
    s.openWindow = owner;
    return TRUE;
}

BOOL closeClipboard()
{
    // Copied under the lock, so that posting needs no lock and a listener added or removed
    // meanwhile cannot disturb the loop.
    std::set<HWND> listeners;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ClipboardState& s = state();
        if (!openedHere(s))
        {
            setLastError(ERROR_CLIPBOARD_NOT_OPEN);
            return FALSE;
        }
        s.openThread = 0;
        s.openWindow = nullptr;
        if (s.changed)
            listeners = s.listeners;
        s.changed = false;
    }
    for (HWND listener : listeners)
        postMessage(listener, WM_CLIPBOARDUPDATE, 0, 0);
    return TRUE;
}

BOOL emptyClipboard()
{
    HWND former = nullptr;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ClipboardState& s = state();
        if (!openedHere(s) || shouldFail("EmptyClipboard"))
        {
            setLastError(ERROR_CLIPBOARD_NOT_OPEN);
            return FALSE;
        }
        former = s.owner;
    }
    // The former owner is told before its blocks are freed, and without the mutex, so its handler
    // may call clipboard functions.
    if (former)
        sendMessage(former, WM_DESTROYCLIPBOARD, 0, 0);
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    freeEntries(s.entries);
    // Null if the clipboard was opened without a window. setClipboardData then refuses null data,
    // since nobody could render it later.
    s.owner = s.openWindow;
    s.changed = true;
    ++s.sequence;
    return TRUE;
}

// The block passes to the clipboard only on success; after a null return for a real block the
// caller still owns it.
HGLOBAL setClipboardData(UINT format, HGLOBAL data)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    const bool rendering = s.renderingThread != 0 && s.renderingThread == getCurrentThreadId();
    if ((!openedHere(s) && !rendering) || (data == nullptr && s.owner == nullptr) || shouldFail("SetClipboardData"))
    {
        setLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (Entry* entry = findEntry(s, format))
    {
        // Placing the same handle again must not free it, or the entry would hold a dead block.
        if (entry->data && entry->data != data)
            globalFree(entry->data);
        entry->data = data;
    }
    else
        s.entries.push_back(Entry{format, data});
    s.changed = true;
    ++s.sequence;
    return data;
}

HGLOBAL getClipboardData(UINT format)
{
    HWND owner = nullptr;
    DWORD ownerThread = 0;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ClipboardState& s = state();
        if (!openedHere(s))
        {
            setLastError(ERROR_CLIPBOARD_NOT_OPEN);
            return nullptr;
        }
        Entry* entry = findEntry(s, format);
        // Three cases need no message: the format is absent (null), its data is there, or it is
        // delayed but has no owner left to ask (null).
        if (!entry || entry->data || !s.owner)
            return entry ? entry->data : nullptr;
        owner = s.owner;
        ownerThread = getWindowThreadProcessId(owner, nullptr);
        // The permission goes to the owner's thread and not the reader's, because the window's
        // handler runs there.
        s.renderingThread = ownerThread;
    }
    sendMessage(owner, WM_RENDERFORMAT, format, 0);
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    s.renderingThread = 0;
    // Searched again because entries may have moved or gone while the mutex was free. Data that is
    // still null means the owner rendered nothing.
    Entry* entry = findEntry(s, format);
    return entry ? entry->data : nullptr;
}

// Start with 0 and pass each result back in. With 13 placed before 1, the calls give 13, 1, 0. A
// format that is not on the clipboard also gives 0.
UINT enumClipboardFormats(UINT format)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    if (!openedHere(s))
    {
        setLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return 0;
    }
    // 0 is the failure result too; the cleared error lets a caller tell the end of the list from a
    // clipboard it has not opened.
    setLastError(ERROR_SUCCESS);
    auto it = s.entries.begin();
    if (format != 0)
    {
        it = std::find_if(s.entries.begin(), s.entries.end(), [format](const Entry& e) { return e.format == format; });
        if (it != s.entries.end())
            ++it;
    }
    return it == s.entries.end() ? 0 : it->format;
}

BOOL isClipboardFormatAvailable(UINT format)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return findEntry(state(), format) ? TRUE : FALSE;
}

HWND getClipboardOwner()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().owner;
}

DWORD getClipboardSequenceNumber()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().sequence;
}

UINT registerClipboardFormat(const char16_t* name)
{
    if (!name || !*name || shouldFail("RegisterClipboardFormatW"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    const std::u16string key = Detail::lowerAscii(name);
    auto it = s.formatIds.find(key);
    if (it != s.formatIds.end())
        return it->second;
    const UINT id = s.nextFormat++;
    s.formatIds[key] = id;
    // Keeps the first spelling. Registering the name later in another case returns the same id and
    // leaves this text alone.
    s.formatNames[id] = name;
    return id;
}

int getClipboardFormatName(UINT format, char16_t* buffer, int size)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().formatNames.find(format);
    // A size of 0 or less is refused here, as size - 1 would turn into a huge count in the cast
    // below.
    if (it == state().formatNames.end() || size <= 0)
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A longer name is cut: with size 5, a name of 6 characters gives 4 and the NUL, and 4 is
    // returned.
    const std::size_t copied = std::min<std::size_t>(it->second.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, it->second.data(), copied * sizeof(char16_t));
    buffer[copied] = 0;
    return static_cast<int>(copied);
}

BOOL addClipboardFormatListener(HWND hwnd)
{
    if (!isWindow(hwnd))
        return FALSE;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Being a set, it holds a window added twice once, so one removal is enough.
    state().listeners.insert(hwnd);
    return TRUE;
}

BOOL removeClipboardFormatListener(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().listeners.erase(hwnd) ? TRUE : FALSE;
}

// Registered format ids and the sequence number survive, so an id a caller has kept still names
// the same format.
void resetClipboard()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ClipboardState& s = state();
    freeEntries(s.entries);
    s.openThread = 0;
    s.openWindow = nullptr;
    s.owner = nullptr;
    s.renderingThread = 0;
    s.changed = false;
    s.listeners.clear();
}
} // namespace Platform
