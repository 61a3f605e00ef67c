// Matchers that read their text in pieces: they find what ICU finds over the whole text, and
// once the deadline has passed they read little more.

#include "CheckHarness.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/MatchText.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tamsel;
using tamsel::test::SteppingClock;

namespace
{
// Every match as "start-end:group texts", and the text with every match replaced.
std::string matches(icu::RegexMatcher& matcher, const std::u16string& replacement)
{
    std::string out;
    icu::UnicodeString replaced;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher.find(status) && U_SUCCESS(status))
    {
        out += std::to_string(matcher.start(status)) + "-" + std::to_string(matcher.end(status)) + ":";
        for (int32_t group = 0; group <= matcher.groupCount(); ++group)
            out += utf8(toU16(matcher.group(group, status))) + "|";
        matcher.appendReplacement(replaced, aliasText(replacement), status);
    }
    matcher.appendTail(replaced);
    return out + " => " + utf8(toU16(replaced)) + " " + u_errorName(status);
}
} // namespace

TEST(MatchTextTest, PiecesFindWhatTheWholeTextFinds)
{
    // Pairs of surrogates, words and repeats across the borders of pieces.
    std::u16string text;
    for (int i = 0; text.size() < 5 * MatchText::ChunkUnits; ++i)
        text += u"The the \U0001F600\U0001F600 word-word Wort. ";
    text.insert(MatchText::ChunkUnits - 1, u"\U0001F600");
    struct Case
    {
        const char16_t* pattern;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {u"(?i)\\b(\\w+) \\1\\b", 0},
        {u"(\\w+)-\\1", 0},
        {u"\\p{So}+", 0},
        {u"(?<=\\U0001F600)\\s(?=w)", 0},
        {u"(?s).{255,257}", 0},
        {u"^The|\\.\\s*$", UREGEX_MULTILINE},
        {u"(?i)WORT", 0},
    };
    for (const Case& c : cases)
    {
        // The matcher keeps a pointer to the string it is reset on, which must outlive it.
        const icu::UnicodeString wholeText = aliasText(text);
        UErrorCode status = U_ZERO_ERROR;
        icu::RegexMatcher whole(c.pattern, c.flags, status);
        icu::RegexMatcher pieces(c.pattern, c.flags, status);
        ASSERT_TRUE(U_SUCCESS(status)) << utf8(c.pattern);
        whole.reset(wholeText);
        resetOn(pieces, text);
        EXPECT_EQ(matches(pieces, u"<$1>"), matches(whole, u"<$1>")) << utf8(c.pattern);
    }
}

TEST(MatchTextTest, OnceTheDeadlinePassesLittleMoreIsRead)
{
    // Every alternative compares a back reference to the whole of 30,000 units, thousands of
    // them before ICU's first tick: hundreds of thousands of pieces. The clock passes the
    // deadline at its second reading, taken after 2 x ReadEvery pieces; from there what is read
    // matches nothing, so that the group ends its one pass over the text and the back references
    // stop at their first unit.
    std::string alternatives = "\\1";
    for (int i = 1; i < 5400; ++i)
        alternatives += "|\\1";
    const std::u16string pattern = toU16(icu::UnicodeString::fromUTF8("(?i)(?=(.*))(?:" + alternatives + ")(?!)"));
    const std::u16string text = tamsel::test::repeatedTo(u"Its 5 ft tall, isn't it? ", 30000);
    auto matcher = makeMatcher(pattern, 0);
    ASSERT_TRUE(matcher);
    SteppingClock::step = Deadline::DefaultTime * 6 / 10;
    Deadline deadline(Deadline::DefaultTime, &SteppingClock::read);
    const Deadline::InForce inForce(deadline);
    SteppingClock::readings = 0;
    const std::uint64_t before = piecesRead();
    resetOn(*matcher, text);
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_FALSE(findNext(*matcher, status));
    EXPECT_TRUE(deadline.cut());
    EXPECT_EQ(SteppingClock::readings, 2u);
    EXPECT_LE(piecesRead() - before, text.size() / MatchText::ChunkUnits + 2 * MatchText::ReadEvery);
}
