#pragma once
// The stand-in's basic Windows types: integers of the Windows widths, handles as
// opaque pointers made from table ids, rectangles and points. Shared by every area.

#include <cstdint>

namespace Platform
{
using BOOL = int;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ATOM = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using HRESULT = std::int32_t;
using COLORREF = std::uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Each handle kind is its own pointer type so that they cannot be mixed up.
struct WindowObject;
struct MonitorObject;
struct MenuObject;
struct GdiObject;
struct DeviceContextObject;
struct KernelObject;
struct GlobalObject;
struct InstanceObject;
struct KeyObject;
using HWND = WindowObject*;
using HMONITOR = MonitorObject*;
using HMENU = MenuObject*;
using HGDIOBJ = GdiObject*;
using HBRUSH = GdiObject*;
using HBITMAP = GdiObject*;
using HICON = GdiObject*;
using HFONT = GdiObject*;
using HCURSOR = GdiObject*;
using HDC = DeviceContextObject*;
using HANDLE = KernelObject*;
using HGLOBAL = GlobalObject*;
using HDROP = GlobalObject*;
using HINSTANCE = InstanceObject*;
using HKEY = KeyObject*;

template <typename Handle> Handle handleFromId(std::uintptr_t id) { return reinterpret_cast<Handle>(id); }
template <typename Handle> std::uintptr_t idFromHandle(Handle handle) { return reinterpret_cast<std::uintptr_t>(handle); }

struct POINT
{
    LONG x = 0;
    LONG y = 0;
};

struct SIZE
{
    LONG cx = 0;
    LONG cy = 0;
};

struct RECT
{
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
    bool operator==(const RECT&) const = default;
};

constexpr std::uint16_t loWord(std::uintptr_t value) { return static_cast<std::uint16_t>(value & 0xFFFF); }
constexpr std::uint16_t hiWord(std::uintptr_t value) { return static_cast<std::uint16_t>((value >> 16) & 0xFFFF); }
constexpr LPARAM makeLParam(int low, int high)
{
    return static_cast<LPARAM>((static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF));
}
} // namespace Platform
