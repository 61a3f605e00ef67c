#include "components/grammar/tamselcheck/IcuRegex.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"

#include <unicode/locid.h>

#include <algorithm>
#include <string>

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
// often cost next to nothing; a deadline already passed ends the find at the next position.
constexpr unsigned ProgressReadEvery = 16;
thread_local unsigned progressCalls = 0;

UBool U_CALLCONV onFindProgress(const void*, int64_t)
{
    if (!currentDeadline)
        return true;
    if (currentDeadline->cut())
        return false;
    return ++progressCalls % ProgressReadEvery != 0 || !currentDeadline->passed();
}

thread_local std::u16string_view compileOrigin;

// size: the pattern's length as the log shows it.
void logRefused(std::u16string_view beginning, const std::string& size, const char* reason)
{
    if (compileOrigin.empty())
        return;
    constexpr std::size_t Shown = 60;
    std::string file, head;
    aliasText(compileOrigin).toUTF8String(file);
    aliasText(beginning.substr(0, Shown)).toUTF8String(head);
    for (char& c : head)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    logWarning("rule file " + file + ": pattern of " + size + " units refused before compiling (" + reason +
               "): " + head + (beginning.size() > Shown ? "..." : ""));
}

void logRefused(std::u16string_view pattern, const char* reason)
{
    logRefused(pattern, std::to_string(pattern.size()), reason);
}

const char* refusal(std::u16string_view pattern, const PatternReading& reading)
{
    if (pattern.size() > CompileLimits::Length)
        return "too long";
    if (!reading.readable)
        return NotRead;
    if (const char* limit = pastLimits(reading))
        return limit;
    if (countsOf(reading).repeatedBackReference)
        return "a back reference inside a quantified group or a lookaround";
    return nullptr;
}

// The reading of a pattern that is not too long, under the deadline if one is given; an empty one
// for a longer pattern.
PatternReading readBounded(std::u16string_view pattern, std::uint32_t flags, Deadline* deadline = nullptr)
{
    return pattern.size() > CompileLimits::Length ? PatternReading() : readPattern(pattern, flags, deadline);
}

template <class Duration> Duration fromNanos(double nanos)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(nanos));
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

const char* const NotRead = "not read as a pattern";

static_assert(MostNamedCharNanos == std::chrono::duration<double, std::nano>(Deadline::DefaultTime).count(),
              "the reading stops at the names that cost a paragraph's time");

std::chrono::microseconds compileCost(std::u16string_view pattern, std::uint32_t flags)
{
    const PatternReading reading = readBounded(pattern, flags);
    return refusal(pattern, reading) ? std::chrono::microseconds() : fromNanos<std::chrono::microseconds>(estimateCompile(reading).nanos());
}

std::chrono::microseconds caseClosureCost(std::u16string_view pattern, std::uint32_t flags)
{
    const PatternReading reading = readBounded(pattern, flags);
    return refusal(pattern, reading) ? std::chrono::microseconds()
                                     : fromNanos<std::chrono::microseconds>(estimateCompile(reading).closureNanos);
}

const char* compileRefusal(std::u16string_view pattern, std::uint32_t flags)
{
    return refusal(pattern, readBounded(pattern, flags));
}

void setCompileOrigin(std::u16string_view file) { compileOrigin = file; }

void refuseLongPattern(std::u16string_view beginning)
{
    logRefused(beginning, "more than " + std::to_string(CompileLimits::Length), "too long");
}

std::unique_ptr<icu::RegexMatcher> makeMatcher(std::u16string_view pattern, std::uint32_t flags, Settling* settling,
                                               bool putOff)
{
    Deadline* deadline = putOff ? nullptr : currentDeadline;
    Settling ignored;
    Settling& outcome = settling ? *settling : ignored;
    outcome = Settling::Later;
    if (deadline && deadline->passed())
        return nullptr;
    // The reading's lookups read the deadline: once it has passed they stop, and the pattern is
    // read again first in the next paragraph.
    const PatternReading reading = readBounded(pattern, flags, deadline);
    if (reading.cut)
    {
        deadline->expire();
        outcome = Settling::PutOff;
        return nullptr;
    }
    outcome = Settling::Settled;
    if (const char* reason = refusal(pattern, reading))
    {
        // One that ICU does not read would not compile either.
        if (reason != NotRead)
            logRefused(pattern, reason);
        return nullptr;
    }
    const auto cost = fromNanos<Deadline::Clock::duration>(estimateCompile(reading).nanos());
    if (cost > (currentDeadline ? currentDeadline->allowed() : Deadline::DefaultTime))
    {
        logRefused(pattern, "too costly to compile");
        return nullptr;
    }
    // The reading and the estimate took their time too: a deadline that passed meanwhile, as one
    // that leaves less than the estimate, puts the pattern off to the first thing the next
    // paragraph does, which compiles it whatever its own deadline, so that it is read once more
    // at most.
    if (deadline && (deadline->passed() || cost > deadline->left()))
    {
        deadline->expire();
        outcome = Settling::PutOff;
        return nullptr;
    }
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
