/*
 * Builds a rule file in memory from separately grown sections. Adding a rule, table or program
 * puts its texts in one shared pool and keeps only their offsets, and tables and programs answer
 * the index or position that later rules and instructions refer to. They must therefore be added
 * before whatever names them. The build step then lays the sections end to end behind a fixed-size
 * header and records where each one starts.
 */
#include "RuleAssembler.hpp"

#include <algorithm>
#include <stdexcept>

namespace tamsel::test
{
namespace
{
void append32(std::vector<std::uint8_t>& bytes, std::uint32_t value)
{
    // The lowest byte goes first, whatever the host's byte order: 0x0102 becomes 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}
} // namespace

std::uint32_t trigramKey(std::u16string_view three)
{
    // The view must hold at least three units. The remainder plus one lies in 1 to 8191, so it
    // never equals the 0 a RuleSpec starts with. For "abc", (97 * 131 + 98) * 131 + 99 = 1677554,
    // which leaves 6590 and gives 6591.
    return ((std::uint32_t(three[0]) * 131 + three[1]) * 131 + three[2]) % 8191 + 1;
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    // Overwrites four bytes in place, lowest first; at() throws when the offset runs past the end
    // instead of growing the vector.
    for (int k = 0; k < 4; ++k)
        bytes.at(offset + std::size_t(k)) = static_cast<std::uint8_t>(value >> (8 * k));
}

Program& Program::op(std::uint8_t code)
{
    m_bytes.push_back(code);
    return *this;
}

Program& Program::op(std::uint8_t code, std::uint32_t operand)
{
    m_bytes.push_back(code);
    append32(m_bytes, operand);
    return *this;
}

Program& Program::str(std::string_view text) { return op(1, m_owner.pool(text)); }

// A negative number keeps its two's complement bits, so -1 is stored as FF FF FF FF.
Program& Program::num(std::int32_t value) { return op(2, static_cast<std::uint32_t>(value)); }

Program& Program::call(std::uint8_t function, std::uint8_t count)
{
    // Function and count take one byte each here, unlike the 32-bit operand of op().
    m_bytes.insert(m_bytes.end(), {34, function, count});
    return *this;
}

Program& Program::label(const std::string& name)
{
    // Marks the offset of the next instruction, counted from the program's start. Setting a name
    // again moves it for earlier jumps too, since they are resolved only in bytes().
    m_labels[name] = static_cast<std::uint32_t>(m_bytes.size());
    return *this;
}

Program& Program::jump(std::uint8_t code, const std::string& target)
{
    // The operand starts one byte after the opcode, so a jump at offset 10 notes 11. This must be
    // taken before op() appends the opcode and the placeholder 0.
    m_jumps.emplace_back(m_bytes.size() + 1, target);
    return op(code, 0);
}

Program& Program::raw(std::vector<std::uint8_t> bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<std::uint8_t> Program::bytes() const
{
    // Patching a copy leaves the program open to more instructions and further calls. A jump to a
    // label that was never set throws from at().
    std::vector<std::uint8_t> resolved = m_bytes;
    for (const auto& [at, name] : m_jumps)
        put32(resolved, at, m_labels.at(name));
    return resolved;
}

RuleAssembler::RuleAssembler() { m_pool.push_back('\0'); } // offset 0 reads as empty

std::uint32_t RuleAssembler::pool(std::string_view text)
{
    // Equal texts share one offset, and offsets stay valid because the pool only grows. After "ab"
    // at offset 1, the next new text starts at 4.
    if (auto found = m_pooled.find(text); found != m_pooled.end())
        return found->second;
    const auto offset = static_cast<std::uint32_t>(m_pool.size());
    m_pool.append(text).push_back('\0');
    m_pooled.emplace(std::string(text), offset);
    return offset;
}

void RuleAssembler::names(std::string_view configuration, std::string_view display, std::string_view third)
{
    m_names[0] = pool(configuration);
    m_names[1] = pool(display);
    m_names[2] = pool(third);
}

void RuleAssembler::language(std::string_view tag) { m_languages.push_back(pool(tag)); }

void RuleAssembler::option(std::string_view name, bool on) { m_options.emplace_back(pool(name), on ? 1 : 0); }

void RuleAssembler::rule(const RuleSpec& spec)
{
    // A record names its groups by first index and count, so the groups of one rule must stay next
    // to each other in the shared list.
    const auto first = static_cast<std::uint32_t>(m_namedGroups.size());
    for (const auto& [name, group] : spec.m_namedGroups)
        m_namedGroups.emplace_back(pool(name), group);
    const std::uint32_t* f = spec.m_fields;
    // Eleven fields make one record of 44 bytes, and their order here is their order in the file.
    m_rules.push_back({pool(spec.m_pattern), f[0], f[1], pool(spec.m_suggestion), f[2], pool(spec.m_message), f[3],
                       f[4], f[5], first, static_cast<std::uint32_t>(spec.m_namedGroups.size())});
}

std::uint32_t RuleAssembler::set(std::vector<std::string> keys)
{
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b)
              { return std::string_view(a) < std::string_view(b); });
    const auto location = static_cast<std::uint32_t>(m_data.size());
    for (const auto& key : keys)
        append32(m_data, pool(key));
    // The location counts from the start of the data section, not of the file.
    m_tables.push_back({0, static_cast<std::uint32_t>(keys.size()), location, 0});
    return static_cast<std::uint32_t>(m_tables.size() - 1);
}

std::uint32_t RuleAssembler::set(std::string_view key, std::uint32_t copies)
{
    // All entries are equal, so no sorting is needed, and the text is pooled once: each copy adds
    // only four bytes.
    const auto location = static_cast<std::uint32_t>(m_data.size());
    const std::uint32_t offset = pool(key);
    for (std::uint32_t k = 0; k < copies; ++k)
        append32(m_data, offset);
    m_tables.push_back({0, copies, location, 0});
    return static_cast<std::uint32_t>(m_tables.size() - 1);
}

std::uint32_t RuleAssembler::map(std::vector<std::pair<std::string, std::string>> entries)
{
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b)
              { return std::string_view(a.first) < std::string_view(b.first); });
    const auto location = static_cast<std::uint32_t>(m_data.size());
    // Each entry takes eight bytes, the key's offset and then the value's.
    for (const auto& [key, value] : entries)
    {
        append32(m_data, pool(key));
        append32(m_data, pool(value));
    }
    m_tables.push_back({1, static_cast<std::uint32_t>(entries.size()), location, 0});
    return static_cast<std::uint32_t>(m_tables.size() - 1);
}

std::uint32_t RuleAssembler::expression(std::string_view pattern, std::uint32_t flags)
{
    // An expression has no data entries, so its location holds the pattern's pool offset instead.
    // Nothing compiles the pattern here, so an invalid one can be added on purpose.
    m_tables.push_back({2, 0, pool(pattern), flags});
    return static_cast<std::uint32_t>(m_tables.size() - 1);
}

std::uint32_t RuleAssembler::code(const Program& program)
{
    // Positions count from 1, which keeps 0, the default in a RuleSpec, apart from every program.
    // After a first program of 10 bytes, the next one gets 11.
    const auto position = static_cast<std::uint32_t>(m_code.size() + 1);
    const auto bytes = program.bytes();
    m_code.insert(m_code.end(), bytes.begin(), bytes.end());
    return position;
}

std::vector<std::uint8_t> RuleAssembler::build(Layout* layout) const
{
    std::vector<std::uint8_t> body;
    Layout at;
    // The header takes 88 bytes: 8 of signature and 20 fields of 4. A field added below needs this
    // number raised, or every recorded offset would be off.
    auto here = [&] { return static_cast<std::uint32_t>(88 + body.size()); };
    const std::uint32_t languages = here();
    for (auto tag : m_languages)
        append32(body, tag);
    const std::uint32_t options = here();
    for (auto [name, on] : m_options)
        append32(body, name), append32(body, on);
    at.rules = here();
    for (const auto& fields : m_rules)
        for (auto field : fields)
            append32(body, field);
    const std::uint32_t groups = here();
    for (auto [name, group] : m_namedGroups)
        append32(body, name), append32(body, group);
    at.code = here();
    body.insert(body.end(), m_code.begin(), m_code.end());
    at.tables = here();
    for (const auto& t : m_tables)
        append32(body, t.kind), append32(body, t.count), append32(body, t.location), append32(body, t.flags);
    at.data = here();
    body.insert(body.end(), m_data.begin(), m_data.end());
    at.pool = here();
    at.poolLength = static_cast<std::uint32_t>(m_pool.size());
    body.insert(body.end(), m_pool.begin(), m_pool.end());

    std::vector<std::uint8_t> file{'T', 'M', 'S', 'R', 'U', 'L', 0, 0};
    // The order of the header differs from that of the body: the data offset comes last although
    // the data lies before the pool.
    const std::uint32_t fields[] = {3,
                                    0,
                                    m_names[0],
                                    m_names[1],
                                    m_names[2],
                                    static_cast<std::uint32_t>(m_languages.size()),
                                    languages,
                                    static_cast<std::uint32_t>(m_options.size()),
                                    options,
                                    static_cast<std::uint32_t>(m_rules.size()),
                                    at.rules,
                                    static_cast<std::uint32_t>(m_namedGroups.size()),
                                    groups,
                                    at.code,
                                    static_cast<std::uint32_t>(m_code.size()),
                                    static_cast<std::uint32_t>(m_tables.size()),
                                    at.tables,
                                    at.pool,
                                    at.poolLength,
                                    at.data};
    for (auto field : fields)
        append32(file, field);
    file.insert(file.end(), body.begin(), body.end());
    if (layout)
        *layout = at;
    return file;
}
} // namespace tamsel::test
