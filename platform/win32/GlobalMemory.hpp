#pragma once
// Stand-in for global memory blocks and shell drop handles. A block keeps the exact
// size asked for; a lock count is kept per block, and a live count lets tests see
// leaks. A drop handle is a block in the shell's file-list layout. Any thread.

#include "platform/win32/Types.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace Platform
{
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

/// Null with ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
HGLOBAL globalAlloc(UINT flags, std::size_t bytes);
/// The block's bytes (one more lock), or null for an unknown handle.
void* globalLock(HGLOBAL block);
/// TRUE while locks remain; FALSE with no error once the count reaches 0.
BOOL globalUnlock(HGLOBAL block);
std::size_t globalSize(HGLOBAL block);
/// Null when freed; the handle again for an unknown one.
HGLOBAL globalFree(HGLOBAL block);

/// Test seam: blocks allocated and not yet freed.
std::size_t liveGlobalBlocks();

/// Paths in a drop handle: with 0xFFFFFFFF the count; with a null buffer the length
/// of the path; else copies at most size - 1 characters and a NUL, returning the copied count.
UINT dragQueryFile(HDROP drop, UINT index, char16_t* buffer, UINT size);
/// The drop point in client coordinates; FALSE when the drop was outside the client area.
BOOL dragQueryPoint(HDROP drop, POINT* point);
void dragFinish(HDROP drop);
/// Marks the window as accepting dropped files.
void dragAcceptFiles(HWND hwnd, BOOL accept);

/// Test seam (and for tests acting as other programs): a drop handle naming the paths.
HDROP makeDropHandle(const std::vector<std::u16string>& paths, POINT point, bool outsideClient);
/// Test seam: posts WM_DROPFILES with a new drop handle; false when the window does not accept files.
bool dropFiles(HWND hwnd, const std::vector<std::u16string>& paths, POINT point, bool outsideClient);
} // namespace Platform
