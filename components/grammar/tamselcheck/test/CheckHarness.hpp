// Test support for the rule file tests: a rule set made from a file's bytes, one paragraph's check
// made as the checker makes it on a clock the test steps, and the measuring of the growth of the
// memory peak. Used on the test thread.
#pragma once

#include "PeakGrowth.hpp"
#include "RuleFileCases.hpp"
#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::test
{
// The rule set of a rule file with its default options and no pattern compiled yet; a file that
// does not load fails the test and gives a rule set without one.
RuleSet ruleSetOf(std::vector<std::uint8_t> bytes);

struct ParagraphOutcome
{
    std::vector<com::kelt::varn::linguistic2::SingleProofreadingError> errors;
    ParagraphBudget budget; // what its programs spent
    Deadline deadline;      // as the check left it, not read again
};

// The checker's default deadline on a clock that stands still: it never passes, so that only the
// limits on work and the compile estimates end a check, as fast or as slow as the machine runs.
Deadline stillDeadline();

// One paragraph's check over the rule set, as the checker makes it; nothing for a rule set
// without a file.
ParagraphOutcome checkParagraph(RuleSet& ruleSet, std::u16string_view paragraph, Deadline deadline = stillDeadline());

// A case-blind pattern, then tail, whose compile is estimated within a paragraph's time but not
// within the time left once TimeGone of it has passed; the caller checks the estimate.
constexpr std::chrono::milliseconds TimeGone{45};
std::string costlierThanTheTimeLeft(std::string_view tail);

// The rule identifiers of the errors, in order.
std::vector<std::string> ruleIdentifiers(
    const std::vector<com::kelt::varn::linguistic2::SingleProofreadingError>& errors);

// A deadline's clock that moves by step at every reading, and counts its readings.
struct SteppingClock
{
    static inline Deadline::Clock::time_point now{};
    static inline Deadline::Clock::duration step = std::chrono::milliseconds(1);
    static inline std::size_t readings = 0;
    static Deadline::Clock::time_point read()
    {
        ++readings;
        return now += step;
    }
};

// How much more memory the engine's peak holds under a sanitizer: the address sanitizer keeps
// freed blocks aside for a while, and the peak then counts what was allocated lately, not only
// what is held.
#ifdef TAMSEL_TESTS_SANITIZED
constexpr int Slower = 10;
#else
constexpr int Slower = 1;
#endif

// Checks the paragraph over a fresh rule set of the file under the checker's default deadline,
// read on a SteppingClock that moves by step at every reading: zero, and the clock stands still,
// so that only the limits on work and the compile estimates end the check; else the deadline
// passes after a known number of readings. Either way a loaded machine changes nothing; what a
// check takes in time is TamselCompileBench's to measure. The memory peak must grow by less than
// 64 MiB (more under a sanitizer); prints the growth.
ParagraphOutcome checkWithinMemory(const char* name, const std::vector<std::uint8_t>& file,
                                   std::u16string_view paragraph, Deadline::Clock::duration step);

// Checks the file's paragraph with checkWithinMemory: on a clock that stands still, unless it is
// ended by the deadline, when each reading moves the clock by a millisecond. Expects its ending
// and the errors it finds.
void expectEnding(const CostlyRuleFile& costly);
} // namespace tamsel::test
