#pragma once
// Stand-in for OLE drag and drop: the drop target and data object faces, the
// registration of a window's drop target, and a data object holding a file list that
// tests hand to a target as a drag from another program would.

#include "platform/win32/ComPtr.hpp"

#include <string>
#include <vector>

namespace Platform
{
constexpr DWORD DROPEFFECT_NONE = 0;
constexpr DWORD DROPEFFECT_COPY = 1;
constexpr DWORD DVASPECT_CONTENT = 1;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100);
constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101);
constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102);

struct POINTL
{
    LONG x = 0;
    LONG y = 0;
};

struct FORMATETC
{
    std::uint16_t cfFormat = 0;
    void* ptd = nullptr;
    DWORD dwAspect = DVASPECT_CONTENT;
    LONG lindex = -1;
    DWORD tymed = TYMED_HGLOBAL;
};

struct STGMEDIUM
{
    DWORD tymed = 0;
    HGLOBAL hGlobal = nullptr;
    IUnknown* pUnkForRelease = nullptr;
};

struct IDataObject : IUnknown
{
    static constexpr IID iid = guid("0000010e-0000-0000-c000-000000000046");
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
};

struct IDropTarget : IUnknown
{
    static constexpr IID iid = guid("00000122-0000-0000-c000-000000000046");
    virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
};

/// Keeps a reference on the target until revoked or the window is destroyed.
HRESULT registerDragDrop(HWND hwnd, IDropTarget* target);
HRESULT revokeDragDrop(HWND hwnd);
/// Frees the medium's block (or releases its owner).
void releaseStgMedium(STGMEDIUM* medium);

/// Test seam: the target registered for the window, if any.
ComPtr<IDropTarget> dropTargetOf(HWND hwnd);
/// Test seam: a data object that offers the paths as CF_HDROP (each GetData a new block).
ComPtr<IDataObject> makeFileDataObject(std::vector<std::u16string> paths);
} // namespace Platform
