#pragma once
// Stand-in for the stream faces (ISequentialStream, IStream, IMarshal) and for the
// shell's stream over a file. A file stream reads and writes the real file.

#include "platform/win32/ComPtr.hpp"

namespace Platform
{
constexpr DWORD STGM_READ = 0x0;
constexpr DWORD STGM_WRITE = 0x1;
constexpr DWORD STGM_READWRITE = 0x2;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x40;
constexpr DWORD STGM_CREATE = 0x1000;
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

struct FILETIME
{
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

struct STATSTG
{
    char16_t* pwcsName = nullptr; // task memory, null with STATFLAG_NONAME
    DWORD type = 0;
    std::uint64_t cbSize = 0;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode = 0;
    DWORD grfLocksSupported = 0;
    CLSID clsid;
    DWORD grfStateBits = 0;
    DWORD reserved = 0;
};

struct ISequentialStream : IUnknown
{
    static constexpr IID iid = guid("0c733a30-2a1c-11ce-ade5-00aa0044773d");
    using BaseInterface = IUnknown;
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
};

struct IStream : ISequentialStream
{
    static constexpr IID iid = guid("0000000c-0000-0000-c000-000000000046");
    using BaseInterface = ISequentialStream;
    virtual HRESULT Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition) = 0;
    virtual HRESULT SetSize(std::uint64_t size) = 0;
    virtual HRESULT CopyTo(IStream* target, std::uint64_t size, std::uint64_t* read, std::uint64_t* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(std::uint64_t offset, std::uint64_t size, DWORD type) = 0;
    virtual HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t size, DWORD type) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Clone(IStream** clone) = 0;
};

struct IMarshal : IUnknown
{
    static constexpr IID iid = guid("00000003-0000-0000-c000-000000000046");
    virtual HRESULT GetUnmarshalClass(REFIID riid, void* object, DWORD context, void* reserved, DWORD flags,
                                      CLSID* clsid) = 0;
    virtual HRESULT GetMarshalSizeMax(REFIID riid, void* object, DWORD context, void* reserved, DWORD flags,
                                      ULONG* size) = 0;
    virtual HRESULT MarshalInterface(IStream* stream, REFIID riid, void* object, DWORD context, void* reserved,
                                     DWORD flags) = 0;
    virtual HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** object) = 0;
    virtual HRESULT ReleaseMarshalData(IStream* stream) = 0;
    virtual HRESULT DisconnectObject(DWORD reserved) = 0;
};

/// Marker of objects that may be called from any thread.
struct IAgileObject : IUnknown
{
    static constexpr IID iid = guid("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");
};

/// A stream over the file: STGM_READ, STGM_WRITE or STGM_READWRITE, STGM_CREATE to
/// make or truncate it. Errors as hresultFromWin32 of the file error.
HRESULT shCreateStreamOnFileEx(const char16_t* path, DWORD mode, DWORD attributes, BOOL create,
                               IStream* templateStream, IStream** stream);

/// The free-threaded marshaler; this process marshals nothing, so its calls answer E_NOTIMPL.
HRESULT coCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
} // namespace Platform
