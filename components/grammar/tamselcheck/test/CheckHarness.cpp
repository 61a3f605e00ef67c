#include "CheckHarness.hpp"

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>

namespace tamsel::test
{
std::vector<std::uint8_t> soundRuleThen(const std::function<void(RuleAssembler&)>& rules)
{
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("^."));
    rules(a);
    return a.build();
}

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

ParagraphOutcome checkParagraph(RuleSet& ruleSet, std::u16string_view paragraph, Deadline deadline)
{
    ParagraphOutcome outcome;
    outcome.deadline = deadline;
    if (!ruleSet.file)
        return outcome;
    CheckerHost host;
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
    outcome.budget = context.budget;
    outcome.deadline = context.deadline;
    return outcome;
}

std::string costlierThanTheTimeLeft(std::string_view tail)
{
    // Each set of every code point, closed over case twice, is estimated at some 9 ms.
    std::string pattern = "(?i)";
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

Deadline::Clock::time_point threadTime()
{
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return Deadline::Clock::time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
}

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

PeakGrowth::PeakGrowth()
{
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    m_reset = reset.good();
    m_start = statusKiB("VmRSS:");
}

long PeakGrowth::kibibytes() const { return statusKiB("VmHWM:") - m_start; }

void expectEndsNearEachDeadline(const char* name, const std::vector<std::uint8_t>& file,
                                std::u16string_view paragraph,
                                const std::function<void(const ParagraphOutcome&)>& atLongest)
{
    using std::chrono::milliseconds;
    for (const milliseconds allowed :
         {milliseconds(5), milliseconds(20), milliseconds(50), milliseconds(100), milliseconds(250)})
    {
        RuleSet ruleSet = ruleSetOf(file);
        ASSERT_TRUE(ruleSet.file) << name;
        const PeakGrowth memory;
        ASSERT_TRUE(memory.readable());
        const auto started = threadTime();
        // A sanitizer slows every step alike: the deadline grows with it, so that what the
        // longest one finds is the same in every build.
        const ParagraphOutcome outcome = checkParagraph(ruleSet, paragraph, Deadline(Slower * allowed, &threadTime));
        const auto spent = threadTime() - started;
        std::printf("[ figures  ] %s, deadline %lld ms: %lld ms, %ld KiB more at peak\n", name,
                    static_cast<long long>(allowed.count()),
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(spent).count()),
                    memory.kibibytes());
        EXPECT_LT(spent, Slower * (5 * allowed + milliseconds(100))) << name << ", " << allowed.count() << " ms";
        EXPECT_LT(memory.mebibytes(), Slower * 64) << name << ", " << allowed.count() << " ms";
        if (allowed == milliseconds(250))
            atLongest(outcome);
    }
}
} // namespace tamsel::test
