#include "components/grammar/tamselcheck/IcuRegex.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tamsel
{
namespace
{
// Ticks of ICU's match engine per find (each some thousands of steps); far beyond what a sound
// rule needs on a paragraph.
constexpr int32_t TimeLimit = 200;
constexpr int32_t StackLimit = 1 << 20;

thread_local TickBudget* currentTicks = nullptr;
thread_local Deadline* currentDeadline = nullptr;

UBool U_CALLCONV onMatchTick(const void*, int32_t)
{
    if (currentDeadline && currentDeadline->passed(true))
        return false;
    return currentTicks ? currentTicks->charge() : true;
}

// Called between two start positions of a find: one position can cost as much as the pattern's
// longest literal, which no tick counts. The clock is read at every few positions, which most
// often cost next to nothing.
constexpr unsigned ProgressReadEvery = 16;
thread_local unsigned progressCalls = 0;

UBool U_CALLCONV onFindProgress(const void*, int64_t)
{
    if (!currentDeadline || ++progressCalls % ProgressReadEvery != 0)
        return true;
    return !currentDeadline->passed();
}

// Case closure as measured: about 15 ns per code point of a set in brackets, 8 of a bare
// property, and up to 7 ms for a set of the backslash classes.
constexpr double BracketNanos = 15;
constexpr double PropertyNanos = 8;
constexpr double ClassSetNanos = 7e6;
constexpr double CodePoints = 0x110000;

bool isAsciiLetter(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z'); }

bool isLineEnd(char16_t unit)
{
    return unit == u'\n' || unit == u'\r' || unit == u'\u0085' || unit == u'\u2028' || unit == u'\u2029';
}

// Free spacing may be on somewhere: by the flags, or by an inline flag group that names "x"
// (which may also turn it off: reading it as on only skips more).
bool maySpaceFreely(std::u16string_view pattern, std::uint32_t flags)
{
    if (flags & UREGEX_COMMENTS)
        return true;
    for (std::size_t at = pattern.find(u"(?"); at != std::u16string_view::npos; at = pattern.find(u"(?", at + 2))
        for (std::size_t k = at + 2; k < pattern.size() && (isAsciiLetter(pattern[k]) || pattern[k] == u'-'); ++k)
            if (pattern[k] == u'x')
                return true;
    return false;
}

// The index of the next unit that ICU reads from an index: in free spacing it skips white space
// and comments from "#" to the end of the line, also inside "(?" and between flag letters. Each
// answer is kept, so that reading from every unit of a pattern costs linear time.
class Spacing
{
public:
    Spacing(std::u16string_view pattern, bool freeSpacing) : m_pattern(pattern), m_free(freeSpacing)
    {
        if (!m_free)
            return;
        m_lineEnd.resize(pattern.size() + 1, pattern.size());
        for (std::size_t k = pattern.size(); k-- > 0;)
            m_lineEnd[k] = isLineEnd(pattern[k]) ? k : m_lineEnd[k + 1];
        m_next.resize(pattern.size() + 1, Unknown);
    }

    std::size_t skip(std::size_t i)
    {
        if (!m_free || i >= m_pattern.size())
            return i;
        std::size_t k = i;
        std::vector<std::size_t> walked;
        while (k < m_pattern.size() && m_next[k] == Unknown)
        {
            walked.push_back(k);
            if (u_hasBinaryProperty(m_pattern[k], UCHAR_PATTERN_WHITE_SPACE))
                ++k;
            else if (m_pattern[k] == u'#')
                k = m_lineEnd[k];
            else
                break;
        }
        const std::size_t to = k < m_pattern.size() && m_next[k] != Unknown ? m_next[k] : k;
        for (std::size_t at : walked)
            m_next[at] = to;
        return to;
    }

private:
    static constexpr std::size_t Unknown = std::size_t(-1);
    std::u16string_view m_pattern;
    bool m_free;
    std::vector<std::size_t> m_lineEnd; // of the line each unit is on
    std::vector<std::size_t> m_next;    // where reading goes on from each unit, once known
};

// Case-blind by the flags, or by any inline flag group that names "i", read as ICU reads it.
bool mayBeCaseBlind(std::u16string_view pattern, std::uint32_t flags)
{
    if (flags & UREGEX_CASE_INSENSITIVE)
        return true;
    if (flags & UREGEX_LITERAL)
        return false;
    Spacing spacing(pattern, maySpaceFreely(pattern, flags));
    for (std::size_t at = pattern.find(u'('); at != std::u16string_view::npos; at = pattern.find(u'(', at + 1))
    {
        std::size_t k = spacing.skip(at + 1);
        if (k >= pattern.size() || pattern[k] != u'?')
            continue;
        for (k = spacing.skip(k + 1); k < pattern.size() && (isAsciiLetter(pattern[k]) || pattern[k] == u'-');
             k = spacing.skip(k + 1))
            if (pattern[k] == u'i')
                return true;
    }
    return false;
}

// The index after the "]" that closes the set opened at i.
std::size_t setEnd(std::u16string_view pattern, std::size_t i)
{
    int depth = 0;
    for (std::size_t k = i; k < pattern.size(); ++k)
    {
        if (pattern[k] == u'\\')
            ++k;
        else if (pattern[k] == u'[')
            ++depth;
        else if (pattern[k] == u']' && --depth == 0)
            return k + 1;
    }
    return pattern.size();
}

// The code points of the set written at text[at, end), or -1 when ICU's set syntax does not read it.
double setSize(const icu::UnicodeString& text, std::size_t at, std::size_t end)
{
    icu::ParsePosition position(static_cast<int32_t>(at));
    icu::UnicodeSet set;
    UErrorCode status = U_ZERO_ERROR;
    set.applyPattern(text, position, 0, nullptr, status);
    if (U_FAILURE(status) || static_cast<std::size_t>(position.getIndex()) != end)
        return -1;
    return set.size();
}

double bracketCost(std::u16string_view pattern, const icu::UnicodeString& text, std::size_t at, std::size_t end)
{
    const std::u16string_view content = pattern.substr(at + 1, end - at - 2);
    bool properties = content.find(u'[') != std::u16string_view::npos;
    bool classes = false;
    for (std::size_t k = 0; k + 1 < content.size(); ++k)
    {
        if (content[k] != u'\\')
            continue;
        const char16_t next = content[++k];
        properties |= next == u'p' || next == u'P';
        classes |= std::u16string_view(u"wWsSdDhHvVXRN").find(next) != std::u16string_view::npos;
    }
    if (classes && !properties)
        return ClassSetNanos;
    const double size = classes ? -1 : setSize(text, at, end);
    if (size < 0)
        return CodePoints * BracketNanos;
    // A negated set of single characters is closed before it is negated.
    const bool negated = !content.empty() && content.front() == u'^';
    return (negated && !properties ? CodePoints - size : size) * BracketNanos;
}

// The weight of the set named at name (a property name, with or without "=value"): properties of
// emoji sequences are built from thousands of strings.
unsigned setWeight(std::u16string_view name)
{
    std::string ascii;
    for (char16_t unit : name.substr(0, name.find(u'=')))
    {
        if (unit > 0x7f)
            return 1;
        if (unit != u'^' && !u_hasBinaryProperty(unit, UCHAR_PATTERN_WHITE_SPACE))
            ascii += static_cast<char>(unit);
    }
    const UProperty property = u_getPropertyEnum(ascii.c_str());
    return property >= UCHAR_BASIC_EMOJI && property <= UCHAR_RGI_EMOJI ? CompileLimits::StringPropertyWeight : 1;
}

// At i, just after "\p" or "\P" in text that ends at end: the weight of the property and the
// index after it.
std::pair<unsigned, std::size_t> propertyAt(std::u16string_view pattern, std::size_t i, std::size_t end)
{
    if (i >= end || pattern[i] != u'{')
        return {1, std::min(i + 1, end)};
    const std::size_t close = std::min(pattern.substr(0, end).find(u'}', i), end);
    return {setWeight(pattern.substr(i + 1, close - i - 1)), std::min(close + 1, end)};
}

// The sets that ICU builds for the bracket expression at [at, end).
unsigned bracketSets(std::u16string_view pattern, std::size_t at, std::size_t end)
{
    unsigned weight = 0;
    for (std::size_t k = at + 1; k < end; ++k)
    {
        if (pattern[k] == u'[' && k + 1 < end && pattern[k + 1] == u':')
        {
            const std::size_t close = std::min(pattern.substr(0, end).find(u":]", k + 2), end);
            weight += setWeight(pattern.substr(k + 2, close - k - 2));
            k = close;
        }
        else if (pattern[k] == u'\\' && k + 1 < end)
        {
            const char16_t next = pattern[++k];
            if (next == u'p' || next == u'P')
            {
                const auto [property, after] = propertyAt(pattern, k + 1, end);
                weight += property;
                k = after - 1;
            }
            else if (std::u16string_view(u"wWsSdDhHvV").find(next) != std::u16string_view::npos)
                ++weight;
        }
    }
    return weight;
}

// What the compile limits read in a pattern, in one pass that tokenizes as ICU does where it
// matters: escapes, quoting, sets, groups and the quantifiers behind them.
struct PatternCost
{
    unsigned countedLoops = 0;
    unsigned sets = 0;
    bool repeatedBackReference = false;
};

PatternCost patternCost(std::u16string_view pattern, std::uint32_t flags)
{
    PatternCost cost;
    if (flags & UREGEX_LITERAL)
        return cost;
    Spacing spacing(pattern, maySpaceFreely(pattern, flags));
    struct Group
    {
        bool lookaround = false;
        bool backReference = false;
    };
    std::vector<Group> open;
    auto backReference = [&] {
        if (!open.empty())
            open.back().backReference = true;
    };
    auto possessive = [&](std::size_t after) {
        const std::size_t k = spacing.skip(after);
        if (k < pattern.size() && pattern[k] == u'+')
            ++cost.countedLoops;
    };
    std::size_t i = 0;
    while (i < pattern.size())
    {
        const char16_t unit = pattern[i];
        if (unit == u'\\' && i + 1 < pattern.size())
        {
            const char16_t next = pattern[i + 1];
            if (next == u'Q')
            {
                const std::size_t end = pattern.find(u"\\E", i + 2);
                i = end == std::u16string_view::npos ? pattern.size() : end + 2;
            }
            else if (next == u'p' || next == u'P')
            {
                const auto [weight, after] = propertyAt(pattern, i + 2, pattern.size());
                cost.sets += weight;
                i = after;
            }
            else if ((next == u'x' || next == u'N') && i + 2 < pattern.size() && pattern[i + 2] == u'{')
            {
                const std::size_t close = pattern.find(u'}', i + 3);
                i = close == std::u16string_view::npos ? pattern.size() : close + 1;
            }
            else
            {
                if ((next >= u'1' && next <= u'9') || (next == u'k' && i + 2 < pattern.size() && pattern[i + 2] == u'<'))
                    backReference();
                i += 2;
            }
        }
        else if (unit == u'[')
        {
            const std::size_t end = setEnd(pattern, i);
            cost.sets += bracketSets(pattern, i, end);
            i = end;
        }
        else if (unit == u'(')
        {
            // What follows is read with free spacing where it may be on, which finds more groups
            // of a kind, but the scan goes on over every unit: a comment skipped where free
            // spacing is off would hide what it holds.
            Group group;
            const std::size_t mark = spacing.skip(i + 1);
            if (mark < pattern.size() && pattern[mark] == u'?')
            {
                if (mark == i + 1 && i + 2 < pattern.size() && pattern[i + 2] == u'#')
                {
                    const std::size_t close = pattern.find(u')', i + 3);
                    i = close == std::u16string_view::npos ? pattern.size() : close + 1;
                    continue;
                }
                std::size_t k = spacing.skip(mark + 1);
                const char16_t kind = k < pattern.size() ? pattern[k] : u')';
                if (kind == u'<')
                {
                    const std::size_t next = spacing.skip(k + 1);
                    group.lookaround = next < pattern.size() && (pattern[next] == u'=' || pattern[next] == u'!');
                }
                group.lookaround |= kind == u'=' || kind == u'!';
                const std::size_t letters = k;
                while (k < pattern.size() && (isAsciiLetter(pattern[k]) || pattern[k] == u'-'))
                    k = spacing.skip(k + 1);
                // Flags alone, "(?i)", open no group.
                if (k > letters && k < pattern.size() && pattern[k] == u')')
                {
                    i = k + 1;
                    continue;
                }
            }
            open.push_back(group);
            ++i;
        }
        else if (unit == u')')
        {
            const std::size_t next = spacing.skip(i + 1);
            const bool quantified =
                next < pattern.size() && std::u16string_view(u"*+?{").find(pattern[next]) != std::u16string_view::npos;
            if (!open.empty())
            {
                const Group group = open.back();
                open.pop_back();
                if (group.backReference && (group.lookaround || quantified))
                    cost.repeatedBackReference = true;
                if (group.backReference && !open.empty())
                    open.back().backReference = true;
            }
            ++i;
        }
        else if (unit == u'{')
        {
            ++cost.countedLoops;
            std::size_t close = i + 1;
            while (close < pattern.size() && std::u16string_view(u"0123456789,").find(pattern[close]) != std::u16string_view::npos)
                ++close;
            i = close < pattern.size() && pattern[close] == u'}' ? close + 1 : i + 1;
            possessive(i);
        }
        else
        {
            if (unit == u'*' || unit == u'?')
                possessive(i + 1);
            ++i;
        }
    }
    return cost;
}

thread_local std::u16string_view compileOrigin;

void logRefused(std::u16string_view pattern, const char* reason)
{
    if (compileOrigin.empty())
        return;
    constexpr std::size_t Shown = 60;
    std::string file, head;
    aliasText(compileOrigin).toUTF8String(file);
    aliasText(pattern.substr(0, Shown)).toUTF8String(head);
    for (char& c : head)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    logWarning("rule file " + file + ": pattern of " + std::to_string(pattern.size()) +
               " units refused before compiling (" + reason + "): " + head + (pattern.size() > Shown ? "..." : ""));
}
} // namespace

Deadline::Deadline(Clock::duration allowed, Now now)
    : m_now(now), m_start(now()), m_end(m_start + allowed), m_last(m_start)
{
}

bool Deadline::passed(bool atTick)
{
    if (m_cut)
        return true;
    const Clock::time_point now = m_now();
    if (atTick)
        m_longestTick = std::max(m_longestTick, now - m_last);
    m_last = now;
    m_cut = now >= m_end || m_end - now <= m_longestTick;
    return m_cut;
}

Deadline::InForce::InForce(Deadline& deadline) : m_outer(currentDeadline) { currentDeadline = &deadline; }

Deadline::InForce::~InForce() { currentDeadline = m_outer; }

Deadline* Deadline::current() { return currentDeadline; }

TickBudget::TickBudget(std::uint64_t& ticks, std::uint64_t limit)
    : m_ticks(ticks), m_limit(limit), m_outer(currentTicks)
{
    currentTicks = this;
}

TickBudget::~TickBudget() { currentTicks = m_outer; }

std::chrono::microseconds caseClosureCost(std::u16string_view pattern, std::uint32_t flags)
{
    if (!mayBeCaseBlind(pattern, flags))
        return {};
    const icu::UnicodeString text = aliasText(pattern);
    double nanos = 0;
    std::size_t i = 0;
    while (i < pattern.size())
    {
        const char16_t unit = pattern[i];
        if (unit == u'[')
        {
            const std::size_t end = setEnd(pattern, i);
            nanos += bracketCost(pattern, text, i, end);
            i = end;
        }
        else if (unit == u'\\' && i + 1 < pattern.size() && pattern[i + 1] == u'Q')
        {
            const std::size_t end = pattern.find(u"\\E", i + 2);
            i = end == std::u16string_view::npos ? pattern.size() : end + 2;
        }
        else if (unit == u'\\' && i + 1 < pattern.size() && (pattern[i + 1] == u'p' || pattern[i + 1] == u'P'))
        {
            std::size_t end = std::min(i + 3, pattern.size());
            if (i + 2 < pattern.size() && pattern[i + 2] == u'{')
            {
                const std::size_t close = pattern.find(u'}', i + 3);
                end = close == std::u16string_view::npos ? pattern.size() : close + 1;
            }
            const double size = setSize(text, i, end);
            // ICU closes the positive set, then negates it.
            const double closed = size < 0 ? CodePoints : pattern[i + 1] == u'P' ? CodePoints - size : size;
            nanos += closed * PropertyNanos;
            i = end;
        }
        else
            i += unit == u'\\' ? 2 : 1;
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(nanos / 1000));
}

const char* compileRefusal(std::u16string_view pattern, std::uint32_t flags)
{
    if (pattern.size() > CompileLimits::Length)
        return "too long";
    const PatternCost cost = patternCost(pattern, flags);
    if (cost.countedLoops > CompileLimits::CountedLoops)
        return "too many counted loops";
    if (cost.sets > CompileLimits::Sets)
        return "too many sets";
    if (cost.repeatedBackReference)
        return "a back reference inside a quantified group or a lookaround";
    return nullptr;
}

void setCompileOrigin(std::u16string_view file) { compileOrigin = file; }

std::unique_ptr<icu::RegexMatcher> makeMatcher(std::u16string_view pattern, std::uint32_t flags)
{
    if (const char* reason = compileRefusal(pattern, flags))
    {
        logRefused(pattern, reason);
        return nullptr;
    }
    const auto cost = caseClosureCost(pattern, flags);
    Deadline* deadline = currentDeadline;
    if (cost > (deadline ? deadline->allowed() : Deadline::DefaultTime))
    {
        logRefused(pattern, "case-blind sets too costly");
        return nullptr;
    }
    if (deadline && !deadline->passed() && cost > deadline->left())
        deadline->expire();
    if (deadline && deadline->cut())
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    auto matcher = std::make_unique<icu::RegexMatcher>(aliasText(pattern), flags, status);
    if (U_FAILURE(status))
        return nullptr;
    matcher->setTimeLimit(TimeLimit, status);
    matcher->setStackLimit(StackLimit, status);
    matcher->setMatchCallback(&onMatchTick, nullptr, status);
    matcher->setFindProgressCallback(&onFindProgress, nullptr, status);
    return U_SUCCESS(status) ? std::move(matcher) : nullptr;
}

std::u16string caseMapped(std::u16string_view text, bool upper)
{
    if (text.empty())
        return {};
    icu::UnicodeString mapped(text.data(), static_cast<int32_t>(text.size()));
    if (upper)
        mapped.toUpper(icu::Locale::getRoot());
    else
        mapped.toLower(icu::Locale::getRoot());
    return toU16(mapped);
}
} // namespace tamsel
