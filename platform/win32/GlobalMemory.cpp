/*
 * Keeps memory blocks in one process-wide table keyed by numeric id, and builds shell file drops
 * on top of it. A handle is just an id in another type, so the table lookup decides whether a
 * handle is known. makeDropHandle packs a header and a list of names into one block, dropFiles
 * posts that block to a window, and the receiving side reads it with dragQueryFile and
 * dragQueryPoint before giving it back with dragFinish. The table functions take the mutex
 * themselves, so the drop functions must call them without holding it.
 */
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace Platform
{
namespace
{
struct Block
{
    std::vector<unsigned char> bytes;
    // Only drives the result of globalUnlock; globalFree does not consult it.
    int locks = 0;
};

struct GlobalTable
{
    // Guards the blocks; taken under the clipboard's lock, which frees its blocks
    // under its own, and takes no other lock.
    std::mutex mutex;
    // Map nodes stay put while other blocks come and go, and a block's bytes are not resized after
    // globalAlloc. That is why the pointer from globalLock stays usable after the mutex is
    // released, until the block is freed.
    std::map<std::uintptr_t, Block> blocks;
    // Ids only move forward, so the handle of a freed block does not come to name a newer one.
    std::uintptr_t nextId = 0x40000;
};

GlobalTable& table()
{
    static GlobalTable globals;
    return globals;
}

// The shell's file-list header: offset of the names, drop point, non-client flag, wide flag.
struct DropHeader
{
    // Counted in bytes from the start of the block, not from the end of the header.
    DWORD filesOffset;
    POINT point;
    BOOL nonClient;
    BOOL wide;
};

constexpr DWORD WS_EX_ACCEPTFILES = 0x00000010;

// Parses the list of NUL-terminated UTF-16 names that an empty name closes: "a", NUL, "b", NUL,
// NUL gives two paths. An unknown handle gives an empty list, because globalLock returns null for
// it.
std::vector<std::u16string> dropPaths(HDROP drop)
{
    std::vector<std::u16string> paths;
    const std::size_t size = globalSize(drop);
    auto* bytes = static_cast<const unsigned char*>(globalLock(drop));
    if (!bytes)
        return paths;
    DropHeader header;
    if (size >= sizeof header)
    {
        // Copied out instead of cast, so reading does not depend on the alignment of the raw
        // bytes.
        std::memcpy(&header, bytes, sizeof header);
        std::u16string current;
        // Both bytes of a character must lie inside the block. If the closing NUL is missing, the
        // loop ends at the block's end and the unfinished name is dropped.
        for (std::size_t at = header.filesOffset; at + 1 < size; at += 2)
        {
            char16_t c;
            std::memcpy(&c, bytes + at, 2);
            // A NUL with nothing collected is the one that closes the list, so an empty path hides
            // any paths after it.
            if (c == 0 && current.empty())
                break;
            if (c == 0)
            {
                paths.push_back(current);
                current.clear();
            }
            else
                current.push_back(c);
        }
    }
    globalUnlock(drop);
    return paths;
}
} // namespace

// The flags are ignored because blocks are zero-filled whatever they say. The scripted failure
// comes before the table is touched, so it uses up no id and leaves no block to count.
HGLOBAL globalAlloc(UINT, std::size_t bytes)
{
    if (shouldFail("GlobalAlloc"))
    {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(table().mutex);
    const std::uintptr_t id = table().nextId;
    table().nextId += 8;
    // Indexing creates the entry even for zero bytes, so an empty block is live and must be freed
    // too.
    table().blocks[id].bytes.assign(bytes, 0);
    return handleFromId<HGLOBAL>(id);
}

void* globalLock(HGLOBAL block)
{
    if (shouldFail("GlobalLock"))
    {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(table().mutex);
    auto it = table().blocks.find(idFromHandle(block));
    if (it == table().blocks.end())
    {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++it->second.locks;
    // An empty block still needs a distinct non-null address.
    static unsigned char empty;
    return it->second.bytes.empty() ? &empty : it->second.bytes.data();
}

BOOL globalUnlock(HGLOBAL block)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    auto it = table().blocks.find(idFromHandle(block));
    if (it == table().blocks.end() || it->second.locks == 0)
    {
        // Both cases return FALSE, so the last error tells them apart: an unknown handle, or a
        // known block that was not locked.
        setLastError(it == table().blocks.end() ? ERROR_INVALID_HANDLE : ERROR_SUCCESS);
        return FALSE;
    }
    --it->second.locks;
    // Dropping the last lock also returns FALSE, and the cleared error marks it as success. After
    // two locks, the first unlock returns TRUE and the second FALSE with ERROR_SUCCESS.
    setLastError(ERROR_SUCCESS);
    return it->second.locks > 0 ? TRUE : FALSE;
}

std::size_t globalSize(HGLOBAL block)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    auto it = table().blocks.find(idFromHandle(block));
    // Zero means either an unknown handle or an empty block.
    return it == table().blocks.end() ? 0 : it->second.bytes.size();
}

HGLOBAL globalFree(HGLOBAL block)
{
    std::lock_guard<std::mutex> lock(table().mutex);
    if (table().blocks.erase(idFromHandle(block)) == 0)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    return nullptr;
}

std::size_t liveGlobalBlocks()
{
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().blocks.size();
}

UINT dragQueryFile(HDROP drop, UINT index, char16_t* buffer, UINT size)
{
    const std::vector<std::u16string> paths = dropPaths(drop);
    // Must come before the range check, which would reject this value as an index.
    if (index == 0xFFFFFFFF)
        return static_cast<UINT>(paths.size());
    if (index >= paths.size())
        return 0;
    const std::u16string& path = paths[index];
    if (!buffer)
        return static_cast<UINT>(path.size());
    // Without this, size - 1 would wrap round to a huge count.
    if (size == 0)
        return 0;
    // For a path of 10 characters and a size of 5, this copies 4, puts the NUL at index 4 and
    // returns 4.
    const std::size_t copied = std::min<std::size_t>(path.size(), size - 1);
    std::memcpy(buffer, path.data(), copied * sizeof(char16_t));
    buffer[copied] = 0;
    return static_cast<UINT>(copied);
}

BOOL dragQueryPoint(HDROP drop, POINT* point)
{
    auto* bytes = static_cast<const unsigned char*>(globalLock(drop));
    if (!bytes)
        return FALSE;
    DropHeader header;
    std::memcpy(&header, bytes, sizeof header);
    globalUnlock(drop);
    *point = header.point;
    return header.nonClient ? FALSE : TRUE;
}

void dragFinish(HDROP drop) { globalFree(drop); }

void dragAcceptFiles(HWND hwnd, BOOL accept)
{
    const LONG_PTR exStyle = getWindowLongPtr(hwnd, GWL_EXSTYLE);
    // Starts from the current style so that the window's other extended bits survive.
    setWindowLongPtr(hwnd, GWL_EXSTYLE, accept ? (exStyle | WS_EX_ACCEPTFILES) : (exStyle & ~WS_EX_ACCEPTFILES));
}

HDROP makeDropHandle(const std::vector<std::u16string>& paths, POINT point, bool outsideClient)
{
    std::u16string names;
    for (const std::u16string& path : paths)
    {
        names += path;
        names.push_back(0);
    }
    // The second NUL in a row closes the list: "ab" and "c" become six characters, three of them
    // NUL.
    names.push_back(0);
    const DropHeader header{sizeof(DropHeader), point, outsideClient ? TRUE : FALSE, TRUE};
    HDROP drop = globalAlloc(GHND, sizeof header + names.size() * sizeof(char16_t));
    if (auto* bytes = static_cast<unsigned char*>(globalLock(drop)))
    {
        std::memcpy(bytes, &header, sizeof header);
        std::memcpy(bytes + sizeof header, names.data(), names.size() * sizeof(char16_t));
        globalUnlock(drop);
    }
    return drop;
}

bool dropFiles(HWND hwnd, const std::vector<std::u16string>& paths, POINT point, bool outsideClient)
{
    if (!(getWindowLongPtr(hwnd, GWL_EXSTYLE) & WS_EX_ACCEPTFILES))
        return false;
    HDROP drop = makeDropHandle(paths, point, outsideClient);
    if (postMessage(hwnd, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0))
        return true;
    // Once posted, the block belongs to whoever handles the message. When posting fails nobody
    // else has the handle, so it is freed here.
    globalFree(drop);
    return false;
}
} // namespace Platform
