// The interpreter of rule programs: a stack machine over RuleValues that reads the current match,
// the paragraph, the options and the tables of a rule file and asks the host for the rest. A run
// owns its stack and is bounded in steps, stack depth and string size; it runs on the checking
// thread under the checker's lock.
#pragma once

#include "components/grammar/tamselcheck/Host.hpp"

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

struct CheckContext
{
    const RuleFile* file = nullptr;
    Locale locale;
    std::u16string_view text;
    const std::vector<bool>* options = nullptr;
    icu::RegexMatcher* match = nullptr; // positioned on the current match, or null
    Host* host = nullptr;
};

// Null for position 0, a position beyond the code, or a run that fails.
RuleValue runRuleProgram(const CheckContext& context, std::uint32_t position);
} // namespace tamsel
