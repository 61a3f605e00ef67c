// ICU regular expressions as the checker makes them: every matcher gets a time and a stack limit
// so that a hostile pattern cannot stall a paragraph check (hitting a limit reads as no match).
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
