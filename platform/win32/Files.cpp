/*
 * Implements file, pipe and handle calls on top of POSIX descriptors. Opening a file or pipe wraps
 * each descriptor in an entry of one process-wide table and hands out the entry's id as a handle;
 * reads and writes look the entry up again and then work on its descriptor without holding the
 * table's lock. Closing first takes the entry out of the table and then releases what it owns.
 * Failures are reported through setLastError, mostly by translating errno, so errno has to be read
 * before another call can change it.
 */
#include "platform/win32/Files.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/KernelObjects.hpp"
#include "platform/win32/Utf16.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform
{
namespace Detail
{
namespace
{
// Guards the kernel entries' table; held with no other lock. Files are read,
// written and closed after it.
std::mutex kernelMutex;
// Entries are shared so that one found by a running read or write stays alive after closeHandle
// has erased it from the table.
std::map<std::uintptr_t, std::shared_ptr<KernelEntry>> kernelEntries;
// Ids count up by 4 (0x100, 0x104, 0x108) and are not reused, so a stale handle finds nothing
// instead of somebody else's file.
std::uintptr_t nextKernelId = 0x100;
} // namespace

HANDLE addKernelEntry(KernelEntry entry)
{
    std::lock_guard<std::mutex> lock(kernelMutex);
    const std::uintptr_t id = nextKernelId;
    nextKernelId += 4;
    kernelEntries[id] = std::make_shared<KernelEntry>(entry);
    return handleFromId<HANDLE>(id);
}

// Returns null for an unknown or already closed handle, and callers test for that before touching
// the descriptor.
std::shared_ptr<KernelEntry> findKernelEntry(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(kernelMutex);
    auto it = kernelEntries.find(idFromHandle(handle));
    return it == kernelEntries.end() ? nullptr : it->second;
}

namespace
{
// Looks up and erases under one lock, so of two threads closing the same handle just one gets the
// entry. Were both to get it, the second close could hit a descriptor number the system had
// already given to another file.
std::shared_ptr<KernelEntry> takeKernelEntry(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(kernelMutex);
    auto it = kernelEntries.find(idFromHandle(handle));
    if (it == kernelEntries.end())
        return nullptr;
    auto entry = it->second;
    kernelEntries.erase(it);
    return entry;
}
} // namespace
} // namespace Detail

namespace
{
using Detail::KernelEntry;

// Maps errno to the nearest Win32 code. Values not listed, such as ENOSPC, come out as
// ERROR_INVALID_PARAMETER.
DWORD win32Error(int error)
{
    switch (error)
    {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EPIPE: return ERROR_BROKEN_PIPE;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// OPEN_EXISTING takes the default branch: with no creation flag, open fails with ENOENT when the
// file is missing.
int dispositionFlags(DWORD disposition)
{
    switch (disposition)
    {
        // O_EXCL makes open fail with EEXIST on an existing file, which win32Error turns into
        // ERROR_FILE_EXISTS.
        case CREATE_NEW: return O_CREAT | O_EXCL;
        case CREATE_ALWAYS: return O_CREAT | O_TRUNC;
        case OPEN_ALWAYS: return O_CREAT;
        case TRUNCATE_EXISTING: return O_TRUNC;
        default: return 0;
    }
}
} // namespace

HANDLE createFile(const char16_t* path, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition, DWORD, HANDLE)
{
    if (!path || shouldFail("CreateFileW"))
    {
        setLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = access & GENERIC_READ;
    const bool writes = access & GENERIC_WRITE;
    // Asking for neither read nor write access still opens the file, read-only.
    const int mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // O_CLOEXEC closes the descriptor when a child process executes its program, which keeps it
    // from being inherited.
    const int fd = ::open(nativePath(path).c_str(), mode | dispositionFlags(disposition) | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        setLastError(win32Error(errno));
        return INVALID_HANDLE_VALUE;
    }
    return Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::File, fd});
}

BOOL readFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void*)
{
    auto entry = Detail::findKernelEntry(file);
    // Cleared before any check, so the caller sees a count of 0 on each failure path.
    if (read)
        *read = 0;
    if (!entry || entry->fd < 0)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ssize_t got;
    // A signal can interrupt read before any data arrives; that is no file error, so the call is
    // repeated.
    do
        got = ::read(entry->fd, buffer, size);
    while (got < 0 && errno == EINTR);
    // Zero bytes mean end of data. For a file that is success with a count of 0, while for a pipe
    // it means every writer has closed and becomes ERROR_BROKEN_PIPE. A pipe read of size 0 is
    // exempt, since it yields 0 bytes anyway.
    if (got < 0 || (got == 0 && size > 0 && entry->kind == KernelEntry::Kind::Pipe))
    {
        setLastError(got < 0 ? win32Error(errno) : ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (read)
        *read = static_cast<DWORD>(got);
    return TRUE;
}

BOOL writeFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void*)
{
    auto entry = Detail::findKernelEntry(file);
    if (!entry || entry->fd < 0)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    // write may accept less than asked, so the loop goes on from where it stopped: if 4096 of
    // 10000 bytes were taken, the next call offers the remaining 5904. The count reaches the
    // caller only on full success.
    while (done < size)
    {
        const ssize_t put = ::write(entry->fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
        {
            setLastError(win32Error(errno));
            return FALSE;
        }
        done += static_cast<DWORD>(put);
    }
    if (written)
        *written = done;
    return TRUE;
}

BOOL closeHandle(HANDLE handle)
{
    // Taking the entry out first stops new lookups from finding the descriptor while it is being
    // closed.
    auto entry = Detail::takeKernelEntry(handle);
    if (!entry)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (entry->fd >= 0 && entry->ownsFd)
        ::close(entry->fd);
    // A finished child that nobody waited for is reaped here; a running one later by the system.
    if (entry->kind == KernelEntry::Kind::Process && !entry->exited)
        ::waitpid(entry->pid, nullptr, WNOHANG);
    return TRUE;
}

BOOL deleteFile(const char16_t* path)
{
    if (!path || ::unlink(nativePath(path).c_str()) != 0)
    {
        // errno is meaningful only if unlink ran, so a null path gets its own code.
        setLastError(path ? win32Error(errno) : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL createDirectory(const char16_t* path, SECURITY_ATTRIBUTES*)
{
    if (!path || ::mkdir(nativePath(path).c_str(), 0755) != 0)
    {
        // An existing folder must give ERROR_ALREADY_EXISTS (183), whereas win32Error would turn
        // EEXIST into ERROR_FILE_EXISTS (80).
        setLastError(!path ? ERROR_INVALID_PARAMETER : errno == EEXIST ? ERROR_ALREADY_EXISTS : win32Error(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL createPipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES*, DWORD size)
{
    int fds[2];
    if (shouldFail("CreatePipe") || ::pipe2(fds, O_CLOEXEC) != 0)
    {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The size is a request whose outcome is not checked; a refusal leaves the pipe usable with
    // its default buffer.
    if (size > 0)
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size));
    *readEnd = Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::Pipe, fds[0]});
    *writeEnd = Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::Pipe, fds[1]});
    return TRUE;
}

BOOL setHandleInformation(HANDLE handle, DWORD, DWORD)
{
    // Children get only the standard handles named for them, so inheritance needs no flag.
    return Detail::findKernelEntry(handle) ? TRUE : FALSE;
}

HANDLE getStdHandle(DWORD which)
{
    // The three handles are created together on the first call and kept in statics, so repeated
    // calls return the same handle instead of adding table entries.
    static const HANDLE input = Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::File, 0, false});
    static const HANDLE output = Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::File, 1, false});
    static const HANDLE error = Detail::addKernelEntry(KernelEntry{KernelEntry::Kind::File, 2, false});
    switch (which)
    {
        case STD_INPUT_HANDLE: return input;
        case STD_OUTPUT_HANDLE: return output;
        case STD_ERROR_HANDLE: return error;
        default: setLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
}
} // namespace Platform
