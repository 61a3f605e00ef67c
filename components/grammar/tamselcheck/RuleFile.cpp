/*
 * Loads a binary rule file into memory, checks its layout and then answers lookups straight from
 * the bytes. open and fromBytes both go through make, which stores the bytes and calls load; load
 * places the regions, checks the pool's final zero, the tables and the rules, and decodes the
 * names. Later calls read records at fixed strides and follow their offsets into the string pool.
 * The regions point into m_bytes, so that vector must stay unchanged once load has run. Lookups
 * lean on the checks made in load, above all on the pool ending in a zero byte.
 */
#include "components/grammar/tamselcheck/RuleFile.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"

#include "platform/componentrt/OslFile.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <unordered_map>

namespace tamsel
{
namespace
{
// Covers the last header field read, four bytes at offset 84, so header() stays inside any file
// that passes the size check.
constexpr std::uint64_t HeaderSize = 88;
// The largest 32-bit value, as the header stores its offsets in 32 bits.
constexpr std::uint64_t MaxFileSize = 4294967295u;
constexpr std::uint32_t MaxTrigramKey = 8191;
constexpr char Magic[8] = {'T', 'M', 'S', 'R', 'U', 'L', 0, 0};

// Assembles a little-endian value byte by byte, so neither the host's byte order nor the alignment
// of p matters: bytes 2C 01 00 00 give 300.
std::uint32_t read32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Malformed bytes do not fail: they decode to replacement characters.
std::u16string decodeUtf8(std::string_view bytes)
{
    rtl::OUString text = rtl::OStringToOUString(bytes, RTL_TEXTENCODING_UTF8, OSTRING_TO_OUSTRING_CVTFLAGS);
    return std::u16string(text.view());
}


// The whole file, or nothing when it cannot be read or its size is out of bounds.
std::optional<std::vector<std::uint8_t>> readWhole(const rtl::OUString& url)
{
    oslFileHandle handle = nullptr;
    if (osl_openFile(url.handle(), &handle, osl_File_OpenFlag_Read) != osl_File_E_None)
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes;
    sal_uInt64 size = 0;
    if (osl_getFileSize(handle, &size) == osl_File_E_None && size >= HeaderSize && size <= MaxFileSize)
    {
        bytes.emplace(size);
        sal_uInt64 done = 0;
        while (bytes && done < size)
        {
            sal_uInt64 got = 0;
            // A read of zero bytes before the expected size counts as a failure, else the loop
            // would never end. Emptying bytes stops the loop and makes the result nullopt.
            if (osl_readFile(handle, bytes->data() + done, size - done, &got) != osl_File_E_None || got == 0)
                bytes.reset();
            done += got;
        }
    }
    osl_closeFile(handle);
    return bytes;
}
} // namespace

std::shared_ptr<RuleFile> RuleFile::open(const rtl::OUString& url)
{
    // Whatever one file costs, the scan goes on to the others.
    try
    {
        auto bytes = readWhole(url);
        return bytes ? make(std::move(*bytes), url) : nullptr;
    }
    catch (const std::exception& error)
    {
        logWarning("rule file " + std::string(url.toUtf8()) + " refused: " + error.what());
    }
    return nullptr;
}

std::shared_ptr<RuleFile> RuleFile::fromBytes(std::vector<std::uint8_t> bytes)
{
    try
    {
        return make(std::move(bytes), rtl::OUString(u"(in memory)"));
    }
    catch (const std::exception& error)
    {
        logWarning(std::string("rule file (in memory) refused: ") + error.what());
    }
    return nullptr;
}

// Takes ownership of the bytes before load runs, as the regions will point into them. Only a
// refusal that gives a reason is logged; a file with the wrong magic, for one, is turned down
// silently.
std::shared_ptr<RuleFile> RuleFile::make(std::vector<std::uint8_t> bytes, const rtl::OUString& source)
{
    if (bytes.size() < HeaderSize || bytes.size() > MaxFileSize)
        return nullptr;
    std::shared_ptr<RuleFile> file(new RuleFile);
    file->m_bytes = std::move(bytes);
    std::string why;
    if (file->load(why))
        return file;
    if (!why.empty())
        logWarning("rule file " + std::string(source.toUtf8()) + " refused: " + why);
    return nullptr;
}

std::uint32_t RuleFile::header(unsigned offset) const { return read32(m_bytes.data() + offset); }

// The order matters. The regions must be placed before anything is read through them, and the
// pool's final zero must be confirmed before the first poolString, whose strlen relies on it. A
// false return with why left empty means a refusal without a log line.
bool RuleFile::load(std::string& why)
{
    if (std::memcmp(m_bytes.data(), Magic, sizeof Magic) != 0 || header(8) != 3)
        return false;
    if (!placeRegions())
        return false;
    if (m_pool.length == 0 || m_pool.data[m_pool.length - 1] != 0)
        return false;
    m_configurationName = rtl::OUString(poolString(header(16)));
    m_displayName = rtl::OUString(poolString(header(20)));
    m_thirdName = rtl::OUString(poolString(header(24)));
    if (!decodeNames(m_languageList, 4, "language tag", m_languages, why))
        return false;
    if (!tablesSound())
        return false;
    for (std::uint32_t i = 0; i < ruleCount(); ++i)
        if (!ruleSound(rule(i)))
            return false;
    if (!decodeNames(m_options, 8, "option name", m_optionNames, why))
        return false;
    if (!decodeNames(m_namedGroups, 8, "group name", m_groupNames, why))
        return false;
    for (std::uint32_t i = 0; i < optionCount(); ++i)
        m_optionIndex.emplace(m_optionNames[i].view(), static_cast<int>(i));
    // A file without a configuration name or without rules is refused even if all its regions are
    // in order.
    return !m_configurationName.isEmpty() && ruleCount() != 0;
}

// The name's pool offset is the first field of each entry, and stride steps over the rest: 4 for
// plain offsets, 8 for two-field records. An offset outside the pool decodes to an empty name and
// is no error; only a name over MaxNameUnits stops the load.
bool RuleFile::decodeNames(const Region& region, std::uint64_t stride, const char* what,
                           std::vector<rtl::OUString>& names, std::string& why) const
{
    // Entries may all name one string: each is decoded once and the copies share it.
    std::unordered_map<std::uint32_t, rtl::OUString> decoded;
    // placeRegions has already held the count to what fits in the file, which bounds this
    // allocation.
    names.reserve(region.count);
    for (std::uint64_t i = 0; i < region.count; ++i)
    {
        const std::uint32_t offset = read32(region.data + i * stride);
        auto [known, fresh] = decoded.try_emplace(offset);
        if (fresh)
        {
            auto name = poolString(offset, MaxNameUnits);
            if (!name)
            {
                why = std::string(what) + " " + std::to_string(i) + " is longer than " +
                      std::to_string(MaxNameUnits) + " characters";
                return false;
            }
            known->second = rtl::OUString(*name);
        }
        names.push_back(known->second);
    }
    return true;
}

// Turns header fields into regions, each checked to lie within the file. Regions are not checked
// against each other, so they may overlap.
bool RuleFile::placeRegions()
{
    const std::uint64_t size = m_bytes.size();
    const std::uint32_t poolOffset = header(76);
    const std::uint32_t dataOffset = header(84);
    struct Place
    {
        Region* region;
        std::uint32_t offset;
        std::uint64_t count;
        std::uint64_t elementSize;
    };
    // Mind the field order: for the code and the pool the offset comes before the length in the
    // header, while the other counted regions have their count first.
    const Place places[] = {
        {&m_languageList, header(32), header(28), 4},
        {&m_options, header(40), header(36), 8},
        {&m_rules, header(48), header(44), 44},
        {&m_namedGroups, header(56), header(52), 8},
        {&m_code, header(60), header(64), 1},
        {&m_tables, header(72), header(68), 16},
        {&m_data, dataOffset, poolOffset > dataOffset ? std::uint64_t(poolOffset - dataOffset) : 0, 1},
        {&m_pool, poolOffset, header(80), 1},
    };
    for (const Place& place : places)
    {
        // A 32-bit count times at most 44 cannot overflow 64 bits. Testing the offset first keeps
        // size - place.offset from wrapping.
        const std::uint64_t length = place.count * place.elementSize;
        if (place.offset > size || length > size - place.offset)
            return false;
        *place.region = Region{m_bytes.data() + place.offset, place.count, length};
    }
    return true;
}

bool RuleFile::tablesSound() const
{
    for (std::uint32_t i = 0; i < tableCount(); ++i)
    {
        const TableDescriptor t = table(i);
        // An expression's location is an offset into the pool; for the other kinds it is an offset
        // into the data region.
        if (t.kind == Expression)
        {
            if (t.location >= m_pool.length)
                return false;
            continue;
        }
        // A map entry is a key offset and a value offset, a set entry one offset: 3 map entries
        // need 24 bytes. The string offsets inside the entries are not checked here; the pool
        // readers treat one out of range as an empty string.
        const std::uint64_t entrySize = t.kind == SortedMap ? 8 : 4;
        if (t.location > m_data.length || m_data.length - t.location < std::uint64_t(t.count) * entrySize)
            return false;
    }
    return true;
}

// A rule's named groups are walked per match: a run outside the table would cost up to 2^32
// lookups for every match.
bool RuleFile::ruleSound(const RuleRecord& rule) const
{
    if (rule.trigramKey > MaxTrigramKey)
        return false;
    // Added in 64 bits, as a 32-bit sum could wrap round to a small number and pass.
    return rule.namedGroupCount == 0
           || std::uint64_t(rule.firstNamedGroup) + rule.namedGroupCount <= m_namedGroups.count;
}

// Has no bounds check: callers test the record's index first.
std::uint32_t RuleFile::word(const Region& region, std::uint64_t byteOffset, unsigned field) const
{
    return read32(region.data + byteOffset + field * 4);
}

std::string_view RuleFile::poolBytes(std::uint32_t offset) const
{
    if (offset >= m_pool.length)
        return {};
    // The pool's last byte is zero, so the string ends inside it.
    const char* start = reinterpret_cast<const char*>(m_pool.data + offset);
    return std::string_view(start, std::strlen(start));
}

// Reads at most the given number of bytes. A string without a zero among them comes back cut, so a
// caller that must know has to judge by the length.
std::string_view RuleFile::poolBytes(std::uint32_t offset, std::size_t most) const
{
    if (offset >= m_pool.length)
        return {};
    const char* start = reinterpret_cast<const char*>(m_pool.data + offset);
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(m_pool.length - offset, most));
    const void* end = std::memchr(start, 0, available);
    return std::string_view(start, end ? static_cast<const char*>(end) - start : available);
}

std::u16string RuleFile::poolString(std::uint32_t offset) const { return decodeUtf8(poolBytes(offset)); }

// Every unit decoded takes at most three bytes (a broken sequence of three bytes is one
// replacement), so more bytes than three times the units allowed are too long before decoding.
constexpr std::size_t MaxBytesPerUnit = 3;

std::optional<std::u16string> RuleFile::poolString(std::uint32_t offset, std::size_t maxUnits) const
{
    // One unit more than allowed is read, so that a cut string shows. For maxUnits = 4 that is 15
    // bytes: a string cut there has 15 / 3 = 5 > 4 and is refused, while one of 14 bytes was read
    // whole. The first branch keeps the product from overflowing.
    const std::size_t most = maxUnits >= std::numeric_limits<std::size_t>::max() / MaxBytesPerUnit - 1
                                 ? std::numeric_limits<std::size_t>::max()
                                 : (maxUnits + 1) * MaxBytesPerUnit;
    const std::string_view bytes = poolBytes(offset, most);
    if (bytes.size() / MaxBytesPerUnit > maxUnits)
        return std::nullopt;
    std::u16string text = decodeUtf8(bytes);
    // The byte test lets short sequences through: 12 ASCII bytes pass it for maxUnits = 4 but
    // decode to 12 units.
    if (text.size() > maxUnits)
        return std::nullopt;
    return text;
}

std::u16string RuleFile::poolStringStart(std::uint32_t offset, std::size_t units) const
{
    // A sequence cut at the end of the bytes read decodes as one replacement behind them.
    std::u16string text = decodeUtf8(poolBytes(offset, (units + 1) * MaxBytesPerUnit));
    text.resize(std::min(text.size(), units));
    return text;
}

// Eleven fields of four bytes make the stride of 44. An index out of range yields a default
// record.
RuleRecord RuleFile::rule(std::uint32_t index) const
{
    if (index >= m_rules.count)
        return {};
    const std::uint64_t at = std::uint64_t(index) * 44;
    auto f = [&](unsigned field) { return word(m_rules, at, field); };
    return {f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8), f(9), f(10)};
}

OptionRecord RuleFile::option(std::uint32_t index) const
{
    if (index >= m_options.count)
        return {};
    return {word(m_options, std::uint64_t(index) * 8, 0), word(m_options, std::uint64_t(index) * 8, 1)};
}

NamedGroupRecord RuleFile::namedGroup(std::uint32_t index) const
{
    if (index >= m_namedGroups.count)
        return {};
    return {word(m_namedGroups, std::uint64_t(index) * 8, 0), word(m_namedGroups, std::uint64_t(index) * 8, 1)};
}

const rtl::OUString& RuleFile::namedGroupName(std::uint32_t index) const
{
    // Static, so that the reference returned for a missing name stays valid after the call.
    static const rtl::OUString none;
    return index < m_groupNames.size() ? m_groupNames[index] : none;
}

// Unlike rule() and option(), this does not check its index, which must be below tableCount().
TableDescriptor RuleFile::table(std::uint32_t index) const
{
    const std::uint64_t at = std::uint64_t(index) * 16;
    return {word(m_tables, at, 0), word(m_tables, at, 1), word(m_tables, at, 2), word(m_tables, at, 3)};
}

rtl::OUString RuleFile::optionName(std::uint32_t index) const
{
    return index < m_optionNames.size() ? m_optionNames[index] : rtl::OUString();
}

int RuleFile::optionIndex(std::u16string_view name) const
{
    auto found = m_optionIndex.find(name);
    return found == m_optionIndex.end() ? -1 : found->second;
}

// Unsigned byte order, a prefix first: what string_view's comparison does on char_traits<char>,
// reading no more of a long key than the wanted one's length and one byte.
int RuleFile::compareKey(std::uint32_t offset, std::string_view key) const
{
    // An offset outside the pool compares as an empty string, as poolBytes reads it.
    if (offset >= m_pool.length)
        return key.empty() ? 0 : -1;
    // The pool's last byte is zero, so the string ends inside it.
    const char* entry = reinterpret_cast<const char*>(m_pool.data + offset);
    std::size_t i = 0;
    for (; i < key.size(); ++i)
    {
        if (entry[i] == '\0')
            return -1;
        // Plain char may be signed; without the casts, bytes from 0x80 up could sort before ASCII.
        const auto a = static_cast<unsigned char>(entry[i]);
        const auto b = static_cast<unsigned char>(key[i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
    // The whole key matched. If the entry goes on it sorts after the key: "abc" against the key
    // "ab" gives 1.
    return entry[i] == '\0' ? 0 : 1;
}

// Binary search over the half-open range [low, high), which relies on the entries being sorted in
// compareKey's order. With 5 entries it looks at 2 first, then at 4 if that one sorts before the
// key or at 1 if after. Returns the entry's index, or -1.
std::int64_t RuleFile::search(const TableDescriptor& t, std::string_view key) const
{
    const std::uint64_t entrySize = t.kind == SortedMap ? 8 : 4;
    const std::uint8_t* entries = m_data.data + t.location;
    std::uint64_t low = 0;
    std::uint64_t high = t.count;
    while (low < high)
    {
        const std::uint64_t middle = low + (high - low) / 2;
        const int order = compareKey(read32(entries + middle * entrySize), key);
        if (order == 0)
            return static_cast<std::int64_t>(middle);
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

bool RuleFile::tableContains(std::uint32_t index, std::string_view key) const
{
    if (index >= tableCount())
        return false;
    const TableDescriptor t = table(index);
    return (t.kind == SortedSet || t.kind == SortedMap) && search(t, key) >= 0;
}

std::optional<std::u16string> RuleFile::tableValue(std::uint32_t index, std::string_view key) const
{
    bool refused = false;
    // With no limit on the length the value cannot be refused, so the flag is dropped.
    return tableValue(index, key, std::numeric_limits<std::size_t>::max(), refused);
}

// Both a missing key and a value that is too long give nullopt; refused is set only for the latter
// and is otherwise left as it was.
std::optional<std::u16string> RuleFile::tableValue(std::uint32_t index, std::string_view key, std::size_t maxUnits,
                                                   bool& refused) const
{
    if (index >= tableCount())
        return std::nullopt;
    const TableDescriptor t = table(index);
    if (t.kind != SortedMap)
        return std::nullopt;
    const std::int64_t found = search(t, key);
    if (found < 0)
        return std::nullopt;
    // The value's offset is the second half of the 8-byte entry: for entry 3 it lies 28 bytes past
    // the table's location.
    auto value = poolString(read32(m_data.data + t.location + std::uint64_t(found) * 8 + 4), maxUnits);
    if (!value)
        refused = true;
    return value;
}

// Zero for a bad index and for every kind but SortedSet, so the single test k >= tableSize(index)
// in the item readers covers index, kind and position at once.
std::uint32_t RuleFile::tableSize(std::uint32_t index) const
{
    if (index >= tableCount())
        return 0;
    const TableDescriptor t = table(index);
    return t.kind == SortedSet ? t.count : 0;
}

// Call only after k has been tested against tableSize(index); the 4-byte stride fits sets alone.
std::uint32_t RuleFile::itemOffset(std::uint32_t index, std::uint32_t k) const
{
    return read32(m_data.data + table(index).location + std::uint64_t(k) * 4);
}

std::u16string RuleFile::tableItem(std::uint32_t index, std::uint32_t k) const
{
    if (k >= tableSize(index))
        return {};
    return poolString(itemOffset(index, k));
}

// An item that does not exist is an empty string; nullopt means only that the item is longer than
// maxUnits.
std::optional<std::u16string> RuleFile::tableItem(std::uint32_t index, std::uint32_t k, std::size_t maxUnits) const
{
    if (k >= tableSize(index))
        return std::u16string();
    return poolString(itemOffset(index, k), maxUnits);
}

// Gives the item's text up to its first space or its end; an item that starts with a space gives
// an empty word. As in tableItem, nullopt stands for too long, not for missing.
std::optional<std::u16string> RuleFile::tableItemWord(std::uint32_t index, std::uint32_t k,
                                                      std::size_t maxUnits) const
{
    if (k >= tableSize(index))
        return std::u16string();
    const std::uint32_t offset = itemOffset(index, k);
    if (offset >= m_pool.length)
        return std::u16string();
    // A space byte is never part of a sequence, so the word decodes alone as it does in the whole.
    const char* start = reinterpret_cast<const char*>(m_pool.data + offset);
    const std::size_t most = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_pool.length - offset, (std::uint64_t(maxUnits) + 1) * MaxBytesPerUnit));
    std::size_t length = 0;
    while (length < most && start[length] != ' ' && start[length] != '\0')
        ++length;
    // For maxUnits = 3 the scan stops after 12 bytes at the latest, and 12 / 3 = 4 > 3 refuses the
    // word, so a word cut by the scan is never decoded.
    if (length / MaxBytesPerUnit > maxUnits)
        return std::nullopt;
    std::u16string word = decodeUtf8(std::string_view(start, length));
    if (word.size() > maxUnits)
        return std::nullopt;
    return word;
}

// Positions count from 1: position 1 is the first byte, and one equal to the region's length is
// the last. Zero and anything beyond give nullptr.
const std::uint8_t* RuleFile::codeAt(std::uint32_t position) const
{
    if (position == 0 || position > m_code.length)
        return nullptr;
    return m_code.data + (position - 1);
}
} // namespace tamsel
