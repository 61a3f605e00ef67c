#include "components/grammar/tamselcheck/IcuRegex.hpp"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/uniset.h>

#include <algorithm>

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

// Case-blind by the flags, or by any inline flag group that names "i".
bool mayBeCaseBlind(std::u16string_view pattern, std::uint32_t flags)
{
    if (flags & UREGEX_CASE_INSENSITIVE)
        return true;
    for (std::size_t at = pattern.find(u"(?"); at != std::u16string_view::npos; at = pattern.find(u"(?", at + 2))
        for (std::size_t k = at + 2; k < pattern.size() && (isAsciiLetter(pattern[k]) || pattern[k] == u'-'); ++k)
            if (pattern[k] == u'i')
                return true;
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

std::unique_ptr<icu::RegexMatcher> makeMatcher(std::u16string_view pattern, std::uint32_t flags)
{
    const auto cost = caseClosureCost(pattern, flags);
    Deadline* deadline = currentDeadline;
    if (cost > (deadline ? deadline->allowed() : Deadline::DefaultTime))
        return nullptr;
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
