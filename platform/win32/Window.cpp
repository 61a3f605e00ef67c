/*
 * Keeps an in-process table of window classes and windows and answers Win32-style calls from it. A
 * call finds the record by handle under the one mutex, reads or changes it, and lets the lock go
 * before it sends a message or runs a hook, because a window procedure may call straight back into
 * these functions and the mutex is not recursive. A record is in the table before WM_NCCREATE and
 * leaves it after WM_NCDESTROY, so the handle works throughout both sequences. Rectangle changes
 * after creation go through moveTo; showWindow builds on it and then on setForegroundWindow, which
 * ends in setFocus.
 */
#include "platform/win32/Window.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <algorithm>
#include <atomic>

namespace Platform
{
namespace Detail
{
WindowSystem& WindowSystem::instance()
{
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads arrive at once.
    static WindowSystem system;
    return system;
}

WindowRecord* WindowSystem::find(HWND hwnd)
{
    // The map is keyed by the number inside the handle, so the handle of an erased window is
    // simply not found. The pointer stays good while other windows are added, but not past this
    // window's erasure, which is why it must not outlive the lock.
    auto it = windows.find(idFromHandle(hwnd));
    return it == windows.end() ? nullptr : &it->second;
}

// Makes an empty queue the first time a thread is named. The queue is built in place because its
// condition variable can be neither copied nor moved.
ThreadQueue& WindowSystem::queue(DWORD thread) { return queues.try_emplace(thread).first->second; }

// Folds A to Z and leaves other characters alone. Registering, unregistering and creating must all
// build their key with it, or "Panel" and "PANEL" would stop meaning the same class.
std::u16string lowerAscii(std::u16string_view text)
{
    std::u16string lower(text);
    for (char16_t& c : lower)
    {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return lower;
}
} // namespace Detail

namespace
{
using namespace Detail;

constexpr int defaultX = 26;
constexpr int defaultY = 26;
constexpr int defaultWidth = 1440;
constexpr int defaultHeight = 780;

LPARAM sizeParam(const RECT& rect) { return makeLParam(rect.right - rect.left, rect.bottom - rect.top); }

// Runs f on the window's record under the lock; the default when the window is gone.
template <typename Result, typename Function> Result withWindow(HWND hwnd, Result fallback, Function f)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    WindowRecord* record = system.find(hwnd);
    if (!record)
    {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return fallback;
    }
    // f runs with the mutex held, so it must not call anything that locks again, such as
    // getWindowRect or sendMessage. Callers that need to send carry their findings out of f first.
    // Result is deduced from the fallback, hence the typed fallbacks such as DWORD{0}.
    return f(*record);
}

// CW_USEDEFAULT in x replaces y as well, and in width replaces height as well. With a work area
// starting at (0, 40), an all-default window gets left 26, top 66, right 1466, bottom 846.
RECT creationRect(int x, int y, int width, int height)
{
    if (x == CW_USEDEFAULT)
    {
        // From the corner of the primary monitor's work area, clear of a panel along its top or left.
        const RECT work = workAreaFor(RECT{0, 0, 1, 1});
        x = work.left + defaultX;
        y = work.top + defaultY;
    }
    if (width == CW_USEDEFAULT)
    {
        width = defaultWidth;
        height = defaultHeight;
    }
    return RECT{x, y, x + width, y + height};
}

// Atomic because a hook may be set on one thread and read on another; null means there is nobody
// to tell.
std::atomic<void (*)(HWND)> windowMovedHook{nullptr};
std::atomic<void (*)(HWND)> windowTextHook{nullptr};

// Applies a new rectangle and tells the window when its size changed. A maximise or restore
// (zoomChanged) is told to the hook also when the window stays where it was.
void moveTo(HWND hwnd, const RECT& rect, WPARAM sizeKind, bool zoomChanged = false)
{
    bool moved = false;
    const bool resized = withWindow(hwnd, false, [&](WindowRecord& r) {
        const bool changed = (r.rect.right - r.rect.left) != (rect.right - rect.left) ||
                             (r.rect.bottom - r.rect.top) != (rect.bottom - rect.top);
        // A size change counts as a move too. Going from (0,0,100,50) to (10,0,110,50) sets moved
        // but not changed: the hook runs, yet a plain move sends no WM_SIZE.
        moved = r.rect.left != rect.left || r.rect.top != rect.top || changed;
        r.rect = rect;
        return changed;
    });
    // A maximise is reported even when the size stays the same, since the kind in wParam is news
    // to the window.
    if (resized || sizeKind != SIZE_RESTORED)
        sendMessage(hwnd, WM_SIZE, sizeKind, sizeParam(rect));
    // The pointer is loaded once, so the one tested is the one called.
    if (auto hook = windowMovedHook.load(); hook && (moved || zoomChanged))
        hook(hwnd);
}
} // namespace

namespace Detail
{
void setWindowMovedHook(void (*hook)(HWND hwnd)) { windowMovedHook.store(hook); }
void setWindowTextHook(void (*hook)(HWND hwnd)) { windowTextHook.store(hook); }
} // namespace Detail

ATOM registerClassEx(const WNDCLASSEXW* windowClass)
{
    if (!windowClass || !windowClass->lpszClassName || shouldFail("RegisterClassExW"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    // The lower-case key serves lookup; the record keeps the caller's spelling, which getClassName
    // later returns.
    const std::u16string key = lowerAscii(windowClass->lpszClassName);
    if (system.classes.count(key))
    {
        setLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    const ATOM atom = system.nextAtom++;
    system.classes[key] = ClassRecord{windowClass->lpszClassName, windowClass->lpfnWndProc, windowClass->style,
                                      windowClass->hbrBackground, atom};
    return atom;
}

BOOL unregisterClass(const char16_t* className, HINSTANCE)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    // Windows already made from the class keep working, because each copied the procedure and the
    // class name when it was created.
    if (!className || system.classes.erase(lowerAscii(className)) == 0)
    {
        setLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    return TRUE;
}

HWND createWindowEx(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param)
{
    if (!className || shouldFail("CreateWindowExW"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    WindowSystem& system = WindowSystem::instance();
    HWND hwnd = nullptr;
    const RECT rect = creationRect(x, y, width, height);
    {
        // This scope ends before the first message, so the procedure can call back into the table.
        std::lock_guard<std::mutex> lock(system.mutex);
        auto cls = system.classes.find(lowerAscii(className));
        if (cls == system.classes.end())
        {
            setLastError(ERROR_CLASS_DOES_NOT_EXIST);
            return nullptr;
        }
        const std::uintptr_t id = system.nextWindowId;
        // Ids grow by 4 and are not handed out again here, so an old handle cannot come to mean a
        // newer window. Growing ids also make the map's order the creation order, which
        // windowFromPoint and liveWindows depend on.
        system.nextWindowId += 4;
        hwnd = handleFromId<HWND>(id);
        WindowRecord& record = system.windows[id];
        record.className = cls->second.name;
        record.proc = cls->second.proc;
        record.thread = getCurrentThreadId();
        record.style = style;
        record.exStyle = exStyle;
        record.rect = rect;
        record.restoreRect = rect;
        record.parent = parent;
        record.text = windowName ? windowName : u"";
        record.visible = (style & WS_VISIBLE) != 0;
    }
    // Filled by position: height comes before width, and top before left. It lives on this stack
    // frame, so a procedure must not keep the pointer it gets in lParam after the two creation
    // messages.
    CREATESTRUCTW create{param,
                         instance,
                         menu,
                         parent,
                         rect.bottom - rect.top,
                         rect.right - rect.left,
                         rect.top,
                         rect.left,
                         static_cast<LONG>(style),
                         windowName,
                         className,
                         exStyle};
    const LPARAM createParam = reinterpret_cast<LPARAM>(&create);
    // A zero from WM_NCCREATE skips WM_CREATE. The two refusals differ: 0 for the first message,
    // -1 for the second.
    if (callProcedure(hwnd, WM_NCCREATE, 0, createParam) == 0 || callProcedure(hwnd, WM_CREATE, 0, createParam) == -1)
    {
        destroyWindow(hwnd);
        // Set after destroyWindow, which may leave an error code of its own.
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The procedure may have destroyed its own window during WM_CREATE, and may do so again during
    // WM_SIZE, so the handle is checked before sending and once more before it is returned.
    if (isWindow(hwnd))
        sendMessage(hwnd, WM_SIZE, SIZE_RESTORED, sizeParam(rect));
    return isWindow(hwnd) ? hwnd : nullptr;
}

BOOL destroyWindow(HWND hwnd)
{
    WindowSystem& system = WindowSystem::instance();
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(system.mutex);
        WindowRecord* record = system.find(hwnd);
        if (!record)
        {
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Checked before the record is touched, so a refused call leaves the window as it was.
        if (record->thread != getCurrentThreadId())
        {
            setLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // A procedure may call destroyWindow again from its WM_DESTROY handler. The flag makes
        // that call succeed at once instead of sending the messages twice.
        if (record->destroying)
            return TRUE;
        record->destroying = true;
        // Only handles are collected here; the children are destroyed later, without the lock. The
        // test looks at parent and not at WS_CHILD, so top-level windows owned by this one go with
        // it.
        for (const auto& [id, child] : system.windows)
        {
            if (child.parent == hwnd)
                children.push_back(handleFromId<HWND>(id));
        }
        // Cleared before WM_DESTROY, so a handler that moves focus or activation elsewhere does
        // not cause messages to this window as the former holder.
        if (system.foreground == hwnd)
            system.foreground = nullptr;
        if (system.focus == hwnd)
            system.focus = nullptr;
    }
    clipboardWindowDestroying(hwnd);
    callProcedure(hwnd, WM_DESTROY, 0, 0);
    // A child that a WM_DESTROY handler has already destroyed is no longer found, and its call
    // just returns FALSE.
    for (HWND child : children)
        destroyWindow(child);
    callProcedure(hwnd, WM_NCDESTROY, 0, 0);
    {
        // Messages and record go under one hold of the lock, so no other thread can take the lock
        // between the two steps and find the window without its queue entries.
        std::lock_guard<std::mutex> lock(system.mutex);
        forgetWindowMessages(hwnd);
        system.windows.erase(idFromHandle(hwnd));
    }
    clipboardWindowDestroyed(hwnd);
    inputWindowDestroyed(hwnd);
    dragDropWindowDestroyed(hwnd);
    return TRUE;
}

LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam)
{
    switch (message)
    {
        // A nonzero answer lets creation go on. WM_CREATE needs no case, because the default 0 is
        // not the -1 that refuses it.
        case WM_NCCREATE:
        case WM_ERASEBKGND:
            return TRUE;
        case WM_CLOSE:
            destroyWindow(hwnd);
            return 0;
        case WM_MOUSEACTIVATE:
            return 1;
        case WM_NCHITTEST:
        {
            RECT rect;
            if (!getWindowRect(hwnd, &rect))
                return HTNOWHERE;
            // The cast to 16 bits keeps the sign, which matters on monitors left of or above the
            // primary one: a low word of 0xFFF6 is x = -10, not 65526. The right and bottom edges
            // lie outside the window.
            const int x = static_cast<std::int16_t>(loWord(static_cast<std::uintptr_t>(lParam)));
            const int y = static_cast<std::int16_t>(hiWord(static_cast<std::uintptr_t>(lParam)));
            return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom ? HTCLIENT : HTNOWHERE;
        }
        default:
            return 0;
    }
}

BOOL isWindow(HWND hwnd)
{
    return withWindow(hwnd, FALSE, [](WindowRecord&) { return TRUE; });
}

DWORD getWindowThreadProcessId(HWND hwnd, DWORD* processId)
{
    // Filled in even when the handle is unknown, since every window in the table belongs to this
    // process.
    if (processId)
        *processId = getCurrentProcessId();
    return withWindow(hwnd, DWORD{0}, [](WindowRecord& r) { return r.thread; });
}

HWND getParent(HWND hwnd)
{
    return withWindow(hwnd, HWND{}, [](WindowRecord& r) { return r.parent; });
}

LONG_PTR getWindowLongPtr(HWND hwnd, int index)
{
    // Zero can be a stored value or a failure, and success does not reset the last error. A caller
    // who must tell them apart has to clear the error first.
    return withWindow(hwnd, LONG_PTR{0}, [index](WindowRecord& r) -> LONG_PTR {
        switch (index)
        {
            case GWL_STYLE: return r.style;
            case GWL_EXSTYLE: return r.exStyle;
            case GWLP_USERDATA: return r.userData;
            default: setLastError(ERROR_INVALID_PARAMETER); return 0;
        }
    });
}

LONG_PTR setWindowLongPtr(HWND hwnd, int index, LONG_PTR value)
{
    return withWindow(hwnd, LONG_PTR{0}, [index, value](WindowRecord& r) -> LONG_PTR {
        LONG_PTR previous = 0;
        switch (index)
        {
            // Only the stored bits change; no message is sent. Flipping WS_CHILD here changes how
            // getAncestor, getWindow and windowFromPoint treat the window from then on.
            case GWL_STYLE: previous = r.style; r.style = static_cast<DWORD>(value); break;
            case GWL_EXSTYLE: previous = r.exStyle; r.exStyle = static_cast<DWORD>(value); break;
            case GWLP_USERDATA: previous = r.userData; r.userData = value; break;
            default: setLastError(ERROR_INVALID_PARAMETER); break;
        }
        return previous;
    });
}

BOOL setWindowText(HWND hwnd, const char16_t* text)
{
    const BOOL set = withWindow(hwnd, FALSE, [text](WindowRecord& r) {
        r.text = text ? text : u"";
        return TRUE;
    });
    // Runs after the lock is released, so the hook may call getWindowText. It is also called when
    // the new text equals the old one.
    if (auto hook = windowTextHook.load(); hook && set)
        hook(hwnd);
    return set;
}

std::u16string getWindowText(HWND hwnd)
{
    return withWindow(hwnd, std::u16string(), [](WindowRecord& r) { return r.text; });
}

std::u16string getClassName(HWND hwnd)
{
    return withWindow(hwnd, std::u16string(), [](WindowRecord& r) { return r.className; });
}

HWND windowFromPoint(POINT point)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    auto contains = [&point](const WindowRecord& r) {
        return r.visible && point.x >= r.rect.left && point.x < r.rect.right && point.y >= r.rect.top &&
               point.y < r.rect.bottom;
    };
    HWND found = nullptr;
    int foundRank = -1;
    for (const auto& [id, record] : system.windows)
    {
        if (!contains(record))
            continue;
        const HWND hwnd = handleFromId<HWND>(id);
        // Children lie over their parents; the foreground window over other top-level ones.
        const int rank = (record.style & WS_CHILD) ? 2 : hwnd == system.foreground ? 1 : 0;
        // Windows come oldest first, so >= lets the newer of two equals win. Of two overlapping
        // top-level windows the second is found, unless the first is the foreground window with
        // rank 1; a child under the point, with rank 2, beats both.
        if (rank >= foundRank)
        {
            found = hwnd;
            foundRank = rank;
        }
    }
    return found;
}

HWND getAncestor(HWND hwnd, UINT flags)
{
    if (flags != GA_ROOT)
        return nullptr;
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    WindowRecord* record = system.find(hwnd);
    // Climbs under a single lock, so the chain cannot change on the way, and uses find because
    // getParent would lock again. A child whose parent is null or gone counts as its own root.
    while (record && (record->style & WS_CHILD) && system.find(record->parent))
    {
        hwnd = record->parent;
        record = system.find(hwnd);
    }
    return record ? hwnd : nullptr;
}

HWND getWindow(HWND hwnd, UINT command)
{
    if (command != GW_OWNER)
        return nullptr;
    // The parent field holds either a parent or an owner, and WS_CHILD decides which. For a child
    // it is the parent, so there is no owner to report.
    return withWindow(hwnd, HWND{}, [](WindowRecord& r) { return (r.style & WS_CHILD) ? HWND{} : r.parent; });
}

BOOL getWindowRect(HWND hwnd, RECT* rect)
{
    return withWindow(hwnd, FALSE, [rect](WindowRecord& r) {
        *rect = r.rect;
        return TRUE;
    });
}

BOOL getClientRect(HWND hwnd, RECT* rect)
{
    return withWindow(hwnd, FALSE, [rect](WindowRecord& r) {
        *rect = RECT{0, 0, r.rect.right - r.rect.left, r.rect.bottom - r.rect.top};
        return TRUE;
    });
}

BOOL clientToScreen(HWND hwnd, POINT* point)
{
    // Client and window share their top-left corner, so the offset is just that corner: in a
    // window at (100, 50), the client point (5, 5) becomes (105, 55). screenToClient undoes this.
    return withWindow(hwnd, FALSE, [point](WindowRecord& r) {
        point->x += r.rect.left;
        point->y += r.rect.top;
        return TRUE;
    });
}

BOOL screenToClient(HWND hwnd, POINT* point)
{
    return withWindow(hwnd, FALSE, [point](WindowRecord& r) {
        point->x -= r.rect.left;
        point->y -= r.rect.top;
        return TRUE;
    });
}

BOOL setWindowPos(HWND hwnd, HWND, int x, int y, int width, int height, UINT flags)
{
    RECT rect;
    if (!getWindowRect(hwnd, &rect))
        return FALSE;
    // Move first, then size from the moved corner. From (10,10,110,60) to x 30, y 20, width 200,
    // height 80, the first step gives (30,20,130,70) and the second (30,20,230,100); either flag
    // leaves its step out.
    RECT next = rect;
    if (!(flags & SWP_NOMOVE))
        next = RECT{x, y, x + (rect.right - rect.left), y + (rect.bottom - rect.top)};
    if (!(flags & SWP_NOSIZE))
        next = RECT{next.left, next.top, next.left + width, next.top + height};
    // Stored before moveTo, so a WM_SIZE handler and the hook already see the new visibility. With
    // both flags set, showing wins.
    if (flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW))
    {
        withWindow(hwnd, FALSE, [flags](WindowRecord& r) {
            r.visible = (flags & SWP_SHOWWINDOW) != 0;
            return TRUE;
        });
    }
    moveTo(hwnd, next, SIZE_RESTORED);
    return TRUE;
}

BOOL moveWindow(HWND hwnd, int x, int y, int width, int height, BOOL)
{
    return setWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL showWindow(HWND hwnd, int command)
{
    struct Before
    {
        bool known = false;
        bool visible = false;
        bool maximized = false;
        RECT rect;
        RECT restore;
    };
    // A snapshot from before the change: it supplies the return value, tells whether a maximise or
    // restore is really a change, and holds the rectangles to move from and back to.
    const Before before = withWindow(hwnd, Before{}, [](WindowRecord& r) {
        return Before{true, r.visible, r.maximized, r.rect, r.restoreRect};
    });
    if (!before.known)
        return FALSE;
    const bool show = command != SW_HIDE;
    withWindow(hwnd, FALSE, [&](WindowRecord& r) {
        r.visible = show;
        // Worked out afresh for each command, so any command other than the two minimising ones
        // clears it. The rectangle is left alone.
        r.minimized = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED;
        // Saved only on the way into the maximised state. A second maximise would otherwise store
        // the work area as the place to restore to.
        if (command == SW_MAXIMIZE && !r.maximized)
            r.restoreRect = r.rect;
        return TRUE;
    });
    if (command == SW_MAXIMIZE && !before.maximized)
    {
        // The flag is set before moveTo, so isZoomed is already right inside WM_SIZE and the hook.
        // A window at (26,26,1466,806) on a work area of (0,0,1920,1040) takes the latter, and
        // SW_RESTORE brings back the former.
        withWindow(hwnd, FALSE, [](WindowRecord& r) { return r.maximized = true; });
        moveTo(hwnd, workAreaFor(before.rect), SIZE_MAXIMIZED, true);
    }
    else if ((command == SW_RESTORE || command == SW_SHOWNORMAL) && before.maximized)
    {
        withWindow(hwnd, FALSE, [](WindowRecord& r) { return r.maximized = false; });
        moveTo(hwnd, before.restore, SIZE_RESTORED, true);
    }
    const bool activates = command == SW_SHOWNORMAL || command == SW_SHOW || command == SW_MAXIMIZE ||
                           command == SW_RESTORE || command == SW_SHOWDEFAULT;
    if (activates)
        setForegroundWindow(hwnd);
    return before.visible ? TRUE : FALSE;
}

BOOL isWindowVisible(HWND hwnd)
{
    return withWindow(hwnd, FALSE, [](WindowRecord& r) { return r.visible ? TRUE : FALSE; });
}

BOOL isZoomed(HWND hwnd)
{
    return withWindow(hwnd, FALSE, [](WindowRecord& r) { return r.maximized ? TRUE : FALSE; });
}

BOOL isIconic(HWND hwnd)
{
    return withWindow(hwnd, FALSE, [](WindowRecord& r) { return r.minimized ? TRUE : FALSE; });
}

BOOL updateWindow(HWND hwnd)
{
    const bool paint = withWindow(hwnd, false, [](WindowRecord& r) {
        const bool due = r.needsPaint && r.visible;
        // Cleared before WM_PAINT is sent, so an invalidateRect made while painting stays due for
        // the next round.
        r.needsPaint = false;
        return due;
    });
    if (paint)
        sendMessage(hwnd, WM_PAINT, 0, 0);
    return isWindow(hwnd);
}

BOOL invalidateRect(HWND hwnd, const RECT*, BOOL)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    WindowRecord* record = system.find(hwnd);
    if (!record)
        return FALSE;
    // Repeated calls merge into this one flag, and the rectangle is not kept, so a paint stands
    // for the whole window. The owning thread's queue is woken in case it is waiting.
    record->needsPaint = true;
    system.queue(record->thread).wake.notify_all();
    return TRUE;
}

BOOL setForegroundWindow(HWND hwnd)
{
    HWND former = nullptr;
    {
        WindowSystem& system = WindowSystem::instance();
        std::lock_guard<std::mutex> lock(system.mutex);
        if (!system.find(hwnd))
            return FALSE;
        former = system.foreground;
        // Also ends recursion: a WM_ACTIVATE handler that activates the same window again comes
        // back here at once, as the new value is stored before any message goes out.
        if (former == hwnd)
            return TRUE;
        system.foreground = hwnd;
    }
    if (former)
        sendMessage(former, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(hwnd));
    sendMessage(hwnd, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(former));
    setFocus(hwnd);
    return TRUE;
}

HWND getForegroundWindow()
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    return system.foreground;
}

HWND setFocus(HWND hwnd)
{
    HWND former = nullptr;
    {
        WindowSystem& system = WindowSystem::instance();
        std::lock_guard<std::mutex> lock(system.mutex);
        former = system.focus;
        // Null is a valid argument and takes the focus away from everyone. As in
        // setForegroundWindow, the early return stops a WM_SETFOCUS handler that asks for the same
        // focus again from looping.
        if (former == hwnd)
            return former;
        system.focus = hwnd;
    }
    if (former)
        sendMessage(former, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd)
        sendMessage(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(former), 0);
    return former;
}

HWND getFocus()
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    return system.focus;
}

std::vector<HWND> liveWindows()
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    // A copy, so callers can destroy windows while walking it; a handle in it may be dead by the
    // time it is used.
    std::vector<HWND> handles;
    for (const auto& [id, record] : system.windows)
        handles.push_back(handleFromId<HWND>(id));
    return handles;
}
} // namespace Platform
