// A test-only assembler of compiled rule files: pooled strings, byte-sorted tables, programs
// with labels resolved as jumps relative to their entry, and the raw layout for tests that
// break a file on purpose. Used on one thread by one test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::test
{
class RuleAssembler;

// The trigram key of three UTF-16 units (lower-case them first, as the checker does).
std::uint32_t trigramKey(std::u16string_view three);

void put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);

class Program
{
public:
    explicit Program(RuleAssembler& owner) : m_owner(owner) {}
    Program& op(std::uint8_t code);
    Program& op(std::uint8_t code, std::uint32_t operand);
    Program& str(std::string_view text); // pushes a pool string
    Program& num(std::int32_t value);
    Program& call(std::uint8_t function, std::uint8_t count);
    Program& label(const std::string& name);
    Program& jump(std::uint8_t code, const std::string& label);
    Program& raw(std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> bytes() const;

private:
    RuleAssembler& m_owner;
    std::vector<std::uint8_t> m_bytes;
    std::map<std::string, std::uint32_t> m_labels;
    std::vector<std::pair<std::size_t, std::string>> m_jumps; // operand offset, label
};

// One rule record, built fluently: RuleSpec("a+").flags(2).suggestion("b").
class RuleSpec
{
public:
    explicit RuleSpec(std::string pattern) : m_pattern(std::move(pattern)) {}
    RuleSpec& flags(std::uint32_t value) { return set(m_fields[0], value); }
    RuleSpec& trigramKey(std::uint32_t value) { return set(m_fields[1], value); }
    RuleSpec& suggestionProgram(std::uint32_t position) { return set(m_fields[2], position); }
    RuleSpec& messageProgram(std::uint32_t position) { return set(m_fields[3], position); }
    RuleSpec& conditionProgram(std::uint32_t position) { return set(m_fields[4], position); }
    RuleSpec& errorGroup(std::uint32_t group) { return set(m_fields[5], group); }
    RuleSpec& suggestion(std::string text)
    {
        m_suggestion = std::move(text);
        return *this;
    }
    RuleSpec& message(std::string text)
    {
        m_message = std::move(text);
        return *this;
    }
    RuleSpec& named(std::vector<std::pair<std::string, std::uint32_t>> groups)
    {
        m_namedGroups = std::move(groups);
        return *this;
    }

private:
    friend class RuleAssembler;
    RuleSpec& set(std::uint32_t& field, std::uint32_t value)
    {
        field = value;
        return *this;
    }
    std::string m_pattern, m_suggestion, m_message;
    std::uint32_t m_fields[6] = {0, 0, 0, 0, 0, 0}; // flags, trigram, programs, error group
    std::vector<std::pair<std::string, std::uint32_t>> m_namedGroups;
};

// Where build() put each part (file offsets).
struct Layout
{
    std::uint32_t rules = 0, tables = 0, data = 0, pool = 0, poolLength = 0, code = 0;
};

class RuleAssembler
{
public:
    RuleAssembler();
    std::uint32_t pool(std::string_view text);
    void names(std::string_view configuration, std::string_view display, std::string_view third = "");
    void language(std::string_view tag);
    void option(std::string_view name, bool on);
    void rule(const RuleSpec& spec);
    std::uint32_t set(std::vector<std::string> keys);
    // A set of copies entries that all name one pooled key.
    std::uint32_t set(std::string_view key, std::uint32_t copies);
    std::uint32_t map(std::vector<std::pair<std::string, std::string>> entries);
    std::uint32_t expression(std::string_view pattern, std::uint32_t flags = 0);
    std::uint32_t code(const Program& program); // answers the code position
    Program program() { return Program(*this); }

    std::vector<std::uint8_t> build(Layout* layout = nullptr) const;

private:
    struct Table
    {
        std::uint32_t kind, count, location, flags;
    };
    std::string m_pool;
    std::map<std::string, std::uint32_t, std::less<>> m_pooled;
    std::uint32_t m_names[3] = {0, 0, 0};
    std::vector<std::uint32_t> m_languages;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_options;
    std::vector<std::vector<std::uint32_t>> m_rules;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_namedGroups;
    std::vector<Table> m_tables;
    std::vector<std::uint8_t> m_data;
    std::vector<std::uint8_t> m_code;
};
} // namespace tamsel::test
