/*
 * Checks a matcher that answers with a default until deny() adds patterns to refuse. A denied
 * entry may work as a regular expression, as its own literal text or as an address range, and the
 * tests fix which texts each form covers. Later tests turn to remembered results, very long texts
 * and patterns too costly or too large to compile. Those are refused with a warning at deny(),
 * which LogCapture reads, and from then on deny only their own spelling.
 */
#include <gtest/gtest.h>

#include "common/PatternListMatcher.hpp"
#include "common/test/LogCapture.hpp"

TEST(PatternListMatcher, EmptyListsFollowDefault)
{
    // The constructor argument is the answer for texts that no pattern denies, the empty text
    // included.
    PatternListMatcher allowing(true);
    EXPECT_TRUE(allowing.match("anything"));
    EXPECT_TRUE(allowing.match(""));

    PatternListMatcher refusing(false);
    EXPECT_FALSE(refusing.match("anything"));
    refusing.deny("x");
    EXPECT_FALSE(refusing.match("y"));
}

TEST(PatternListMatcher, DeniedPatterns)
{
    struct Case
    {
        const char* denied;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        { "tile.*", "tilecombine part=0", false },
        { "tile.*", "TILE", false },
        { "tile.*", "key type=input", true },
        { "tile", "tilecombine", true },
        { "(", "(", false },
        { "(", "anything", true },
        { "a+b", "a+b", false },
        { "a+b", "aab", false },
        { "a+b", "b", true },
        { "10.0.0.1", "10.0.0.1", false },
        { "10.0.0.1", "10.0.0.10", true },
    };
    for (const Case& c : cases)
    {
        // A new matcher for each case, since denials add up and cannot be told apart afterwards.
        PatternListMatcher matcher(true);
        matcher.deny(c.denied);
        EXPECT_EQ(c.matches, matcher.match(c.text)) << c.denied << " / " << c.text;
    }
}

TEST(PatternListMatcher, DeniedNetworks)
{
    struct Case
    {
        const char* denied;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        { "10.0.0.0/8", "10.1.2.3", false },
        { "10.0.0.0/8", "::ffff:10.1.2.3", false },
        { "10.0.0.0/8", "10.1.2.3:80", true },
        { "10.0.0.0/8", "11.0.0.1", true },
        { "10.0.0.0/8", "10.0.0.0/8", true },
        { "192.168.1.0/25", "192.168.1.127", false },
        { "192.168.1.0/25", "192.168.1.128", true },
        { "[::1]/128", "::1", false },
        { "[::1]/128", "[::1]", false },
        { "[::1]/128", "::2", true },
        { "::ffff:10.0.0.0/8", "10.9.9.9", false },
        { "10.0.0.0/33", "10.0.0.0/33", false },
        { "10.0.0.0/33", "10.0.0.1", true },
    };
    for (const Case& c : cases)
    {
        PatternListMatcher matcher(true);
        matcher.deny(c.denied);
        EXPECT_EQ(c.matches, matcher.match(c.text)) << c.denied << " / " << c.text;
    }
}

TEST(PatternListMatcher, DenyClearsCache)
{
    PatternListMatcher matcher(true);
    // Both texts are asked for before anything is denied, so that their answers can be remembered.
    // A deny() that kept old answers would still allow them further down.
    EXPECT_TRUE(matcher.match("tile part=0"));
    EXPECT_TRUE(matcher.match("10.0.0.5"));
    matcher.deny("tile .*");
    EXPECT_FALSE(matcher.match("tile part=0"));
    EXPECT_TRUE(matcher.match("10.0.0.5"));
    matcher.deny("10.0.0.0/24");
    EXPECT_FALSE(matcher.match("10.0.0.5"));
}

TEST(PatternListMatcher, ResultsBeyondCacheAreStillRight)
{
    PatternListMatcher matcher(true);
    matcher.deny("deny.*");
    // One round asks for 80 different texts. The second round repeats them in the same order, so
    // an answer must be right whether it was remembered or had to be worked out again.
    for (int round = 0; round < 2; ++round)
    {
        for (int i = 0; i < 40; ++i)
        {
            EXPECT_TRUE(matcher.match("allow" + std::to_string(i)));
            EXPECT_FALSE(matcher.match("deny" + std::to_string(i)));
        }
    }
}

TEST(PatternListMatcher, RepeatedDenyOfNetworkIsHarmless)
{
    PatternListMatcher matcher(true);
    matcher.deny("10.0.0.0/8");
    matcher.deny("10.0.0.0/8");
    matcher.deny("tile");
    matcher.deny("tile");
    EXPECT_FALSE(matcher.match("10.2.3.4"));
    EXPECT_FALSE(matcher.match("tile"));
    EXPECT_TRUE(matcher.match("11.2.3.4"));
}

TEST(PatternListMatcher, LongTextsDoNotExhaustTheStack)
{
    PatternListMatcher matcher(true);
    matcher.deny("paste .*");
    matcher.deny("(a|b)*c");
    // 1 << 20 is 1048576 characters, all of which ".*" has to take in. A matcher that calls itself
    // once per character would run out of stack here.
    EXPECT_FALSE(matcher.match("paste data=" + std::string(1 << 20, 'x')));
    EXPECT_TRUE(matcher.match("key " + std::string(1 << 20, 'a')));
}

TEST(PatternListMatcher, RefusedPatternsMatchOnlyThemselves)
{
    // All four are refused, including "(a)\1", a back reference that would deny "aa" if it were
    // compiled. That is why "aa" is expected to pass below.
    const char* refused[] = {"\\33333333333333333333", "(a)\\10", "(", "(a)\\1"};
    for (const char* pattern : refused)
    {
        // A fresh capture per pattern, in place before deny(), makes the count of exactly one
        // warning meaningful.
        LogCapture capture("warning");
        PatternListMatcher matcher(true);
        matcher.deny(pattern);
        EXPECT_EQ(capture.lines().size(), 1u) << pattern;
        EXPECT_TRUE(matcher.match("3")) << pattern;
        EXPECT_TRUE(matcher.match("aa")) << pattern;
        EXPECT_FALSE(matcher.match(pattern)) << pattern;
        EXPECT_EQ(capture.lines().size(), 1u) << "compiled again on match: " << pattern;
    }
}

TEST(PatternListMatcher, RepeatCountsOfMoreThanNineDigitsAreRefused)
{
    struct Case
    {
        const char* denied;
        const char* text; // a text the pattern would deny if it were compiled
        bool refused;
    };
    // Digits are counted, not the value: "x{0000000001}" means 1 but has ten digits and is
    // refused. "i{999999999}" has nine and passes this check.
    const Case cases[] = {
        { "i{4294967298}", "ii", true }, // wrapped to 2 when read into 32 bits
        { "a{1,12345678901}", "a", true },
        { "x{0000000001}", "x", true },
        { "10.0s0{8888888888888888888888888888888888888}", "10.0s", true },
        { "i{999999999}", "ii", false }, // 9 digits: compiled (and too large for the library)
        { "i{2}", "ii", false },
        { "[{]12345678901", "{12345678901", false }, // no count inside a bracket
        { "\\{12345678901\\}", "{12345678901}", false },
    };
    for (const Case& c : cases)
    {
        LogCapture capture("warning");
        PatternListMatcher matcher(true);
        matcher.deny(c.denied);
        // The wording is compared because a pattern can also fail in the library, which must not
        // be reported as this refusal.
        EXPECT_EQ(c.refused, capture.contains("repeat count of more than 9 digits")) << c.denied;
        EXPECT_FALSE(matcher.match(c.denied)) << c.denied;
        // The other cases are not checked against their text here, because "i{999999999}" would
        // not deny "ii" in any event. The ones that do compile are tried after the loop.
        if (c.refused)
        {
            EXPECT_TRUE(matcher.match(c.text)) << c.denied;
        }
    }
    // The three patterns pile up in one matcher; each text is asked for right after its own
    // pattern is added.
    PatternListMatcher compiled(true);
    compiled.deny("i{2}");
    EXPECT_FALSE(compiled.match("ii"));
    compiled.deny("[{]12345678901");
    EXPECT_FALSE(compiled.match("{12345678901"));
    compiled.deny("\\{12345678901\\}");
    EXPECT_FALSE(compiled.match("{12345678901}"));
}

TEST(PatternListMatcher, RepeatsOfRepeatsSpelledOutTooLongAreRefused)
{
    // The library takes seconds to copy a repeat of a repeat thousands of times.
    struct Case
    {
        const char* denied;
        const char* text; // a text the pattern denies when it is compiled
        bool refused;
    };
    // What counts is the product of nested repeats, even where the inner one is {0}: 66 * 556 =
    // 36696 copies and 40 * 47 = 1880 are refused, 20 * 46 = 920 is accepted. In
    // "(?:a{0}b{0}c{0}){700}" three inner repeats are copied 700 times, which makes 2100. A single
    // repeat such as "a{3,19999}" is not limited this way.
    const Case cases[] = {
        { "&{0}{66}{556}5", "5", true },          // the fuzzer's: 6 seconds
        { "10{0}{5}{5555}}", "1}", true },         // the fuzzer's second, in its first line
        { "a{0}{20000}", "", true },
        { "(?:(?:&{0}){40}){47}", "", true },
        { "(?:a{0}b{0}c{0}){700}", "", true },
        { "&{0}{20}{46}", "", false },
        { "\\d{1,3}(\\.\\d{1,3}){3}", "10.0.0.1", false },
        { "[a-z]{1,1500}?x", "abx", false },         // lazy, not a repeat of a repeat
        { "a{3,19999}b", "aaab", false },           // one repeat: copied once per count
        { "(abc){40000}", "abc", true },           // beyond the library's own limit on states
    };
    for (const Case& c : cases)
    {
        LogCapture capture("warning");
        PatternListMatcher matcher(true);
        matcher.deny(c.denied);
        EXPECT_EQ(c.refused, capture.contains("repeats spell out to more than")) << c.denied;
        EXPECT_FALSE(matcher.match(c.denied)) << c.denied;
        // A refused pattern denies only its own spelling, so its text proves nothing; the compiled
        // ones must deny theirs. "&{0}{20}{46}" repeats nothing and therefore matches the empty
        // text.
        if (!c.refused)
        {
            EXPECT_FALSE(matcher.match(c.text)) << c.denied;
        }
    }
}
