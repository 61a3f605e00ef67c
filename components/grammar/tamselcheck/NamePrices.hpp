// What ICU spends looking up a character's name, by where it finds the name: computed from the code
// point (most ideographs), by walking the Hangul syllables, or in its table of names in code point
// order. Built once for the process with the name table (NameTable.hpp) and only read after: any
// thread.
#pragma once

#include <unicode/uniset.h>

#include <cstdint>
#include <vector>

namespace tamsel
{
constexpr UChar32 FirstSyllable = 0xAC00;
constexpr UChar32 LastSyllable = 0xD7A3;

// The ideographs whose names ICU computes from their code points ("CJK UNIFIED IDEOGRAPH-4E00",
// "TANGUT IDEOGRAPH-17000" and the like): all the others' names, the compatibility ideographs'
// among them, are in its table, and the Hangul syllables' it finds by walking the syllables.
icu::UnicodeSet computedNames();

// Where ICU finds each name: computed, among the syllables, or in its table by ranges, each with
// how many of the table come before it.
class NamedBefore
{
public:
    explicit NamedBefore(const icu::UnicodeSet& computed);

    bool computed(UChar32 c) const { return m_computed.contains(c); }

    std::uint32_t count(UChar32 c) const;

private:
    struct Range
    {
        UChar32 start;
        UChar32 end;
        std::uint32_t before;
    };
    const icu::UnicodeSet& m_computed;
    std::vector<Range> m_ranges;
};
} // namespace tamsel
