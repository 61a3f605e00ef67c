// A regular expression read as ICU's compiler reads it: its character scanner (quoting, escapes,
// free-spacing comments) and its parser's state table, so that what compiling will cost is known
// from one list of tokens before ICU sees the pattern. A plain function of the pattern; used on
// the checking thread by the compile limits. The table of names it finds names in (NameTable.hpp)
// is built once for the process and only read after; what ICU spends on a name is in NamePrices.hpp.
#pragma once

#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel
{
class Deadline;

// One step of ICU's set parser, in the order ICU takes them. ICU joins, cuts and negates the sets
// of a bracket expression on two stacks; a cost estimate replays these steps.
struct SetStep
{
    enum Kind : std::uint8_t
    {
        Begin,        // "[" of a bracket expression
        Union,        // "[" of a nested set, after what came before
        Difference,   // "-[": a nested set taken away from what came before
        Intersection, // "&[": a nested set that what came before is cut to
        Minus,        // "--"
        And,          // "&&"
        Negate,       // "^" after the "["
        Literal,      // a character: pending single-character operations first, then first
        Range,        // first..last added as they are
        Char,         // first added as it is: a "-" or "&" that is no operator
        Class,        // \d \D \h \H \s \S \v \V \w \W: first is the letter
        Property,     // \p{}, \P{}, [:name:]: name indexes the reading's names
        End,          // "]"
    };
    Kind kind;
    bool caseBlind = false; // Begin, Union, Difference, Intersection: closed over case at its "]"
    bool negated = false;   // Property
    char32_t first = 0;
    char32_t last = 0;
    std::uint32_t name = 0;
};

struct PatternToken
{
    enum Kind : std::uint8_t
    {
        Item,          // a character, a class, an anchor: what a quantifier may follow
        Set,           // a bracket expression: steps [first, first + count) of the reading
        Property,      // \p{} or \P{} outside brackets
        Open,          // a group opens
        Close,         // a group closes
        Alternation,   // "|"
        Quantifier,    // of the token or group before it
        BackReference, // \1, \k<name>
    };
    enum Group : std::uint8_t
    {
        Capture,
        NonCapture, // also atomic groups and groups that set flags
        LookAround,
    };
    enum Repeat : std::uint8_t
    {
        Star,
        Plus,
        Optional,
        Counted, // {n}, {n,}, {n,m}
    };
    Kind kind;
    Group group = Capture;
    Repeat repeat = Star;
    bool possessive = false;
    bool zeroWidth = false; // Item: an anchor or a word boundary
    bool caseBlind = false; // Set, Property: read while case-blind matching is on
    bool negated = false;   // Property
    std::uint32_t at = 0;   // UTF-16 offset where ICU read it
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t name = 0; // Property
};

// What ICU spends looking up the name of a character (measured by TamselCompileBench, rounded
// up): it searches its table of names in code point order, some nanoseconds for each character
// named before, the compatibility ideographs among them; a Hangul syllable it finds by walking
// the syllables before it; the names of the other ideographs it computes.
struct NameLookupPrices
{
    static constexpr double Each = 1000;             // ns
    static constexpr double PerNamedBefore = 4.5;    // ns
    static constexpr double PerSyllableBefore = 4.0; // ns
};
double nameLookupNanos(char32_t c);

// Builds the tables the reading of names needs, once for the process (up to a tenth of a
// second): called where a rule file is first read, so that no paragraph's time pays it.
void prepareNames();
// Whether they are built.
bool namesPrepared();

// A character is named by "\N{name}" and by a property of its name ("\p{Name=…}", "[:name=…:]",
// "\P{na=…}"): ICU looks the name up at each use, the reading each distinct name once. The
// reading stops at the use past MaxNamedChars, far more than a rule names, or at the one after
// the uses whose lookups cost ICU more than MostNamedCharNanos, a paragraph's time
// (Deadline::DefaultTime), so that it never looks up more than such a pattern would cost ICU.
constexpr unsigned MaxNamedChars = 1024;
constexpr double MostNamedCharNanos = 100e6;

// The property that a property's name names before any "=", as ICU knows it; UCHAR_INVALID_CODE
// for none.
UProperty propertyOf(std::u16string_view name);

struct PatternReading
{
    std::vector<PatternToken> tokens;
    std::vector<SetStep> steps;
    std::vector<std::u16string> names; // of properties, as ICU collects them
    // For each of names: the character that a property of a name names, else -1.
    std::vector<std::int32_t> namedBy;
    // False when ICU's parser stops with an error at stoppedAt: the tokens are what it read before.
    bool readable = true;
    std::size_t stoppedAt = 0;
    // A "[:name:]" whose name closes ICU's "\p{" around it and so is read as set syntax.
    bool nameHoldsSetSyntax = false;
    // The uses of names read, in either spelling, and what ICU spends looking them up; the
    // distinct names looked up. Past the limits (MaxNamedChars) the reading stopped at the use,
    // unread.
    unsigned namedChars = 0;
    double namedCharNanos = 0;
    unsigned namesLookedUp = 0;
    bool tooManyNamedChars = false;
    // The reading stopped before a lookup, as the deadline it was given had passed: what it read
    // tells nothing of the pattern.
    bool cut = false;
};

// The pattern with the ICU flags given, read as ICU 72's compiler reads it. With a deadline, the
// clock is read before each name is looked up, and the reading stops once it has passed.
PatternReading readPattern(std::u16string_view pattern, std::uint32_t flags, Deadline* deadline = nullptr);
} // namespace tamsel
