/*
 * Estimates the time ICU takes to look up a character's name. A scan of the ideographs finds those
 * whose names end in their own code point, and the remaining named characters, less the Hangul
 * syllables, become sorted ranges with running totals. nameLookupNanos picks the case for a code
 * point and scales the price by the syllables or table names before it. It reads through names(),
 * so the first call may build everything.
 */
#include "components/grammar/tamselcheck/NamePrices.hpp"

#include "components/grammar/tamselcheck/NameTable.hpp"
#include "components/grammar/tamselcheck/PatternReader.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tamsel
{
icu::UnicodeSet computedNames()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeSet ideographs(u"[:Ideographic:]", status);
    icu::UnicodeSet computed;
    for (int32_t r = 0; U_SUCCESS(status) && r < ideographs.getRangeCount(); ++r)
        for (UChar32 c = ideographs.getRangeStart(r); c <= ideographs.getRangeEnd(r); ++c)
        {
            char name[128];
            UErrorCode named = U_ZERO_ERROR;
            const int32_t length = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &named);
            char own[16];
            const int ownLength = std::snprintf(own, sizeof own, "-%04X", unsigned(c));
            const std::string_view text(name, std::size_t(std::max(length, 0)));
            // U+4E00 gives "-4E00", which its name ends with. Compatibility ideographs' names end
            // the same way but are stored in the table, hence the prefix test.
            if (U_SUCCESS(named) && text.ends_with(std::string_view(own, std::size_t(ownLength))) &&
                !text.starts_with("CJK COMPATIBILITY IDEOGRAPH-"))
                computed.add(c);
        }
    computed.freeze();
    return computed;
}

NamedBefore::NamedBefore(const icu::UnicodeSet& computed)
    : m_computed(computed)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet named(u"[[:Assigned:]-[:Cc:]-[:Co:]-[:Cs:]]", status);
    named.removeAll(m_computed);
    // Syllables have their own price, so counting them here would inflate the count for every
    // later character.
    named.remove(FirstSyllable, LastSyllable);
    std::uint32_t before = 0;
    for (int32_t r = 0; r < named.getRangeCount(); ++r)
    {
        m_ranges.push_back({named.getRangeStart(r), named.getRangeEnd(r), before});
        before += std::uint32_t(named.getRangeEnd(r) - named.getRangeStart(r) + 1);
    }
}

std::uint32_t NamedBefore::count(UChar32 c) const
{
    auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), c,
                                  [](UChar32 value, const Range& range) { return value < range.start; });
    if (after == m_ranges.begin())
        return 0;
    const Range& range = *(after - 1);
    // Capping at end + 1 lets a code point in a gap count the whole range before it: with 0x20 to
    // 0x7E first, 0x41 gives 33 and 0x80 gives 95.
    return range.before + std::uint32_t(std::min(c, range.end + 1) - range.start);
}

double nameLookupNanos(char32_t c)
{
    const NamedBefore& named = names().before;
    const UChar32 at = UChar32(c);
    if (named.computed(at))
        return NameLookupPrices::Each;
    if (at >= FirstSyllable && at <= LastSyllable)
        return NameLookupPrices::Each + NameLookupPrices::PerSyllableBefore * (at - FirstSyllable);
    return NameLookupPrices::Each + NameLookupPrices::PerNamedBefore * named.count(at);
}
} // namespace tamsel
