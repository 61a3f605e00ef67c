// The built-in functions that rule programs call (opcode 34): option tests, spelling and
// morphology through the host, word scanning, number words, measurements and table entries.
#pragma once

#include "components/grammar/tamselcheck/RuleProgram.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tamsel
{
// Refused (and null) when the result would pass the string cap or the deadline passed during the
// call; the run is then cut.
RuleValue callBuiltin(CheckContext& context, unsigned function, const std::vector<RuleValue>& arguments,
                      bool& refused);

// The n-th word after the start (or before the end) of the text; empty when a step fails.
std::u16string wordAfter(std::u16string_view text, std::int64_t n);
std::u16string wordBefore(std::u16string_view text, std::int64_t n);

std::string utf8(std::u16string_view text);
} // namespace tamsel
