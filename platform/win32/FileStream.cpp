/*
 * Provides an IStream over a POSIX file descriptor, and a marshaler whose methods all answer
 * E_NOTIMPL. shCreateStreamOnFileEx turns the mode into open flags, opens the file, refuses
 * directories and passes the descriptor to a FileStream, which owns it and closes it when
 * destroyed. Read, Write and Seek work on the descriptor's single file position, so each continues
 * where the last one stopped. Failures of open, read and fstat go through win32ErrorOf.
 */
#include "platform/win32/FileStream.hpp"
#include "platform/win32/ComObject.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{
namespace
{
DWORD win32ErrorOf(int error)
{
    switch (error)
    {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        // Opening a directory for writing fails with EISDIR, which gives the same error as the
        // explicit directory check in shCreateStreamOnFileEx.
        case EISDIR: return ERROR_ACCESS_DENIED;
        default: return ERROR_INVALID_PARAMETER;
    }
}

class FileStream : public RuntimeClass<IStream>
{
public:
    FileStream(int fd, std::u16string name) : fd(fd), name(std::move(name)) {}
    ~FileStream() override { ::close(fd); }

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        const ssize_t got = ::read(fd, buffer, size);
        if (got < 0)
            return hresultFromWin32(win32ErrorOf(errno));
        if (read)
            *read = static_cast<ULONG>(got);
        // A short read succeeds with S_FALSE. Asking for 4096 bytes with 100 left gives a count of
        // 100 and S_FALSE; at the end of the file the count is 0, again with S_FALSE.
        return static_cast<ULONG>(got) < size ? S_FALSE : S_OK;
    }

    HRESULT Write(const void* buffer, ULONG size, ULONG* written) override
    {
        const ssize_t put = ::write(fd, buffer, size);
        if (put < 0)
            return STG_E_ACCESSDENIED;
        if (written)
            *written = static_cast<ULONG>(put);
        return S_OK;
    }

    HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) override
    {
        // Rejecting larger values here leaves three origins, so the last branch of the choice
        // below can only mean the end of the file.
        if (origin > STREAM_SEEK_END)
            return STG_E_INVALIDFUNCTION;
        const int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(fd, static_cast<off_t>(move), whence);
        if (at < 0)
            return STG_E_INVALIDFUNCTION;
        if (newPosition)
            *newPosition = static_cast<std::uint64_t>(at);
        return S_OK;
    }

    HRESULT SetSize(std::uint64_t size) override
    {
        // Growing the file fills the new part with zeros. The file position does not move in
        // either direction.
        return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? S_OK : STG_E_ACCESSDENIED;
    }

    HRESULT CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(std::uint64_t, std::uint64_t, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat)
            return STG_E_INVALIDPOINTER;
        // The struct keyword is required: the parameter named stat hides the type's name.
        struct stat info;
        if (::fstat(fd, &info) != 0)
            return hresultFromWin32(win32ErrorOf(errno));
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize = static_cast<std::uint64_t>(info.st_size);
        // The name is the last path component given at construction, copied to task memory that
        // the caller must free. With STATFLAG_NONAME no copy is made, so there is nothing to free.
        if (!(flags & STATFLAG_NONAME))
            stat->pwcsName = taskMemoryString(name);
        return S_OK;
    }

private:
    int fd;
    std::u16string name;
};

class FreeThreadedMarshaler : public RuntimeClass<IMarshal>
{
public:
    HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override { return E_NOTIMPL; }
    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, ULONG*) override { return E_NOTIMPL; }
    HRESULT MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    HRESULT UnmarshalInterface(IStream*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }
    HRESULT DisconnectObject(DWORD) override { return E_NOTIMPL; }
};

int openFlags(DWORD mode)
{
    // The low two bits hold the access mode, and a value that is neither write nor read-write
    // opens for reading only. The other bits are flags, of which only STGM_CREATE is used.
    const DWORD access = mode & 0x3;
    int flags = access == STGM_WRITE ? O_WRONLY : access == STGM_READWRITE ? O_RDWR : O_RDONLY;
    if (mode & STGM_CREATE)
        flags |= O_CREAT | O_TRUNC;
    // Keeps the descriptor from leaking into programs started with exec.
    return flags | O_CLOEXEC;
}
} // namespace

HRESULT shCreateStreamOnFileEx(const char16_t* path, DWORD mode, DWORD, BOOL create, IStream*, IStream** stream)
{
    if (!path || !stream)
        return E_INVALIDARG;
    *stream = nullptr;
    if (shouldFail("SHCreateStreamOnFileEx"))
        return hresultFromWin32(ERROR_ACCESS_DENIED);
    int flags = openFlags(mode);
    // Unlike STGM_CREATE, this does not truncate: a missing file is created, while an existing one
    // keeps its contents.
    if (create)
        flags |= O_CREAT;
    const std::string file = nativePath(path);
    // The permission bits apply only when the file is created, and the process's umask reduces
    // them.
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0)
        return hresultFromWin32(win32ErrorOf(errno));
    struct stat info;
    // Opening a directory read-only succeeds on POSIX systems, so it has to be caught here. No
    // stream owns the descriptor yet, which is why this path closes it by hand.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode))
    {
        ::close(fd);
        return hresultFromWin32(ERROR_ACCESS_DENIED);
    }
    const std::u16string whole(path);
    // Either separator ends the folder part, so dir\sub/a.txt is named a.txt. A path without a
    // separator is used whole.
    const std::size_t slash = whole.find_last_of(u"/\\");
    *stream = Make<FileStream>(fd, slash == std::u16string::npos ? whole : whole.substr(slash + 1)).Detach();
    return S_OK;
}

// The outer object is ignored, so the marshaler stands alone and holds no reference to it.
HRESULT coCreateFreeThreadedMarshaler(IUnknown*, IUnknown** marshaler)
{
    if (!marshaler)
        return E_POINTER;
    if (shouldFail("CoCreateFreeThreadedMarshaler"))
        return E_OUTOFMEMORY;
    *marshaler = static_cast<IMarshal*>(Make<FreeThreadedMarshaler>().Detach());
    return S_OK;
}
} // namespace Platform
