#pragma once
// Stand-in for the COM basics: result codes, GUIDs, the IUnknown face, apartment and
// OLE initialisation per thread, task memory with a live count, and object creation
// by class id for the classes the stand-in provides (the file dialogs, the imaging factory).

#include "platform/win32/Types.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform
{
using ULONG = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005);
constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009);

constexpr HRESULT hresultFromWin32(DWORD error)
{
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000);
}
constexpr bool succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool failed(HRESULT hr) { return hr < 0; }

struct GUID
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    bool operator==(const GUID&) const = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

/// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (no braces) at compile time.
constexpr GUID guid(std::string_view text)
{
    auto hex = [&](std::size_t at, std::size_t digits) {
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + digits; ++i)
        {
            const char c = text[i];
            value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value;
    };
    GUID g;
    g.data1 = hex(0, 8);
    g.data2 = static_cast<std::uint16_t>(hex(9, 4));
    g.data3 = static_cast<std::uint16_t>(hex(14, 4));
    for (std::size_t i = 0; i < 8; ++i)
        g.data4[i] = static_cast<std::uint8_t>(hex(i < 2 ? 19 + 2 * i : 24 + 2 * (i - 2), 2));
    return g;
}

/// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string guidToString(const GUID& g);

struct IUnknown
{
    static constexpr IID iid = guid("00000000-0000-0000-c000-000000000046");
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

/// S_OK the first time on a thread, S_FALSE again with the same model,
/// RPC_E_CHANGED_MODE with another one.
HRESULT coInitializeEx(void* reserved, DWORD flags);
void coUninitialize();
/// Initialises a single-threaded apartment and OLE on the calling thread.
HRESULT oleInitialize(void* reserved);
void oleUninitialize();

void* coTaskMemAlloc(std::size_t bytes);
void coTaskMemFree(void* block);
/// Test seam: task memory blocks not yet freed.
std::size_t liveTaskMemoryBlocks();
/// A task memory copy of the text with its NUL (what the shell hands out as names).
char16_t* taskMemoryString(std::u16string_view text);

/// Creates one of the stand-in's classes; CO_E_NOTINITIALIZED on a thread without
/// COM, REGDB_E_CLASSNOTREG for any other class.
HRESULT coCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

/// Test seam: live objects made from the stand-in's object templates.
std::size_t liveComObjects();
} // namespace Platform
