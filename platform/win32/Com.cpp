/*
 * Provides COM initialisation, task memory and object creation inside the process. Initialisation
 * is counted per thread, and coCreateInstance refuses a thread whose count is zero before it picks
 * a maker by class id. Task memory blocks are recorded in a set shared by all threads, which
 * serves both the live count and the check on freeing. Live objects are counted through
 * countComObject.
 */
#include "platform/win32/Com.hpp"
#include "platform/win32/ComInternal.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/FileDialog.hpp"
#include "platform/win32/Imaging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace Platform
{
namespace
{
// The model means something only while the count is above zero; once it is back at zero, the
// thread may choose another.
struct Apartment
{
    int initialisations = 0;
    DWORD model = 0;
};
thread_local Apartment apartment;

// Guards taskBlocks; held with no other lock. Blocks are freed after it.
std::mutex taskMutex;
std::set<void*> taskBlocks;
std::atomic<long> comObjects{0};

// Drops the other flags, so 0x2 and 0x2 | 0x4 count as the same model.
DWORD modelOf(DWORD flags) { return flags & COINIT_APARTMENTTHREADED; }
} // namespace

namespace Detail
{
// RuntimeClass calls it with 1 on construction and -1 on destruction, on whatever thread that is,
// hence the atomic.
void countComObject(int delta) { comObjects += delta; }
} // namespace Detail

std::string guidToString(const GUID& g)
{
    // Two braces, 32 digits and 4 hyphens make 38 characters, 39 with the NUL.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

HRESULT coInitializeEx(void*, DWORD flags)
{
    if (shouldFail("CoInitializeEx"))
        return E_FAIL;
    if (apartment.initialisations > 0 && apartment.model != modelOf(flags))
        return RPC_E_CHANGED_MODE;
    apartment.model = modelOf(flags);
    // S_FALSE raises the count as well and needs its own coUninitialize; RPC_E_CHANGED_MODE does
    // not.
    return apartment.initialisations++ == 0 ? S_OK : S_FALSE;
}

void coUninitialize()
{
    if (apartment.initialisations > 0)
        --apartment.initialisations;
}

HRESULT oleInitialize(void*)
{
    if (shouldFail("OleInitialize"))
        return E_FAIL;
    // Shares the thread's count with coInitializeEx, so oleUninitialize only has to lower it.
    const HRESULT hr = coInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return hr == RPC_E_CHANGED_MODE ? hr : S_OK;
}

void oleUninitialize() { coUninitialize(); }

void* coTaskMemAlloc(std::size_t bytes)
{
    if (shouldFail("CoTaskMemAlloc"))
        return nullptr;
    // malloc(0) may return null, which callers would take for a failure.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block)
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        taskBlocks.insert(block);
    }
    return block;
}

void coTaskMemFree(void* block)
{
    if (!block)
        return;
    {
        // Taken off the list before it is freed: the other way round, another thread could be
        // given the same address and lose its new record.
        std::lock_guard<std::mutex> lock(taskMutex);
        if (taskBlocks.erase(block) == 0)
            return; // not ours: never free foreign memory
    }
    std::free(block);
}

std::size_t liveTaskMemoryBlocks()
{
    std::lock_guard<std::mutex> lock(taskMutex);
    return taskBlocks.size();
}

char16_t* taskMemoryString(std::u16string_view text)
{
    auto* copy = static_cast<char16_t*>(coTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (copy)
    {
        std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
        copy[text.size()] = 0;
    }
    return copy;
}

HRESULT coCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (apartment.initialisations == 0)
        return CO_E_NOTINITIALIZED;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (shouldFail("CoCreateInstance"))
        return E_FAIL;
    if (clsid == CLSID_FileOpenDialog)
        return Detail::makeFileOpenDialog(riid, object);
    if (clsid == CLSID_FileSaveDialog)
        return Detail::makeFileSaveDialog(riid, object);
    if (clsid == CLSID_WICImagingFactory)
        return Detail::makeImagingFactory(riid, object);
    return REGDB_E_CLASSNOTREG;
}

std::size_t liveComObjects() { return static_cast<std::size_t>(comObjects.load()); }
} // namespace Platform
