// tamsel::RuleFile: one compiled rule file, read whole into memory and checked once at open;
// answers lookups in place. Immutable after open, so any thread may read it; shared by the
// rule set that uses it.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel
{
struct RuleRecord
{
    std::uint32_t pattern = 0; // pool offset; the text is also the rule's identifier
    std::uint32_t flags = 0;   // ICU flags; bit 2 means case adaptation of suggestions
    std::uint32_t trigramKey = 0;
    std::uint32_t suggestionTemplate = 0;
    std::uint32_t suggestionProgram = 0;
    std::uint32_t messageTemplate = 0;
    std::uint32_t messageProgram = 0;
    std::uint32_t conditionProgram = 0;
    std::uint32_t errorGroup = 0;
    std::uint32_t firstNamedGroup = 0;
    std::uint32_t namedGroupCount = 0;
};

struct OptionRecord
{
    std::uint32_t name = 0;
    std::uint32_t defaultValue = 0;
};

struct NamedGroupRecord
{
    std::uint32_t name = 0;
    std::uint32_t group = 0;
};

enum TableKind : std::uint32_t
{
    SortedSet = 0,
    SortedMap = 1,
    Expression = 2
};

struct TableDescriptor
{
    std::uint32_t kind = 0;
    std::uint32_t count = 0;
    std::uint32_t location = 0; // data-area offset (sets, maps) or pool offset (expressions)
    std::uint32_t flags = 0;
};

class RuleFile
{
public:
    // Nothing when the file cannot be read or fails a check; never throws. A file refused for
    // what it would cost (a name longer than MaxNameUnits, not enough memory) is logged.
    static std::shared_ptr<RuleFile> open(const rtl::OUString& url);
    static std::shared_ptr<RuleFile> fromBytes(std::vector<std::uint8_t> bytes);

    // Language tags, option names and group names are short; a longer one would cost each of the
    // entries that name it its whole length.
    static constexpr std::size_t MaxNameUnits = 256;

    std::u16string poolString(std::uint32_t offset) const;
    // Nothing when the string is longer than maxUnits UTF-16 units; one whose bytes alone say so
    // is not decoded, and no more of it is read than those bytes.
    std::optional<std::u16string> poolString(std::uint32_t offset, std::size_t maxUnits) const;
    // The first units of a pool string, decoded from no more bytes than they need.
    std::u16string poolStringStart(std::uint32_t offset, std::size_t units) const;
    RuleRecord rule(std::uint32_t index) const;
    OptionRecord option(std::uint32_t index) const;
    NamedGroupRecord namedGroup(std::uint32_t index) const;
    // The name of named group index, decoded at open; empty past the count.
    const rtl::OUString& namedGroupName(std::uint32_t index) const;
    TableDescriptor table(std::uint32_t index) const;
    int optionIndex(std::u16string_view name) const;
    // The name of option index, decoded at open; empty past the count.
    rtl::OUString optionName(std::uint32_t index) const;

    bool tableContains(std::uint32_t table, std::string_view key) const;
    std::optional<std::u16string> tableValue(std::uint32_t table, std::string_view key) const;
    // As tableValue; nothing and refused set when the value is longer than maxUnits.
    std::optional<std::u16string> tableValue(std::uint32_t table, std::string_view key, std::size_t maxUnits,
                                             bool& refused) const;
    std::uint32_t tableSize(std::uint32_t table) const;
    std::u16string tableItem(std::uint32_t table, std::uint32_t k) const;
    // Entry k of a kind 0 table as tableItem gives it, within maxUnits; nothing beyond.
    std::optional<std::u16string> tableItem(std::uint32_t table, std::uint32_t k, std::size_t maxUnits) const;
    // The text of entry k of a kind 0 table up to its first space, read no further than that, or
    // nothing when it is longer than maxUnits: a long entry costs only what its first word needs.
    std::optional<std::u16string> tableItemWord(std::uint32_t table, std::uint32_t k, std::size_t maxUnits) const;

    // The code byte of a 1-based code position, or null for no program.
    const std::uint8_t* codeAt(std::uint32_t position) const;
    const std::uint8_t* codeEnd() const { return m_code.data + m_code.length; }

    std::uint32_t ruleCount() const { return m_rules.count; }
    std::uint32_t optionCount() const { return m_options.count; }
    std::uint32_t tableCount() const { return m_tables.count; }
    const rtl::OUString& configurationName() const { return m_configurationName; }
    const rtl::OUString& displayName() const { return m_displayName; }
    const std::vector<rtl::OUString>& languages() const { return m_languages; }

private:
    struct Region
    {
        const std::uint8_t* data = nullptr;
        std::uint64_t count = 0;  // elements
        std::uint64_t length = 0; // bytes
    };

    static std::shared_ptr<RuleFile> make(std::vector<std::uint8_t> bytes, const rtl::OUString& source);
    // False when a check fails; why is set where the refusal is worth a warning.
    bool load(std::string& why);
    // The names of a list (languages, options, named groups), each pool string decoded once; false and why
    // set when one is longer than MaxNameUnits.
    bool decodeNames(const Region& region, std::uint64_t stride, const char* what, std::vector<rtl::OUString>& names,
                     std::string& why) const;
    bool placeRegions();
    bool tablesSound() const;
    bool ruleSound(const RuleRecord& rule) const;
    std::uint32_t word(const Region& region, std::uint64_t index, unsigned field) const;
    std::string_view poolBytes(std::uint32_t offset) const;
    // The bytes of a pool string up to its zero byte, or up to most bytes when it is longer.
    std::string_view poolBytes(std::uint32_t offset, std::size_t most) const;
    // The pool offset of entry k of a kind 0 table; the caller checks k.
    std::uint32_t itemOffset(std::uint32_t table, std::uint32_t k) const;
    int compareKey(std::uint32_t offset, std::string_view key) const;
    // Index of the entry whose key equals the wanted one, or -1.
    std::int64_t search(const TableDescriptor& table, std::string_view key) const;
    std::uint32_t header(unsigned offset) const;

    std::vector<std::uint8_t> m_bytes;
    rtl::OUString m_configurationName;
    rtl::OUString m_displayName;
    rtl::OUString m_thirdName;
    std::vector<rtl::OUString> m_languages;
    std::vector<rtl::OUString> m_optionNames;
    std::vector<rtl::OUString> m_groupNames; // one per named group record, sharing equal names
    std::map<std::u16string, int, std::less<>> m_optionIndex;
    Region m_languageList, m_options, m_rules, m_namedGroups, m_code, m_tables, m_data, m_pool;
};
} // namespace tamsel
