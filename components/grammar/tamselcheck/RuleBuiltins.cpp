/*
 * Runs one numbered built-in for a rule program and hands back its result as a RuleValue.
 * callBuiltin wraps the argument vector in Arguments, switches on the number and passes the work
 * to a helper, to the host or to the rule file. Only tableEntries sets refused, when the deadline
 * has passed or the joined text would grow too long. The word scanners work on the given text
 * alone and keep no state between calls.
 */
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"

#include "components/grammar/tamselcheck/RuleFile.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace tamsel
{
namespace
{
using rtl::OUString;

// The kind is String even for an empty value, so text({}) differs from the default RuleValue that
// other paths return.
RuleValue text(std::u16string value)
{
    RuleValue result;
    result.kind = RuleValue::String;
    result.text = std::move(value);
    return result;
}

RuleValue truth(bool value)
{
    RuleValue result;
    result.kind = RuleValue::Truth;
    result.truth = value;
    return result;
}

RuleValue list(const std::vector<OUString>& items)
{
    RuleValue result;
    result.kind = RuleValue::List;
    for (const OUString& item : items)
        result.list.emplace_back(item.view());
    return result;
}

// Judges one UTF-16 unit, not a code point: the halves of a surrogate pair are not alphanumeric to
// ICU, so a character above U+FFFF ends a word.
bool isWordUnit(char16_t unit)
{
    return u_isalnum(unit) || unit == u'%' || unit == u'-' || unit == u'.' || unit == u'_';
}

// Arguments by index; a missing one reads as empty text.
class Arguments
{
public:
    explicit Arguments(const std::vector<RuleValue>& values) : m_values(values) {}
    std::size_t size() const { return m_values.size(); }
    OUString text(std::size_t k) const { return k < m_values.size() ? OUString(m_values[k].text) : OUString(); }
    // Unlike text(), this has no range check: compare size() first.
    const RuleValue& at(std::size_t k) const { return m_values[k]; }

private:
    // Refers to the caller's vector, so an Arguments must not outlive it.
    const std::vector<RuleValue>& m_values;
};

RuleValue optionTest(const CheckContext& context, const Arguments& args)
{
    if (args.size() != 2 || !context.options)
        return truth(false);
    const int index = context.file->optionIndex(args.text(1));
    // An unknown name has index -1, so the sign is tested before the cast, which would turn it
    // into a huge index. An option past the end of the context's list reads as false.
    return truth(index >= 0 && std::size_t(index) < context.options->size() && (*context.options)[std::size_t(index)]);
}

RuleValue morphology(const CheckContext& context, const Arguments& args, bool affixOnly)
{
    // Without a fourth argument, all is true.
    const bool all = args.size() < 4 || args.at(3).truthy();
    OUString found = context.host->analyzeWord(context.locale, args.text(1), args.text(2), all, affixOnly);
    return found.isEmpty() ? RuleValue() : text(std::u16string(found.view()));
}

// A missing or non-integer count means 1. Zero and negative counts pass through, and the scanners
// answer them with empty text.
std::int64_t wordCount(const Arguments& args)
{
    return args.size() >= 2 && args.at(1).kind == RuleValue::Integer ? args.at(1).integer : 1;
}

RuleValue measurement(const CheckContext& context, const Arguments& args)
{
    // The fifth and sixth arguments count only together: with five, the fifth is ignored and the
    // comma is used.
    const bool full = args.size() >= 6;
    OUString converted = context.host->convertMeasurement(args.text(0), args.text(1), args.text(2), args.text(3),
                                                          full ? args.text(4) : OUString(u","),
                                                          full ? args.text(5) : OUString(), full);
    return text(std::u16string(converted.view()));
}

// Each entry's first word is read alone and the clock at every entry, so a walk costs the key's
// length per entry at most and stops at the deadline; a result past the string cap is refused
// before it is built.
RuleValue tableEntries(CheckContext& context, const Arguments& args, bool& refused)
{
    const OUString key = args.text(0);
    if (args.size() < 2 || args.at(1).kind != RuleValue::TableReference || key.isEmpty())
        return text({});
    const auto table = static_cast<std::uint32_t>(args.at(1).integer);
    if (table >= context.file->tableCount() || context.file->table(table).kind != SortedSet)
        return text({});
    std::u16string joined;
    bool first = true;
    for (std::uint32_t k = 0; k < context.file->tableSize(table); ++k)
    {
        if (context.deadline.passed())
        {
            refused = true;
            return {};
        }
        // The key's length is the limit, so a longer first word comes back as nullopt. That is a
        // mismatch to skip here, not a refusal.
        const auto word = context.file->tableItemWord(table, k, std::size_t(key.getLength()));
        if (!word || *word != key.view())
            continue;
        // Counts the newline that will precede this entry. With 10 units joined and a cap of 12,
        // before is 11 and the entry may have 1 unit; std::min keeps the subtraction from wrapping
        // below zero.
        const std::size_t before = joined.size() + (first ? 0 : 1);
        const auto entry = context.file->tableItem(table, k, MaxStringUnits - std::min(MaxStringUnits, before));
        if (!entry || before > MaxStringUnits)
        {
            refused = true;
            return {};
        }
        if (!first)
            joined += u'\n';
        joined += *entry;
        first = false;
    }
    return text(std::move(joined));
}
} // namespace

std::string utf8(std::u16string_view value)
{
    return std::string(rtl::OUStringToOString(value, RTL_TEXTENCODING_UTF8).view());
}

// Each step needs one space and then at least one word unit. For " red car" and n = 2, the first
// step takes "red" and leaves position at 4, on the next space; the second takes "car". Two spaces
// in a row make the step fail.
std::u16string wordAfter(std::u16string_view line, std::int64_t n)
{
    std::u16string_view word;
    std::size_t position = 0;
    for (std::int64_t i = 0; i < n; ++i)
    {
        if (position >= line.size() || line[position] != u' ')
            return {};
        std::size_t end = position + 1;
        while (end < line.size() && isWordUnit(line[end]))
            ++end;
        if (end == position + 1)
            return {};
        word = line.substr(position + 1, end - position - 1);
        position = end;
    }
    return std::u16string(word);
}

// Mirrors wordAfter from the end, so the text must end in a space. For "big red " and n = 2, the
// first step takes units 4 to 6, "red", and leaves position at 4; the second finds the space at 3
// and takes "big".
std::u16string wordBefore(std::u16string_view line, std::int64_t n)
{
    std::u16string_view word;
    std::size_t position = line.size();
    for (std::int64_t i = 0; i < n; ++i)
    {
        // A space that is the very first unit has no word before it, so it fails here as well.
        if (position == 0 || line[position - 1] != u' ' || position - 1 == 0)
            return {};
        const std::size_t space = position - 1;
        std::size_t start = space;
        while (start > 0 && isWordUnit(line[start - 1]))
            --start;
        if (start == space)
            return {};
        word = line.substr(start, space - start);
        position = start;
    }
    return std::u16string(word);
}

RuleValue callBuiltin(CheckContext& context, unsigned function, const std::vector<RuleValue>& values, bool& refused)
{
    const Arguments args(values);
    Host& host = *context.host;
    switch (function)
    {
    case 0: return optionTest(context, args);
    case 1: return truth(host.isWordValid(context.locale, args.text(1)));
    // Both numbers share one path; 3 asks the host for affixes only.
    case 2: case 3: return morphology(context, args, function == 3);
    case 4: return list(host.stemWord(context.locale, args.text(1)));
    case 5: return list(host.generateWord(context.locale, args.text(1), args.text(2)));
    case 6: return text(std::u16string(host.suggestWord(context.locale, args.text(1)).view()));
    case 7: return text(wordAfter(args.text(0), wordCount(args)));
    case 8: return text(wordBefore(args.text(0), wordCount(args)));
    case 9:
        if (args.text(0) != u"NUMBERTEXT")
            return {};
        return text(std::u16string(host.numberText(args.text(1), args.text(2)).view()));
    case 10: return measurement(context, args);
    case 11: return tableEntries(context, args, refused);
    // An unknown number gives a default value without setting refused, so it does not cut the run.
    default: return {};
    }
}
} // namespace tamsel
