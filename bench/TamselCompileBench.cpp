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
#include "components/grammar/tamselcheck/test/RuleAssembler.hpp"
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

// Compiles the pattern in every iteration; reports the estimate and what compiling took, per set,
// and what making the estimate took beside the compile it predicts.
void compileSets(benchmark::State& state, std::string pattern, int sets)
{
    const std::u16string text = u16(pattern);
    double spent = 0, estimating = 0;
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
        const double estimateStarted = threadSeconds();
        benchmark::DoNotOptimize(tamsel::compileCost(text, 0));
        estimating += threadSeconds() - estimateStarted;
    }
    const double compileMs = spent * 1e3 / double(state.iterations());
    // What the reading prices, also where a limit refuses the pattern (then "refused" is 1).
    const double estimateMs = tamsel::estimateCompile(tamsel::readPattern(text, 0)).nanos() / 1e6;
    state.counters["compile_ms_per_set"] = compileMs / sets;
    state.counters["estimate_ms_per_set"] = estimateMs / sets;
    state.counters["estimate_over_compile"] = estimateMs / compileMs;
    state.counters["estimating_over_compile"] = estimating / spent;
    state.counters["refused"] = tamsel::compileRefusal(text, 0) ? 1 : 0;
}

void family(const std::string& name, const std::string& pattern, int sets)
{
    benchmark::RegisterBenchmark(("family " + name).c_str(), compileSets, pattern, sets)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// A bracket expression nested depth times, each level holding outer and an operation on the next.
std::string nestedSets(const std::string& outer, const std::string& operation, int depth)
{
    return repeated("[" + outer + operation + "[", depth) + "a" + repeated("]]", depth);
}

// What each family of costly constructs costs ICU to compile, beside its estimate.
void registerFamilies()
{
    family("200 \\N{OX}", repeated("\\N{OX}", 200), 200);
    family("600 \\N{OX}", repeated("\\N{OX}", 600), 600);
    family("2,730 \\N{OX}", repeated("\\N{OX}", 2730), 2730);
    family("300 \\N{EM DASH}", repeated("\\N{EM DASH}", 300), 300);
    using tamsel::test::NameSpelling;
    const std::pair<NameSpelling, const char*> spellings[] = {
        {NameSpelling::Escape, "\\N"}, {NameSpelling::Posix, "[:name=:]"}, {NameSpelling::Property, "\\p{Name=}"},
        {NameSpelling::Mixed, "mixed"}};
    for (const auto& [spelling, spelt] : spellings)
    {
        for (const tamsel::test::RealisticRule& rule : tamsel::test::namedTypographicRules(spelling))
            family(std::string("named rule by ") + spelt + ": " + rule.name, rule.pattern, 1);
        family(std::string("520 late names by ") + spelt, tamsel::test::lateNamedClass(spelling), 520);
        // Names ICU finds in its table or among the syllables, not by computing them.
        using tamsel::test::namedClass;
        family(std::string("390 compatibility ideographs by ") + spelt, namedClass(u"[\\uF900-\\uFA85]", spelling, 390),
               390);
        family(std::string("390 compatibility ideographs of the supplement by ") + spelt,
               namedClass(u"[\\x{2F800}-\\x{2F985}]", spelling, 390), 390);
        family(std::string("540 KHITAN SMALL SCRIPT FILLER by ") + spelt, namedClass(u"[\\x{16FE4}]", spelling, 540),
               540);
        family(std::string("540 HANGZHOU NUMERAL THIRTY by ") + spelt, namedClass(u"[\\u303A]", spelling, 540), 540);
        family(std::string("540 of the ideographs named apart by ") + spelt,
               namedClass(u"[\\u3006\\u3007\\u3021-\\u3029\\u3038-\\u303A\\x{16FE4}]", spelling, 540), 540);
        family(std::string("the last 600 Hangul syllables by ") + spelt, namedClass(u"[\\uD53C-\\uD7A3]", spelling, 600),
               600);
        family(std::string("the first 600 Hangul syllables by ") + spelt, namedClass(u"[\\uAC00-\\uAE57]", spelling, 600),
               600);
    }
    family("64 \\p{Name=OX}", repeated("\\p{Name=OX}", 64), 64);
    family("64 [:name=EM DASH:]", repeated("[[:name=EM DASH:]]", 64), 64);
    family("600 \\p{Name=OX}", repeated("\\p{Name=OX}", 600), 600);
    std::string ages, breaks;
    for (const char* version : {"1.1", "2.0", "3.0", "3.2", "4.1", "5.2", "6.0", "7.0", "9.0", "11.0", "13.0", "15.0"})
        ages += std::string("\\p{Age=") + version + "}";
    for (const char* value : {"AL", "BA", "BK", "CM", "ID", "NU", "XX", "SA", "EB", "H2", "OP", "CL"})
        breaks += std::string("\\p{lb=") + value + "}";
    family("12 \\p{Age=...} x4", repeated(ages, 4), 48);
    family("12 \\p{lb=...} x4", repeated(breaks, 4), 48);
    family("nested \\p{L}-- depth 32", nestedSets("\\p{L}", "--", 32), 32);
    family("nested \\p{L}&& depth 32", nestedSets("\\p{L}", "&&", 32), 32);
    family("nested \\p{L} union depth 40", nestedSets("\\p{L}", "", 40), 40);
    family("nested \\p{L}-- depth 32 case-blind", "(?i)" + nestedSets("\\p{L}", "--", 32), 32);
    family("nested \\p{L}-- depth 32 in a set", "[" + nestedSets("\\p{L}", "--", 32) + "]", 32);
    family("nested a-- depth 40", nestedSets("a", "--", 40), 40);
    family("5,461 ()*", repeated("()*", 5461), 5461);
    family("2,000 ()*", repeated("()*", 2000), 2000);
    family("4,096 (|)*", repeated("(|)*", 4096), 4096);
    family("3,276 (?:)+", repeated("(?:)+", 3276), 3276);
    family("4,096 (a)*", repeated("(a)*", 4096), 4096);
    family("4,096 (^)*", repeated("(^)*", 4096), 4096);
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

// The steady clock, moved on by what the paragraph had spent before: a clock of the real time
// that a check takes from a given point of its paragraph.
tamsel::Deadline::Clock::duration spentBefore{};
tamsel::Deadline::Clock::time_point clockAfterSpending() { return tamsel::Deadline::Clock::now() + spentBefore; }

// The class of 520 late names met with 1.5 ms of its paragraph left, then the next paragraph, on
// the real clock: how far each runs past its deadline, and whether the rule after the class
// reports in the next one.
void lateNamesMetLate(benchmark::State& state)
{
    tamsel::test::RuleAssembler a;
    a.names("M", "D");
    a.rule(tamsel::test::RuleSpec(tamsel::test::lateNamedClass()));
    a.rule(tamsel::test::RuleSpec("\\bword\\b"));
    const std::vector<std::uint8_t> file = a.build();
    const std::u16string paragraph = u"a word";
    double worstFirst = -1e9, worstNext = -1e9, reported = 1;
    for (auto _ : state)
    {
        tamsel::RuleSet ruleSet;
        ruleSet.file = tamsel::RuleFile::fromBytes(file);
        ruleSet.patterns.resize(ruleSet.file->ruleCount());
        const auto check = [&](std::chrono::microseconds spent) {
            tamsel::CheckerHost host;
            host.setCurrentRuleSet(&ruleSet);
            tamsel::CheckContext context;
            spentBefore = {};
            context.deadline = tamsel::Deadline(tamsel::Deadline::DefaultTime, &clockAfterSpending);
            const auto end = clockAfterSpending() + tamsel::Deadline::DefaultTime;
            spentBefore = spent;
            context.file = ruleSet.file.get();
            context.locale = {u"en", u"US", u""};
            context.text = paragraph;
            context.options = &ruleSet.optionBits;
            context.host = &host;
            const auto errors = tamsel::findErrors(ruleSet, context, {});
            host.setCurrentRuleSet(nullptr);
            const double overrun = std::chrono::duration<double, std::milli>(clockAfterSpending() - end).count();
            return std::pair{overrun, errors.size()};
        };
        const double started = threadSeconds();
        const auto first = check(tamsel::Deadline::DefaultTime - std::chrono::microseconds(1500));
        const auto next = check({});
        state.SetIterationTime(threadSeconds() - started);
        worstFirst = std::max(worstFirst, first.first);
        worstNext = std::max(worstNext, next.first);
        reported = std::min(reported, double(next.second));
    }
    state.counters["first_paragraph_overrun_ms"] = worstFirst;
    state.counters["next_paragraph_overrun_ms"] = worstNext;
    state.counters["word_rule_in_next"] = reported;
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
    registerFamilies();
    benchmark::RegisterBenchmark("paragraph of 520 late names met with 1.5 ms left, and the next", lateNamesMetLate)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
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
