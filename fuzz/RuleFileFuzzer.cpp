// Fuzz target: the input is a compiled rule file. A file that opens has every rule's programs
// run and one paragraph checked, all within one paragraph's budget and deadline; nothing may
// crash, hang or read out of bounds.

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleFile.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto file = tamsel::RuleFile::fromBytes(std::vector<std::uint8_t>(data, data + size));
    if (!file)
        return 0;
    tamsel::RuleSet ruleSet;
    ruleSet.file = file;
    ruleSet.patterns.resize(file->ruleCount());
    for (std::uint32_t i = 0; i < file->optionCount(); ++i)
        ruleSet.optionBits.push_back(file->option(i).defaultValue != 0);

    tamsel::CheckerHost host;
    host.setCurrentRuleSet(&ruleSet);
    const std::u16string paragraph = u"Its 5 ft tall, isn't it? The Quick brown fox \u0130 jumps 1,5 km over teh dog.";
    tamsel::CheckContext context;
    // A tenth of the checker's own: every path that a passed deadline takes is reached all the
    // same, and an input that runs away costs each of its mutations little.
    context.deadline = tamsel::Deadline(tamsel::Deadline::DefaultTime / 10);
    context.file = file.get();
    context.locale = {u"en", u"US", u""};
    context.text = paragraph;
    context.options = &ruleSet.optionBits;
    context.host = &host;
    for (std::uint32_t i = 0; i < file->ruleCount() && i < 256; ++i)
    {
        const tamsel::RuleRecord rule = file->rule(i);
        for (std::uint32_t position : {rule.conditionProgram, rule.suggestionProgram, rule.messageProgram})
            tamsel::runRuleProgram(context, position);
    }
    tamsel::findErrors(ruleSet, context, {});
    host.setCurrentRuleSet(nullptr);
    return 0;
}
