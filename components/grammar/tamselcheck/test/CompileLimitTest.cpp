#include "CheckHarness.hpp"
#include "RuleFileCases.hpp"
#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"
#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"
#include "components/grammar/tamselcheck/RuleFile.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

using namespace tamsel;
using tamsel::test::CostlyRuleFile;
using tamsel::test::ParagraphOutcome;
using tamsel::test::RealisticRule;
using tamsel::test::Program;
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;
using tamsel::test::ruleIdentifiers;
using tamsel::test::ruleSetOf;

namespace
{
using A = RuleAssembler;
using P = Program;

std::string repeated(std::string_view unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// The rule identifiers of one paragraph's check, as the checker makes it.
std::vector<std::string> checkParagraph(RuleSet& ruleSet, std::u16string_view paragraph)
{
    return ruleIdentifiers(tamsel::test::checkParagraph(ruleSet, paragraph).errors);
}

} // namespace

TEST(CompileLimitTest, CostlyPatternsAreRefusedOrEndedByTheDeadline)
{
    // Each of these took a second or more in one step that no reading of the clock could cut,
    // or kept compiling on every request, or held a copy of a pattern of megabytes. Each is now
    // refused before it costs, so that the check ends though its clock stands still, or reads the
    // deadline within its step, so that the check ends at the reading that passes it; its memory
    // peak stays small, and the rule before the costly one still reports. (TamselCompileBench
    // measures what each takes.)
    for (const CostlyRuleFile& costly : tamsel::test::costlyPatterns())
        tamsel::test::expectEnding(costly);
}

TEST(CompileLimitTest, TheCorpusHoldsTheCostlyRuleFiles)
{
    // The fuzz target replays them; a change of what the tests build shows here.
    for (const CostlyRuleFile& costly : tamsel::test::costlyPatterns())
    {
        if (!costly.corpusName)
            continue;
        std::ifstream in(std::string(RULE_FILE_CORPUS) + "/" + costly.corpusName, std::ios::binary);
        const std::vector<std::uint8_t> saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(saved, tamsel::test::fileOf(costly)) << costly.corpusName;
    }
}

TEST(CompileLimitTest, RealisticRulesReportInTheFirstParagraph)
{
    // Their compile is estimated near what ICU takes (TamselCompileBench): so each compiles and
    // reports in the first paragraph, most of them though half of its time has passed. Rules that
    // name their characters are among them, in each spelling of a name and in all three mixed.
    using tamsel::test::NameSpelling;
    std::vector<RealisticRule> rules = tamsel::test::realisticRules();
    for (const NameSpelling spelling : {NameSpelling::Escape, NameSpelling::Posix, NameSpelling::Property, NameSpelling::Mixed})
        for (RealisticRule& named : tamsel::test::namedTypographicRules(spelling))
        {
            named.name += " (spelling " + std::to_string(int(spelling)) + ")";
            rules.push_back(std::move(named));
        }
    for (const RealisticRule& rule : rules)
    {
        const std::u16string pattern(rule.pattern.begin(), rule.pattern.end());
        EXPECT_EQ(compileRefusal(pattern, 0), nullptr) << rule.name;
        EXPECT_LT(compileCost(pattern, 0), Deadline::DefaultTime - rule.timeGone) << rule.name;
        RuleAssembler a;
        a.names("M", "D");
        a.rule(RuleSpec(rule.pattern));
        RuleSet ruleSet = ruleSetOf(a.build());
        tamsel::test::SteppingClock::step = {};
        const Deadline halfGone(Deadline::DefaultTime, &tamsel::test::SteppingClock::read);
        tamsel::test::SteppingClock::now += rule.timeGone;
        const ParagraphOutcome outcome = tamsel::test::checkParagraph(ruleSet, rule.paragraph, halfGone);
        EXPECT_FALSE(outcome.deadline.cut()) << rule.name;
        ASSERT_EQ(outcome.errors.size(), 1u) << rule.name;
        EXPECT_EQ(outcome.errors[0].ErrorStart, rule.start) << rule.name;
        EXPECT_EQ(outcome.errors[0].ErrorLength, rule.length) << rule.name;
    }
}

namespace
{
std::u16string u16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// A clock that stands still unless the test moves it.
struct StillClock
{
    static inline Deadline::Clock::time_point now{};
    static Deadline::Clock::time_point read() { return now; }
};

std::vector<std::string> logged;
void keepLine(std::string_view line) { logged.emplace_back(line); }

// What the checker logs while work runs.
std::vector<std::string> logsOf(const std::function<void()>& work)
{
    logged.clear();
    const LogSink before = setLogSink(&keepLine);
    work();
    setLogSink(before);
    return logged;
}

// count properties of distinct names, each of one set: the ages of characters, spelt in ways that
// ICU reads alike.
std::string distinctProperties(std::size_t count)
{
    const char* versions[] = {"1.1", "2.0", "2.1", "3.0", "3.1", "3.2", "4.0", "4.1", "5.0", "5.1", "5.2", "6.0", "6.1",
                              "6.2", "6.3", "7.0", "8.0", "9.0", "10.0", "11.0", "12.0", "12.1", "13.0", "14.0", "15.0"};
    std::string pattern;
    std::size_t made = 0;
    for (int spelling = 0; made < count; ++spelling)
    {
        std::string key = "age";
        for (int letter = 0; letter < 3; ++letter)
            if (spelling & (1 << letter))
                key[letter] = char(key[letter] - 'a' + 'A');
        key += std::string(spelling >> 3, '_');
        for (const char* version : versions)
            if (made < count)
            {
                pattern += "\\p{" + key + "=" + version + "}";
                ++made;
            }
    }
    return pattern;
}

// A rule of the pattern whose condition asks whether a table's expression finds in the paragraph.
void ruleAskingExpression(A& a, const std::string& pattern, const std::string& expression)
{
    const std::uint32_t table = a.expression(expression);
    P p = a.program();
    p.op(6).op(31, table).op(0);
    a.rule(RuleSpec(pattern).conditionProgram(a.code(p)));
}
} // namespace

TEST(CompileLimitTest, PatternChecks)
{
    using L = CompileLimits;
    const std::string atLength(L::Length, 'a');
    const std::string counted = repeated("a{2}", L::CountedLoops);
    const std::string sets = repeated("\\p{L}", L::Sets);
    const std::string emoji = repeated("\\p{RGI_Emoji}", L::Sets / L::StringPropertyWeight);
    // A name that ICU finds at once, so that only the count refuses it.
    const std::string named = repeated("\\N{SPACE}", L::NamedChars);
    // The same in the three spellings of a name in turn.
    const std::string mixed =
        repeated("\\N{SPACE}[:name=SPACE:]\\p{Name=SPACE}", L::NamedChars / 3) + repeated("\\P{na=SPACE}", L::NamedChars % 3);
    const std::string distinct = distinctProperties(L::DistinctProperties);
    struct Case
    {
        std::string pattern;
        std::uint32_t flags;
        const char* refusal; // null: accepted
    };
    const Case cases[] = {
        // What sound rules write.
        {"\\b(teh|dog)\\b", 0, nullptr},
        {"(?<w>\\w+) (\\w+)", 0, nullptr},
        {"(?i)\\b([-\\w'\u2019]+) \\1\\b", 0, nullptr},
        {"(?i)(a+)\\1*+b", 0, nullptr},
        {"(\\w+) \\1{2}", 0, nullptr},
        {"(a)(?:b\\1)", 0, nullptr},
        {"(a)(?:(?i)\\1)", 0, nullptr},
        {"(a)\\Q(?=\\1)*\\E", 0, nullptr},
        {"(a)[(\\1)*]", 0, nullptr},
        {"(a)(?#(\\1*)", 0, nullptr},
        {"(a)(?=\\1)", UREGEX_LITERAL, nullptr},
        {"(a)(?:b){1,2}\\1", 0, nullptr},
        // At the limits.
        {atLength, 0, nullptr},
        {counted, 0, nullptr},
        {sets, 0, nullptr},
        {emoji, 0, nullptr},
        {repeated("\\x{10}", 1000) + repeated("(?:a){1,2}", 500), 0, nullptr},
        {named, 0, nullptr},
        {"[\\N{SPACE}-\\N{EM DASH}]#\\N{SPACE}?", 0, nullptr},
        {mixed, 0, nullptr},
        {"[" + mixed + "]", 0, nullptr},
        {distinct, 0, nullptr},
        // Past them.
        {atLength + "a", 0, "too long"},
        {repeated("(?:a){1,2}", 16000), 0, "too long"},
        {counted + "a{2}", 0, "too many counted loops"},
        {repeated("(?:a)*+", L::CountedLoops + 1), 0, "too many counted loops"},
        {repeated("(?:a)? +", L::CountedLoops + 1), UREGEX_COMMENTS, "too many counted loops"},
        {sets + "\\p{L}", 0, "too many sets"},
        {repeated("[\\w]", L::Sets + 1), 0, "too many sets"},
        {emoji + "\\p{rgi emoji}", 0, "too many sets"},
        {emoji + "[[:RGI-Emoji:]]", 0, "too many sets"},
        {named + "\\N{OX}", 0, "too many named characters"},
        {"[" + named + "\\N{OX}]", 0, "too many named characters"},
        {named + "\\N{NO SUCH NAME}", 0, "too many named characters"},
        {mixed + "\\p{Name=OX}", 0, "too many named characters"},
        {"[" + mixed + "[:^name=OX:]]", 0, "too many named characters"},
        {named + "[:name=NO SUCH NAME:]", 0, "too many named characters"},
        {distinctProperties(L::DistinctProperties + 1), 0, "too many distinct properties"},
        {"[" + distinctProperties(L::DistinctProperties + 1) + "]", 0, "too many distinct properties"},
        // Back references that ICU repeats without reading the clock.
        {"(?is)^(?=(.+))(?:(?=\\1)){16777215}", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(?:\\1)*", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(\\1)+", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(?:x\\1){2}", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(?=\\1)", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(?<!\\1)", 0, "a back reference inside a quantified group or a lookaround"},
        {"(?<n>a)(?:x\\k<n>)?", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(?:(?:b\\1))*", 0, "a back reference inside a quantified group or a lookaround"},
        {"(?x)(a)(?:\\1) *", 0, "a back reference inside a quantified group or a lookaround"},
        {"(a)(?:\\1) # note\n{2}", UREGEX_COMMENTS, "a back reference inside a quantified group or a lookaround"},
        {"(a)( ? = \\1)", UREGEX_COMMENTS, "a back reference inside a quantified group or a lookaround"},
        // Back references in alternations are read as they come: what one step of them costs is
        // bounded by the pieces their text is read in.
        {"(?i)(?=(.*))(?:\\1|\\1)(?!)", 0, nullptr},
        // A name that closes ICU's "\\p{" around it, so that ICU reads what follows as sets.
        {"[:L}\\p{N:]", 0, "a property name read as set syntax"},
        // Patterns ICU does not read, refused without a word as ICU's compile would fail.
        {"\\pL", 0, NotRead},
        {"\\N{%2F}", 0, NotRead},
        {"\\N{" + std::string(255, 'A') + "}", 0, NotRead},
        {"\\p{Name=" + std::string(10000, 'A') + "}", 0, NotRead},
        {"[:name=" + std::string(10000, ' ') + "SPACE:]", 0, nullptr},
        {"[:name=SPACE" + std::string(10000, 'A') + ":]", 0, NotRead},
        {"\\p{Name=", 0, NotRead},
        {"\\p{Name=NO SUCH NAME}", 0, NotRead},
        {"[\\N{EM DASH}-\\N{SPACE}]", 0, NotRead},
        {"(?=a)*", 0, NotRead},
        {"a", 1u << 30, NotRead},
    };
    for (const Case& c : cases)
    {
        const char* refusal = compileRefusal(u16(c.pattern), c.flags);
        EXPECT_STREQ(refusal, c.refusal) << c.pattern.substr(0, 80);
        // A refused pattern is no matcher, as one that does not compile.
        if (c.refusal)
        {
            EXPECT_FALSE(makeMatcher(u16(c.pattern), c.flags)) << c.pattern.substr(0, 80);
        }
    }
}

TEST(CompileLimitTest, CaseBlindnessIsReadAsIcuReadsInlineFlags)
{
    const std::string any = "[\\p{Any}]";
    struct Case
    {
        std::string pattern;
        std::uint32_t flags;
        bool caseBlind;
    };
    const Case cases[] = {
        {"(?i)" + any, 0, true},
        {"(?x)(? i)" + any, 0, true},
        {"(?x)( ?i)" + any, 0, true},
        {"(?x)(?s i)" + any, 0, true},
        {"( ?i)" + any, UREGEX_COMMENTS, true},
        {"(# note\n?i)" + any, UREGEX_COMMENTS, true},
        {"(?x: )(\t?\ti:)" + any, 0, false}, // free spacing ends with its group
        {any, UREGEX_CASE_INSENSITIVE, true},
        {"( ?i)" + any, 0, false},
        {"(?s)" + any, 0, false},
        {"(?i)" + any, UREGEX_LITERAL, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(caseClosureCost(u16(c.pattern), c.flags) > std::chrono::microseconds::zero(), c.caseBlind)
            << c.pattern;
}

TEST(CompileLimitTest, ATableExpressionThatDoesNotCompileIsNotCompiledAgain)
{
    // Each estimated within a paragraph's time, but not within what is left once TimeGone has passed.
    using tamsel::test::TimeGone;
    const std::string costly = tamsel::test::costlierThanTheTimeLeft("");
    const auto estimate = compileCost(u16(costly + "c"), 0);
    ASSERT_GT(estimate, Deadline::DefaultTime - TimeGone);
    ASSERT_LT(estimate, Deadline::DefaultTime);
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("x"));
    a.expression(costly + "(");
    a.expression(costly + "c");
    RuleSet ruleSet = ruleSetOf(a.build());
    CheckerHost host;
    host.setCurrentRuleSet(&ruleSet);
    {
        Deadline deadline(Deadline::DefaultTime, &StillClock::read);
        const Deadline::InForce inForce(deadline);
        EXPECT_EQ(host.tableRegex(0), nullptr);
        EXPECT_FALSE(deadline.cut());
        StillClock::now += TimeGone;
        EXPECT_EQ(host.tableRegex(0), nullptr);
        EXPECT_FALSE(deadline.cut()) << "compiled again: its estimate does not fit the time left";
        // One that the time left kept from compiling is compiled on a later request.
        EXPECT_EQ(host.tableRegex(1), nullptr);
        EXPECT_TRUE(deadline.cut());
    }
    Deadline later(Deadline::DefaultTime, &StillClock::read);
    const Deadline::InForce inForce(later);
    EXPECT_NE(host.tableRegex(1), nullptr);
    host.setCurrentRuleSet(nullptr);
}

TEST(CompileLimitTest, ARefusedPatternIsLoggedOnceWithItsFile)
{
    const std::string refused = repeated("a{2}", CompileLimits::CountedLoops + 1);
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("^."));
    a.rule(RuleSpec(refused));
    ruleAskingExpression(a, "b", "(a)(?:\\1)*");
    RuleSet ruleSet = ruleSetOf(a.build());
    ruleSet.url = u"file:///share/tamsel/costly.tmr";
    const auto lines = logsOf([&] {
        for (int paragraph = 0; paragraph < 3; ++paragraph)
            EXPECT_EQ(checkParagraph(ruleSet, u"b a"), std::vector<std::string>{"^."});
    });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "rule file file:///share/tamsel/costly.tmr: pattern of " +
                            std::to_string(refused.size()) + " units refused before compiling (too many counted loops): " +
                            refused.substr(0, 60) + "...");
    EXPECT_EQ(lines[1], "rule file file:///share/tamsel/costly.tmr: pattern of 10 units refused before compiling (a "
                        "back reference inside a quantified group or a lookaround): (a)(?:\\1)*");
}

TEST(CompileLimitTest, APatternTooLongIsRefusedBeforeItIsDecodedAndKeepsNoCopy)
{
    // Three bytes a unit: the bytes alone tell it is too long.
    std::string tooLong;
    for (std::size_t i = 0; i <= CompileLimits::Length; ++i)
        tooLong += "\u20ac";
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("^."));
    a.rule(RuleSpec(tooLong));
    a.rule(RuleSpec("b"));
    a.rule(RuleSpec("b").flags(2));
    ruleAskingExpression(a, "c", tooLong);
    RuleSet ruleSet = ruleSetOf(a.build());
    ruleSet.url = u"file:///share/tamsel/long.tmr";
    std::vector<com::kelt::varn::linguistic2::SingleProofreadingError> errors;
    const auto lines = logsOf([&] {
        errors = tamsel::test::checkParagraph(ruleSet, u"b a c").errors;
        EXPECT_EQ(ruleIdentifiers(errors), (std::vector<std::string>{"^.", "b", "b"}));
        EXPECT_EQ(checkParagraph(ruleSet, u"b a c"), (std::vector<std::string>{"^.", "b", "b"}));
    });
    const std::string head = "rule file file:///share/tamsel/long.tmr: pattern of more than 16384 units refused "
                             "before compiling (too long): " + tooLong.substr(0, 60 * 3) + "...";
    EXPECT_EQ(lines, (std::vector<std::string>{head, head})) << "the rule's and the table's, once each";
    // Only compiled patterns keep their text, and two rules naming one share it.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[1].RuleIdentifier.getStr(), errors[2].RuleIdentifier.getStr());
    EXPECT_EQ(ruleSet.identifiers.size(), 3u) << "\"^.\", \"b\" once for two rules, \"c\"";
    EXPECT_TRUE(ruleSet.patterns[1].identifier.isEmpty());
}

TEST(CompileLimitTest, TheOrdinaryRuleFilesPassTheLimits)
{
    // What ICU compiles passes; what it does not is not read.
    auto expected = [](std::u16string_view pattern, std::uint32_t flags) -> const char* {
        UErrorCode status = U_ZERO_ERROR;
        icu::RegexMatcher(aliasText(pattern), flags, status);
        return U_SUCCESS(status) ? nullptr : NotRead;
    };
    for (const char* name : {"rich.tmr", "loops.tmr", "minimal.tmr", "slow-paragraph.tmr"})
    {
        std::ifstream in(std::string(RULE_FILE_CORPUS) + "/" + name, std::ios::binary);
        const auto file = RuleFile::fromBytes({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        ASSERT_TRUE(file) << name;
        for (std::uint32_t i = 0; i < file->ruleCount(); ++i)
        {
            const std::u16string pattern = file->poolString(file->rule(i).pattern);
            const std::uint32_t flags = file->rule(i).flags & ~2u;
            EXPECT_EQ(compileRefusal(pattern, flags), expected(pattern, flags)) << name << " rule " << i;
        }
        for (std::uint32_t t = 0; t < file->tableCount(); ++t)
        {
            if (file->table(t).kind == Expression)
            {
                const std::u16string pattern = file->poolString(file->table(t).location);
                EXPECT_EQ(compileRefusal(pattern, file->table(t).flags), expected(pattern, file->table(t).flags))
                    << name << " table " << t;
            }
        }
    }
}

TEST(CompileLimitTest, WhatAReadingStoppedInCountsAsRead)
{
    // ICU builds what it read before it fails: an unclosed bracket expression costs its sets.
    using L = CompileLimits;
    struct Case
    {
        std::string pattern;
        std::uint32_t flags;
        const char* limit; // null: within the limits
    };
    const Case cases[] = {
        {"[" + repeated("[:RGI_Emoji:]", 5), UREGEX_CASE_INSENSITIVE, "too many sets"},
        {"(?i)[x" + repeated("[[:RGI_Emoji:]]", 5), 0, "too many sets"},
        {"[" + repeated("[\\w]", L::Sets + 1), 0, "too many sets"},
        {"[" + distinctProperties(L::DistinctProperties + 1), 0, "too many distinct properties"},
        {"[" + repeated("[:RGI_Emoji:]", 4), UREGEX_CASE_INSENSITIVE, nullptr},
    };
    for (const Case& c : cases)
    {
        const PatternReading reading = readPattern(u16(c.pattern), c.flags);
        EXPECT_FALSE(reading.readable) << c.pattern.substr(0, 80);
        EXPECT_STREQ(pastLimits(reading), c.limit) << c.pattern.substr(0, 80);
    }
    // The set closed inside the one left open is closed over case, as ICU closes it.
    EXPECT_GT(estimateCompile(readPattern(u"(?i)[x[\\p{Any}]", 0)).closureNanos,
              estimateCompile(readPattern(u"(?i)[x\\p{Any}", 0)).closureNanos);
}

TEST(CompileLimitTest, TheReadingLooksUpEachNameOnceAndPricesEachUse)
{
    // ICU looks the name up at every use: past a paragraph's worth of lookups the reading stops.
    const PatternReading reading = readPattern(u16(repeated("\\N{OX}", 2730)), 0);
    EXPECT_TRUE(reading.tooManyNamedChars);
    EXPECT_EQ(reading.namesLookedUp, 1u);
    EXPECT_GT(reading.namedCharNanos, MostNamedCharNanos);
    EXPECT_LT(reading.namedCharNanos, MostNamedCharNanos + nameLookupNanos(U'\U0001F402') * 2);
    EXPECT_LT(reading.namedChars, 2730u) << "not read to its end";
    // Each use is priced as ICU looks it up: by how many named characters come before its own.
    const PatternReading some = readPattern(u16(repeated("\\N{OX}", 10) + "[\\N{SPACE}]"), 0);
    EXPECT_EQ(some.namesLookedUp, 2u);
    EXPECT_DOUBLE_EQ(estimateCompile(some).nameNanos, 10 * nameLookupNanos(U'\U0001F402') + nameLookupNanos(U' '));
    EXPECT_GT(nameLookupNanos(U'\U0001F402'), 20 * nameLookupNanos(U'\u00a0'));
    EXPECT_EQ(nameLookupNanos(U'\u4e00'), NameLookupPrices::Each) << "an ideograph's name is computed";
    EXPECT_EQ(nameLookupNanos(U'\U00020000'), NameLookupPrices::Each);
    EXPECT_EQ(nameLookupNanos(U'\U00017000'), NameLookupPrices::Each) << "TANGUT IDEOGRAPH-17000";
    // Those of the compatibility ideographs, and of the ideographs named apart, are in ICU's
    // table; a syllable it finds by walking the syllables before it.
    for (const char32_t stored : {U'\uF900', U'\uFAD9', U'\U0002F800', U'\U0002FA1D', U'\u3006', U'\u3007', U'\u3021',
                                  U'\u303A', U'\U00016FE4'})
        EXPECT_GT(nameLookupNanos(stored), 20 * nameLookupNanos(U'\u00a0')) << std::hex << std::uint32_t(stored);
    EXPECT_EQ(nameLookupNanos(U'\uAC00'), NameLookupPrices::Each);
    EXPECT_DOUBLE_EQ(nameLookupNanos(U'\uD7A3'), NameLookupPrices::Each + 11171 * NameLookupPrices::PerSyllableBefore);
}

TEST(CompileLimitTest, APatternCostlyToReadIsRefusedInTheFirstParagraphAndTheRulesAfterItRun)
{
    // Once the reading looked up every name and built every property set it named: a paragraph's
    // time went in reading such a rule, which was read again in every paragraph, and the rule
    // after it never ran.
    struct Case
    {
        std::string pattern;
        const char* reason;
    };
    const Case cases[] = {
        {repeated("\\N{OX}", 2730), "too many named characters"},
        {repeated("\\N{SPACE}", 1800), "too many named characters"},
        {repeated("\\p{na=OX}", 1500), "too many named characters"},
        {repeated("\\N{SPACE}\\p{na=SPACE}", 513), "too many named characters"},
        {distinctProperties(512), "too many distinct properties"},
    };
    for (const Case& c : cases)
    {
        RuleAssembler a;
        a.names("M", "D");
        a.rule(RuleSpec(c.pattern));
        a.rule(RuleSpec("\\bword\\b"));
        RuleSet ruleSet = ruleSetOf(a.build());
        ruleSet.url = u"file:///share/tamsel/costly.tmr";
        const auto lines = logsOf([&] {
            for (int paragraph = 0; paragraph < 3; ++paragraph)
            {
                EXPECT_EQ(checkParagraph(ruleSet, u"a word"), std::vector<std::string>{"\\bword\\b"}) << c.reason;
                // Settled: later paragraphs do not read it.
                EXPECT_TRUE(ruleSet.patterns[0].compiled) << c.reason;
                EXPECT_FALSE(ruleSet.patterns[0].matcher) << c.reason;
            }
        });
        ASSERT_EQ(lines.size(), 1u) << c.reason;
        EXPECT_NE(lines[0].find(std::string("refused before compiling (") + c.reason + ")"), std::string::npos)
            << lines[0];
    }
}

TEST(CompileLimitTest, APatternReadWhileTheDeadlinePassesIsPutOff)
{
    // The clock moves by six tenths of the deadline at each reading: the deadline has not passed
    // when a pattern is given, and has at a lookup of a name, or once the pattern is read and
    // estimated. Compiled then, the paragraph would run past its deadline by the reading and the
    // compile; so it is put off and compiled first in the next paragraph. A refusal costs nothing
    // more, and is settled.
    using tamsel::test::SteppingClock;
    struct Case
    {
        std::string pattern;
        Settling settling;
    };
    const Case cases[] = {
        {"(?i)[\\p{L}]x\\N{OX}", Settling::PutOff},
        {"(?i)[\\p{L}]x\\p{Name=OX}", Settling::PutOff},
        {"(?i)[\\p{L}]x", Settling::PutOff},
        {repeated("a{2}", CompileLimits::CountedLoops + 1), Settling::Settled},
        {"(", Settling::Settled},
    };
    for (const Case& c : cases)
    {
        SteppingClock::step = Deadline::DefaultTime * 6 / 10;
        Deadline deadline(Deadline::DefaultTime, &SteppingClock::read);
        const Deadline::InForce inForce(deadline);
        Settling settling = Settling::Later;
        EXPECT_FALSE(makeMatcher(u16(c.pattern), 0, &settling)) << c.pattern.substr(0, 80);
        EXPECT_EQ(settling, c.settling) << c.pattern.substr(0, 80);
        if (c.settling == Settling::PutOff)
        {
            EXPECT_TRUE(deadline.cut()) << "passed while it was read";
            // Given again first in the next paragraph, it compiles whatever the clock.
            EXPECT_TRUE(makeMatcher(u16(c.pattern), 0, &settling, true)) << c.pattern;
            EXPECT_EQ(settling, Settling::Settled) << c.pattern;
        }
    }
    // One given once the deadline has passed is not read: it is given again later.
    SteppingClock::step = Deadline::DefaultTime;
    Deadline passed(Deadline::DefaultTime, &SteppingClock::read);
    const Deadline::InForce inForce(passed);
    Settling settling = Settling::Settled;
    EXPECT_FALSE(makeMatcher(u"x", 0, &settling));
    EXPECT_EQ(settling, Settling::Later);
}

TEST(CompileLimitTest, EveryPatternReadWhileTheDeadlinePassesIsCompiledFirstInTheNextParagraph)
{
    // The rule's pattern, a table's expression and a morphology pattern: each put off in the
    // paragraph in which the deadline passed while it was read, and compiled first in the next.
    using tamsel::test::SteppingClock;
    const std::string pattern = "(?i)[\\p{L}]x\\N{OX}";
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec(pattern));
    a.rule(RuleSpec("\\bword\\b"));
    a.expression(pattern);
    RuleSet ruleSet = ruleSetOf(a.build());
    // Readings: the deadline made, the check of the first rule, its compile, the pattern given,
    // and the lookup of its name: the last one passes the deadline.
    SteppingClock::step = Deadline::DefaultTime * 3 / 10;
    const ParagraphOutcome first =
        tamsel::test::checkParagraph(ruleSet, u"a word", Deadline(Deadline::DefaultTime, &SteppingClock::read));
    EXPECT_TRUE(first.deadline.cut());
    EXPECT_TRUE(first.errors.empty());
    EXPECT_FALSE(ruleSet.patterns[0].compiled);
    EXPECT_FALSE(ruleSet.patterns[0].matcher) << "not compiled once the deadline had passed";
    EXPECT_EQ(ruleSet.putOffRules, std::vector<std::uint32_t>{0});
    EXPECT_EQ(checkParagraph(ruleSet, u"a word ax\U0001F402"), (std::vector<std::string>{pattern, "\\bword\\b"}));

    CheckerHost host;
    host.setCurrentRuleSet(&ruleSet);
    const Locale english{u"en", u"US", u""};
    {
        SteppingClock::step = Deadline::DefaultTime * 6 / 10;
        Deadline deadline(Deadline::DefaultTime, &SteppingClock::read);
        const Deadline::InForce inForce(deadline);
        EXPECT_EQ(host.tableRegex(0), nullptr);
        EXPECT_TRUE(deadline.cut());
    }
    {
        Deadline deadline(Deadline::DefaultTime, &SteppingClock::read);
        const Deadline::InForce inForce(deadline);
        host.analyzeWord(english, u"word", rtl::OUString(u16(pattern)), false, false);
        EXPECT_TRUE(deadline.cut());
        EXPECT_EQ(host.patternMatcherCount(), 0u);
    }
    {
        // The next paragraph, as findErrors begins it.
        Deadline deadline(Deadline::DefaultTime, &SteppingClock::read);
        const Deadline::InForce inForce(deadline);
        EXPECT_EQ(ruleSet.putOffTables, std::vector<std::uint32_t>{0});
        EXPECT_NE(host.tableRegex(0), nullptr);
        host.compilePutOff();
        EXPECT_EQ(host.patternMatcherCount(), 1u);
    }
    host.setCurrentRuleSet(nullptr);
}

namespace
{
using tamsel::test::SteppingClock;

// The first of some paragraphs (counted from 1) in which the rule reports, checked one after
// another on a SteppingClock of the step; 0 when none of them.
int firstReportIn(RuleSet& ruleSet, std::u16string_view paragraph, Deadline::Clock::duration step, const std::string& rule)
{
    constexpr int Paragraphs = 10;
    for (int n = 1; n <= Paragraphs; ++n)
    {
        SteppingClock::step = step;
        const auto errors =
            tamsel::test::checkParagraph(ruleSet, paragraph, Deadline(Deadline::DefaultTime, &SteppingClock::read)).errors;
        const std::vector<std::string> found = ruleIdentifiers(errors);
        if (std::find(found.begin(), found.end(), rule) != found.end())
            return n;
    }
    return 0;
}

// Readings of the clock that one paragraph's check takes once every pattern is compiled.
std::size_t readingsOfACompiledCheck(RuleSet& ruleSet, std::u16string_view paragraph)
{
    SteppingClock::step = {};
    tamsel::test::checkParagraph(ruleSet, paragraph, Deadline(Deadline::DefaultTime, &SteppingClock::read));
    const std::size_t before = SteppingClock::readings;
    tamsel::test::checkParagraph(ruleSet, paragraph, Deadline(Deadline::DefaultTime, &SteppingClock::read));
    return SteppingClock::readings - before;
}
} // namespace

TEST(CompileLimitTest, APatternThatFitsAParagraphIsCompiledWithinAFewParagraphsWhateverComesBeforeIt)
{
    // The rule before it finds an error at each "x" and reads the clock at each: by the time the
    // costly pattern is met, less is left than its estimate, in every paragraph. Put off once, it
    // is compiled first in the next paragraph, so that the word rule after it reports.
    const std::string costly = tamsel::test::costlierThanTheTimeLeft("");
    const auto estimate = compileCost(u16(costly), 0);
    ASSERT_GT(estimate, Deadline::DefaultTime - tamsel::test::TimeGone);
    ASSERT_LT(estimate, Deadline::DefaultTime * 95 / 100);
    std::u16string paragraph;
    for (int i = 0; i < 30; ++i)
        paragraph += u"x ";
    paragraph += u"word";
    struct Case
    {
        const char* name;
        std::function<void(A&)> costlyRule;
    };
    const Case cases[] = {
        {"a rule's pattern", [&](A& a) { a.rule(RuleSpec(costly)); }},
        {"a table expression", [&](A& a) { ruleAskingExpression(a, "^x", costly); }},
    };
    // The rule before it takes 70 % of the paragraph's time.
    RuleSet before = ruleSetOf(tamsel::test::soundRuleThen([](A& a) { a.rule(RuleSpec("\\bx\\b")); }));
    const auto step = std::chrono::nanoseconds(Deadline::DefaultTime) * 70 / 100 / readingsOfACompiledCheck(before, paragraph);
    for (const Case& c : cases)
    {
        RuleAssembler a;
        a.names("M", "D");
        a.rule(RuleSpec("^."));
        a.rule(RuleSpec("\\bx\\b"));
        c.costlyRule(a);
        a.rule(RuleSpec("\\bword\\b"));
        RuleSet ruleSet = ruleSetOf(a.build());
        const int first = firstReportIn(ruleSet, paragraph, step, "\\bword\\b");
        std::printf("[ figures  ] after %s put off: the word rule first reports in paragraph %d\n", c.name, first);
        EXPECT_GE(first, 2) << c.name << ": the rules before it leave too little for it in the first";
        EXPECT_LE(first, 3) << c.name;
    }
}

TEST(CompileLimitTest, TheRealistic20SetRuleAfterRealisticRulesOnLongParagraphsIsCompiled)
{
    // Six realistic rules, then the costliest realistic one (estimated near a whole paragraph), on
    // a paragraph of 12,000 units that the six take 70 % of the paragraph's time to match once
    // compiled: the costly one is never met with its estimate left, and is compiled and reports
    // within a few paragraphs all the same.
    const std::vector<RealisticRule> rules = tamsel::test::realisticRules();
    const auto costly = std::find_if(rules.begin(), rules.end(),
                                     [](const RealisticRule& rule) { return rule.name == "20 sets of letters but digits"; });
    ASSERT_NE(costly, rules.end());
    const auto estimate = compileCost(u16(costly->pattern), 0);
    EXPECT_GT(estimate, Deadline::DefaultTime / 2) << "more than the rules before it leave";
    std::u16string text;
    for (const RealisticRule& rule : rules)
        text += rule.paragraph + u" ";
    const std::u16string paragraph = tamsel::test::repeatedTo(text, 12000);
    const auto file = [&](bool withCostly) {
        RuleAssembler a;
        a.names("M", "D");
        for (const RealisticRule& rule : rules)
            if (&rule != &*costly)
                a.rule(RuleSpec(rule.pattern));
        if (withCostly)
            a.rule(RuleSpec(costly->pattern));
        return a.build();
    };
    RuleSet six = ruleSetOf(file(false));
    const std::size_t readings = readingsOfACompiledCheck(six, paragraph);
    ASSERT_GT(readings, 0u);
    RuleSet ruleSet = ruleSetOf(file(true));
    const int first = firstReportIn(ruleSet, paragraph, std::chrono::nanoseconds(Deadline::DefaultTime) * 70 / 100 / readings,
                                    costly->pattern);
    std::printf("[ figures  ] six realistic rules over 12,000 units in %zu readings of the clock: the 20-set rule "
                "(estimated at %lld ms) after them first reports in paragraph %d\n", readings,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(estimate).count()), first);
    EXPECT_GE(first, 2) << "the rules before it leave too little for it in the first";
    EXPECT_LE(first, int(rules.size()) + 2);
}

TEST(CompileLimitTest, LateNamesMetWithLittleTimeLeftEndTheParagraphNearItsDeadline)
{
    // The class of 520 late names, estimated within a paragraph, met with 1.5 ms of it left; the
    // clock moves by 2 ms at each reading, more than is left, as a reading that looks the names
    // up as ICU does takes some 60 ms. Read and then compiled at once, the paragraph ran past its
    // deadline by the reading and the compile, more than a paragraph; now the reading meets the
    // deadline passed at its first lookup and puts the pattern off, and the paragraph ends within
    // a step of the clock of its deadline. The next paragraph compiles it first, and the rule
    // after it reports there.
    const std::string late = tamsel::test::lateNamedClass();
    const PatternReading reading = readPattern(u16(late), 0);
    ASSERT_EQ(reading.namedChars, 520u);
    const auto estimate = compileCost(u16(late), 0);
    EXPECT_GT(estimate, Deadline::DefaultTime / 2);
    EXPECT_LT(estimate, Deadline::DefaultTime);
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec(late));
    a.rule(RuleSpec("\\bword\\b"));
    RuleSet ruleSet = ruleSetOf(a.build());
    const auto step = std::chrono::milliseconds(2);
    SteppingClock::step = step;
    Deadline deadline(Deadline::DefaultTime, &SteppingClock::read);
    // Readings before the pattern is read: the loop over the rules, the rule's compile and the
    // pattern given; 1.5 ms are left at the last.
    SteppingClock::now += Deadline::DefaultTime - std::chrono::microseconds(1500) - 3 * step;
    const ParagraphOutcome first = tamsel::test::checkParagraph(ruleSet, u"a word", deadline);
    EXPECT_TRUE(first.deadline.cut());
    EXPECT_TRUE(first.errors.empty());
    // What the stepping clock does not see: a pattern compiled once the deadline had passed
    // costs its reading's lookups and its compile.
    const bool compiledLate = ruleSet.patterns[0].matcher != nullptr;
    const auto overrun = first.deadline.elapsed() - first.deadline.allowed() +
                         (compiledLate ? estimate + std::chrono::microseconds(std::int64_t(reading.namedCharNanos / 1000)) : Deadline::Clock::duration{});
    std::printf("[ figures  ] 520 late names (estimated at %lld ms) met with 1.5 ms left: the paragraph ends %.1f ms past its deadline\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(estimate).count()),
                std::chrono::duration<double, std::milli>(overrun).count());
    EXPECT_FALSE(compiledLate) << "compiled once its deadline had passed";
    EXPECT_LE(overrun, step);
    EXPECT_EQ(ruleSet.putOffRules, std::vector<std::uint32_t>{0});
    // The next paragraph, on the same clock.
    const ParagraphOutcome second = tamsel::test::checkParagraph(
        ruleSet, u"a word \U0001F300", Deadline(Deadline::DefaultTime, &SteppingClock::read));
    EXPECT_FALSE(second.deadline.cut());
    EXPECT_EQ(ruleIdentifiers(second.errors), (std::vector<std::string>{late, "\\bword\\b"}));
}

TEST(CompileLimitTest, TheEstimatePricesWhatIcuPaysFor)
{
    // A loop over a group that may match nothing costs ICU a pass over the code before it; other
    // loops and optional groups do not.
    struct Loop
    {
        const char* pattern;
        bool priced;
    };
    const Loop loops[] = {
        {"x()*", true},  {"x(|)*", true},   {"x(^)+", true},   {"x(a|)*", true},     {"x(?:a*){2}", true},
        {"x(?:\\b)*", true}, {"x((?=a))*", true}, {"x(a)*", false}, {"x()?", false}, {"x(a|b)*", false},
        {"x(?:a)+", false}, {"x(\\.)*", false},
    };
    for (const Loop& loop : loops)
        EXPECT_EQ(estimateCompile(readPattern(u16(loop.pattern), 0)).loopNanos > 0, loop.priced) << loop.pattern;
    // ICU's compile is quadratic in them.
    const double thousand = estimateCompile(readPattern(u16(repeated("()*", 1000)), 0)).loopNanos;
    EXPECT_NEAR(estimateCompile(readPattern(u16(repeated("()*", 2000)), 0)).loopNanos / thousand, 4, 0.1);
    // A set by name costs the lookup of the name; one by age more than most.
    const auto setNanos = [](const char* pattern) { return estimateCompile(readPattern(u16(pattern), 0)).setNanos; };
    const auto setAndNameNanos = [](const char* pattern) {
        const CompileEstimate estimate = estimateCompile(readPattern(u16(pattern), 0));
        return estimate.setNanos + estimate.nameNanos;
    };
    EXPECT_DOUBLE_EQ(setAndNameNanos("\\p{Name=OX}"), CompilePrices::NameSetEach + nameLookupNanos(U'\U0001F402'));
    EXPECT_NEAR(setAndNameNanos("[[:name=SPACE:]]"), CompilePrices::NameSetEach + nameLookupNanos(U' '),
                CompilePrices::SetOperationEach + 100) << "and a union";
    EXPECT_DOUBLE_EQ(setNanos("\\p{Age=3.0}"), CompilePrices::AgeSetEach);
    EXPECT_DOUBLE_EQ(setNanos("\\p{lb=AL}"), CompilePrices::SetEach);
    // An operation with a nested set costs by the ranges of both, closed over case or not.
    EXPECT_GT(setNanos("[\\p{L}--[\\p{Lu}]]"), setNanos("[\\p{L}\\p{Lu}]"));
    EXPECT_GT(setNanos("(?i)[\\p{L}--[\\p{Lu}]]"), setNanos("(?i)[\\p{L}\\p{Lu}]"));
}
