/*
 * Maps each window to at most one drop target and makes data objects that offer a list of paths as
 * a CF_HDROP block. registerDragDrop stores the target; revokeDragDrop, or dragDropWindowDestroyed
 * for a window that goes away, takes it out again. dropTargetOf returns a ComPtr of its own, so
 * the target can be driven with the lock released. Blocks obtained through GetData go back through
 * releaseStgMedium.
 */
#include "platform/win32/DragDrop.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/ComObject.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <map>
#include <mutex>

namespace Platform
{
namespace
{
// Guards targets(); held with no other lock. A revoked target is released after it.
std::mutex targetMutex;
std::map<HWND, ComPtr<IDropTarget>>& targets()
{
    static std::map<HWND, ComPtr<IDropTarget>> registered;
    return registered;
}

class FileDataObject : public RuntimeClass<IDataObject>
{
public:
    explicit FileDataObject(std::vector<std::u16string> paths) : paths(std::move(paths)) {}

    HRESULT QueryGetData(FORMATETC* format) override
    {
        // tymed is a set of bits: a request that names several media passes as long as
        // TYMED_HGLOBAL is among them. The aspect and index are not looked at.
        return format && format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
    }

    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override
    {
        if (!medium)
            return E_POINTER;
        if (QueryGetData(format) != S_OK)
            return DV_E_FORMATETC;
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = makeDropHandle(paths, POINT{}, false);
        // No owner object means the receiver owns the block, so releaseStgMedium will free it with
        // globalFree.
        medium->pUnkForRelease = nullptr;
        return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::vector<std::u16string> paths;
};
} // namespace

namespace Detail
{
void dragDropWindowDestroyed(HWND hwnd)
{
    // Declared outside the locked block so that it dies after the unlock. Dropping the last
    // reference runs the target's destructor, which could call back into these functions and would
    // deadlock on the non-recursive mutex.
    ComPtr<IDropTarget> target;
    {
        std::lock_guard<std::mutex> lock(targetMutex);
        auto it = targets().find(hwnd);
        if (it == targets().end())
            return;
        target = std::move(it->second);
        targets().erase(it);
    }
}
} // namespace Detail

HRESULT registerDragDrop(HWND hwnd, IDropTarget* target)
{
    if (!isWindow(hwnd))
        return DRAGDROP_E_INVALIDHWND;
    if (!target)
        return E_INVALIDARG;
    if (shouldFail("RegisterDragDrop"))
        return E_OUTOFMEMORY;
    std::lock_guard<std::mutex> lock(targetMutex);
    // Tested under the same lock as the insertion, so of two threads registering one window only
    // the first succeeds. The existing target stays in place.
    if (targets().count(hwnd))
        return DRAGDROP_E_ALREADYREGISTERED;
    targets()[hwnd] = ComPtr<IDropTarget>(target);
    return S_OK;
}

HRESULT revokeDragDrop(HWND hwnd)
{
    ComPtr<IDropTarget> target;
    {
        std::lock_guard<std::mutex> lock(targetMutex);
        auto it = targets().find(hwnd);
        if (it == targets().end())
            return DRAGDROP_E_NOTREGISTERED;
        target = std::move(it->second);
        targets().erase(it);
    }
    return S_OK;
}

void releaseStgMedium(STGMEDIUM* medium)
{
    if (!medium)
        return;
    // An owner takes precedence: the block belongs to it, so freeing hGlobal as well could free it
    // twice. The reset afterwards makes a second call on the same medium do nothing.
    if (medium->pUnkForRelease)
        medium->pUnkForRelease->Release();
    else if (medium->hGlobal)
        globalFree(medium->hGlobal);
    *medium = STGMEDIUM{};
}

ComPtr<IDropTarget> dropTargetOf(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(targetMutex);
    auto it = targets().find(hwnd);
    return it == targets().end() ? ComPtr<IDropTarget>() : it->second;
}

ComPtr<IDataObject> makeFileDataObject(std::vector<std::u16string> paths)
{
    return Make<FileDataObject>(std::move(paths));
}
} // namespace Platform
