/*
 * Checks the emphasis parser through both of its entry points: one string at a time, and a list of
 * lines joined into one text. Each table row gives the markup, the text left once paired asterisks
 * are taken out, and the spans over that text. Offsets count UTF-16 units of the result, so an
 * emoji before a span moves it by 2. The PrintTo overloads only shape how gtest shows a span when
 * a row fails.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "wsd/DeckEmphasis.hpp"

using DeckSpec::EmphasisSpan;
using DeckSpec::ParagraphSpan;

namespace DeckSpec
{
// Readable failure messages.
void PrintTo(const EmphasisSpan& s, std::ostream* os)
{
    *os << '[' << s.start << ',' << s.end << (s.bold ? " bold" : "") << (s.italic ? " italic" : "") << ']';
}

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// its argument.
void PrintTo(const ParagraphSpan& s, std::ostream* os)
{
    *os << 'p' << s.paragraph << '[' << s.start << ',' << s.end << (s.bold ? " bold" : "")
        << (s.italic ? " italic" : "") << ']';
}
} // namespace DeckSpec

namespace
{
constexpr bool B = true;
constexpr bool I = true;
constexpr bool No = false;

struct EmphasisCase
{
    std::string input;
    std::string text;
    std::vector<EmphasisSpan> spans;
};
} // namespace

TEST(DeckSpecEmphasis, ParsesAsteriskMarkup)
{
    // Spans are half-open over the text without markers: 2*3*4 becomes 234, and [1,2) holds the 3.
    // A backslash does not escape an asterisk; it stays in the text and can lie inside a span.
    const std::vector<EmphasisCase> cases = {
        {"", "", {}},
        {"plain_text", "plain_text", {}},
        {"*a*", "a", {{0, 1, No, I}}},
        {"**a**", "a", {{0, 1, B, No}}},
        {"***a***", "a", {{0, 1, B, I}}},
        {"a * b", "a * b", {}},
        {"*a**", "*a**", {}},
        {"****x****", "****x****", {}},
        {"***a*", "a", {{0, 1, No, I}}},
        {"2*3*4", "234", {{1, 2, No, I}}},
        {"\\*x\\*", "\\x\\", {{1, 3, No, I}}},
        {"**", "**", {}},
        {"****", "****", {}},
        {"a****b", "a****b", {}},
        {"**a**b**", "ab**", {{0, 1, B, No}}},
        {"\xc3\xa9 *x*", "\xc3\xa9 x", {{2, 3, No, I}}},
        {"\xf0\x9f\x98\x80 *x*", "\xf0\x9f\x98\x80 x", {{3, 4, No, I}}},
        {"*a**b*", "a**b", {{0, 4, No, I}}},
        {"**a *b* c**", "a b c", {{0, 2, B, No}, {2, 3, B, I}, {3, 5, B, No}}},
        {"**a***b*", "ab", {{0, 1, B, No}, {1, 2, No, I}}},
        {"*a* and **b**", "a and b", {{0, 1, No, I}, {6, 7, B, No}}},
        {"x****y**z**", "x****yz", {{6, 7, B, No}}},
        // One run of three closes italic and opens bold at the same place.
        {"*a***b**", "ab", {{0, 1, No, I}, {1, 2, B, No}}},
    };
    for (const EmphasisCase& c : cases)
    {
        const DeckSpec::EmphasisText result = DeckSpec::parseEmphasis(c.input);
        EXPECT_EQ(c.text, result.text) << c.input;
        EXPECT_EQ(c.spans, result.spans) << c.input;
    }
}

TEST(DeckSpecEmphasis, ParsesEachLineOnItsOwn)
{
    struct LinesCase
    {
        std::vector<std::string> lines;
        std::string text;
        std::vector<ParagraphSpan> spans;
    };
    // Offsets start again at 0 in each line: in the last row the d is [2,3) of paragraph 1,
    // wherever it falls in the joined text.
    const std::vector<LinesCase> cases = {
        {{}, "", {}},
        {{"", ""}, "\n", {}},
        {{"x", "*y*"}, "x\ny", {{1, 0, 1, No, I}}},
        // Markers never pair across lines.
        {{"*a", "b*"}, "*a\nb*", {}},
        {{"**a**", "c *d*"}, "a\nc d", {{0, 0, 1, B, No}, {1, 2, 3, No, I}}},
    };
    for (const LinesCase& c : cases)
    {
        const DeckSpec::ParagraphText result = DeckSpec::parseEmphasisLines(c.lines);
        EXPECT_EQ(c.text, result.text);
        EXPECT_EQ(c.spans, result.spans) << c.text;
    }
}
