// The rules of the grammar tests and benchmarks: crafted rule files, each of which holds the sound
// rule "^." and then one that costs, in one step, what the checker must bound (a compile, a step
// of a rule program, or a match), and realistic rules that must compile in a first paragraph.
// Built on the calling thread.
#pragma once

#include "RuleAssembler.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::test
{
struct CostlyRuleFile
{
    enum Ending
    {
        Refused,  // before it costs: the check ends though its clock stands still
        Limits,   // by a limit on work: the check ends though its clock stands still
        Deadline, // by the deadline, read within the costly step
    };
    const char* name;
    std::function<void(RuleAssembler&)> rules; // after the sound rule
    std::u16string paragraph;
    Ending ending;
    std::size_t errors = 1;          // what a check that is not cut finds, the sound rule's first
    const char* corpusName = nullptr; // in the rule file fuzz target's corpus
};

// Pushes unit repeated 2^times, doubled by replace-all.
void doubled(Program& p, const std::string& unit, int times);

// text repeated and cut to units.
std::u16string repeatedTo(std::u16string_view text, std::size_t units);

// Patterns that cost seconds to compile, or that ICU repeats over the whole text.
std::vector<CostlyRuleFile> costlyPatterns();
// Steps of rule programs and matches that copy or build without bound.
std::vector<CostlyRuleFile> runawaySteps();
// Expressions that run away over texts that programs build, and rules that run away themselves.
std::vector<CostlyRuleFile> runawayExpressions();

// Rules as a rule compiler writes them: some hundred units, up to twenty word or letter sets,
// case-blind. Each finds the error in its paragraph at start, length units long, in a first
// paragraph of which timeGone has passed.
struct RealisticRule
{
    std::string name;
    std::string pattern;
    std::u16string paragraph;
    std::int32_t start;
    std::int32_t length;
    std::chrono::milliseconds timeGone{50}; // half of a paragraph's time
};

std::vector<RealisticRule> realisticRules();

// How a rule names a character: "\\N{name}", "[:name=name:]", "\\p{Name=name}", or the three in turn.
enum class NameSpelling
{
    Escape,
    Posix,
    Property,
    Mixed,
};

// Typographic rules that spell their spaces, dashes, quotation marks and other marks by name, 49
// to some 300 names each: each looked up at every use when ICU compiles it.
std::vector<RealisticRule> namedTypographicRules(NameSpelling spelling = NameSpelling::Escape);

// A class of 520 characters named as the spelling says, whose names come last in ICU's table of
// names, so that each lookup costs ICU some hundred microseconds: variation selectors, tags and
// emoji. Estimated within a paragraph's time.
std::string lateNamedClass(NameSpelling spelling = NameSpelling::Escape);

// A class that names the characters of the set in turn, count names in all, as the spelling says.
std::string namedClass(const char16_t* set, NameSpelling spelling, std::size_t count);

// A rule file whose first rule is the sound "^." (names "M" and "D"), then the given rules: the
// first error shows that a check got past what the later rules cost.
std::vector<std::uint8_t> soundRuleThen(const std::function<void(RuleAssembler&)>& rules);

std::vector<std::uint8_t> fileOf(const CostlyRuleFile& costly);
} // namespace tamsel::test
