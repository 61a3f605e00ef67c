// ICU regular expressions as the checker makes them: every matcher gets a time and a stack limit
// so that a hostile pattern cannot stall a paragraph check (hitting a limit reads as no match), and
// charges its ticks to the TickBudget in force.
#pragma once

#include <unicode/regex.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tamsel
{
// Null when the pattern does not compile.
std::unique_ptr<icu::RegexMatcher> makeMatcher(std::u16string_view pattern, std::uint32_t flags);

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
    bool charge() { return m_ticks < m_limit && ++m_ticks < m_limit; }

private:
    std::uint64_t& m_ticks;
    std::uint64_t m_limit;
    TickBudget* m_outer;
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
