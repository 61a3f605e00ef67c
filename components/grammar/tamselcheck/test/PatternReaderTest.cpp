// Spellings of patterns that ICU reads in its own way, each read by the checker's reading and
// checked against ICU's own compile of the same pattern.

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/PatternCost.hpp"
#include "components/grammar/tamselcheck/PatternReader.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"

#include <unicode/regex.h>

#include <gtest/gtest.h>

#include <string>

using namespace tamsel;

namespace
{
std::u16string u16(std::string_view utf8)
{
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    return toU16(text);
}

// What the limits and the estimate read in a pattern: whether it closes a set over case, the
// sets it builds, its counted loops, a repeated back reference, the names it looks up; "unread"
// when ICU's parser stops.
std::string reading(std::u16string_view pattern, std::uint32_t flags)
{
    const PatternReading read = readPattern(pattern, flags);
    if (!read.readable)
        return "unread";
    const PatternCounts counts = countsOf(read);
    std::string out = estimateCompile(read).closureNanos > 0 ? "case-blind" : "case-sensitive";
    if (counts.sets)
        out += " sets=" + std::to_string(counts.sets);
    if (counts.countedLoops)
        out += " loops=" + std::to_string(counts.countedLoops);
    if (counts.repeatedBackReference)
        out += " repeated-backref";
    if (read.nameHoldsSetSyntax)
        out += " set-syntax-name";
    if (read.namedChars)
        out += " names=" + std::to_string(read.namedChars);
    return out;
}

struct Spelling
{
    const char* pattern; // UTF-8
    std::uint32_t flags;
    const char* read;  // as reading() gives it
    const char* probe; // a text that shows how ICU read the pattern (UTF-8)
    bool found;        // whether ICU finds the pattern in it
};

constexpr std::uint32_t X = UREGEX_COMMENTS;

const Spelling Spellings[] = {
    // Case-blindness: empty quotes anywhere, escapes taken whole, quoting in sets, comment ends.
    {"(?i)[k]", 0, "case-blind", "K", true},
    {"(?\\Q\\Ei)[k]", 0, "case-blind", "K", true},
    {"(\\Q\\E?i)[k]", 0, "case-blind", "K", true},
    {"(?i\\Q\\E)[k]", 0, "case-blind", "K", true},
    {"\\c[(?i)[k]", 0, "case-blind", "\x1bK", true},
    {"\\c\\(?i)[k]", 0, "case-blind", "\x1c" "K", true},
    {"[\\Q[\\E](?i)[k]", 0, "case-blind", "[K", true},
    {"[\\c[](?i)[k]", 0, "case-blind", "\x1bK", true},
    {"(?x)#[\n(?i)[k]", 0, "case-blind", "K", true},
    {"(?x)#[\r(?i)[k]", 0, "case-blind", "K", true},
    {"(?x)#[\xc2\x85(?i)[k]", 0, "case-blind", "K", true},
    {"(?x)#[\xe2\x80\xa8(?i)[k]", 0, "case-blind", "K", true},
    {"(?x)#[\xe2\x80\xa9(?i)[k]", 0, "case-sensitive", "", true},
    {"(?x)#\xe2\x80\xa9[\n(?i)[k]", 0, "case-blind", "K", true},
    {"(?x)[a#]\n(?i)[k]", 0, "unread", "", false},
    {"(?#[)(?i)[k]", 0, "case-blind", "K", true},
    {"(?i)\\Q[k]\\E", 0, "case-sensitive", "[K]", true},
    {"( ?i)[k]", X, "case-blind", "K", true},
    {"(# note\n?i)[k]", X, "case-blind", "K", true},
    {"( ?i)[k]", 0, "case-sensitive", " ik", true},
    {"(?x)(? i)[k]", 0, "case-blind", "K", true},
    {"(? i)[k]", 0, "unread", "", false},
    {"(?x: )( ?i:)[k]", 0, "case-sensitive", " i:k", true},
    {"(?i)(?-i:[k])", 0, "case-sensitive", "K", false},
    {"(?i:x)[k]", 0, "case-sensitive", "xK", false},
    {"((?i)x)[k]", 0, "case-sensitive", "xK", false},
    {"[k]", UREGEX_CASE_INSENSITIVE, "case-blind", "K", true},
    {"(?i)[k]", UREGEX_LITERAL, "case-sensitive", "(?i)[k]", true},
    // Properties in every spelling; those of emoji sequences weigh 128 in each.
    {"[:RGI_Emoji:]", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"[[:RGI_Emoji:]]", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"[:^RGI_Emoji:]", 0, "case-sensitive sets=128", "a", true},
    {"\\p{RGI_Emoji}", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"\\P{RGI_Emoji}", 0, "case-sensitive sets=128", "a", true},
    {"\\p{IsRGI_Emoji}", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"[:IsRGI_Emoji:]", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"\\p{rgi emoji}", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"\\p{RGI_Emoji=Yes}", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"(?x)\\p{R G I_Emoji}", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"\\p{RGI_\\Q\\EEmoji}", 0, "case-sensitive sets=128", "\xf0\x9f\x98\x80", true},
    {"[\\p{Basic_Emoji}a]", 0, "case-sensitive sets=128", "a", true},
    {"\\p{L}", 0, "case-sensitive sets=1", "a", true},
    {"\\p{IsL}", 0, "case-sensitive sets=1", "a", true},
    {"\\p{InBasic_Latin}", 0, "case-sensitive sets=1", "a", true},
    {"[:word:]", 0, "case-sensitive sets=1", "a", true},
    {"\\p\\Q{\\EL}", 0, "case-sensitive sets=1", "a", true},
    {"(?i)\\p{Lu}", 0, "case-blind sets=1", "a", true},
    {"[\\w\\d]", 0, "case-sensitive sets=2", "a", true},
    {"\\w\\d", 0, "case-sensitive", "a1", true},
    {"[:L:]\\p{N}", 0, "case-sensitive sets=2", "a1", true},
    {"\\N{LATIN SMALL LETTER A}", 0, "case-sensitive names=1", "a", true},
    {"[\\N{LATIN SMALL LETTER A}-c]", 0, "case-sensitive names=1", "b", true},
    {"(?x)\\N{LATIN SMALL LETTER A}", 0, "unread", "", false},
    {"[:L}\\p{N:]", 0, "case-sensitive sets=1 set-syntax-name", "1", true},
    // A character named by a property is a name, as ICU looks it up: loosely spelled, blanks
    // at its ends and runs of them dropped, by its extended spelling too; the name ends at a NUL.
    {"\\p{Name=LATIN SMALL LETTER A}", 0, "case-sensitive names=1", "a", true},
    {"\\P{Name=LATIN SMALL LETTER A}", 0, "case-sensitive names=1", "a", false},
    {"[:name=latin small letter a:]", 0, "case-sensitive names=1", "a", true},
    {"[[:^name=LATIN SMALL LETTER A:]]", 0, "case-sensitive names=1", "b", true},
    {"[^\\p{Name=LATIN SMALL LETTER A}\\N{LATIN SMALL LETTER B}]", 0, "case-sensitive names=2", "ab", false},
    {"(?i)\\p{Name=LATIN SMALL LETTER A}", 0, "case-blind names=1", "A", true},
    {"\\p{ n A-m_e =  LATIN  SMALL LETTER A }", 0, "case-sensitive names=1", "a", true},
    {"\\p{na=<control-0009>}", 0, "case-sensitive names=1", "\t", true},
    {"\\p{Name=LATIN SMALL LETTER A\\x{0}junk}", 0, "case-sensitive names=1", "a", true},
    {"\\N{<control-0009>}", 0, "unread", "", false},
    {"\\p{Name=}", 0, "unread", "", false},
    {"[:name=:]", 0, "unread", "", false},
    {"\\p{Name}", 0, "unread", "", false},
    {"\\p{Name= }", 0, "unread", "", false},
    {"\\p{Name=NO SUCH NAME}", 0, "unread", "", false},
    {"\\p{Name=LATIN SMALL LETTER A@}", 0, "unread", "", false},
    {"\\p{Name=LATIN SMALL LETTER \\u00c0}", 0, "unread", "", false},
    {"\\p{Name=LATIN SMALL LETTER A", 0, "unread", "", false},
    {"[\\p{Name=LATIN SMALL LETTER A]", 0, "unread", "", false},
    {"\\pL", 0, "unread", "", false},
    // Ranges and set operations as ICU's own set parser takes them.
    {"(?i)[a-\\h]", 0, "case-blind", "H", true},
    {"[a-\\w]", 0, "unread", "", false},
    {"[&-z]", 0, "unread", "", false},
    {"[a][&-z]", 0, "case-sensitive", "am", true},
    {"[\\Q\\E^a]", 0, "case-sensitive", "b", true},
    {"[\\Q^\\Ea]", 0, "case-sensitive", "b", false},
    {"[\\Q\\E]a]", 0, "case-sensitive", "]", true},
    {"[:L\\Q:\\E]", 0, "case-sensitive", ":", true},
    {"[:L:\\Q]\\E", 0, "unread", "", false},
    {"[a--]", 0, "unread", "", false},
    // Counted loops, also behind empty quotes and comments.
    {"a{2}", 0, "case-sensitive loops=1", "aa", true},
    {"a\\Q\\E{2}", 0, "case-sensitive loops=1", "aa", true},
    {"a(?#c){2}", 0, "case-sensitive loops=1", "aa", true},
    {"(?x)a {2}", 0, "case-sensitive loops=1", "aa", true},
    {"a{2}+", 0, "case-sensitive loops=2", "aa", true},
    {"a*+", 0, "case-sensitive loops=1", "aa", true},
    {"a++", 0, "case-sensitive", "aa", true},
    {"a\\{2\\}", 0, "case-sensitive", "a{2}", true},
    {"a\\{2}", 0, "unread", "", false},
    {"[{2}]", 0, "case-sensitive", "2", true},
    {"a{,2}", 0, "unread", "", false},
    {"\\Q\\E*", 0, "unread", "", false},
    // Back references that ICU repeats, whatever spells the group or its quantifier.
    {"(a)(\\Q\\E?=\\1)", 0, "case-sensitive repeated-backref", "aa", true},
    {"(a)(?:\\1)\\Q\\E{2}", 0, "case-sensitive loops=1 repeated-backref", "aaa", true},
    {"(a)(?:\\1)(?#c)*", 0, "case-sensitive repeated-backref", "a", true},
    {"(a)(?x)(?:\\1) *", 0, "case-sensitive repeated-backref", "a", true},
    {"(a)\\Q(?=\\1)*\\E", 0, "case-sensitive", "a(?=\\1)*", true},
    {"(a)(?#(\\1*)", 0, "case-sensitive", "a", true},
    {"(a)(?#(\\1)*)", 0, "unread", "", false},
    {"(a)\\1*", 0, "case-sensitive", "aaa", true},
    {"(a)|\\1", 0, "case-sensitive", "a", true},
    {"(a)(?=a)*", 0, "unread", "", false},
};
} // namespace

TEST(PatternReaderTest, SpellingsAreReadAsIcuReadsThem)
{
    for (const Spelling& s : Spellings)
    {
        const std::u16string pattern = u16(s.pattern);
        EXPECT_EQ(reading(pattern, s.flags), s.read) << s.pattern;
        // The matcher keeps a pointer to the string it is reset on, which must outlive it.
        const std::u16string probe = u16(s.probe);
        const icu::UnicodeString probeText = aliasText(probe);
        UErrorCode status = U_ZERO_ERROR;
        icu::RegexMatcher matcher(aliasText(pattern), s.flags, status);
        // ICU stops at the same error, or compiles and finds what the reading says.
        EXPECT_EQ(U_SUCCESS(status), std::string(s.read) != "unread") << s.pattern << ": " << u_errorName(status);
        if (U_FAILURE(status))
            continue;
        matcher.reset(probeText);
        EXPECT_EQ(matcher.find(status) && U_SUCCESS(status), s.found) << s.pattern;
    }
}

TEST(PatternReaderTest, TheLimitsReadEverySpellingOfACostlyPattern)
{
    // 400 case-blind sets of every code point take seconds to compile, however the case
    // blindness or the sets are spelled.
    std::string sets;
    for (int i = 0; i < 400; ++i)
        sets += "[\\p{Any}]";
    for (const char* spelling : {"(?\\Q\\Ei)", "\\c[(?i)", "[\\Q[\\E](?i)", "(?x)#[\n(?i)", "(?x)#\xe2\x80\xa9[\n(?i)"})
    {
        const std::u16string pattern = u16(spelling + sets);
        EXPECT_EQ(compileRefusal(pattern, 0), nullptr) << spelling;
        EXPECT_GT(compileCost(pattern, 0), Deadline::DefaultTime) << spelling;
        EXPECT_FALSE(makeMatcher(pattern, 0)) << spelling;
    }
}
