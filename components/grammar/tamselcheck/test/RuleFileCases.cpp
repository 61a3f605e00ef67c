/*
 * Supplies the rules and texts that test how the checker copes with pattern cost, from ordinary
 * rules to ones that run away. The realistic lists pair a pattern with a text and the place where
 * it should match. Each costly case instead holds a function that writes its rules into an
 * assembler, with a text and the ending expected of it. The function runs only when the file is
 * built, behind one plain rule that is put first, so making a list does not yet build its largest
 * patterns.
 */
#include "RuleFileCases.hpp"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/uregex.h>

#include <cstdio>
#include <initializer_list>

namespace tamsel::test
{
namespace
{
using A = RuleAssembler;
using P = Program;
using enum CostlyRuleFile::Ending;

std::string repeated(std::string_view unit, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

std::string anyTimes(int times) { return repeated("[\\p{Any}]", times); }

std::u16string longParagraph()
{
    // The paragraph has 65 units, so 462 copies are joined to 30,030 units and the last 30 are cut
    // off.
    return repeatedTo(u"Its 5 ft tall, isn't it? The Quick brown fox jumps over teh dog. ", 30000);
}

// words slots of set, one space apart, as a rule of words words.
std::string wordSlots(std::string_view set, int words)
{
    // Two slots of [\w'-] give (?i)\b([\w'-]+) ([\w'-]+)\b. Each slot spells its set out again, so
    // the number of sets to compile grows with the number of words.
    std::string pattern = "(?i)\\b";
    for (int i = 0; i < words; ++i)
        pattern += (i ? " (" : "(") + std::string(set) + "+)";
    return pattern + "\\b";
}

// A rule whose condition matches expression against 2^times units.
std::function<void(A&)> matchOverDoubled(std::string expression, int times)
{
    // Both values are captured by copy because the function runs long after this call has
    // returned. The table is added before the program, which needs its index as an operand.
    return [expression, times](A& a) {
        const std::uint32_t table = a.expression(expression);
        P p = a.program();
        doubled(p, "a", times);
        a.rule(RuleSpec("a").conditionProgram(a.code(p.op(31, table).op(0))));
    };
}
} // namespace

void doubled(Program& p, const std::string& unit, int times)
{
    // Each round pushes the unit and its double and works on the text the round before left on the
    // stack, so 16 rounds turn "a" into 65,536 units. A round adds only 12 bytes of code, and the
    // pool holds just the two strings, which keeps a file small however long the text it makes.
    p.str(unit);
    for (int i = 0; i < times; ++i)
        p.str(unit).str(unit + unit).op(4).op(27);
}

std::u16string repeatedTo(std::u16string_view text, std::size_t units)
{
    // Whole copies are added until there are enough units, then the surplus is cut, perhaps in the
    // middle of a word. The text must not be empty unless units is 0, or the loop would not end.
    std::u16string out;
    while (out.size() < units)
        out += text;
    out.resize(units);
    return out;
}

std::vector<RealisticRule> realisticRules()
{
    const std::u16string twenty = u"Alpha beta Gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi "
                                  u"omicron pi rho sigma tau upsilon";
    // Cutting before " pi" leaves the first fifteen words, "Alpha" to "omicron", without a
    // trailing space.
    const std::u16string fifteen = twenty.substr(0, twenty.find(u" pi"));
    const auto length = [](const std::u16string& text) { return static_cast<std::int32_t>(text.size()); };
    // The two numbers after each text are the start and length of the match in UTF-16 units.
    // "Look: " is 6 units long, and its colon keeps a match from starting at "Look", since the
    // slots want a single space between words. In "This is IS wrong." the match "is IS" starts at
    // 5 and is 5 long; the \b rules out the "is" inside "This".
    return {
        {"15 word sets", wordSlots("[\\w'-]", 15), u"Look: " + fifteen + u".", 6, length(fifteen)},
        {"20 word sets", wordSlots("[\\w'-]", 20), u"Look: " + twenty + u".", 6, length(twenty)},
        {"20 letter sets", wordSlots("[\\p{L}]", 20), u"Look: " + twenty + u".", 6, length(twenty)},
        {"20 sets of letters, digits and marks", wordSlots("[\\p{L}\\p{N}'\u2019-]", 20), u"Look: " + twenty + u".",
         6, length(twenty)},
        // ICU closes such a set over case before it negates it, so each costs what one of every
        // code point but letters costs.
        {"20 sets of letters but digits", wordSlots("[^\\W\\d_]", 20), u"Look: " + twenty + u".", 6, length(twenty),
         std::chrono::milliseconds(10)},
        {"a repeated word", "(?i)\\b([\\w'-]+)\\s+\\1\\b", u"This is IS wrong.", 5, 5},
        {"capitalised words after a sentence", "(?i)(?<=[.!?] )(?:[\\p{Lu}][\\p{Ll}]+ ){2}[\\w]+(?![\\w'])",
         u"End. Alpha Beta gamma.", 5, 16},
    };
}

namespace
{
// A character by its name, in the spelling given; Mixed takes the three in turn.
std::string nameOf(const std::string& name, NameSpelling spelling, std::size_t turn)
{
    // Mixed casts turn % 3 straight to the enum, so the three plain spellings must have the values
    // 0 to 2. Changing their order changes which spelling each turn gets.
    switch (spelling == NameSpelling::Mixed ? NameSpelling(turn % 3) : spelling)
    {
    case NameSpelling::Posix: return "[:name=" + name + ":]";
    case NameSpelling::Property: return "\\p{Name=" + name + "}";
    default: return "\\N{" + name + "}";
    }
}

// A bracket set of the characters, each by its name.
std::string byName(const std::vector<std::string>& names, NameSpelling spelling)
{
    std::string set = "[";
    // The position in the list serves as the turn, so under Mixed neighbouring names in one set
    // are spelled differently.
    for (std::size_t k = 0; k < names.size(); ++k)
        set += nameOf(names[k], spelling, k);
    return set + "]";
}

// The names of the characters of a set, in code point order.
std::vector<std::string> namesOf(const char16_t* pattern)
{
    // A pattern that does not parse sets this status, which ends the loop before its first round
    // and gives an empty list.
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeSet set(pattern, status);
    std::vector<std::string> names;
    for (int32_t k = 0; U_SUCCESS(status) && k < set.size(); ++k)
    {
        // Each character gets a status of its own, so one failure does not stop the rest.
        // Characters without a name come back as an empty string and are left out, as are names
        // too long for the buffer.
        char name[128];
        UErrorCode named = U_ZERO_ERROR;
        u_charName(set.charAt(k), U_UNICODE_CHAR_NAME, name, sizeof name, &named);
        if (U_SUCCESS(named) && *name)
            names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    // Names in both lists are kept twice, which is why the uses counted below can exceed the
    // distinct names.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

std::vector<RealisticRule> namedTypographicRules(NameSpelling spelling)
{
    const std::vector<std::string> spaceNames{
        "SPACE", "NO-BREAK SPACE", "OGHAM SPACE MARK", "EN QUAD", "EM QUAD", "EN SPACE", "EM SPACE",
        "THREE-PER-EM SPACE", "FOUR-PER-EM SPACE", "SIX-PER-EM SPACE", "FIGURE SPACE", "PUNCTUATION SPACE",
        "THIN SPACE", "HAIR SPACE", "NARROW NO-BREAK SPACE", "MEDIUM MATHEMATICAL SPACE", "IDEOGRAPHIC SPACE",
        "ZERO WIDTH SPACE"};
    const std::string spaces = byName(spaceNames, spelling);
    const std::string dashes =
        byName({"HYPHEN-MINUS", "HYPHEN", "NON-BREAKING HYPHEN", "FIGURE DASH", "EN DASH", "EM DASH",
                "HORIZONTAL BAR", "SMALL EM DASH", "SMALL HYPHEN-MINUS", "FULLWIDTH HYPHEN-MINUS", "MINUS SIGN",
                "TWO-EM DASH", "THREE-EM DASH", "SWUNG DASH"}, spelling);
    const std::string quotes =
        byName({"QUOTATION MARK", "APOSTROPHE", "LEFT SINGLE QUOTATION MARK", "RIGHT SINGLE QUOTATION MARK",
                "SINGLE LOW-9 QUOTATION MARK", "SINGLE HIGH-REVERSED-9 QUOTATION MARK", "LEFT DOUBLE QUOTATION MARK",
                "RIGHT DOUBLE QUOTATION MARK", "DOUBLE LOW-9 QUOTATION MARK", "DOUBLE HIGH-REVERSED-9 QUOTATION MARK",
                "LEFT-POINTING DOUBLE ANGLE QUOTATION MARK", "RIGHT-POINTING DOUBLE ANGLE QUOTATION MARK",
                "FULLWIDTH QUOTATION MARK"}, spelling);
    const std::string ellipses =
        byName({"HORIZONTAL ELLIPSIS", "FULL STOP", "TWO DOT LEADER", "MIDLINE HORIZONTAL ELLIPSIS"}, spelling);
    // The spaces, dashes, quotation marks and brackets of Latin-1, General Punctuation, CJK and
    // the fullwidth forms, and all their punctuation, spaces and symbols.
    const char16_t* blocks = u"[\\x{20}-\\x{FF}\\x{2000}-\\x{206F}\\x{3000}-\\x{303F}\\x{FE30}-\\x{FE6F}\\x{FF00}-\\x{FFEF}]";
    // This tail closes a bracket that its callers open: "[[\p{Zs}\x{200B}]" followed by it reads
    // as a set of spaces intersected with the blocks.
    const std::u16string within = u"&" + std::u16string(blocks) + u"]";
    const std::string blockSpaces = byName(namesOf((u"[[\\p{Zs}\\x{200B}]" + within).c_str()), spelling);
    // U+301D to U+301F are listed by code point in the first set and are also opening or closing
    // punctuation in the second, so these three come up twice.
    const std::vector<std::string> marks =
        namesOf((u"[[\\p{Pd}\\p{Pi}\\p{Pf}\\x{22}\\x{27}\\x{FF02}\\x{FF07}\\x{301D}-\\x{301F}]" + within).c_str()) +
        namesOf(u"[[\\p{Ps}\\p{Pe}]&[\\x{3000}-\\x{303F}\\x{FF00}-\\x{FFEF}]]");
    // This set has its own, narrower ranges instead of the blocks above. They leave ASCII out, so
    // a doubled full stop is no match.
    const std::string allMarks = byName(
        namesOf(u"[[\\p{P}\\p{S}\\p{Zs}\\p{Cf}]&[\\xA0-\\xBF\\x{2000}-\\x{206F}\\x{3000}-\\x{303F}\\x{FE30}-\\x{FE6F}\\x{FF01}-\\x{FF65}]]"),
        spelling);
    // Start and length count the matched marks and spaces only. In the first text the lookbehind
    // sees the "s" of "was" without consuming it, so the match starts at 6 and covers space, dash
    // and space.
    return {
        // 18 spaces on each side of 14 dashes: 50 names.
        {"a dash between spaces of any kind", "(?<=\\w)" + spaces + "+" + dashes + spaces + "+(?=\\w)",
         u"It was\u2009\u2014\u00a0so.", 6, 3},
        // 18 + 13 + 18: 49 names.
        {"a quotation mark between spaces", spaces + quotes + spaces, u"He said \u201c there.", 7, 3},
        // 18 + 14 + 4 + 18: 54 names.
        {"a dash or an ellipsis between spaces", spaces + "(?:" + dashes + "|" + ellipses + ")" + spaces,
         u"Wait \u2026 there.", 4, 3},
        // 17 spaces on each side of 62 dashes, quotation marks and brackets (three of them in both
        // lists): 76 names in 96 uses.
        {"a dash, quotation mark or bracket between spaces of four blocks",
         blockSpaces + "+" + byName(marks, spelling) + blockSpaces + "+", u"It was\u3000\u300c\u00a0so.", 6, 3},
        // 265 names, each once.
        {"a doubled mark of four blocks", "(" + allMarks + ")\\1", u"Yes\u3001\u3001 no", 3, 2},
        // 269 names in 361 uses.
        {"a doubled mark of four blocks or a mark between spaces",
         "(" + allMarks + ")\\1|" + blockSpaces + "+" + byName(marks, spelling) + blockSpaces + "+",
         u"Yes\uff01\uff01 no", 3, 2},
    };
}

std::string namedClass(const char16_t* set, NameSpelling spelling, std::size_t count)
{
    // Names are taken in turn and start over when count exceeds them: three names and a count of 5
    // give the first, second, third, first and second. An empty list must stop the loop, or the
    // remainder would divide by zero.
    const std::vector<std::string> names = namesOf(set);
    std::vector<std::string> taken;
    for (std::size_t k = 0; k < count && !names.empty(); ++k)
        taken.push_back(names[k % names.size()]);
    return byName(taken, spelling);
}

std::string lateNamedClass(NameSpelling spelling)
{
    // The ranges hold 183 + 1 + 96 + 240 = 520 code points. They are named in code point order,
    // not in the order written, so those from U+1F300 come first.
    return byName(namesOf(u"[\\x{E0100}-\\x{E01EF}\\x{E0001}\\x{E0020}-\\x{E007F}\\x{1F300}-\\x{1F3B6}]"), spelling);
}

std::vector<CostlyRuleFile> costlyPatterns()
{
    const std::u16string longText = longParagraph();
    // Starting with one alternative and adding 5,399 more makes 5,400 without an empty one at
    // either end.
    std::string alternatives = "\\1";
    for (int i = 1; i < 5400; ++i)
        alternatives += "|\\1";
    return {
        {"16,000 counted groups in a rule", [](A& a) { a.rule(RuleSpec(repeated("(?:a){1,2}", 16000))); }, u"b a",
         Refused, 1, "costly-counted-groups.tmr"},
        {"a table expression that does not compile, asked for in a loop",
         [](A& a) {
             // The unclosed group at the very end makes the expression invalid, but only behind
             // 16,000 counted groups. The label sits at offset 0, so the jump goes back to the
             // program's start and asks for the same table again.
             const std::uint32_t table = a.expression(repeated("(?:a){1,2}", 16000) + "(");
             P p = a.program();
             p.label("L").op(6).op(31, table).op(18).jump(17, "L");
             a.rule(RuleSpec("a").conditionProgram(a.code(p)));
         },
         u"b a", Refused, 1, "costly-failing-table-expression.tmr"},
        {"case-blind sets switched on in free-spacing mode",
         [](A& a) { a.rule(RuleSpec("(?x)(? i)" + anyTimes(150))); }, u"b a", Refused, 1,
         "costly-free-spacing-case-blind.tmr"},
        {"case-blind sets switched on under the comments flag",
         [](A& a) { a.rule(RuleSpec("( ?i)" + anyTimes(150)).flags(UREGEX_COMMENTS)); }, u"b a", Refused, 1,
         "costly-comments-flag-case-blind.tmr"},
        {"a free-spacing case-blind morphology pattern built for every word",
         [](A& a) {
             P p = a.program();
             // The pattern reaches the call as a string on the stack, not as a rule's pattern or a
             // table expression, so it is met only when the condition runs. The rule matches every
             // word, so that happens again for each one.
             p.op(4).op(11, 0).str("(?x)(? i)" + anyTimes(150)).op(11, 0).op(23).call(2, 3).op(0);
             a.rule(RuleSpec("\\w+").conditionProgram(a.code(p)));
         },
         u"b alpha beta gamma delta", Refused, 1, "costly-morphology-free-spacing.tmr"},
        {"a back reference in a counted lookahead over 30,000 units",
         [](A& a) { a.rule(RuleSpec("(?is)^(?=(.+))(?:(?=\\1)){16777215}")); }, longText, Refused, 1,
         "costly-backreference-lookahead.tmr"},
        // What the scans before patterns were read as ICU reads them let through. Those that cost
        // the fuzz target's replay seconds are kept in the pattern fuzz target's corpus instead.
        {"case-blind sets behind empty quotes in the flags",
         [](A& a) { a.rule(RuleSpec("(?\\Q\\Ei)" + anyTimes(400))); }, u"b a", Refused},
        {"case-blind sets behind a control escape", [](A& a) { a.rule(RuleSpec("\\c[(?i)" + anyTimes(400))); },
         u"b a", Refused},
        {"case-blind sets behind a quoted bracket in a set",
         [](A& a) { a.rule(RuleSpec("[\\Q[\\E](?i)" + anyTimes(400))); }, u"b a", Refused},
        {"case-blind sets behind a bracket in a comment",
         [](A& a) { a.rule(RuleSpec("(?x)#[\n(?i)" + anyTimes(400))); }, u"b a", Refused},
        {"case-blind sets behind a comment that U+2029 does not end",
         [](A& a) { a.rule(RuleSpec("(?x)#\u2029[\n(?i)" + anyTimes(400))); }, u"b a", Refused},
        {"a back reference in a counted lookahead spelled with empty quotes",
         [](A& a) { a.rule(RuleSpec("(?is)^(?=(.+))(?:(\\Q\\E?=\\1))\\Q\\E{16777215}")); }, longText, Refused, 1,
         "costly-quoted-lookahead.tmr"},
        {"200 emoji sequence properties in brackets", [](A& a) { a.rule(RuleSpec(repeated("[:RGI_Emoji:]", 200))); },
         u"b a", Refused, 1, "costly-posix-emoji.tmr"},
        {"200 emoji sequence properties named with Is",
         [](A& a) { a.rule(RuleSpec(repeated("\\p{IsRGI_Emoji}", 200))); }, u"b a", Refused, 1,
         "costly-is-emoji.tmr"},
        {"case-blind back references in 5,400 alternatives over 30,000 units",
         [alternatives](A& a) { a.rule(RuleSpec("(?i)(?=(.*))(?:" + alternatives + ")(?!)")); }, longText, Deadline},
        {"a 32 MB pattern", [](A& a) { a.rule(RuleSpec(std::string(32 << 20, 'a'))); }, u"b a", Refused},
        {"40 rules naming one 8 MB pattern",
         [](A& a) {
             // The pool keeps one copy of equal texts, so the file stays near 8 MB while its 40
             // rules together name 320 MB of pattern.
             const std::string pattern(8 << 20, 'a');
             for (int i = 0; i < 40; ++i)
                 a.rule(RuleSpec(pattern));
         },
         u"b a", Refused},
    };
}

std::vector<CostlyRuleFile> runawaySteps()
{
    const std::string longText = std::string(100000, 'x');
    return {
        {"a+ replaced by 4,096 copies of $0 over 65,536 units",
         [](A& a) {
             // The pattern a+ takes all 65,536 units as one match, and each of the 4,096 copies of
             // $0 stands for that whole match. The finished result would have 2^16 * 2^12 = 2^28
             // units.
             const std::uint32_t table = a.expression("a+");
             P p = a.program();
             doubled(p, "a", 16);
             doubled(p, "$0", 12);
             a.rule(RuleSpec("a").conditionProgram(a.code(p.op(33, table).op(0))));
         },
         u"b a", Limits},
        // The comment stays under the pattern length limit, so the rule compiles and each error
        // would copy 16,000 units.
        {"8,000 errors of a rule whose pattern holds a 16,000-unit comment",
         [](A& a) { a.rule(RuleSpec("(?#" + std::string(16000, 'x') + ")a")); }, u"b " + std::u16string(8000, u'a'),
         Limits, 8001},
        {"5,000 errors with a 100,000-unit message",
         [longText](A& a) { a.rule(RuleSpec("[^b]").message(longText)); }, u"b" + std::u16string(5000, u'a'), Limits,
         5001},
        {"entries of 20,000 keys naming one 100,000-unit text",
         [longText](A& a) {
             // The text is stored once and the 20,000 entries take 80,000 bytes, yet writing every
             // entry out would need 2,000,000,000 units.
             const std::uint32_t table = a.set(longText, 20000);
             P p = a.program();
             p.str("y").op(5, table).call(11, 2).op(0);
             a.rule(RuleSpec("a").conditionProgram(a.code(p)));
         },
         u"b a", Limits},
        {"entries of 20,000 matching keys naming one 100,000-unit text",
         [longText](A& a) {
             // Here each key starts with the "k" that is looked up, followed by a space and the
             // long text, whereas the "y" of the case before starts none of its keys.
             const std::uint32_t table = a.set("k " + longText, 20000);
             P p = a.program();
             p.str("k").op(5, table).call(11, 2).op(0);
             a.rule(RuleSpec("a").conditionProgram(a.code(p)));
         },
         u"b a", Limits},
        {"a measurement of 2^20 units, each a thousands separator",
         [](A& a) {
             P p = a.program();
             doubled(p, "'", 20);
             // The count of 6 covers the doubled text and the five strings pushed after it, in
             // this order. The last one is the same apostrophe the text is made of, which makes
             // every unit a separator.
             p.str("ft").str("m").str("").str(",").str("'").call(10, 6).op(0);
             a.rule(RuleSpec("a").conditionProgram(a.code(p)));
         },
         u"b a", Limits},
    };
}

std::vector<CostlyRuleFile> runawayExpressions()
{
    return {
        {"a case-blind back reference over 2^14 units built by a program", matchOverDoubled("(?i)(a+)\\1*+b", 14),
         u"b a", Deadline},
        {"a case-blind 10,000-unit literal over 2^17 units",
         matchOverDoubled("(?i)" + std::string(9999, 'a') + "b", 17), u"b a", Deadline},
        {"replacing each of 2^12 units by 10,000",
         [](A& a) {
             // With 4,096 matches of one unit each and 10,000 units put in for each, the full
             // result would be 40,960,000 units. The doubled text must be on the stack before the
             // replacement.
             const std::uint32_t table = a.expression("a");
             P p = a.program();
             doubled(p, "a", 12);
             a.rule(RuleSpec("a").conditionProgram(a.code(p.str(std::string(10000, 'x')).op(33, table).op(0))));
         },
         u"b a", Deadline},
        {"a costly morphology pattern built for every word",
         [](A& a) {
             P p = a.program();
             p.op(4).op(11, 0).str("(?i)" + anyTimes(60)).op(11, 0).op(23).call(2, 3).op(0);
             a.rule(RuleSpec("\\w+").conditionProgram(a.code(p)));
         },
         u"b alpha beta gamma", Refused},
        {"100 rules whose own expressions run away",
         [](A& a) {
             // Both alternatives match the same unit, so a run of 40 units can be consumed in 2^40
             // ways before a match is given up. The number at the end, \x{1} to \x{64}, makes
             // every pattern different, so no two rules share one.
             for (int n = 1; n <= 100; ++n)
             {
                 char hex[8];
                 std::snprintf(hex, sizeof hex, "%x", n);
                 a.rule(RuleSpec(std::string("(?:.|.)*\\x{") + hex + "}"));
             }
         },
         u"b " + std::u16string(40, u'z'), Deadline},
    };
}

std::vector<std::uint8_t> soundRuleThen(const std::function<void(RuleAssembler&)>& rules)
{
    // The plain rule goes in first, so it is already there whatever the callback adds after it.
    // "^." matches once at the start of a text such as those above, which accounts for the one
    // beyond 8,000 in 8,001 and beyond 5,000 in 5,001.
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("^."));
    rules(a);
    return a.build();
}

std::vector<std::uint8_t> fileOf(const CostlyRuleFile& costly) { return soundRuleThen(costly.rules); }

} // namespace tamsel::test
