// Exploring fuzz target: the input is a pattern of a rule (its first byte chooses ICU flags, the
// rest is UTF-8). What the checker's reading of patterns accepts is compiled and run over a long
// paragraph as the checker runs it, under the checker's deadline; a pattern that takes more than
// a second of the thread's time, or that the reading says ICU cannot read while ICU compiles it,
// stops the run. It measures time, so it belongs to no fixed run of the tests: run it with
// scripts/fuzz.sh SECONDS PatternFuzzer, and keep what it finds, once mended, in its corpus.

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/MatchText.hpp"
#include "components/grammar/tamselcheck/PatternCost.hpp"
#include "components/grammar/tamselcheck/PatternReader.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace
{
double threadSeconds()
{
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

// Sentences, and long runs that make patterns backtrack and back references compare far.
std::u16string paragraph()
{
    std::u16string text;
    while (text.size() < 24000)
        text += u"Its 5 ft tall, isn't it? The Quick brown fox \u0130 jumps over teh teh dog. \U0001F600 ";
    text += std::u16string(3000, u'a');
    for (int i = 0; i < 1500; ++i)
        text += u"ab";
    return text;
}

// Matches as the checker's match loop does, to the end of the text or of the deadline.
void run(icu::RegexMatcher& matcher, std::u16string_view text)
{
    tamsel::resetOn(matcher, text);
    UErrorCode status = U_ZERO_ERROR;
    tamsel::Deadline* deadline = tamsel::Deadline::current();
    while (!deadline->passed() && tamsel::findNext(matcher, status))
    {
    }
}
// Compiles and runs the pattern as the checker does, under the checker's deadline: the thread's
// time it took.
double checked(std::u16string_view pattern, std::uint32_t flags)
{
    static const std::u16string text = paragraph();
    const double started = threadSeconds();
    tamsel::Deadline deadline;
    const tamsel::Deadline::InForce inForce(deadline);
    if (auto matcher = tamsel::makeMatcher(pattern, flags))
        run(*matcher, text);
    return threadSeconds() - started;
}

[[noreturn]] void report(const char* what, std::u16string_view pattern, std::uint32_t flags, double seconds)
{
    std::string shown;
    icu::UnicodeString(false, pattern.data(), int32_t(pattern.size())).toUTF8String(shown);
    std::fprintf(stderr, "PatternFuzzer: %s (%.3f s), flags %u: %s\n", what, seconds, flags, shown.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // i, x, m, s, w, and the error on unknown escapes; now and then a flag ICU does not know.
    const std::uint32_t flags = data[0] & 0x80 ? 0x10000u : (data[0] & 0x7f) * 2u & (2 | 4 | 8 | 32 | 256 | 512);
    const icu::UnicodeString decoded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(reinterpret_cast<const char*>(data + 1), int32_t(size - 1)));
    const std::u16string pattern(decoded.getBuffer(), std::size_t(decoded.length()));

    const double started = threadSeconds();
    if (tamsel::compileRefusal(pattern, flags) == tamsel::NotRead)
    {
        // The reading stopped where it says ICU stops: ICU must fail too. ICU spends what the
        // pattern costs up to there before it fails, so only a pattern whose part read (every
        // step of it, in a bracket expression closed or not) passes the limits is compiled to see.
        const tamsel::PatternReading reading = tamsel::readPattern(pattern, flags);
        if (pattern.size() > tamsel::CompileLimits::Length || tamsel::pastLimits(reading) ||
            tamsel::estimateCompile(reading).nanos() > 1e8)
            return 0;
        UErrorCode status = U_ZERO_ERROR;
        icu::RegexMatcher matcher(tamsel::aliasText(pattern), flags, status);
        if (U_SUCCESS(status))
            report("read as no pattern, but ICU compiles it", pattern, flags, threadSeconds() - started);
        return 0;
    }
    // The machine may be shared: a pattern is slow when it is so twice.
    const double took = threadSeconds() - started + checked(pattern, flags);
    if (took > 1.0 && checked(pattern, flags) > 1.0)
        report("took more than a second", pattern, flags, took);
    return 0;
}
