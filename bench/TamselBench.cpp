// Paragraphs per second through the grammar checker's proofreadParagraph, beside a plain loop of
// the same rules' ICU expressions (RegexMatcher::find) over the same paragraphs. The ratio of the
// two shows what the checker adds to, or saves on, raw matching.

#include <benchmark/benchmark.h>

#include "components/grammar/tamselcheck/Tamsel.hpp"
#include "components/grammar/tamselcheck/test/RuleAssembler.hpp"

#include "platform/componentrt/Bootstrap.hpp"

#include <unicode/regex.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;

// One rule as both benchmarks use it: the checker gets all three fields through the rule file, the
// plain loop only the pattern and the flags.
struct BenchRule
{
    const char* pattern;
    std::uint32_t flags;
    const char16_t* trigram; // a triple the rule needs, or null
};

// A triple has to suit every alternative of its pattern: "ect" lies in both "affect" and "effect",
// "the" in "there", "their" and "they're".
const BenchRule Rules[] = {
    {"\\b(\\w+) \\1\\b", 0, nullptr},
    {"\\b([Aa]) ([aeiou]\\w*)", 2, nullptr},
    {"\\b([Aa]n) ([bcdfgjklmnpqrstvwxz]\\w*)", 2, nullptr},
    {" {2,}", 0, nullptr},
    {"\\b(teh|adn|recieve|seperate|occured|untill)\\b", 2, nullptr},
    {"\\b(could|should|would) of\\b", 0, u" of"},
    {"\\b(its) (a|the|an)\\b", 2, u"its"},
    {"\\b(alot)\\b", 0, u"alo"},
    {"(\\d+) ?(ft|feet)\\b", 0, u"ft"},
    {"\\b(irregardless)\\b", 0, u"irr"},
    {"\\b(then) (I|we|they) (will|would)\\b", 0, u"the"},
    {"\\b(less) (people|cars|things)\\b", 0, u"les"},
    {"\\b(very unique|most unique)\\b", 0, u"uni"},
    {"\\s+([,.;:!?])", 0, nullptr},
    {"([,;:])(\\w)", 0, nullptr},
    {"\\b(i)\\b", 0, nullptr},
    {"\\b(there|their|they're) (is|are) (a|an)\\b", 0, u"the"},
    {"\\b(affect|effect)s? on\\b", 0, u"ect"},
    {"\\b(who's) (car|book|house)\\b", 0, u"who"},
    {"\\b(in)(to) (account|consideration)\\b", 0, u"int"},
};

// A triple can occur where its rule finds nothing: the first paragraph contains "the" and "int",
// yet no rule with those keys matches it.
const char16_t* const Paragraphs[] = {
    u"The quick brown fox jumps over the lazy dog, and then it runs away into the forest.",
    u"She should of known that its a bad idea to recieve alot of mail at once.",
    u"We measured the wall: it is 12 ft high and 30 feet long , which is more than expected.",
    u"Their is a problem with the the report that was submitted yesterday by the team.",
    u"I think that an unicorn is a mythical creature, but a elephant is very unique indeed.",
    u"Less people came to the meeting than we had expected; then we will try again next week.",
    u"The effects on the economy were taken in to account when the decision was made.",
    u"Who's car is parked outside? It has been there since early morning, untill now.",
    u"Nothing in this sentence should trigger any of the rules that the checker knows about.",
    u"Irregardless of the outcome, we will continue to work hard and improve our product.",
};

// The rule file in a folder of its own for the life of the program.
class Setup
{
public:
    // Nothing is passed to the checker, so the order matters: the rule file is written and
    // BRAND_BASE_DIR set before the checker is made.
    Setup()
    {
        // mkdtemp writes the folder's final name over the X's, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tamsel-bench-XXXXXX";
        m_base = mkdtemp(pattern);
        std::filesystem::create_directories(m_base / "share" / "tamsel");
        RuleAssembler a;
        a.names("Bench", "Bench rules");
        a.language("en-US");
        const std::uint32_t condition = a.code(a.program().op(11, 1).op(35).op(0));
        for (const BenchRule& rule : Rules)
        {
            RuleSpec spec(rule.pattern);
            spec.flags(rule.flags).suggestion("\\1|\\2").message("Check this|https://example.invalid/rule");
            if (rule.trigram)
                spec.trigramKey(tamsel::test::trigramKey(rule.trigram));
            // The condition is assembled once and shared by the rules with non-zero flags, here
            // the four with flags 2.
            if (rule.flags)
                spec.conditionProgram(condition);
            a.rule(spec);
        }
        const auto bytes = a.build();
        // The stream is a temporary, closed at the end of this statement, so the bytes are written
        // out before the checker is made.
        std::ofstream(m_base / "share" / "tamsel" / "bench.tmr", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        rtl::OUString name(u"BRAND_BASE_DIR");
        rtl::OUString value = rtl::OUString::fromUtf8("file://" + m_base.string());
        rtl_bootstrap_set(name.handle(), value.handle());
        checker = new tamsel::Tamsel;
    }
    ~Setup()
    {
        // Members are destroyed only after this body, so without the explicit clear the reference
        // to the checker would outlast its folder.
        checker.clear();
        std::filesystem::remove_all(m_base);
    }

    zvq::uno::Reference<com::kelt::varn::linguistic2::XProofreader> checker;

private:
    std::filesystem::path m_base;
};

// The first call builds the rule file and the checker; later runs of the benchmark reuse them.
// That call comes before the timed loop, so the set-up is not measured.
Setup& setup()
{
    static Setup instance;
    return instance;
}

void proofreadParagraphs(benchmark::State& state)
{
    auto& checker = setup().checker;
    const com::kelt::varn::lang::Locale locale{u"en", u"US", u""};
    std::vector<rtl::OUString> paragraphs(std::begin(Paragraphs), std::end(Paragraphs));
    std::size_t next = 0, errors = 0;
    for (auto _ : state)
    {
        // Takes the ten paragraphs in turn: iterations 0 and 10 both check the first one.
        const rtl::OUString& text = paragraphs[next++ % paragraphs.size()];
        errors += checker->proofreadParagraph(u"bench", text, locale, 0, text.getLength(), {}).Errors.getLength();
    }
    benchmark::DoNotOptimize(errors);
    // An iteration is one paragraph here and in plainRegexLoop, so the two items-per-second
    // figures can be divided directly; no counter reports the ratio.
    state.SetItemsProcessed(state.iterations());
}

void plainRegexLoop(benchmark::State& state)
{
    // Each pattern is compiled once, ahead of the timed loop, so the loop measures matching alone.
    std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
    for (const BenchRule& rule : Rules)
    {
        UErrorCode status = U_ZERO_ERROR;
        // Bit 2 is masked out, so with this table ICU compiles every pattern with flags 0.
        matchers.push_back(std::make_unique<icu::RegexMatcher>(icu::UnicodeString::fromUTF8(rule.pattern),
                                                               rule.flags & ~2u, status));
    }
    // A matcher refers to the text given to reset without copying it, so these strings must
    // outlive the matching.
    std::vector<icu::UnicodeString> paragraphs;
    for (const char16_t* text : Paragraphs)
        paragraphs.emplace_back(text);
    std::size_t next = 0, found = 0;
    for (auto _ : state)
    {
        const icu::UnicodeString& text = paragraphs[next++ % paragraphs.size()];
        for (auto& matcher : matchers)
        {
            // ICU calls do nothing once status holds a failure, so each matcher starts with a
            // fresh one and an error in one rule does not silence the next.
            UErrorCode status = U_ZERO_ERROR;
            matcher->reset(text);
            // Each find goes on from the end of the previous match, so found counts every match of
            // the rule, and the loop ends when none is left or on an error.
            while (matcher->find(status) && U_SUCCESS(status))
                ++found;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
} // namespace

BENCHMARK(proofreadParagraphs);
BENCHMARK(plainRegexLoop);
BENCHMARK_MAIN();
