/*
 * Presents one slice of a larger file as a complete stream whose offset 0 is the slice's first
 * byte. Seek moves only the position kept here; Read turns it into a file offset, cuts the request
 * at the slice's end and advances by what really arrived. Stat reports the slice's length, and
 * writing is refused.
 */
#include "windows/nimb/MediaRangeStream.hpp"

#include <algorithm>

#include "common/Log.hpp"

using namespace Platform;

MediaRangeStream::MediaRangeStream(IStream* fileStream, std::uint64_t start, std::uint64_t length)
    : _fileStream(fileStream)
    , _rangeStart(start)
    , _rangeLength(length)
{
}

MediaRangeStream::~MediaRangeStream()
{
    Log::debug("Media range ", _rangeStart, '-', _rangeStart + _rangeLength - 1, ": read ", _bytesRead, " of ",
               _rangeLength, " bytes");
}

HRESULT MediaRangeStream::QueryInterface(REFIID riid, void** object)
{
    // The sequential face is not offered: readers take the stream as a whole.
    if (riid == ISequentialStream::iid)
    {
        // COM expects the out pointer to be null whenever an interface is refused.
        if (object)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    return RuntimeClass::QueryInterface(riid, object);
}

HRESULT MediaRangeStream::Read(void* buffer, ULONG count, ULONG* read)
{
    ULONG delivered = 0;
    if (count > 0 && _position < _rangeLength)
    {
        // The file stream has a pointer of its own, so it is placed anew before each read. With
        // start 1000, length 500 and position 400, a read of 200 seeks to 1400 and is cut to 100.
        HRESULT hr = _fileStream->Seek(static_cast<std::int64_t>(_rangeStart + _position), STREAM_SEEK_SET, nullptr);
        if (failed(hr))
            return hr;
        const ULONG wanted = static_cast<ULONG>(std::min<std::uint64_t>(count, _rangeLength - _position));
        hr = _fileStream->Read(buffer, wanted, &delivered);
        if (failed(hr))
            return hr;
        _position += delivered;
        _bytesRead += delivered;
    }
    if (read)
        *read = delivered;
    // A short read is still a success, told by S_FALSE; at the end of the range it delivers 0
    // bytes.
    return delivered == count ? S_OK : S_FALSE;
}

HRESULT MediaRangeStream::Write(const void*, ULONG, ULONG*) { return STG_E_ACCESSDENIED; }

HRESULT MediaRangeStream::Seek(std::int64_t move, DWORD origin, std::uint64_t* newPosition)
{
    std::int64_t base = 0;
    if (origin == STREAM_SEEK_CUR)
        base = static_cast<std::int64_t>(_position);
    else if (origin == STREAM_SEEK_END)
        base = static_cast<std::int64_t>(_rangeLength);
    else if (origin != STREAM_SEEK_SET)
        return STG_E_INVALIDFUNCTION;
    std::int64_t target = 0;
    // The end itself is a valid position; anything beyond it or before 0 is refused and leaves the
    // position unchanged. With length 500, a move of -100 from the end gives 400.
    if (__builtin_add_overflow(base, move, &target) || target < 0 || static_cast<std::uint64_t>(target) > _rangeLength)
        return STG_E_INVALIDFUNCTION;
    _position = static_cast<std::uint64_t>(target);
    if (newPosition)
        *newPosition = _position;
    return S_OK;
}

HRESULT MediaRangeStream::Stat(STATSTG* stat, DWORD)
{
    if (!stat)
        return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize = _rangeLength;
    return S_OK;
}

HRESULT MediaRangeStream::SetSize(std::uint64_t) { return E_NOTIMPL; }
HRESULT MediaRangeStream::CopyTo(IStream*, std::uint64_t, std::uint64_t*, std::uint64_t*) { return E_NOTIMPL; }
HRESULT MediaRangeStream::Commit(DWORD) { return E_NOTIMPL; }
HRESULT MediaRangeStream::Revert() { return E_NOTIMPL; }
HRESULT MediaRangeStream::LockRegion(std::uint64_t, std::uint64_t, DWORD) { return E_NOTIMPL; }
HRESULT MediaRangeStream::UnlockRegion(std::uint64_t, std::uint64_t, DWORD) { return E_NOTIMPL; }
HRESULT MediaRangeStream::Clone(IStream**) { return E_NOTIMPL; }
