// componentrt::detail::CompoundFile: reads the structure of an OLE2 compound file from a stream
// that it does not own. The bytes are untrusted: every sector number, chain and directory link
// is checked; a defect makes the file an error or a stream short, never a read out of bounds
// or an endless walk. Shared by a storage, its sub-storages and the streams opened from them.
#pragma once

#include "platform/componentrt/VvStream.hpp"

#include <optional>
#include <string>
#include <vector>

namespace componentrt::detail
{
struct CompoundEntry
{
    std::u16string name;
    sal_uInt8 kind = 0; // 1 storage, 2 stream, 5 root
    sal_uInt32 left = 0, right = 0, child = 0;
    sal_uInt32 start = 0;
    sal_uInt64 size = 0;
};

inline constexpr sal_uInt8 ENTRY_STORAGE = 1;
inline constexpr sal_uInt8 ENTRY_STREAM = 2;
inline constexpr sal_uInt8 ENTRY_ROOT = 5;

class CompoundFile
{
public:
    explicit CompoundFile(VvStream& stream);

    ErrCode error() const { return m_error; }
    const CompoundEntry& entry(sal_uInt32 index) const { return m_entries[index]; }
    // The elements of a storage (the root is entry 0), each once, in the directory's order.
    std::vector<sal_uInt32> children(sal_uInt32 storage) const;
    // The element of that name (compared ignoring ASCII case) in the storage.
    std::optional<sal_uInt32> find(sal_uInt32 storage, std::u16string_view name) const;
    // A stream's bytes; false when its chain is defective (the bytes are then those found).
    bool read(sal_uInt32 entry, std::vector<unsigned char>& bytes);

private:
    bool readHeader();
    bool readFat(const unsigned char* header);
    bool readDirectory(sal_uInt32 start);
    // Follows a chain until its end or until needed sectors are found; false on a defect.
    bool chain(const std::vector<sal_uInt32>& table, sal_uInt32 start, sal_uInt64 limit,
               std::vector<sal_uInt32>& sectors, sal_uInt64 needed = UINT64_MAX) const;
    std::size_t readSector(sal_uInt32 sector, unsigned char* buffer, unsigned char fill);
    void readMiniStream();

    VvStream& m_stream;
    ErrCode m_error = ERRCODE_NONE;
    sal_uInt64 m_fileSize = 0;
    std::size_t m_sectorSize = 512;
    sal_uInt64 m_sectorCount = 0;
    sal_uInt32 m_miniFatStart = 0;
    std::vector<sal_uInt32> m_fat;
    std::vector<sal_uInt32> m_miniFat;
    std::vector<CompoundEntry> m_entries;
    std::optional<std::vector<unsigned char>> m_miniStream; // read on first use
};
} // namespace componentrt::detail
