/*
 * Gives named access to the elements of a compound file. A storage is an entry index into a shared
 * CompoundFile, and lookups start from that entry. Failure is kept in m_error, which is tested
 * before m_file is touched. Opening a stream copies its bytes out, while opening a sub-storage
 * shares the file and the owned stream. Named lookups and openings also pass through one
 * process-wide test hook, which may throw.
 */
#include "platform/componentrt/VotStorage.hpp"

#include "platform/componentrt/CompoundFile.hpp"

using componentrt::detail::CompoundFile;
using componentrt::detail::ENTRY_STORAGE;
using componentrt::detail::ENTRY_STREAM;
using rtl::OUString;

namespace
{
std::function<void(std::string_view)>& storageFault()
{
    static std::function<void(std::string_view)> fault;
    return fault;
}

void checkFault(std::string_view operation)
{
    if (storageFault())
        storageFault()(operation);
}
} // namespace

void componentrt::setStorageFault(std::function<void(std::string_view)> fault) { storageFault() = std::move(fault); }

VotStorageStream::VotStorageStream(std::vector<unsigned char> bytes, ErrCode error) : VvMemoryStream(std::move(bytes))
{
    SetError(error);
}

VotStorageStream::~VotStorageStream() = default;

VotStorage::VotStorage(VvStream* stream, bool ownsStream)
{
    // Ownership is taken before the hook runs, so that a throw from it still deletes the stream.
    if (ownsStream)
        m_owned.reset(stream);
    checkFault("open");
    if (!stream)
    {
        m_error = ERRCODE_IO_NOTEXISTS;
        return;
    }
    m_file = std::make_shared<CompoundFile>(*stream);
    m_error = m_file->error();
}

VotStorage::VotStorage(std::shared_ptr<VvStream> owned, std::shared_ptr<CompoundFile> file, sal_uInt32 entry,
                       ErrCode error)
    : m_owned(std::move(owned)), m_file(std::move(file)), m_entry(entry), m_error(error)
{
}

VotStorage::~VotStorage() = default;

std::optional<sal_uInt32> VotStorage::find(const OUString& name, std::string_view operation)
{
    checkFault(operation);
    // A null stream leaves m_file null with an error set, so this test also keeps the call below
    // from dereferencing null.
    if (m_error != ERRCODE_NONE)
        return std::nullopt;
    return m_file->find(m_entry, name);
}

bool VotStorage::IsStream(const OUString& name)
{
    auto found = find(name, "lookup");
    return found && m_file->entry(*found).kind == ENTRY_STREAM;
}

bool VotStorage::IsStorage(const OUString& name)
{
    auto found = find(name, "lookup");
    return found && m_file->entry(*found).kind == ENTRY_STORAGE;
}

bool VotStorage::IsContained(const OUString& name) { return find(name, "lookup").has_value(); }

tools::VvRef<VotStorageStream> VotStorage::OpenVotStream(const OUString& name, sal_uInt16 mode)
{
    auto found = find(name, "stream");
    std::vector<unsigned char> bytes;
    ErrCode error = ERRCODE_NONE;
    // The write test comes first: a writing mode gives ERRCODE_IO_ACCESSDENIED even for a name
    // that does not exist.
    if (mode & StreamMode::WRITE)
        error = ERRCODE_IO_ACCESSDENIED; // this storage only reads
    else if (!found || m_file->entry(*found).kind != ENTRY_STREAM)
        error = m_error != ERRCODE_NONE ? m_error : ERRCODE_IO_NOTEXISTS;
    else if (!m_file->read(*found, bytes))
        error = ERRCODE_IO_WRONGFORMAT;
    return new VotStorageStream(std::move(bytes), error);
}

tools::VvRef<VotStorage> VotStorage::OpenVotStorage(const OUString& name)
{
    auto found = find(name, "storage");
    bool isStorage = found && m_file->entry(*found).kind == ENTRY_STORAGE;
    // Entry 0 for a failed open is only a filler; the error set with it keeps find and
    // FillInfoList from using it.
    return new VotStorage(m_owned, m_file, isStorage ? *found : 0,
                          isStorage ? ERRCODE_NONE : (m_error != ERRCODE_NONE ? m_error : ERRCODE_IO_NOTEXISTS));
}

void VotStorage::FillInfoList(std::vector<VotStorageInfo>& list) const
{
    if (m_error != ERRCODE_NONE)
        return;
    for (sal_uInt32 index : m_file->children(m_entry))
    {
        const auto& entry = m_file->entry(index);
        bool isStorage = entry.kind == ENTRY_STORAGE;
        list.push_back({OUString(std::u16string_view(entry.name)), isStorage, isStorage ? 0 : entry.size});
    }
}
