/*
 * Runs a rule's byte-coded program as a small stack machine over the text and regex match held in
 * the check context. runRuleProgram finds the entry byte and hands it to a Machine, whose loop
 * takes one opcode at a time and sends it to the value, string or table handler. Handlers exchange
 * data through the value stack, and opcode 0 takes its top as the answer. Steps, string units and
 * time are limited per run and per paragraph through the context's shared budget and deadline. A
 * null answer can be a real result, a fault in the code or a reached limit, and the separate cut
 * flag tells the caller about the last of these.
 */
#include "components/grammar/tamselcheck/RuleProgram.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/MatchText.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"
#include "components/grammar/tamselcheck/RuleFile.hpp"
#include "components/grammar/tamselcheck/TextSearch.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <unordered_map>

namespace tamsel
{
namespace
{
// Counted by tick: one for each opcode, and one more for each round of a counted replacement.
constexpr std::uint32_t StepBudget = 100000;
constexpr std::size_t StackCap = 4096;
constexpr std::size_t StringCap = MaxStringUnits;
// Units of string a run may build in all, so that a loop over near-cap strings stays quick.
constexpr std::size_t WorkCap = 4194304;
constexpr std::uint8_t LastOpcode = 35;

RuleValue stringValue(std::u16string text)
{
    RuleValue value;
    value.kind = RuleValue::String;
    value.text = std::move(text);
    return value;
}

RuleValue truthValue(bool truth)
{
    RuleValue value;
    value.kind = RuleValue::Truth;
    value.truth = truth;
    return value;
}

// A table reference is a table number held in the integer field under its own kind, so opcode 5
// uses this builder with that kind instead of Integer.
RuleValue integerValue(std::int32_t integer, std::int32_t kind = RuleValue::Integer)
{
    RuleValue value;
    value.kind = kind;
    value.integer = integer;
    return value;
}


bool sameValue(const RuleValue& a, const RuleValue& b)
{
    return a.kind == b.kind && a.text == b.text && a.integer == b.integer;
}

// Runs one program; every fault ends it with null.
class Machine
{
public:
    // m_end is the end of the file's whole code area, because a program carries no length of its
    // own; opcode 0 is what ends it. The context is held by reference and must outlive the
    // machine.
    Machine(CheckContext& context, const std::uint8_t* entry)
        : m_context(context), m_entry(entry), m_end(context.file->codeEnd()), m_ip(entry)
    {
        m_stack.reserve(8);
    }

    RuleValue run();
    // A limit stopped the run before its end.
    bool cut() const { return m_cut; }

private:
    // The step methods return false to stop the run at once. They may also return true after push
    // has set m_cut, since run tests the flags before it fetches the next opcode.
    bool step(std::uint8_t opcode);
    bool stepValues(std::uint8_t opcode);
    bool stepStrings(std::uint8_t opcode);
    bool stepTables(std::uint8_t opcode);
    std::uint32_t operand32();
    std::uint8_t operand8();
    bool jump(std::uint32_t target);
    RuleValue pop();
    void push(RuleValue value);
    bool tick();
    bool charge(std::size_t units);
    void pushString(std::u16string text);
    RuleValue groupText(std::int32_t group);
    std::int32_t groupOffset(std::int32_t group, bool start) const;
    std::u16string replaced(const RuleValue& subject, const RuleValue& from, const RuleValue& to,
                            const RuleValue& count);
    std::u16string translated(std::u16string subject, std::u16string_view from, std::u16string_view to) const;
    RuleValue sliced(const RuleValue& subject, const RuleValue& start, const RuleValue& end) const;
    RuleValue indexed(const RuleValue& container, const RuleValue& key);
    bool contains(const RuleValue& needle, const RuleValue& haystack) const;
    RuleValue tableMatch(std::uint32_t table, const RuleValue& subject, bool anywhere) const;
    std::u16string tableReplace(std::uint32_t table, const RuleValue& subject, const RuleValue& replacement);

    CheckContext& m_context;
    // Base of jump targets, which count from the program's first byte and not from the start of
    // the code area.
    const std::uint8_t* m_entry;
    const std::uint8_t* m_end;
    const std::uint8_t* m_ip;
    std::vector<RuleValue> m_stack;
    std::uint32_t m_steps = 0;
    // Units charged so far by this run. It only grows: popping a string gives nothing back, so a
    // loop that builds and drops strings still reaches WorkCap.
    std::size_t m_work = 0;
    bool m_error = false; // the code is at fault
    bool m_cut = false;   // a limit stopped the run
    // Set by opcode 0 alone; without it the run has no answer.
    bool m_done = false;
    RuleValue m_result;
};

RuleValue Machine::run()
{
    while (m_ip < m_end && !m_error && !m_cut && !m_done)
    {
        if (!tick())
            return {};
        const std::uint8_t opcode = *m_ip++;
        // Opcodes above LastOpcode are turned away here, which lets the default branch of each
        // handler stand for exactly one opcode.
        if (opcode > LastOpcode || !step(opcode))
            return {};
    }
    // An expression that the deadline stopped answered no match, which is not the program's answer.
    m_cut |= m_context.deadline.cut();
    // Code that runs off the end without opcode 0 leaves m_done false and so yields null, even
    // with values on the stack.
    return m_done && !m_error && !m_cut ? std::move(m_result) : RuleValue();
}

// Reads four bytes, lowest first, one at a time, so neither alignment nor the host's byte order
// matters: 2C 01 00 00 gives 300. Too few bytes left sets m_error and gives 0, which is also a
// valid operand, so a caller that acts on the value at once must test m_error first.
std::uint32_t Machine::operand32()
{
    if (m_end - m_ip < 4)
    {
        m_error = true;
        return 0;
    }
    const std::uint8_t* p = m_ip;
    m_ip += 4;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint8_t Machine::operand8()
{
    if (m_ip >= m_end)
    {
        m_error = true;
        return 0;
    }
    return *m_ip++;
}

bool Machine::jump(std::uint32_t target)
{
    // A truncated operand reads as 0, itself a valid target, hence the m_error test. The target is
    // unsigned, so a jump can't land before the entry, and it must stay below the end of the code
    // area.
    if (m_error || target >= static_cast<std::uint64_t>(m_end - m_entry))
        return false;
    m_ip = m_entry + target;
    return true;
}

// An empty stack gives null and is not a fault, so an opcode that lacks operands works on nulls.
RuleValue Machine::pop()
{
    if (m_stack.empty())
        return {};
    RuleValue top = std::move(m_stack.back());
    m_stack.pop_back();
    return top;
}

// One step of this run and of the paragraph; false once either budget is spent or the deadline
// has passed.
bool Machine::tick()
{
    ParagraphBudget& paragraph = m_context.budget;
    // The count is compared before it is raised, so a run gets exactly 100000 steps and the next
    // request cuts it. The paragraph's count is shared between runs, so many short programs can
    // use it up together.
    if (m_steps >= StepBudget || paragraph.spent() || m_context.deadline.passed())
    {
        m_cut = true;
        return false;
    }
    ++m_steps;
    ++paragraph.steps;
    return true;
}

bool Machine::charge(std::size_t units)
{
    // Both totals are raised before the test, and reaching a limit exactly is still allowed. The
    // result is also false when an earlier limit has already set m_cut.
    m_work += units;
    m_context.budget.work += units;
    if (m_work > WorkCap || m_context.budget.work > ParagraphBudget::MaxWork)
        m_cut = true;
    return !m_cut;
}

void Machine::push(RuleValue value)
{
    // Charges the units of the text and of the list items; numbers, truths and nulls cost nothing
    // but still take a stack slot. On refusal the value is dropped and m_cut is the only sign of
    // it, since push returns nothing.
    std::size_t units = value.text.size();
    for (const auto& item : value.list)
        units += item.size();
    if (m_stack.size() >= StackCap || !charge(units))
    {
        m_cut = true;
        return;
    }
    m_stack.push_back(std::move(value));
}

// Adds the per-string cap, which push doesn't test. Handlers that call push directly must already
// know that their string fits.
void Machine::pushString(std::u16string text)
{
    if (text.size() > StringCap)
    {
        m_cut = true;
        return;
    }
    push(stringValue(std::move(text)));
}

bool Machine::step(std::uint8_t opcode)
{
    // Ranges are 0 to 20 and 35 for values, 21 to 30 for strings and 31 to 34 for tables. Opcode
    // 35 must be picked out first or it would fall through to the table handler.
    if (opcode <= 20 || opcode == 35)
        return stepValues(opcode);
    if (opcode <= 30)
        return stepStrings(opcode);
    return stepTables(opcode);
}

bool Machine::stepValues(std::uint8_t opcode)
{
    switch (opcode)
    {
    case 0:
        // The top is copied and whatever lies below it is ignored; an empty stack makes the answer
        // null.
        m_result = m_stack.empty() ? RuleValue() : m_stack.back();
        m_done = true;
        return true;
    case 1:
    {
        auto text = m_context.file->poolString(operand32(), StringCap);
        if (!text)
        {
            m_cut = true;
            return false;
        }
        push(stringValue(std::move(*text)));
        return true;
    }
    case 2: push(integerValue(static_cast<std::int32_t>(operand32()))); return true;
    case 3: push(truthValue(operand32() != 0)); return true;
    case 4: case 8: push({}); return true;
    case 5: push(integerValue(static_cast<std::int32_t>(operand32()), RuleValue::TableReference)); return true;
    case 6: case 7:
        // Tested before the copy, so a text over the cap is never duplicated just to be refused.
        if (m_context.text.size() > StringCap)
        {
            m_cut = true;
            return false;
        }
        push(stringValue(std::u16string(m_context.text)));
        return true;
    case 9: push(stringValue(std::u16string(m_context.locale.Language.view()))); return true;
    case 10: push(stringValue(std::u16string(m_context.locale.Country.view()))); return true;
    case 11: case 12: case 13:
    {
        const auto group = static_cast<std::int32_t>(operand32());
        // Stops a truncated operand from being taken for group 0, the whole match.
        if (m_error)
            return false;
        push(opcode == 11 ? groupText(group) : integerValue(groupOffset(group, opcode == 12)));
        return true;
    }
    case 14: push(truthValue(!pop().truthy())); return true;
    case 15: case 16:
    {
        // The operand is read even when no jump follows, so that m_ip moves past it. Opcode 15
        // jumps when the top is falsy and 16 when it is truthy. The top stays on the stack either
        // way: in "a or b" a truthy a jumps to the end as the result, and otherwise opcode 18 can
        // drop it before b is evaluated.
        const std::uint32_t target = operand32();
        if (m_stack.empty() || m_stack.back().truthy() != (opcode == 16))
            return !m_error;
        return jump(target);
    }
    case 17: return jump(operand32());
    case 18: pop(); return true;
    case 19: case 20:
    {
        // The right operand was pushed last, so it comes off first; the same holds for the other
        // two-operand opcodes.
        RuleValue b = pop();
        RuleValue a = pop();
        push(truthValue(sameValue(a, b) == (opcode == 19)));
        return true;
    }
    default: // 35
        push(truthValue(pop().truthy()));
        return true;
    }
}

bool Machine::stepStrings(std::uint8_t opcode)
{
    switch (opcode)
    {
    case 21: case 22:
    {
        RuleValue b = pop();
        RuleValue a = pop();
        // Opcode 22 is the plain negation, so a haystack of a kind that contains can't search
        // makes it true.
        push(truthValue(contains(a, b) == (opcode == 21)));
        return true;
    }
    case 23:
    {
        RuleValue b = pop();
        RuleValue a = pop();
        // The sum is tested before the two strings are joined, so an over-cap result is never
        // allocated.
        if (a.text.size() + b.text.size() > StringCap)
        {
            m_cut = true;
            return false;
        }
        pushString(a.text + b.text);
        return true;
    }
    case 24: case 25: pushString(caseMapped(pop().text, opcode == 25)); return true;
    case 26:
    {
        const std::u16string text = pop().text;
        // The first UTF-16 unit is mapped one way and the rest the other. An empty text is passed
        // through, because substr(1) on it would throw.
        pushString(text.empty() ? text : caseMapped(text.substr(0, 1), true) + caseMapped(text.substr(1), false));
        return true;
    }
    case 27:
    {
        // Each declarator is complete before the next begins, so the pops run left to right and
        // take the operands in reverse of the order they were pushed: subject first, count last.
        RuleValue count = pop(), to = pop(), from = pop(), subject = pop();
        std::u16string result = replaced(subject, from, to, count);
        // The string returned after a cut is only a placeholder and must not reach the stack.
        if (m_cut)
            return false;
        pushString(std::move(result));
        return true;
    }
    case 28:
    {
        RuleValue to = pop(), from = pop(), subject = pop();
        pushString(translated(std::move(subject.text), from.text, to.text));
        return true;
    }
    case 29:
    {
        RuleValue end = pop(), start = pop(), subject = pop();
        push(sliced(subject, start, end));
        return true;
    }
    default: // 30
    {
        RuleValue key = pop();
        RuleValue container = pop();
        push(indexed(container, key));
        return true;
    }
    }
}

bool Machine::stepTables(std::uint8_t opcode)
{
    if (opcode == 34)
    {
        const std::uint8_t function = operand8();
        const std::uint8_t count = operand8();
        if (m_error)
            return false;
        std::vector<RuleValue> arguments(count);
        // Filled from the back, so that arguments[0] is the value pushed first. With three
        // arguments the top of the stack goes to arguments[2]. Values missing from the stack
        // become null.
        for (std::size_t k = count; k-- > 0;)
            arguments[k] = pop();
        bool refused = false;
        RuleValue result = callBuiltin(m_context, function, arguments, refused);
        // A refusal by the builtin counts as a limit and not as a null result. The length is
        // tested here because push only charges for it.
        if (refused || (result.kind == RuleValue::String && result.text.size() > StringCap))
        {
            m_cut = true;
            return false;
        }
        push(std::move(result));
        return true;
    }
    const std::uint32_t table = operand32();
    if (m_error)
        return false;
    if (opcode == 33)
    {
        RuleValue replacement = pop();
        RuleValue subject = pop();
        std::u16string result = tableReplace(table, subject, replacement);
        if (m_cut)
            return false;
        pushString(std::move(result));
        return true;
    }
    RuleValue subject = pop();
    // Opcode 31 accepts a match anywhere in the subject, 32 only one that begins at its start.
    push(tableMatch(table, subject, opcode == 31));
    return true;
}

RuleValue Machine::groupText(std::int32_t group)
{
    icu::RegexMatcher* match = m_context.match;
    if (!match)
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t start = match->start(group, status);
    const int32_t end = match->end(group, status);
    // A group that took no part in the match starts at -1 and gives null, while one that matched
    // nothing gives an empty string. For (a)|(b) on "b", group 1 is null.
    if (U_FAILURE(status) || start < 0)
        return {};
    if (end > start && std::size_t(end - start) > StringCap)
    {
        m_cut = true;
        return {};
    }
    icu::UnicodeString text = match->group(group, status);
    return U_FAILURE(status) ? RuleValue() : stringValue(toU16(text));
}

// Gives -1 for no current match, for a group number ICU rejects and for a group that took no part,
// so a program can't tell these apart.
std::int32_t Machine::groupOffset(std::int32_t group, bool start) const
{
    if (!m_context.match)
        return -1;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t offset = start ? m_context.match->start(group, status) : m_context.match->end(group, status);
    return U_FAILURE(status) ? -1 : offset;
}

std::u16string Machine::replaced(const RuleValue& subject, const RuleValue& from, const RuleValue& to,
                                 const RuleValue& count)
{
    std::u16string result = subject.text;
    const std::u16string& old = from.text;
    if (old.empty()) // never found: keeps replacement finite
        return result;
    // Pays for the working copy and the first scan; later rounds of a counted replacement pay
    // again.
    if (!charge(result.size()))
        return {};
    // An integer count replaces one occurrence per round and searches from the start each time, so
    // inserted text can match again: "a" to "ab" with count 2 turns "a" into "ab" and then "abb".
    // A count of zero leaves the subject as it is. A count of another kind, such as null, selects
    // the single pass below.
    if (count.kind == RuleValue::Integer)
    {
        for (std::int32_t round = 0; round < count.integer; ++round)
        {
            const std::size_t at = findText(result, old);
            if (at == std::u16string::npos)
                break;
            // The subtraction can't wrap, since old was just found inside result. A tick and a
            // charge per round are needed because each one rescans and shifts the whole string.
            if (!tick() || result.size() - old.size() + to.text.size() > StringCap ||
                !charge(result.size()))
            {
                m_cut = true;
                return {};
            }
            result.replace(at, old.size(), to.text);
        }
        return result;
    }
    // One pass that never looks at inserted text again, so "a" to "ab" turns "aa" into "abab".
    // from0 is the first unit of the subject not yet copied.
    std::u16string all;
    all.reserve(result.size());
    std::size_t from0 = 0;
    for (std::size_t at = findText(result, old); at != std::u16string::npos; at = findText(result, old, from0))
    {
        if (all.size() + (at - from0) + to.text.size() > StringCap)
        {
            m_cut = true;
            return {};
        }
        all.append(result, from0, at - from0).append(to.text);
        from0 = at + old.size();
    }
    // The tail is not measured here; pushString tests the finished length.
    all.append(result, from0, std::u16string::npos);
    return all;
}

std::u16string Machine::translated(std::u16string subject, std::u16string_view from, std::u16string_view to) const
{
    // Each unit's first index in from, looked up once: a long from costs only its length.
    std::unordered_map<char16_t, char16_t> mapping;
    // Units of from beyond the length of to have no partner and stay unchanged. try_emplace keeps
    // the first entry for a repeated unit: from "aba" and to "xyz" map a to x and b to y.
    for (std::size_t k = 0; k < std::min(from.size(), to.size()); ++k)
        mapping.try_emplace(from[k], to[k]);
    for (char16_t& unit : subject)
    {
        const auto found = mapping.find(unit);
        if (found != mapping.end())
            unit = found->second;
    }
    return subject;
}

RuleValue Machine::sliced(const RuleValue& subject, const RuleValue& start, const RuleValue& end) const
{
    if (subject.kind != RuleValue::String)
        return {};
    const std::int64_t n = static_cast<std::int64_t>(subject.text.size());
    auto offset = [n](const RuleValue& value, std::int64_t fallback)
    {
        // A bound that isn't an integer takes the fallback, 0 or n. Negative bounds count from the
        // end and the result is clamped to 0..n. For five units, start -2 and a null end give 3
        // and 5, the last two units; start -9 becomes -4 and then 0.
        std::int64_t at = value.kind == RuleValue::Integer ? value.integer : fallback;
        if (at < 0)
            at += n;
        return std::clamp<std::int64_t>(at, 0, n);
    };
    const std::int64_t from = offset(start, 0);
    const std::int64_t to = offset(end, n);
    return stringValue(from < to ? subject.text.substr(std::size_t(from), std::size_t(to - from)) : std::u16string());
}

RuleValue Machine::indexed(const RuleValue& container, const RuleValue& key)
{
    if (container.kind == RuleValue::TableReference)
    {
        // m_cut serves as the refused flag, so a value over the cap ends the run and isn't
        // mistaken for a missing key, which gives null.
        auto value = m_context.file->tableValue(static_cast<std::uint32_t>(container.integer), utf8(key.text),
                                                StringCap, m_cut);
        return value ? stringValue(std::move(*value)) : RuleValue();
    }
    if (key.kind != RuleValue::Integer || (container.kind != RuleValue::List && container.kind != RuleValue::String))
        return {};
    const std::int64_t size = container.kind == RuleValue::List ? std::int64_t(container.list.size())
                                                                 : std::int64_t(container.text.size());
    // -1 names the last element. Unlike a slice, an index outside the range isn't clamped but
    // gives null.
    std::int64_t at = key.integer < 0 ? key.integer + size : key.integer;
    if (at < 0 || at >= size)
        return {};
    return stringValue(container.kind == RuleValue::List ? container.list[std::size_t(at)]
                                                         : container.text.substr(std::size_t(at), 1));
}

bool Machine::contains(const RuleValue& needle, const RuleValue& haystack) const
{
    // A table is searched for the needle as a whole key, a string for the needle as a substring.
    if (haystack.kind == RuleValue::TableReference)
        return m_context.file->tableContains(static_cast<std::uint32_t>(haystack.integer), utf8(needle.text));
    if (needle.kind != RuleValue::String || haystack.kind != RuleValue::String || needle.text.empty())
        return false;
    return findText(haystack.text, needle.text) != std::u16string::npos;
}

RuleValue Machine::tableMatch(std::uint32_t table, const RuleValue& subject, bool anywhere) const
{
    // A table without a usable matcher counts as no match and doesn't end the run.
    icu::RegexMatcher* matcher = m_context.host->tableRegex(table);
    if (!matcher)
        return truthValue(false);
    UErrorCode status = U_ZERO_ERROR;
    resetOn(*matcher, subject.text);
    return truthValue(anywhere ? findNext(*matcher, status) : lookingAt(*matcher, status));
}

// The most that ICU's appendReplacement adds for the current match beyond the text before it:
// the replacement's own units and, for each group it names, that group's length. ICU builds the
// whole expansion before it returns, so it is measured first.
std::size_t expansionBound(const icu::RegexMatcher& matcher, std::u16string_view with)
{
    auto length = [&matcher](int32_t group) -> std::size_t {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t start = matcher.start(group, status);
        const int32_t end = matcher.end(group, status);
        return U_SUCCESS(status) && start >= 0 && end > start ? std::size_t(end - start) : 0;
    };
    const int32_t groups = matcher.groupCount();
    // Starts from the full length of the replacement, references and escapes included, so the sum
    // is an upper bound. For "<$1>" with a group of three units it gives 7, while the expansion
    // has 5.
    std::size_t units = with.size();
    const auto size = static_cast<int32_t>(with.size());
    for (int32_t i = 0; i < size; ++i)
    {
        if (with[i] == u'\\')
        {
            ++i; // the escaped unit is copied
            continue;
        }
        if (with[i] != u'$' || i + 1 >= size)
            continue;
        if (with[i + 1] == u'{')
        {
            // "${name}"; a name that ICU does not know fails the replacement.
            const std::size_t close = with.find(u'}', std::size_t(i) + 2);
            if (close == std::u16string_view::npos)
                continue;
            UErrorCode status = U_ZERO_ERROR;
            const std::u16string_view name = with.substr(std::size_t(i) + 2, close - std::size_t(i) - 2);
            const int32_t number = matcher.pattern().groupNumberFromName(aliasText(name), status);
            // An unknown name adds nothing; the replacement will fail, and tableReplace then
            // returns the subject unchanged.
            if (U_SUCCESS(status))
                units += length(number);
            i = static_cast<int32_t>(close);
            continue;
        }
        // As ICU reads "$n": digits for as long as the number names a group.
        int32_t number = 0;
        bool digits = false;
        for (int32_t next = i + 1; next < size;)
        {
            UChar32 c;
            int32_t after = next;
            U16_NEXT(with.data(), after, size, c);
            // A digit is taken only if the number still names a group. With three groups, "$12"
            // reads as group 1 followed by a plain "2"; with twelve it reads as group 12.
            if (!u_isdigit(c) || number * 10 + u_charDigitValue(c) > groups)
                break;
            number = number * 10 + u_charDigitValue(c);
            digits = true;
            next = after;
        }
        if (digits)
            units += length(number);
    }
    return units;
}

// ICU's replaceAll, match by match, so that a result past the string cap or the deadline is
// refused before it is built. A replacement without "$" or "\\" is copied as it is, which ICU does
// unit by unit.
std::u16string Machine::tableReplace(std::uint32_t table, const RuleValue& subject, const RuleValue& replacement)
{
    icu::RegexMatcher* matcher = m_context.host->tableRegex(table);
    if (!matcher)
        return subject.text;
    const icu::UnicodeString with = aliasText(replacement.text);
    const bool literal = replacement.text.find_first_of(u"$\\") == std::u16string::npos;
    std::u16string result;
    // End of the previous match in the subject. The literal branch never calls appendReplacement,
    // so it can't rely on ICU's own append position.
    int32_t copied = 0;
    UErrorCode status = U_ZERO_ERROR;
    resetOn(*matcher, subject.text);
    while (findNext(*matcher, status))
    {
        const int32_t start = matcher->start(status);
        // Units this match adds: the unmatched text since copied, then the replacement. For digits
        // replaced by "#" in "a1b2", the first match adds "a#" and moves copied to 2, the second
        // adds "b#".
        const std::size_t added = std::size_t(start - copied) +
                                  (literal ? replacement.text.size() : expansionBound(*matcher, replacement.text));
        if (result.size() + added > StringCap || m_context.deadline.passed())
        {
            m_cut = true;
            return {};
        }
        if (literal)
            result.append(subject.text, copied, start - copied).append(replacement.text);
        else
        {
            icu::UnicodeString expanded;
            // Appends the text between the previous match and this one as well as the expansion,
            // which is why this branch doesn't copy that text itself.
            matcher->appendReplacement(expanded, with, status);
            result.append(expanded.getBuffer(), expanded.length());
        }
        copied = matcher->end(status);
        if (U_FAILURE(status))
            break;
    }
    // Comes before the status test: a search stopped by the deadline would otherwise pass for a
    // finished or failed one and yield a wrong string without a cut.
    if (m_context.deadline.cut())
    {
        m_cut = true;
        return {};
    }
    // On an ICU error, such as a reference to a group that doesn't exist, the partial result is
    // thrown away and the subject returned whole.
    if (U_FAILURE(status))
        return subject.text;
    result.append(subject.text, copied);
    return result;
}
} // namespace

// Zero, the empty string, the empty list and null are false. The string "0" is true, and so is a
// table reference, whatever the table holds.
bool RuleValue::truthy() const
{
    switch (kind)
    {
    case Truth: return truth;
    case Integer: return integer != 0;
    case String: return !text.empty();
    case List: return !list.empty();
    case TableReference: return true;
    default: return false;
    }
}

// Position is the 1-based code position that codeAt takes. cut may be null; otherwise it is always
// written, and true means that a limit and not the program decided the outcome.
RuleValue runRuleProgram(CheckContext& context, std::uint32_t position, bool* cut)
{
    if (cut)
        *cut = false;
    const std::uint8_t* entry = context.file ? context.file->codeAt(position) : nullptr;
    if (!entry)
        return {};
    // With the budget or the time already gone, no machine is built, and cut is reported just as
    // for a run stopped midway.
    if (context.budget.spent() || context.deadline.passed())
    {
        if (cut)
            *cut = true;
        return {};
    }
    // Both guards are locals declared before the run, so they stay alive throughout it and until
    // ticks.refused() has been read.
    const Deadline::InForce deadline(context.deadline);
    const TickBudget ticks(context.budget.ticks, ParagraphBudget::MaxTicks);
    Machine machine(context, entry);
    RuleValue value = machine.run();
    // A refused tick budget sets cut but doesn't clear value, so a caller must look at cut before
    // it uses the result.
    if (cut)
        *cut = machine.cut() || ticks.refused();
    return value;
}
} // namespace tamsel
