#pragma once
// Files dragged from the shell onto a document window: the near-transparent overlay
// that takes the drop while the page reports a file drag, its OLE drop target, and
// the handling of a drop: media files are inserted into the active document's page,
// every other file is queued for opening. "main" only (OLE calls the target there).

#include <atomic>
#include <string>

#include "platform/win32/DragDrop.hpp"

struct WindowState;

/// The drop target registered on a window's overlay; the window state holds the
/// creating reference.
struct FileDropTarget final : Platform::IDropTarget
{
    explicit FileDropTarget(Platform::HWND window) : window(window) {}

    Platform::HRESULT QueryInterface(Platform::REFIID riid, void** object) override;
    Platform::ULONG AddRef() override;
    Platform::ULONG Release() override;
    Platform::HRESULT DragEnter(Platform::IDataObject* data, Platform::DWORD keyState, Platform::POINTL point,
                                Platform::DWORD* effect) override;
    Platform::HRESULT DragOver(Platform::DWORD keyState, Platform::POINTL point, Platform::DWORD* effect) override;
    Platform::HRESULT DragLeave() override;
    Platform::HRESULT Drop(Platform::IDataObject* data, Platform::DWORD keyState, Platform::POINTL point,
                           Platform::DWORD* effect) override;

    Platform::HWND window;
    std::atomic<long> refCount{ 1 };
    bool acceptsFiles = false;

private:
    ~FileDropTarget() = default;
};

/// Shows the overlay over the window's document area (made on first use) and starts timer 1.
void showDropOverlay(WindowState& window);

/// Inserts the media files of a drop into the window's active file tab and queues the
/// rest for opening; point in client coordinates, (-1, -1) when outside the client area.
void handleDroppedFiles(Platform::HWND window, Platform::HDROP drop, Platform::POINT point);

/// Posts the file's bytes to the tab's page as an "insertdroppedfile" message.
void insertDroppedFile(Platform::HWND window, int viewId, const std::string& path, const std::string& mimeType,
                       Platform::POINT point);

/// The window's overlay and target are released (the window is being destroyed).
void removeDropOverlay(WindowState& window);
