// VotStorage: the office core's read-only view of an OLE2 compound file over a VvStream, and
// VotStorageStream, one of its streams. Both are reference counted (tools::VvRef); the streams
// hold their bytes, so they outlive the storage. Used on one thread at a time.
#pragma once

#include "platform/componentrt/VvRef.hpp"
#include "platform/componentrt/VvStream.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace componentrt::detail
{
class CompoundFile;
}

// Open modes of storage elements.
namespace StreamMode
{
inline constexpr sal_uInt16 READ = 0x0001;
inline constexpr sal_uInt16 WRITE = 0x0002;
inline constexpr sal_uInt16 NOCREATE = 0x0004;
inline constexpr sal_uInt16 SHARE_DENYNONE = 0x0100;
} // namespace StreamMode

class COMPONENTRT_PUBLIC VotStorageStream final : public VvMemoryStream, public tools::VvRefBase
{
public:
    explicit VotStorageStream(std::vector<unsigned char> bytes, ErrCode error);

private:
    ~VotStorageStream() override;
};

struct VotStorageInfo
{
    rtl::OUString name;
    bool isStorage = false;
    sal_uInt64 size = 0; // of a stream
};

class COMPONENTRT_PUBLIC VotStorage final : public tools::VvRefBase
{
public:
    // A storage over the stream; with ownsStream it deletes the stream when the last of the
    // storage and its sub-storages goes. GetError tells whether the bytes are a compound file.
    VotStorage(VvStream* stream, bool ownsStream);

    ErrCode GetError() const { return m_error; }
    bool IsStream(const rtl::OUString& name);
    bool IsStorage(const rtl::OUString& name);
    bool IsContained(const rtl::OUString& name);
    // Always a stream object: in error when there is no such stream, the mode writes, or the
    // stream's sectors are damaged (then it holds the bytes that could be read).
    tools::VvRef<VotStorageStream> OpenVotStream(const rtl::OUString& name, sal_uInt16 mode);
    // A sub-storage, in error when there is no such storage.
    tools::VvRef<VotStorage> OpenVotStorage(const rtl::OUString& name);
    // The storage's elements, each once.
    void FillInfoList(std::vector<VotStorageInfo>& list) const;

private:
    VotStorage(std::shared_ptr<VvStream> owned, std::shared_ptr<componentrt::detail::CompoundFile> file,
               sal_uInt32 entry, ErrCode error);
    ~VotStorage() override;
    std::optional<sal_uInt32> find(const rtl::OUString& name, std::string_view operation);

    std::shared_ptr<VvStream> m_owned;
    std::shared_ptr<componentrt::detail::CompoundFile> m_file;
    sal_uInt32 m_entry = 0;
    ErrCode m_error = ERRCODE_NONE;
};

namespace componentrt
{
// For tests: called with "open" when a storage is constructed, "lookup" when it is asked whether
// it holds an element, "stream" or "storage" when one is opened; what it throws reaches the
// caller as the storage code's own failure.
// Set it while no storage is in use; an empty function removes it.
COMPONENTRT_PUBLIC void setStorageFault(std::function<void(std::string_view)> fault);
} // namespace componentrt
