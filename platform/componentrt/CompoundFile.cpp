#include "platform/componentrt/CompoundFile.hpp"

#include <algorithm>
#include <unordered_set>

namespace componentrt::detail
{
namespace
{
constexpr sal_uInt32 END_OF_CHAIN = 0xFFFFFFFE;
constexpr std::size_t HEADER_SIZE = 512;
constexpr std::size_t ENTRY_SIZE = 128;
constexpr std::size_t MINI_SECTOR_SIZE = 64;
// Streams shorter than this live in the mini stream. The format allows no other value, so the
// header's field is not read: a file claiming another would have its streams read from the
// wrong place.
constexpr sal_uInt64 MINI_STREAM_CUTOFF = 4096;
constexpr std::size_t HEADER_FAT_SLOTS = 109;
constexpr unsigned char SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

sal_uInt16 u16(const unsigned char* p) { return static_cast<sal_uInt16>(p[0] | p[1] << 8); }
sal_uInt32 u32(const unsigned char* p) { return u16(p) | static_cast<sal_uInt32>(u16(p + 2)) << 16; }
sal_uInt64 u64(const unsigned char* p) { return u32(p) | static_cast<sal_uInt64>(u32(p + 4)) << 32; }
sal_uInt64 unitsFor(sal_uInt64 size, std::size_t unit) { return size / unit + (size % unit != 0); }

void appendTable(std::vector<sal_uInt32>& table, const unsigned char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        table.push_back(u32(bytes + 4 * i));
}

CompoundEntry parseEntry(const unsigned char* p, bool wideSizes)
{
    CompoundEntry entry;
    sal_uInt16 nameBytes = u16(p + 0x40);
    // A name holds at most 31 units and its terminator; anything else marks an unusable entry.
    if (nameBytes < 2 || nameBytes > 64 || nameBytes % 2 != 0)
        return entry;
    for (std::size_t i = 0; i + 1 < nameBytes / 2u; ++i)
        entry.name.push_back(static_cast<char16_t>(u16(p + 2 * i)));
    entry.kind = p[0x42];
    entry.left = u32(p + 0x44);
    entry.right = u32(p + 0x48);
    entry.child = u32(p + 0x4C);
    entry.start = u32(p + 0x74);
    // Files with 512-byte sectors leave the size's high half undefined.
    entry.size = wideSizes ? u64(p + 0x78) : u32(p + 0x78);
    return entry;
}

bool sameName(std::u16string_view a, std::u16string_view b)
{
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return upper(x) == upper(y); });
}
} // namespace

CompoundFile::CompoundFile(VvStream& stream) : m_stream(stream)
{
    if (!readHeader())
        m_error = m_error ? m_error : ERRCODE_IO_WRONGFORMAT;
}

bool CompoundFile::readHeader()
{
    m_fileSize = m_stream.TellEnd();
    unsigned char header[HEADER_SIZE];
    if (m_stream.Seek(0) != 0 || m_stream.ReadBytes(header, HEADER_SIZE) != HEADER_SIZE)
        return false;
    sal_uInt16 sectorShift = u16(header + 0x1E);
    if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), header) || u16(header + 0x1C) != 0xFFFE ||
        (sectorShift != 9 && sectorShift != 12) || u16(header + 0x20) != 6)
        return false;
    m_sectorSize = std::size_t(1) << sectorShift;
    m_sectorCount = m_fileSize > m_sectorSize ? (m_fileSize - m_sectorSize + m_sectorSize - 1) / m_sectorSize : 0;
    m_miniFatStart = u32(header + 0x3C);
    return readFat(header) && readDirectory(u32(header + 0x30));
}

std::size_t CompoundFile::readSector(sal_uInt32 sector, unsigned char* buffer, unsigned char fill)
{
    std::size_t got = 0;
    if (sector < m_sectorCount)
    {
        sal_uInt64 offset = (sal_uInt64(sector) + 1) * m_sectorSize;
        if (m_stream.Seek(offset) == offset)
            got = m_stream.ReadBytes(buffer, m_sectorSize);
    }
    std::fill(buffer + got, buffer + m_sectorSize, fill);
    return got;
}

bool CompoundFile::readFat(const unsigned char* header)
{
    // The FAT's sectors: up to 109 listed in the header, the rest in the DIFAT chain. No more are
    // read than it takes to describe every sector of the file, whatever the header claims.
    sal_uInt64 wanted = std::min<sal_uInt64>(u32(header + 0x2C), unitsFor(m_sectorCount, m_sectorSize / 4));
    std::vector<sal_uInt32> fatSectors;
    appendTable(fatSectors, header + 0x4C, std::min<sal_uInt64>(wanted, HEADER_FAT_SLOTS));
    std::vector<unsigned char> buffer(m_sectorSize);
    // The DIFAT sectors read so far: a file that claims terabytes has few of them, and a mark
    // per claimed sector would cost memory by the claim.
    std::unordered_set<sal_uInt32> seen;
    const std::size_t slots = m_sectorSize / 4 - 1;
    for (sal_uInt32 difat = u32(header + 0x44);
         fatSectors.size() < wanted && difat < m_sectorCount && seen.insert(difat).second;)
    {
        readSector(difat, buffer.data(), 0xFF);
        appendTable(fatSectors, buffer.data(), std::min<sal_uInt64>(slots, wanted - fatSectors.size()));
        difat = u32(buffer.data() + 4 * slots);
    }
    // A missing or unreadable FAT sector reads as free sectors: chains through it stop there.
    for (sal_uInt32 sector : fatSectors)
    {
        readSector(sector, buffer.data(), 0xFF);
        appendTable(m_fat, buffer.data(), m_sectorSize / 4);
    }
    return true;
}

bool CompoundFile::chain(const std::vector<sal_uInt32>& table, sal_uInt32 start, sal_uInt64 limit,
                         std::vector<sal_uInt32>& sectors, sal_uInt64 needed) const
{
    // limit is the number of sectors there are: no chain of them is longer without a repeat.
    std::vector<bool> seen(std::min<sal_uInt64>(limit, table.size()));
    for (sal_uInt32 current = start; current != END_OF_CHAIN && sectors.size() < needed; current = table[current])
    {
        if (current >= seen.size() || seen[current])
            return false;
        seen[current] = true;
        sectors.push_back(current);
    }
    return true;
}

bool CompoundFile::readDirectory(sal_uInt32 start)
{
    std::vector<sal_uInt32> sectors;
    if (!chain(m_fat, start, m_sectorCount, sectors) || sectors.empty())
        return false;
    std::vector<unsigned char> buffer(m_sectorSize);
    for (sal_uInt32 sector : sectors)
    {
        if (readSector(sector, buffer.data(), 0) != m_sectorSize)
            return false;
        for (std::size_t offset = 0; offset < m_sectorSize; offset += ENTRY_SIZE)
            m_entries.push_back(parseEntry(buffer.data() + offset, m_sectorSize > 512));
    }
    return m_entries[0].kind == ENTRY_ROOT;
}

std::vector<sal_uInt32> CompoundFile::children(sal_uInt32 storage) const
{
    // Each storage's elements form a tree of sibling links below its child link. An element is
    // taken at most once per walk; links out of range or back to a visited entry are ignored.
    std::vector<sal_uInt32> found;
    if (storage >= m_entries.size())
        return found;
    std::vector<bool> seen(m_entries.size());
    seen[storage] = seen[0] = true;
    std::vector<sal_uInt32> pending;
    auto descend = [&](sal_uInt32 link)
    {
        while (link < m_entries.size() && !seen[link])
        {
            seen[link] = true;
            pending.push_back(link);
            link = m_entries[link].left;
        }
    };
    descend(m_entries[storage].child);
    while (!pending.empty())
    {
        sal_uInt32 current = pending.back();
        pending.pop_back();
        sal_uInt8 kind = m_entries[current].kind;
        if (kind == ENTRY_STORAGE || kind == ENTRY_STREAM)
            found.push_back(current);
        descend(m_entries[current].right);
    }
    return found;
}

std::optional<sal_uInt32> CompoundFile::find(sal_uInt32 storage, std::u16string_view name) const
{
    for (sal_uInt32 index : children(storage))
        if (sameName(m_entries[index].name, name))
            return index;
    return std::nullopt;
}

void CompoundFile::readMiniStream()
{
    // The container of the small streams; a defect in it shows as short streams.
    const CompoundEntry& root = m_entries[0];
    std::vector<unsigned char>& bytes = m_miniStream.emplace();
    std::vector<sal_uInt32> sectors;
    chain(m_fat, root.start, m_sectorCount, sectors, unitsFor(root.size, m_sectorSize));
    std::vector<unsigned char> buffer(m_sectorSize);
    for (sal_uInt32 sector : sectors)
    {
        std::size_t got = readSector(sector, buffer.data(), 0);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < m_sectorSize)
            break;
    }
    bytes.resize(std::min<sal_uInt64>(bytes.size(), root.size));
    sectors.clear();
    chain(m_fat, m_miniFatStart, m_sectorCount, sectors);
    for (sal_uInt32 sector : sectors)
    {
        readSector(sector, buffer.data(), 0xFF);
        appendTable(m_miniFat, buffer.data(), m_sectorSize / 4);
    }
}

bool CompoundFile::read(sal_uInt32 index, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const CompoundEntry& entry = m_entries[index];
    if (entry.kind != ENTRY_STREAM)
        return false;
    const bool mini = entry.size < MINI_STREAM_CUTOFF;
    if (mini && !m_miniStream)
        readMiniStream();
    const std::size_t unit = mini ? MINI_SECTOR_SIZE : m_sectorSize;
    const sal_uInt64 units = mini ? unitsFor(m_miniStream->size(), unit) : m_sectorCount;
    std::vector<sal_uInt32> sectors;
    chain(mini ? m_miniFat : m_fat, entry.start, units, sectors, unitsFor(entry.size, unit));
    std::vector<unsigned char> buffer(unit);
    for (sal_uInt32 sector : sectors)
    {
        std::size_t got = 0;
        if (mini)
        {
            std::size_t offset = std::size_t(sector) * unit;
            got = std::min(unit, m_miniStream->size() - offset);
            std::copy_n(m_miniStream->begin() + static_cast<std::ptrdiff_t>(offset), got, buffer.begin());
        }
        else
            got = readSector(sector, buffer.data(), 0);
        std::size_t wanted = static_cast<std::size_t>(std::min<sal_uInt64>(got, entry.size - bytes.size()));
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(wanted));
        if (got < unit)
            break;
    }
    // Whatever ends the walk early (a loop, a sector out of range, a cut-off file) leaves it short.
    return bytes.size() == entry.size;
}
} // namespace componentrt::detail
