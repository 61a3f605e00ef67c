// What the grammar checker's patterns cost to compile, beside what it estimates before compiling:
// bracket sets of each kind, case-blind and not (the prices of CompilePrices come from these), and
// realistic rules; then the costly patterns of one rule file each, checked on one long paragraph
// as the checker checks its first paragraph (time on the checking thread's clock, and how far the
// process's memory peak grows). Times are the thread's processor time, so that other work on the
// machine counts little.

#include <benchmark/benchmark.h>

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"
#include "components/grammar/tamselcheck/test/RuleAssembler.hpp"

#include <unicode/regex.h>

#include <ctime>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;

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

// Rules as a rule compiler writes them: words and letters, case-blind.
const char* const RealisticRules[] = {
    "(?i)\\b([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) "
    "([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) ([\\w'-]+) "
    "([\\w'-]+) ([\\w'-]+)\\b",
    "(?i)\\b(?:[\\p{L}]+[- ]){19}[\\p{L}]+\\b",
    "(?i)(?<![\\p{L}\\d])(?:[\\p{Lu}][\\p{Ll}]+ ){3}[\\w]+(?![\\w'])",
    "(?i)\\b([^\\W\\d_]+)(['\\u2019][^\\W\\d_]+)? (\\1)\\b",
};

std::u16string longParagraph()
{
    std::u16string paragraph;
    while (paragraph.size() < 30000)
        paragraph += u"Its 5 ft tall, isn't it? The Quick brown fox jumps over teh dog. ";
    paragraph.resize(30000);
    return paragraph;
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
        std::ofstream("/proc/self/clear_refs") << "5" << std::flush;
        const long before = statusKiB("VmRSS:");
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
        peak = std::max(peak, statusKiB("VmHWM:") - before);
        kept = std::max(kept, statusKiB("VmRSS:") - before);
    }
    state.counters["longest_ms"] = spent * 1e3;
    state.counters["peak_growth_MiB"] = double(peak) / 1024;
    // What the rule set holds after its first paragraph, beside its file.
    state.counters["kept_MiB"] = double(kept) / 1024;
}

void costly(const char* name, const std::function<void(RuleAssembler&)>& rules, std::u16string paragraph)
{
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("^."));
    rules(a);
    benchmark::RegisterBenchmark((std::string("paragraph ") + name).c_str(), checkParagraph, a.build(),
                                 std::move(paragraph))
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
    for (const char* rule : RealisticRules)
        benchmark::RegisterBenchmark((std::string("realistic ") + std::string(rule).substr(0, 40)).c_str(),
                                     compileSets, std::string(rule), 1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);

    const std::string any400 = repeated("[\\p{Any}]", 400);
    const std::u16string paragraph = longParagraph();
    costly("(?\\Q\\Ei) and 400 case-blind sets", [&](RuleAssembler& a) { a.rule(RuleSpec("(?\\Q\\Ei)" + any400)); },
           u"b a");
    costly("\\c[(?i) and 400 case-blind sets", [&](RuleAssembler& a) { a.rule(RuleSpec("\\c[(?i)" + any400)); },
           u"b a");
    costly("[\\Q[\\E](?i) and 400 case-blind sets",
           [&](RuleAssembler& a) { a.rule(RuleSpec("[\\Q[\\E](?i)" + any400)); }, u"b a");
    costly("(?x)#[ and 400 case-blind sets", [&](RuleAssembler& a) { a.rule(RuleSpec("(?x)#[\n(?i)" + any400)); },
           u"b a");
    costly("a comment ended by U+2029 and 400 case-blind sets",
           [&](RuleAssembler& a) { a.rule(RuleSpec("(?x)#\u2029[\n(?i)" + any400)); }, u"b a");
    costly("a back reference in a counted lookahead behind (\\Q\\E?=",
           [](RuleAssembler& a) { a.rule(RuleSpec("(?is)^(?=(.+))(?:(\\Q\\E?=\\1))\\Q\\E{16777215}")); }, paragraph);
    costly("200 [:RGI_Emoji:]", [](RuleAssembler& a) { a.rule(RuleSpec(repeated("[:RGI_Emoji:]", 200))); }, u"b a");
    costly("200 \\p{IsRGI_Emoji}", [](RuleAssembler& a) { a.rule(RuleSpec(repeated("\\p{IsRGI_Emoji}", 200))); },
           u"b a");
    costly("back references in 5,400 alternatives",
           [](RuleAssembler& a) {
               std::string alternatives = "\\1";
               for (int i = 1; i < 5400; ++i)
                   alternatives += "|\\1";
               a.rule(RuleSpec("(?i)(?=(.*))(?:" + alternatives + ")(?!)"));
           },
           paragraph);
    costly("a 32 MB pattern", [](RuleAssembler& a) { a.rule(RuleSpec(std::string(32 << 20, 'a'))); }, u"b a");
    costly("40 rules naming one 8 MB pattern",
           [](RuleAssembler& a) {
               const std::string pattern(8 << 20, 'a');
               for (int i = 0; i < 40; ++i)
                   a.rule(RuleSpec(pattern));
           },
           u"b a");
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
