#pragma once
// MediaRangeStream: a read-only stream over one byte range of a media file, the
// content of a partial media answer. Made on "main" by the media handler; the web
// view then pulls it from any thread (it is agile) and its last Release frees it.

#include <cstdint>

#include "platform/win32/ComObject.hpp"
#include "platform/win32/FtmBase.hpp"

class MediaRangeStream : public Platform::RuntimeClass<Platform::IStream, Platform::FtmBase>
{
public:
    /// Holds its own reference on fileStream; positions are relative to start.
    MediaRangeStream(Platform::IStream* fileStream, std::uint64_t start, std::uint64_t length);
    ~MediaRangeStream() override;

    /// IUnknown and IStream, IMarshal and IAgileObject; nothing else.
    Platform::HRESULT QueryInterface(Platform::REFIID riid, void** object) override;

    Platform::HRESULT Read(void* buffer, Platform::ULONG count, Platform::ULONG* read) override;
    Platform::HRESULT Write(const void* buffer, Platform::ULONG count, Platform::ULONG* written) override;
    Platform::HRESULT Seek(std::int64_t move, Platform::DWORD origin, std::uint64_t* newPosition) override;
    Platform::HRESULT SetSize(std::uint64_t size) override;
    Platform::HRESULT CopyTo(Platform::IStream* target, std::uint64_t count, std::uint64_t* read,
                             std::uint64_t* written) override;
    Platform::HRESULT Commit(Platform::DWORD flags) override;
    Platform::HRESULT Revert() override;
    Platform::HRESULT LockRegion(std::uint64_t offset, std::uint64_t count, Platform::DWORD type) override;
    Platform::HRESULT UnlockRegion(std::uint64_t offset, std::uint64_t count, Platform::DWORD type) override;
    Platform::HRESULT Stat(Platform::STATSTG* stat, Platform::DWORD flags) override;
    Platform::HRESULT Clone(Platform::IStream** clone) override;

private:
    Platform::ComPtr<Platform::IStream> _fileStream;
    const std::uint64_t _rangeStart;
    const std::uint64_t _rangeLength;
    std::uint64_t _position = 0;
    std::uint64_t _bytesRead = 0;
};
