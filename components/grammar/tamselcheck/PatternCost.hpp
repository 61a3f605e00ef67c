// What a pattern costs ICU to compile, from its reading (PatternReader): the counts that the
// compile limits bound, and an estimate of the time that building its sets and closing them over
// case takes, which nothing interrupts. Plain functions, used on the checking thread; the property
// sets an estimate builds are kept per thread.
#pragma once

#include "components/grammar/tamselcheck/PatternReader.hpp"

#include <string_view>

namespace tamsel
{
// What one compile may cost, bounded before ICU sees the pattern: ICU compiles it in one step
// that no deadline interrupts. Each is many times what a sound rule needs.
struct CompileLimits
{
    // UTF-16 units of the pattern.
    static constexpr std::size_t Length = 16384;
    // Counted quantifiers ("{2}", "{1,3}", "{2,}") and possessive "*+" and "?+": ICU compiles
    // each by inserting into the code compiled so far, so many of them cost quadratic time.
    static constexpr unsigned CountedLoops = 512;
    // Sets that ICU builds from the character database (properties, and the backslash classes
    // inside brackets), some tens of microseconds each; a property of emoji sequences counts as
    // StringPropertyWeight sets, as it takes milliseconds.
    static constexpr unsigned Sets = 512;
    static constexpr unsigned StringPropertyWeight = 128;
    // Properties of distinct names: the estimate builds each, some hundred microseconds at most.
    // A property of a character's name is no set and no property here, but a use of a name.
    static constexpr unsigned DistinctProperties = 64;
    // Uses of names, "\N{name}" and "\p{Name=…}" alike: ICU looks each up, the reading each
    // distinct name (MaxNamedChars).
    static constexpr unsigned NamedChars = MaxNamedChars;
};

// What ICU's compile takes, as measured (TamselCompileBench) and rounded up: closing a set over
// case costs a few nanoseconds for each code point it holds and some tens more for each that has
// other cases; building a set from the character database some tens of microseconds, a set of
// characters by age more, one by name what looking the name up costs (nameLookupNanos); each
// operation between a set and a nested one half a microsecond and some nanoseconds for each range
// of the two; and a loop over a group that may match nothing some nanoseconds for each token
// before it, as ICU goes over all the code compiled so far for each.
struct CompilePrices
{
    static constexpr double ClosurePerCodePoint = 4;    // ns
    static constexpr double ClosurePerCased = 40;       // ns, for each case-sensitive code point
    static constexpr double ClosureEach = 1000;         // ns
    static constexpr double SetEach = 60000;            // ns, for each set the limits count
    static constexpr double AgeSetEach = 150000;        // ns, for each set of an age
    static constexpr double NameSetEach = 2000;         // ns, besides the lookup
    static constexpr double SetOperationEach = 500;     // ns
    static constexpr double SetOperationPerRange = 7;   // ns
    static constexpr double EmptyLoopPerTokenBefore = 2.6; // ns
};

struct PatternCounts
{
    unsigned countedLoops = 0;
    unsigned sets = 0; // weighted as CompileLimits says, in bracket expressions finished or not
    unsigned distinctProperties = 0;
    // A back reference inside a quantified group or a lookaround, which ICU repeats over the
    // whole text without reading the clock in between (a quantified back reference alone is not).
    bool repeatedBackReference = false;
};

PatternCounts countsOf(const PatternReading& reading);

// Which of CompileLimits what was read goes past, or null; also for a reading that stopped where
// ICU's parser stops, as ICU's compile spends what it read before it fails.
const char* pastLimits(const PatternReading& reading);

// The weight of a property named as ICU collects the name (also "Is" + name, and name=value).
unsigned propertyWeight(std::u16string_view name);

struct CompileEstimate
{
    double closureNanos = 0; // closing sets over case
    double setNanos = 0;     // building sets from the character database and operating on them
    double nameNanos = 0;    // looking up named characters
    double loopNanos = 0;    // loops over groups that may match nothing
    double nanos() const { return closureNanos + setNanos + nameNanos + loopNanos; }
};

// The estimate of what the reading's sets, names and loops cost to compile: its bracket
// expressions replayed as ICU evaluates them (one left open too), each case closure priced by
// what the set holds; a bracket expression that closes nothing over case is priced from the
// ranges of what it names, without building what its operations make. Builds the property sets it
// names (not those of emoji sequences, nor those of names, which the reading looked up), so call
// it after the limits have passed.
CompileEstimate estimateCompile(const PatternReading& reading);
} // namespace tamsel
