#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/Host.hpp"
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
using tamsel::test::Program;
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;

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

// A field of /proc/self/status in KiB.
long statusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string name;
    long value = -1;
    while (in >> name)
    {
        if (name == field)
        {
            in >> value;
            return value;
        }
        in.ignore(1 << 12, '\n');
    }
    return value;
}

// Makes the peak resident size start again from the current one.
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

RuleSet ruleSetOf(std::vector<std::uint8_t> bytes)
{
    RuleSet ruleSet;
    ruleSet.file = RuleFile::fromBytes(std::move(bytes));
    EXPECT_TRUE(ruleSet.file);
    if (!ruleSet.file)
        return ruleSet;
    ruleSet.patterns.resize(ruleSet.file->ruleCount());
    for (std::uint32_t i = 0; i < ruleSet.file->optionCount(); ++i)
        ruleSet.optionBits.push_back(ruleSet.file->option(i).defaultValue != 0);
    return ruleSet;
}

// The rule identifiers of one paragraph's check, as the checker makes it.
std::vector<std::string> checkParagraph(RuleSet& ruleSet, std::u16string_view paragraph,
                                        Deadline deadline = Deadline())
{
    std::vector<std::string> found;
    if (!ruleSet.file)
        return found;
    CheckerHost host;
    host.setCurrentRuleSet(&ruleSet);
    CheckContext context;
    context.deadline = deadline;
    context.file = ruleSet.file.get();
    context.locale = {u"en", u"US", u""};
    context.text = paragraph;
    context.options = &ruleSet.optionBits;
    context.host = &host;
    for (const auto& error : findErrors(ruleSet, context, {}))
        found.push_back(utf8(error.RuleIdentifier.view()));
    host.setCurrentRuleSet(nullptr);
    return found;
}

// The crafted rule files: each starts with the sound rule "^." and then costs in one step what
// the deadline cannot stop.
struct Costly
{
    const char* name;
    const char* corpusName; // in the rule file fuzz target's corpus
    std::function<void(A&)> rules;
    std::u16string paragraph;
};

std::string anyTimes150()
{
    return repeated("[\\p{Any}]", 150);
}

std::vector<Costly> costlyFiles()
{
    std::u16string longParagraph;
    while (longParagraph.size() < 30000)
        longParagraph += u"Its 5 ft tall, isn't it? The Quick brown fox jumps over teh dog. ";
    longParagraph.resize(30000);
    return {
        {"16,000 counted groups in a rule", "costly-counted-groups.tmr",
         [](A& a) { a.rule(RuleSpec(repeated("(?:a){1,2}", 16000))); }, u"b a"},
        {"a table expression that does not compile, asked for in a loop", "costly-failing-table-expression.tmr",
         [](A& a) {
             const std::uint32_t table = a.expression(repeated("(?:a){1,2}", 16000) + "(");
             P p = a.program();
             p.label("L").op(6).op(31, table).op(18).jump(17, "L");
             a.rule(RuleSpec("a").conditionProgram(a.code(p)));
         },
         u"b a"},
        {"case-blind sets switched on in free-spacing mode", "costly-free-spacing-case-blind.tmr",
         [](A& a) { a.rule(RuleSpec("(?x)(? i)" + anyTimes150())); }, u"b a"},
        {"case-blind sets switched on under the comments flag", "costly-comments-flag-case-blind.tmr",
         [](A& a) { a.rule(RuleSpec("( ?i)" + anyTimes150()).flags(UREGEX_COMMENTS)); }, u"b a"},
        {"a free-spacing case-blind morphology pattern built for every word", "costly-morphology-free-spacing.tmr",
         [](A& a) {
             P p = a.program();
             p.op(4).op(11, 0).str("(?x)(? i)" + anyTimes150()).op(11, 0).op(23).call(2, 3).op(0);
             a.rule(RuleSpec("\\w+").conditionProgram(a.code(p)));
         },
         u"b alpha beta gamma delta"},
        {"a back reference in a counted lookahead over 30,000 units", "costly-backreference-lookahead.tmr",
         [](A& a) { a.rule(RuleSpec("(?is)^(?=(.+))(?:(?=\\1)){16777215}")); }, longParagraph},
    };
}

std::vector<std::uint8_t> costlyFile(const Costly& costly)
{
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("^."));
    costly.rules(a);
    return a.build();
}
} // namespace

TEST(CompileLimitTest, CostlyRuleFilesEndWithinTheDeadline)
{
    // Each of these took a second or more in one step that no reading of the clock could cut,
    // or kept compiling on every request. The bound is five deadlines, so that a loaded machine
    // passes too; the rule before the costly one still reports.
    ASSERT_TRUE(resetPeak());
    for (const Costly& costly : costlyFiles())
    {
        RuleSet ruleSet = ruleSetOf(costlyFile(costly));
        const long before = statusKiB("VmRSS:");
        ASSERT_TRUE(resetPeak());
        const auto started = Deadline::Clock::now();
        const std::vector<std::string> found = checkParagraph(ruleSet, costly.paragraph);
        const auto took = Deadline::Clock::now() - started;
        const long grown = statusKiB("VmHWM:") - before;
        std::printf("[ measured ] %s: %lld ms, %ld KiB more at peak\n", costly.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    grown);
        EXPECT_LT(took, 5 * Deadline::DefaultTime) << costly.name;
        EXPECT_LT(grown, 64 * 1024) << costly.name;
        EXPECT_EQ(found, std::vector<std::string>{"^."}) << costly.name;
    }
}

TEST(CompileLimitTest, TheCorpusHoldsTheCostlyRuleFiles)
{
    // The fuzz target replays them; a change of what the tests build shows here.
    for (const Costly& costly : costlyFiles())
    {
        std::ifstream in(std::string(RULE_FILE_CORPUS) + "/" + costly.corpusName, std::ios::binary);
        const std::vector<std::uint8_t> saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(saved, costlyFile(costly)) << costly.corpusName;
    }
}
