// What the grammar checker's patterns cost to compile, beside what it estimates before compiling:
// bracket sets of each kind, case-blind and not (the prices of CompilePrices come from these), and
// realistic rules; then the crafted rule files of the tests (RuleFileCases) and the rich one,
// each checked on its paragraph as the checker checks a first paragraph, under its own deadline:
// the time each takes and how far the process's memory peak grows. Times are the thread's
// processor time, so that other work on the machine counts little.

#include <benchmark/benchmark.h>

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"
#include "components/grammar/tamselcheck/test/PeakGrowth.hpp"
#include "components/grammar/tamselcheck/test/RuleFileCases.hpp"

#include <unicode/regex.h>

#include <ctime>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
double threadSeconds()
{
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

std::string repeated(std::string_view unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

std::u16string u16(std::string_view utf8)
{
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
    return tamsel::toU16(text);
}

// Compiles the pattern in every iteration; reports the estimate and what compiling took, per set.
void compileSets(benchmark::State& state, std::string pattern, int sets)
{
    const std::u16string text = u16(pattern);
    double spent = 0;
    for (auto _ : state)
    {
        UErrorCode status = U_ZERO_ERROR;
        UParseError error;
        const double started = threadSeconds();
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(tamsel::aliasText(text), 0, error, status));
        const double took = threadSeconds() - started;
        state.SetIterationTime(took);
        spent += took;
        if (U_FAILURE(status))
            state.SkipWithError("does not compile");
    }
    const double compileMs = spent * 1e3 / double(state.iterations());
    const double estimateMs = double(tamsel::compileCost(text, 0).count()) / 1e3;
    state.counters["compile_ms_per_set"] = compileMs / sets;
    state.counters["estimate_ms_per_set"] = estimateMs / sets;
    state.counters["estimate_over_compile"] = estimateMs / compileMs;
}

constexpr int SetsPerPattern = 20;

void kind(const char* name, const char* set)
{
    for (const bool caseBlind : {false, true})
    {
        const std::string pattern = (caseBlind ? "(?i)" : "") + repeated(set, SetsPerPattern);
        benchmark::RegisterBenchmark((std::string("set ") + name + (caseBlind ? " case-blind" : "")).c_str(),
                                     compileSets, pattern, SetsPerPattern)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// One paragraph's check over a fresh rule set of the file, under the checker's own deadline.
void checkParagraph(benchmark::State& state, std::vector<std::uint8_t> file, std::u16string paragraph)
{
    long peak = 0, kept = 0;
    double spent = 0;
    for (auto _ : state)
    {
        tamsel::RuleSet ruleSet;
        ruleSet.file = tamsel::RuleFile::fromBytes(file);
        if (!ruleSet.file)
        {
            state.SkipWithError("rule file does not load");
            break;
        }
        ruleSet.patterns.resize(ruleSet.file->ruleCount());
        const tamsel::test::PeakGrowth memory;
        const double started = threadSeconds();
        tamsel::CheckerHost host;
        host.setCurrentRuleSet(&ruleSet);
        tamsel::CheckContext context;
        context.file = ruleSet.file.get();
        context.locale = {u"en", u"US", u""};
        context.text = paragraph;
        context.options = &ruleSet.optionBits;
        context.host = &host;
        benchmark::DoNotOptimize(tamsel::findErrors(ruleSet, context, {}));
        host.setCurrentRuleSet(nullptr);
        const double took = threadSeconds() - started;
        state.SetIterationTime(took);
        spent = std::max(spent, took);
        peak = std::max(peak, memory.kibibytes());
        kept = std::max(kept, memory.keptKibibytes());
    }
    state.counters["longest_ms"] = spent * 1e3;
    state.counters["peak_growth_MiB"] = double(peak) / 1024;
    // What the rule set holds after its first paragraph, beside its file.
    state.counters["kept_MiB"] = double(kept) / 1024;
}

void registerFile(const std::string& name, std::vector<std::uint8_t> file, std::u16string paragraph)
{
    benchmark::RegisterBenchmark(("paragraph " + name).c_str(), checkParagraph, std::move(file), std::move(paragraph))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
}

void registerAll()
{
    kind("[\\w]", "[\\w]");
    kind("[\\w'-]", "[\\w'-]");
    kind("[\\W]", "[\\W]");
    kind("[\\S]", "[\\S]");
    kind("[\\d]", "[\\d]");
    kind("[\\p{L}]", "[\\p{L}]");
    kind("[\\p{Lu}]", "[\\p{Lu}]");
    kind("[\\p{Any}]", "[\\p{Any}]");
    kind("[^\\p{L}]", "[^\\p{L}]");
    kind("[a-z]", "[a-z]");
    kind("\\p{L}", "\\p{L}");
    kind("\\p{Any}", "\\p{Any}");
    for (const tamsel::test::RealisticRule& rule : tamsel::test::realisticRules())
        benchmark::RegisterBenchmark(("realistic rule of " + rule.name).c_str(), compileSets, rule.pattern, 1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);

    for (const auto& table : {tamsel::test::costlyPatterns(), tamsel::test::runawaySteps(), tamsel::test::runawayExpressions()})
        for (const tamsel::test::CostlyRuleFile& costly : table)
            registerFile(costly.name, tamsel::test::fileOf(costly), costly.paragraph);
    std::ifstream rich(RULE_FILE_CORPUS "/rich.tmr", std::ios::binary);
    registerFile("of 30,000 units over the rich rule file",
                 {std::istreambuf_iterator<char>(rich), std::istreambuf_iterator<char>()},
                 tamsel::test::repeatedTo(u"Its 5 ft tall, isn't it? The Quick brown fox \u0130 jumps 1,5 km over teh dog. ", 30000));
}
} // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
