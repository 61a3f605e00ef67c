// The interpreter of rule programs: a stack machine over RuleValues that reads the current match,
// the paragraph, the options and the tables of a rule file and asks the host for the rest. A run
// owns its stack and is bounded in steps, stack depth and string size, and all runs of a paragraph
// together in steps, string work and expression ticks, and by the paragraph's deadline; it runs on
// the checking thread under the checker's lock.
#pragma once

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel
{
class RuleFile;

struct RuleValue
{
    enum Kind : std::int32_t
    {
        Null = 0,
        Truth = 1,
        Integer = 2,
        String = 3,
        List = 4,
        TableReference = 5
    };

    std::int32_t kind = Null;
    bool truth = false;
    std::int32_t integer = 0; // also the table index of a table reference
    std::u16string text;
    std::vector<std::u16string> list;

    bool truthy() const;
};

// The longest string (UTF-16 units) that a run may build or take; a step whose result would be
// longer is refused before it is built, and the run is cut.
constexpr std::size_t MaxStringUnits = 1048576;

// What the rule programs of one paragraph's check spend in all. Each run is bounded on its own, but
// a condition runs on every match of every rule; once the paragraph's steps, string work or
// expression ticks are spent, every further run ends with null, as a run past its own budget does.
struct ParagraphBudget
{
    static constexpr std::uint64_t MaxSteps = 100000; // as many as one run may take
    static constexpr std::uint64_t MaxWork = 8388608; // UTF-16 units of string built
    // Of the expressions that runs use (tables, morphology patterns); a sound one on a word needs none.
    static constexpr std::uint64_t MaxTicks = 50;

    std::uint64_t steps = 0;
    std::uint64_t work = 0;
    std::uint64_t ticks = 0;

    bool spent() const { return steps >= MaxSteps || work > MaxWork || ticks >= MaxTicks; }
};

// Set up by the caller for one paragraph.
struct CheckContext
{
    const RuleFile* file = nullptr;
    Locale locale;
    std::u16string_view text;
    const std::vector<bool>* options = nullptr;
    icu::RegexMatcher* match = nullptr; // positioned on the current match, or null
    Host* host = nullptr;
    ParagraphBudget budget; // charged by every run
    Deadline deadline;      // of the whole check: its expressions, compiles and runs
};

// Null for position 0, a position beyond the code, a run that fails, or a run that a limit cut:
// its own steps, stack or string size, the paragraph's budget or its deadline. Only in the last
// case is cut set (when given): the run did not reach its end, so its value is not the program's.
RuleValue runRuleProgram(CheckContext& context, std::uint32_t position, bool* cut = nullptr);
} // namespace tamsel
