// ICU regular expressions as the checker makes them: every matcher gets a time and a stack limit
// so that a hostile pattern cannot stall one find, answers to the paragraph's Deadline and to the
// TickBudget in force on its thread (a match that one of them stops reads as no match), and a
// pattern past the compile limits, or whose sets would take longer to compile than a paragraph
// may spend, is refused like one that does not compile. What compiling costs is read from one
// reading of the pattern (PatternReader, PatternCost).
#pragma once

#include "components/grammar/tamselcheck/PatternCost.hpp"

#include <unicode/regex.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamsel
{
// One paragraph's time on a monotonic clock. While it is in force on a thread (InForce), the
// matchers made here read its clock from ICU's match callback and find-progress callback and stop
// once it has passed; the checker reads it between its own steps and before each compile.
// Owned by the paragraph's CheckContext, on the checking thread.
class Deadline
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)(); // the clock, replaceable for tests
    static constexpr std::chrono::milliseconds DefaultTime{100};

    explicit Deadline(Clock::duration allowed = DefaultTime, Now now = &Clock::now);

    Clock::duration allowed() const { return m_end - m_start; }

    // Reads the clock. Past the end it has passed, and stays so. A reading at a tick of ICU's
    // engine (atTick) also learns how long the engine ran since the reading before; with less time
    // left than the longest such stretch, the next reading would come too late, so it has passed.
    bool passed(bool atTick = false);
    // Whether a reading found it passed: the paragraph was cut short.
    bool cut() const { return m_cut; }
    // Time left at the last reading, none once passed.
    Clock::duration left() const { return m_cut ? Clock::duration::zero() : m_end - m_last; }
    Clock::duration elapsed() const { return m_last - m_start; }
    // Passed from now on: what is left is too short for the work at hand.
    void expire() { m_cut = true; }

    // The deadline of the matchers made here on this thread for the scope's life. Scopes nest.
    class InForce
    {
    public:
        explicit InForce(Deadline& deadline);
        ~InForce();
        InForce(const InForce&) = delete;
        InForce& operator=(const InForce&) = delete;

    private:
        Deadline* m_outer;
    };

    // The one in force on this thread, or null.
    static Deadline* current();

private:
    Now m_now;
    Clock::time_point m_start;
    Clock::time_point m_end;
    Clock::time_point m_last;
    Clock::duration m_longestTick{};
    bool m_cut = false;
};

// Why the pattern is refused before compiling, or null when none of the limits refuses it: past
// CompileLimits, a back reference inside a quantified group or a lookaround (which ICU repeats
// over the whole text; a quantified back reference alone is allowed), a property name that ICU
// reads as set syntax, or NotRead: ICU's parser stops at an error in it.
const char* compileRefusal(std::u16string_view pattern, std::uint32_t flags);
extern const char* const NotRead;

// What became of a pattern given to makeMatcher. Settled: it compiled, or it is refused for good.
// Later: the deadline in force had passed, so that it was not read; the caller gives it again when
// it meets it in a later paragraph. PutOff: its estimate is more than the time left, or the
// deadline passed while it was read, and the deadline is now passed; the caller gives it again
// first in the next paragraph, with putOff set.
enum class Settling : std::uint8_t
{
    Settled,
    Later,
    PutOff,
};

// Null when the pattern does not compile, when a compile limit refuses it, or when compiling its
// sets would cost more than the time left to the deadline in force (DefaultTime without one). A
// pattern refused by a limit or for more than a whole paragraph's time is refused for good and
// logged with the rule file compiling on this thread (setCompileOrigin), unless ICU would not
// read it; a refusal is settled even when the deadline passed while the pattern was read. The
// reading's name lookups stop once the deadline has passed, so that a paragraph runs past its
// deadline by one lookup, or by one compile within its estimate. A pattern put off before
// (putOff) is not put off again for want of time: it is read and settled whatever the deadline,
// so that every pattern that fits a paragraph compiles within two. The matcher runs over text
// set by resetOn (MatchText).
std::unique_ptr<icu::RegexMatcher> makeMatcher(std::u16string_view pattern, std::uint32_t flags,
                                               Settling* settling = nullptr, bool putOff = false);

// A pattern longer than CompileLimits::Length, refused for good before its text was decoded:
// logged as makeMatcher logs a refusal, with its beginning.
void refuseLongPattern(std::u16string_view beginning);

// Names the rule file whose patterns this thread compiles from now on (empty: none), for the log
// of a pattern refused for good; without one nothing is logged. The host sets it with its
// current rule set; the text must outlive the setting.
void setCompileOrigin(std::u16string_view file);

// What compiling the pattern's sets may cost, estimated (estimateCompile): in all, and in closing
// case-blind sets over case alone; zero for a pattern that a limit refuses.
std::chrono::microseconds compileCost(std::u16string_view pattern, std::uint32_t flags);
std::chrono::microseconds caseClosureCost(std::u16string_view pattern, std::uint32_t flags);

// While one is in force on a thread, the matchers made here charge the engine's ticks (some
// thousands of steps each) that they spend on that thread to its count; once the count reaches the
// limit a match stops, which reads as no match like a match past its time limit. Scopes nest: the
// innermost is in force. Lives on the stack of the checking thread.
class TickBudget
{
public:
    TickBudget(std::uint64_t& ticks, std::uint64_t limit);
    ~TickBudget();
    TickBudget(const TickBudget&) = delete;
    TickBudget& operator=(const TickBudget&) = delete;

    // Counts one tick; false once the limit is reached.
    bool charge()
    {
        m_refused |= !(m_ticks < m_limit && ++m_ticks < m_limit);
        return !m_refused;
    }
    // A match stopped for want of ticks in this scope.
    bool refused() const { return m_refused; }

private:
    std::uint64_t& m_ticks;
    std::uint64_t m_limit;
    TickBudget* m_outer;
    bool m_refused = false;
};

// A read-only UnicodeString over UTF-16 text that outlives it.
inline icu::UnicodeString aliasText(std::u16string_view text)
{
    return icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size()));
}

inline std::u16string toU16(const icu::UnicodeString& text)
{
    return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

// text in upper or lower case by the root locale's rules.
std::u16string caseMapped(std::u16string_view text, bool upper);
} // namespace tamsel
