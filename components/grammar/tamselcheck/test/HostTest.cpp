/*
 * Checks CheckerHost by what it returns and by how often it has to ask the spell checker. Most
 * tests load the fake's table with answers keyed by query text, call the host, then compare the
 * result and the number of recorded queries, so an answer served from a cache shows as an
 * unchanged count. The last two build their own host, one with no services registered and one with
 * a small rule file.
 */
#include "Fakes.hpp"
#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <gtest/gtest.h>

using namespace tamsel;
using tamsel::test::FakeServices;
using tamsel::test::RuleSpec;

namespace
{
const Locale English{u"en", u"US", u""};

class HostTest : public ::testing::Test
{
protected:
    // The key must equal the host's query character for character: on a mismatch the fake returns
    // an empty reference, and the test sees an empty result, not an error.
    void answer(const OUString& query, std::vector<OUString> alternatives)
    {
        m_services.spellChecker->answers[query] = std::move(alternatives);
    }
    std::size_t asked() const { return m_services.spellChecker->queries.size(); }

    // Declared before the host, so the process context is installed before the host is built and
    // cleared only after it is destroyed.
    FakeServices m_services;
    CheckerHost m_host;
};
} // namespace

TEST_F(HostTest, AnalyzeWordAllAndFirst)
{
    // The closing tags cut this into two analyses, one with po:verb and one with po:noun. With the
    // first flag false, one match is enough; with it true, both must match, so po:verb fails on
    // the second, while po:\w+ matches both and the later match is returned.
    answer(u"<?xml?><query type='analyze'><word>runs</word></query>",
           {u"st:run po:verb</a>st:run po:noun</a>trailing po:adj"});
    EXPECT_EQ(m_host.analyzeWord(English, u"runs", u"po:verb", false, false), u"po:verb");
    EXPECT_EQ(m_host.analyzeWord(English, u"runs", u"po:verb", true, false), u"") << "the second analysis fails";
    EXPECT_EQ(m_host.analyzeWord(English, u"runs", u"po:\\w+", true, false), u"po:noun") << "last analysis wins";
    EXPECT_EQ(m_host.analyzeWord(English, u"runs", u"adj", false, false), u"") << "text after the last </a> is dropped";
    EXPECT_EQ(asked(), 1u) << "analyses are cached";
    EXPECT_EQ(m_host.analyzeWord(English, u"runs", u"^\\\\1noun$", false, true), u"\\1noun")
        << "affix only examines what follows the later marker";
    EXPECT_EQ(m_host.analyzeWord(English, u"", u"x", false, false), u"");
}

TEST_F(HostTest, BadPatternIsNotRetried)
{
    answer(u"<?xml?><query type='analyze'><word>w</word></query>", {u"a</a>"});
    // An unclosed group does not compile, and the host finds that out before it queries; the
    // analyses are first fetched for the valid pattern at the end.
    EXPECT_EQ(m_host.analyzeWord(English, u"w", u"(", false, false), u"");
    EXPECT_EQ(m_host.analyzeWord(English, u"w", u"(", true, false), u"");
    EXPECT_EQ(asked(), 0u) << "a pattern that does not compile needs no analyses";
    EXPECT_EQ(m_host.analyzeWord(English, u"w", u"a", false, false), u"a");
}

TEST_F(HostTest, CompiledPatternsAreBounded)
{
    // A program may build a pattern for every word it sees.
    answer(u"<?xml?><query type='analyze'><word>w</word></query>", {u"p7</a>"});
    // A thousand distinct patterns go well past the 256 matchers allowed below. The only analysis
    // is p7, so of the numbers 0 to 999 just 7 occurs in it; 17 and 70 do not.
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(m_host.analyzeWord(English, u"w", OUString::number(i), false, false), i == 7 ? u"7" : u"");
    EXPECT_LE(m_host.patternMatcherCount(), 256u);
    EXPECT_EQ(m_host.analyzeWord(English, u"w", u"p7", false, false), u"p7");
    EXPECT_EQ(m_host.analyzeWord(English, u"w", u"7", false, false), u"7") << "one let go is compiled again";
}

TEST_F(HostTest, APatternTooLongIsRefusedOnceAndKeptByItsBeginning)
{
    answer(u"<?xml?><query type='analyze'><word>w</word></query>", {u"a</a>"});
    const OUString tooLong(std::u16string(CompileLimits::Length * 64, u'a'));
    // Differs from the first only by one more unit at the end, so a key cut to the beginning is
    // the same for both. The refusal itself takes an entry, hence a count of 1 and not 0.
    const OUString alsoTooLong(std::u16string(CompileLimits::Length * 64, u'a') + u"b");
    EXPECT_EQ(m_host.analyzeWord(English, u"w", tooLong, false, false), u"");
    EXPECT_EQ(m_host.analyzeWord(English, u"w", alsoTooLong, false, false), u"");
    EXPECT_EQ(m_host.patternMatcherCount(), 1u) << "both are known by the same first units, both refused";
    EXPECT_EQ(asked(), 0u);
}

TEST_F(HostTest, StemsAreCachedPerLanguage)
{
    answer(u"<?xml?><query type='stem'><word>went</word></query>", {u"go", u"wend"});
    const std::vector<OUString> stems{u"go", u"wend"};
    EXPECT_EQ(m_host.stemWord(English, u"went"), stems);
    EXPECT_EQ(m_host.stemWord(English, u"went"), stems);
    EXPECT_EQ(asked(), 1u);
    // Same language, other country: this asks again, although the fake ignores the locale and
    // would give the same answer.
    m_host.stemWord({u"en", u"GB", u""}, u"went");
    EXPECT_EQ(asked(), 2u);
}

TEST_F(HostTest, QueriesEscapeMarkup)
{
    m_host.stemWord(English, u"a<b&c>");
    m_host.generateWord(English, u"x", u"<y>");
    m_host.analyzeWord(English, u"&", u"x", true, false);
    ASSERT_EQ(asked(), 3u);
    EXPECT_EQ(m_services.spellChecker->queries[0], u"<?xml?><query type='stem'><word>a&lt;b&amp;c&gt;</word></query>");
    EXPECT_EQ(m_services.spellChecker->queries[1],
              u"<?xml?><query type='generate'><word>x</word><word>&lt;y&gt;</word></query>");
    EXPECT_EQ(m_services.spellChecker->queries[2], u"<?xml?><query type='analyze'><word>&amp;</word></query>");
}

TEST_F(HostTest, SuggestionsAndSpelling)
{
    // A suggestion query is the word behind an underscore, not the XML form, and the alternatives
    // come back joined by line breaks in the order given.
    answer(u"_teh", {u"the", u"ten"});
    EXPECT_EQ(m_host.suggestWord(English, u"teh"), u"the\nten");
    EXPECT_EQ(m_host.suggestWord(English, u"teh"), u"the\nten");
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(m_host.generateWord(English, u"g", u"e"), std::vector<OUString>{}) << "no answer, no forms";
    m_services.spellChecker->validWords.insert(u"fine");
    EXPECT_TRUE(m_host.isWordValid(English, u"fine"));
    EXPECT_FALSE(m_host.isWordValid(English, u"fien"));
    EXPECT_FALSE(m_host.isWordValid(English, u""));
    EXPECT_EQ(m_host.numberText(u"42", u"de-AT"), u"42 in de-AT");
}

TEST(HostWithoutServicesTest, EverythingIsEmpty)
{
    FakeServices none(false, false);
    CheckerHost host;
    EXPECT_FALSE(host.isWordValid(English, u"word"));
    EXPECT_EQ(host.analyzeWord(English, u"word", u".", false, false), u"");
    EXPECT_TRUE(host.stemWord(English, u"word").empty());
    EXPECT_TRUE(host.generateWord(English, u"word", u"x").empty());
    EXPECT_EQ(host.suggestWord(English, u"word"), u"");
    EXPECT_EQ(host.numberText(u"1", u"en"), u"");
}

TEST(HostTableRegexTest, KindTwoTablesOnly)
{
    // The table entries are 0 for the set, 1 for b+ and 2 for a pattern that does not compile; 3
    // is past the end. Only 1 yields a matcher.
    test::RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("x"));
    a.set({"a"});
    a.expression("b+");
    a.expression("(");
    RuleSet ruleSet;
    ruleSet.file = RuleFile::fromBytes(a.build());
    ASSERT_TRUE(ruleSet.file);
    CheckerHost host;
    EXPECT_EQ(host.tableRegex(1), nullptr) << "no current rule set";
    host.setCurrentRuleSet(&ruleSet);
    EXPECT_EQ(host.tableRegex(0), nullptr);
    icu::RegexMatcher* matcher = host.tableRegex(1);
    ASSERT_NE(matcher, nullptr);
    EXPECT_EQ(host.tableRegex(1), matcher) << "compiled once";
    EXPECT_EQ(host.tableRegex(2), nullptr);
    EXPECT_EQ(host.tableRegex(2), nullptr);
    EXPECT_EQ(host.tableRegex(3), nullptr);
}
