/*
 * Turns the bytes of a rule file into a rule set, runs one paragraph's check over it and hands
 * back the errors with the budget and deadline as the check left them. expectEnding sits on top:
 * it picks the clock's step, and checkWithinMemory builds the rule set, measures the peak and
 * calls checkParagraph. The step is static state of SteppingClock, so it stays as last set for
 * whatever reads that clock next.
 */
#include "CheckHarness.hpp"

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace tamsel::test
{
RuleSet ruleSetOf(std::vector<std::uint8_t> bytes)
{
    RuleSet ruleSet;
    ruleSet.file = RuleFile::fromBytes(std::move(bytes));
    EXPECT_TRUE(ruleSet.file);
    if (!ruleSet.file)
        return ruleSet;
    // One slot per rule, reached by the rule's index.
    ruleSet.patterns.resize(ruleSet.file->ruleCount());
    for (std::uint32_t i = 0; i < ruleSet.file->optionCount(); ++i)
        ruleSet.optionBits.push_back(ruleSet.file->option(i).defaultValue != 0);
    return ruleSet;
}

Deadline stillDeadline()
{
    return Deadline(Deadline::DefaultTime, [] { return Deadline::Clock::time_point(); });
}

ParagraphOutcome checkParagraph(RuleSet& ruleSet, std::u16string_view paragraph, Deadline deadline)
{
    ParagraphOutcome outcome;
    outcome.deadline = deadline;
    if (!ruleSet.file)
        return outcome;
    CheckerHost host;
    // The context and the host point at the rule set and at each other's locals, so all of them
    // must outlive findErrors.
    host.setCurrentRuleSet(&ruleSet);
    CheckContext context;
    context.deadline = deadline;
    context.file = ruleSet.file.get();
    context.locale = {u"en", u"US", u""};
    context.text = paragraph;
    context.options = &ruleSet.optionBits;
    context.host = &host;
    outcome.errors = findErrors(ruleSet, context, {});
    host.setCurrentRuleSet(nullptr);
    // The check spends the context's copies, so the results are read from there; the deadline
    // argument is left as it came.
    outcome.budget = context.budget;
    outcome.deadline = context.deadline;
    return outcome;
}

std::string costlierThanTheTimeLeft(std::string_view tail)
{
    // Each set of every code point, closed over case twice, is estimated at some 9 ms.
    std::string pattern = "(?i)";
    // Eight sets at some 9 ms each come to about 72 ms.
    for (int i = 0; i < 8; ++i)
        pattern += "[\\p{Any}]";
    return pattern + std::string(tail);
}

std::vector<std::string> ruleIdentifiers(
    const std::vector<com::kelt::varn::linguistic2::SingleProofreadingError>& errors)
{
    std::vector<std::string> identifiers;
    for (const auto& error : errors)
        identifiers.push_back(utf8(error.RuleIdentifier.view()));
    return identifiers;
}

ParagraphOutcome checkWithinMemory(const char* name, const std::vector<std::uint8_t>& file,
                                   std::u16string_view paragraph, Deadline::Clock::duration step)
{
    RuleSet ruleSet = ruleSetOf(file);
    if (!ruleSet.file)
        return ParagraphOutcome();
    // Begun after the rule set is built, so that loading the file is not counted as the check's
    // growth.
    const PeakGrowth memory;
    EXPECT_TRUE(memory.readable()) << name;
    // Set before the deadline is made, since making it already reads the clock.
    SteppingClock::step = step;
    const ParagraphOutcome outcome = checkParagraph(ruleSet, paragraph, Deadline(Deadline::DefaultTime, &SteppingClock::read));
    std::printf("[ figures  ] %s: %ld KiB more at peak\n", name, memory.kibibytes());
    EXPECT_LT(memory.mebibytes(), Slower * 64) << name;
    return outcome;
}

void expectEnding(const CostlyRuleFile& costly)
{
    const bool deadline = costly.ending == CostlyRuleFile::Deadline;
    const ParagraphOutcome outcome = checkWithinMemory(costly.name, fileOf(costly), costly.paragraph,
                                                       deadline ? std::chrono::milliseconds(1) : std::chrono::milliseconds(0));
    const std::vector<std::string> found = ruleIdentifiers(outcome.errors);
    EXPECT_EQ(outcome.deadline.cut(), deadline) << costly.name;
    // Ends the function when nothing was found, as front() needs an element.
    ASSERT_FALSE(found.empty()) << costly.name;
    EXPECT_EQ(found.front(), "^.") << costly.name;
    EXPECT_EQ(found.size(), costly.errors) << costly.name;
}
} // namespace tamsel::test
