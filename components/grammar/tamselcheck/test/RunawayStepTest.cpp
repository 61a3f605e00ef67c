// Single steps of a paragraph's check that would cost seconds or hundreds of megabytes before the
// clock is read again: each crafted rule file must end near its deadline and stay small.

#include "CheckHarness.hpp"
#include "RuleFileCases.hpp"
#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"
#include "components/grammar/tamselcheck/RuleFile.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

using namespace tamsel;
using tamsel::test::checkParagraph;
using tamsel::test::CostlyRuleFile;
using tamsel::test::doubled;
using tamsel::test::ParagraphOutcome;
using tamsel::test::Program;
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;
using tamsel::test::SteppingClock;
using tamsel::test::ruleSetOf;

namespace
{
using A = RuleAssembler;
using P = Program;
using std::chrono::milliseconds;
namespace linguistic2 = com::kelt::varn::linguistic2;

} // namespace

TEST(RunawayStepTest, EachCraftedFileIsBoundedByItsLimitsAndStaysSmall)
{
    // One step used to take seconds and hundreds of megabytes before the clock was read again.
    // Now the limits bound each: on a clock that stands still the check ends all the same, with
    // the errors that the limits leave, and its memory peak stays small. (TamselCompileBench
    // measures what each takes.)
    for (const CostlyRuleFile& step : tamsel::test::runawaySteps())
        tamsel::test::expectEnding(step);
}

namespace
{
// FNV-1a over everything an error tells the user.
std::uint64_t digest(const std::vector<linguistic2::SingleProofreadingError>& errors)
{
    std::uint64_t hash = 14695981039346656037u;
    auto add = [&hash](std::u16string_view text) {
        for (const char16_t unit : text)
        {
            hash = (hash ^ (unit & 0xFF)) * 1099511628211u;
            hash = (hash ^ (unit >> 8)) * 1099511628211u;
        }
        hash = (hash ^ 0xFFFF) * 1099511628211u;
    };
    for (const auto& error : errors)
    {
        add(std::u16string(1, char16_t(error.ErrorStart)) + char16_t(error.ErrorLength));
        add(error.RuleIdentifier);
        for (const auto& suggestion : error.Suggestions)
            add(suggestion);
        add(error.ShortComment);
        add(error.FullComment);
        for (const auto& property : error.Properties)
            add(property.Value.get<rtl::OUString>());
    }
    return hash;
}

std::vector<std::uint8_t> corpusFile(const char* name)
{
    std::ifstream in(std::string(RULE_FILE_CORPUS) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
} // namespace

TEST(RunawayStepTest, TheCorpusRuleFilesFindTheSameErrors)
{
    // Counted and digested before the limits came in, on the fuzz target's paragraph and on a long
    // one; the runaway files may lose rules, these may not.
    const std::u16string shortParagraph =
        u"Its 5 ft tall, isn't it? The Quick brown fox \u0130 jumps 1,5 km over teh dog.";
    std::u16string longParagraph;
    while (longParagraph.size() < 30000)
        longParagraph += shortParagraph + u" ";
    longParagraph.resize(30000);
    struct Expected
    {
        const char* file;
        std::size_t errors[2];
        std::uint64_t digests[2];
    };
    const Expected cases[] = {
        {"rich.tmr", {29, 8390}, {1884759225461735875u, 8878025014819543630u}},
        {"minimal.tmr", {1, 406}, {6564270819783250998u, 11775293953659511223u}},
        {"loops.tmr", {0, 0}, {14695981039346656037u, 14695981039346656037u}},
        {"slow-paragraph.tmr", {0, 0}, {14695981039346656037u, 14695981039346656037u}},
    };
    for (const Expected& c : cases)
    {
        int k = 0;
        for (const std::u16string* paragraph : {&shortParagraph, static_cast<const std::u16string*>(&longParagraph)})
        {
            RuleSet ruleSet = ruleSetOf(corpusFile(c.file));
            ASSERT_TRUE(ruleSet.file) << c.file;
            const auto errors = checkParagraph(ruleSet, *paragraph, Deadline(std::chrono::hours(1))).errors;
            EXPECT_EQ(errors.size(), c.errors[k]) << c.file << " " << paragraph->size();
            EXPECT_EQ(digest(errors), c.digests[k]) << c.file << " " << paragraph->size();
            ++k;
        }
    }
}

namespace
{
// A clock that moves on by a fixed step at every reading, which it counts.
std::string narrow(std::u16string_view text) { return utf8(text); }

// "count: suggestions [first] short|full" of the errors of the rule after the sound one.
std::string shown(const std::vector<linguistic2::SingleProofreadingError>& errors)
{
    if (errors.size() < 2)
        return std::to_string(errors.size());
    const auto& error = errors[1];
    std::string line = std::to_string(errors.size()) + ": " + std::to_string(error.Suggestions.getLength()) + " [" +
                       (error.Suggestions.getLength() ? narrow(error.Suggestions[0]) : "") + "] ";
    line += std::to_string(error.ShortComment.getLength()) + "|" + std::to_string(error.FullComment.getLength());
    return line;
}

std::vector<std::string> logged;
void keepLine(std::string_view line) { logged.emplace_back(line); }
} // namespace

TEST(RunawayStepTest, TheMatchLoopReadsTheClockAtEveryMatch)
{
    // A rule that matches at every unit but names a group its pattern lacks: no program runs and
    // no error is built, so only the loop itself can read the clock.
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("[^b]").errorGroup(9));
    const std::vector<std::uint8_t> bytes = a.build();
    const std::u16string paragraph = u"b" + std::u16string(5000, u'a');
    for (const milliseconds step : {milliseconds(0), milliseconds(10)})
    {
        RuleSet ruleSet = ruleSetOf(bytes);
        SteppingClock::step = step;
        SteppingClock::readings = 0;
        const ParagraphOutcome outcome =
            checkParagraph(ruleSet, paragraph, Deadline(Deadline::DefaultTime, &SteppingClock::read));
        EXPECT_TRUE(outcome.errors.empty());
        const bool cut = outcome.deadline.cut();
        if (step == milliseconds(0))
        {
            EXPECT_FALSE(cut);
            EXPECT_GT(SteppingClock::readings, 5000u);
        }
        else
        {
            // Ten readings pass the deadline: the loop stops there, not after its 5,000 matches.
            EXPECT_TRUE(cut);
            EXPECT_LE(SteppingClock::readings, 11u);
        }
    }
}

TEST(RunawayStepTest, WhatErrorsHoldIsBounded)
{
    using L = ErrorLimits;
    const std::string bars(L::MaxSuggestions + 44, '|');
    struct Case
    {
        const char* name;
        std::function<void(A&)> rule;
        std::u16string paragraph;
        std::string expected;
    };
    const Case cases[] = {
        {"a message at the limit", [](A& a) { a.rule(RuleSpec("a").message(std::string(L::MaxMessageUnits, 'm'))); },
         u"b a", "2: 1 [] 8192|8192"},
        {"a message past the limit gives empty comments",
         [](A& a) { a.rule(RuleSpec("a").message(std::string(L::MaxMessageUnits + 1, 'm'))); }, u"b a",
         "2: 1 [] 0|0"},
        {"a message that grows past the limit by its groups",
         [](A& a) { a.rule(RuleSpec("a+").message(std::string(L::MaxMessageUnits - 2, 'm') + "\\0")); },
         u"b aaa", "2: 1 [] 0|0"},
        {"a suggestion text past the limit gives none",
         [](A& a) { a.rule(RuleSpec("a").suggestion(std::string(L::MaxSuggestionUnits + 1, 's'))); }, u"b a",
         "2: 0 [] 0|0"},
        {"a suggestion program's text past the limit gives none",
         [](A& a) {
             P p = a.program();
             doubled(p, "s", 13);
             a.rule(RuleSpec("a").suggestionProgram(a.code(p.str("s").op(23).op(0))));
         },
         u"b a", "2: 0 [] 0|0"},
        {"suggestions past the count are dropped", [bars](A& a) { a.rule(RuleSpec("a").suggestion("s" + bars)); },
         u"b a", "2: 256 [s] 0|0"},
        {"errors past the count end the paragraph", [](A& a) { a.rule(RuleSpec("[^b]")); },
         u"b" + std::u16string(L::MaxErrors + 10, u'a'), std::to_string(L::MaxErrors) + ": 1 [] 0|0"},
        {"errors past the units end the paragraph",
         [](A& a) { a.rule(RuleSpec("[^b]").message(std::string(L::MaxMessageUnits, 'm'))); },
         u"b" + std::u16string(1000, u'a'),
         std::to_string(L::MaxUnits / (2 * L::MaxMessageUnits) + 1) + ": 1 [] 8192|8192"},
    };
    for (const Case& c : cases)
    {
        RuleAssembler a;
        a.names("M", "D");
        a.rule(RuleSpec("^."));
        c.rule(a);
        RuleSet ruleSet = ruleSetOf(a.build());
        ruleSet.url = u"file:///limits.tmr";
        logged.clear();
        const LogSink before = setLogSink(&keepLine);
        const auto errors = checkParagraph(ruleSet, c.paragraph, Deadline(std::chrono::hours(1))).errors;
        setLogSink(before);
        EXPECT_EQ(shown(errors), c.expected) << c.name;
        const bool full = std::string(c.name).find("end the paragraph") != std::string::npos;
        ASSERT_EQ(logged.size(), full ? 1u : 0u) << c.name;
        if (full)
        {
            EXPECT_NE(logged[0].find("rule file file:///limits.tmr"), std::string::npos) << logged[0];
        }
    }
}

TEST(RunawayStepTest, AReplacementIsMeasuredByTheGroupsItNames)
{
    // The match is 2^18 "a" and a "b": copies of the short group fit, four of the whole match do
    // not, and an escaped "$" names no group. The message shows the last six units of the result,
    // none when the replacement was refused.
    struct Case
    {
        const char* name;
        std::string replacement;
        std::string expected;
    };
    const Case cases[] = {
        {"a short group many times", "$2$2$2$2$2$2$2$2", "bbbbbb"},
        {"a short named group", "${b}-${b}", "b-b"},
        {"the whole match four times", "$0$0$0$0", ""},
        {"a named group that is the whole match, four times", "${all}${all}${all}${all}", ""},
        {"the whole match three times", "$0$0$0", "aaaaab"},
        {"an escaped dollar and the match", "\\$0$0", "aaaaab"},
    };
    for (const Case& c : cases)
    {
        RuleAssembler a;
        a.names("M", "D");
        const std::uint32_t table = a.expression("(?<all>a.*(?<b>b))");
        P p = a.program();
        doubled(p, "a", 18);
        p.str("b").op(23).str(c.replacement).op(33, table).num(-6).op(4).op(29).op(0);
        a.rule(RuleSpec("x").messageProgram(a.code(p)));
        RuleSet ruleSet = ruleSetOf(a.build());
        const auto errors = checkParagraph(ruleSet, u"x", Deadline(std::chrono::hours(1))).errors;
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(narrow(errors[0].ShortComment.view()), c.expected) << c.name;
    }
}

TEST(RunawayStepTest, StringsPastTheCapAreRefusedBeforeTheyAreCopied)
{
    // A condition that pushes one string and answers it: at the cap the rule reports, one unit
    // past it the run is cut and it does not.
    const std::string atCap(MaxStringUnits, 'x');
    const std::string pastCap(MaxStringUnits + 1, 'x');
    struct Case
    {
        const char* name;
        std::function<void(A&, P&)> push;
        std::u16string paragraph;
        bool reported;
    };
    const Case cases[] = {
        {"a pool string at the cap", [&](A&, P& p) { p.str(atCap); }, u"a", true},
        {"a pool string past the cap", [&](A&, P& p) { p.str(pastCap); }, u"a", false},
        {"a map value at the cap", [&](A& a, P& p) { p.op(5, a.map({{"k", atCap}})).str("k").op(30); }, u"a", true},
        {"a map value past the cap", [&](A& a, P& p) { p.op(5, a.map({{"k", pastCap}})).str("k").op(30); }, u"a",
         false},
        {"a paragraph at the cap", [](A&, P& p) { p.op(6); }, std::u16string(MaxStringUnits, u'a'), true},
        {"a paragraph past the cap", [](A&, P& p) { p.op(6); }, std::u16string(MaxStringUnits + 1, u'a'), false},
        {"a group at the cap", [](A&, P& p) { p.op(11, 0); }, std::u16string(MaxStringUnits, u'a'), true},
        {"a group past the cap", [](A&, P& p) { p.op(11, 0); }, std::u16string(MaxStringUnits + 1, u'a'), false},
    };
    for (const Case& c : cases)
    {
        RuleAssembler a;
        a.names("M", "D");
        P p = a.program();
        c.push(a, p);
        a.rule(RuleSpec("(?s)^.*").conditionProgram(a.code(p.op(0))));
        RuleSet ruleSet = ruleSetOf(a.build());
        const auto errors = checkParagraph(ruleSet, c.paragraph, Deadline(std::chrono::hours(1))).errors;
        EXPECT_EQ(errors.size(), c.reported ? 1u : 0u) << c.name;
    }
}
