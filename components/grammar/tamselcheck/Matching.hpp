// Rule matching over one paragraph: the trigram prefilter, template expansion, suggestion and
// comment pieces, case adaptation and the error records. Runs inside the paragraph check, on the
// calling thread, under the checker's lock.
#pragma once

#include "components/grammar/tamselcheck/RuleProgram.hpp"

#include <bitset>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel
{
struct RuleRecord;
struct RuleSet;

using TrigramBits = std::bitset<8192>;

// What the errors of one paragraph may hold. A sound rule file offers a few suggestions and a
// message of some hundred units per error, and finds some thousands of errors in a long paragraph;
// each limit is far above that. Longer suggestion texts or messages are refused like a program
// that did not run to its end (no suggestions, empty comments); further suggestions are dropped;
// an error past the paragraph's limits ends the check with the errors found so far.
struct ErrorLimits
{
    static constexpr std::size_t MaxSuggestions = 256;
    static constexpr std::size_t MaxSuggestionUnits = 8192; // the suggestion text, all pieces
    static constexpr std::size_t MaxMessageUnits = 8192;
    static constexpr std::size_t MaxErrors = 100000;         // of one paragraph
    static constexpr std::size_t MaxUnits = 8388608;         // suggestions and comments of one paragraph
};

TrigramBits trigramBits(std::u16string_view text);

// A template with "\N", "\NN", "\g<name>" and "\n", "\r", "\t" escapes filled from the match;
// nothing when the expansion would be longer than maxUnits, which is known before each group is
// copied.
std::optional<std::u16string> expandTemplate(std::u16string_view pattern, const CheckContext& context,
                                             const RuleRecord& rule, std::size_t maxUnits);

// Cut at "|" and line feeds; empty pieces count.
std::vector<std::u16string> splitPieces(std::u16string_view text);

// The suggestion as it follows an upper-case start of the error.
std::u16string adaptCase(std::u16string_view suggestion, std::u16string_view language);

// Every error of the rule set in the paragraph, in rule order and then match order. The
// context carries the paragraph, locale, options, host, the paragraph's budget and its deadline;
// its current match is set here. Once the deadline has passed the check stops with the errors
// found so far (the deadline tells it was cut); the clock is read at every match, between an
// error's suggestions and its comments, after its comments and at each lookup of a named group, and
// an error that the deadline interrupted is not reported.
// An error past the ErrorLimits of the paragraph ends the check too, logged once. A match whose
// condition did not run to its end is no error; one whose suggestion program ran out of the
// budget is an error without suggestions.
std::vector<com::kelt::varn::linguistic2::SingleProofreadingError>
findErrors(RuleSet& ruleSet, CheckContext& context, const std::set<rtl::OUString, std::less<>>& ignoredRules);
} // namespace tamsel
