/*
 * Runs rule programs assembled opcode by opcode, and whole paragraph checks over assembled or
 * stored rule files, and compares what they yield. The fixture's run builds a file with fixed
 * options and tables, adds one program, positions a matcher on the paragraph and hands all of it
 * to runRuleProgram; show turns the value into a text that a case can state. TestHost answers with
 * its own arguments, so that a case sees what a built-in passed on. The later tests go through
 * checkParagraph and judge errors, budget and deadline, some on SteppingClock, whose static step
 * they set before they make the deadline.
 */
#include "CheckHarness.hpp"
#include "RuleFileCases.hpp"
#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"
#include "components/grammar/tamselcheck/RuleBuiltins.hpp"
#include "components/grammar/tamselcheck/RuleFile.hpp"
#include "components/grammar/tamselcheck/RuleProgram.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

using namespace tamsel;
using tamsel::test::ParagraphOutcome;
using tamsel::test::Program;
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;
using tamsel::test::ruleIdentifiers;
using tamsel::test::ruleSetOf;
using tamsel::test::SteppingClock;

namespace
{
// Canned answers that show which arguments arrived.
class TestHost final : public Host
{
public:
    bool isWordValid(const Locale&, const OUString& word) override { return word == u"good"; }
    OUString analyzeWord(const Locale&, const OUString& word, const OUString& pattern, bool all, bool affixOnly) override
    {
        // An empty answer here is what the built-in turns into null.
        if (word.isEmpty())
            return {};
        return word + u"/" + pattern + (all ? OUString(u"/all") : OUString(u"/first")) +
               (affixOnly ? OUString(u"/affix") : OUString());
    }
    OUString convertMeasurement(const OUString& number, const OUString& from, const OUString& to,
                                const OUString& suffix, const OUString& decimal, const OUString& thousands,
                                bool fractions) override
    {
        // The bars keep empty arguments visible: an empty suffix shows as "||".
        return number + u"|" + from + u"|" + to + u"|" + suffix + u"|" + decimal + u"|" + thousands +
               (fractions ? OUString(u"|f") : OUString(u"|-"));
    }
    std::vector<OUString> stemWord(const Locale&, const OUString& word) override { return {word + u"1", word + u"2"}; }
    std::vector<OUString> generateWord(const Locale&, const OUString& word, const OUString& example) override
    {
        return {word + u"+" + example};
    }
    OUString suggestWord(const Locale&, const OUString& word) override { return u"s:" + word; }
    OUString numberText(const OUString& number, const OUString& tag) override { return number + u"@" + tag; }
    icu::RegexMatcher* tableRegex(std::uint32_t table) override
    {
        // The fixture's file has no table 7. That the cases find an expression there shows that it
        // comes from the host; null for the rest stands for "no expression".
        if (table != 7)
            return nullptr;
        if (!m_digits)
            m_digits = makeMatcher(u"[0-9]+", 0);
        return m_digits.get();
    }
    void compilePutOff() override {}

private:
    std::unique_ptr<icu::RegexMatcher> m_digits;
};

// The prefix tells values of different kinds apart that would print alike, such as the integer 1
// and the text "1".
std::string show(const RuleValue& value)
{
    auto narrow = [](const std::u16string& text) { return tamsel::utf8(text); };
    switch (value.kind)
    {
    case RuleValue::Null: return "null";
    case RuleValue::Truth: return value.truth ? "true" : "false";
    case RuleValue::Integer: return "int:" + std::to_string(value.integer);
    case RuleValue::String: return "str:" + narrow(value.text);
    case RuleValue::TableReference: return "table:" + std::to_string(value.integer);
    default:
    {
        std::string out = "list:";
        for (const auto& item : value.list)
            out += "[" + narrow(item) + "]";
        return out;
    }
    }
}

struct Case
{
    const char* name;
    std::function<void(RuleAssembler&, Program&)> build;
    const char* expected;
};

// Each run replaces the file, the matcher and the text held here. They are members because
// CheckContext only points at the file, matcher, options and host, and the ICU matcher refers to
// the text instead of copying it.
class RuleProgramTest : public ::testing::Test
{
protected:
    // Runs one program over the paragraph, with "(\w+) (\w+)?" positioned on its first match.
    RuleValue run(const std::function<void(RuleAssembler&, Program&)>& build, std::u16string_view paragraph)
    {
        RuleAssembler a;
        a.names("M", "D");
        a.rule(RuleSpec("x"));
        a.option("on", true);
        a.option("off", false);
        // "be b" and "be c" continue "be" after a space while "bee" continues it with a letter;
        // the built-in that lists table entries must leave out "bee".
        a.set({"alpha", "be b", "be c", "bee", "be"});
        a.map({{"key", "value"}});
        Program p = a.program();
        build(a, p);
        // The program has to be complete before it is added, and added before the file is built.
        // The returned position is where runRuleProgram starts.
        const std::uint32_t position = a.code(p);
        m_file = RuleFile::fromBytes(a.build());
        EXPECT_TRUE(m_file);
        // On "hello world" group 1 is 0 to 5 and group 2 is 6 to 11. The third group finds no "z"
        // and so takes no part.
        m_matcher = makeMatcher(u"(\\w+) (\\w+)?(z)?", 0);
        m_text = aliasText(paragraph);
        m_matcher->reset(m_text);
        UErrorCode status = U_ZERO_ERROR;
        const bool found = m_matcher->find(status);
        CheckContext context;
        context.deadline = Deadline(std::chrono::hours(1)); // no part of what a program computes
        context.file = m_file.get();
        context.locale = {u"en", u"GB", u""};
        context.text = paragraph;
        context.options = &m_options;
        // A paragraph without a space after a word, such as "single", leaves the match null, and
        // the program runs all the same.
        context.match = found ? m_matcher.get() : nullptr;
        context.host = &m_host;
        return runRuleProgram(context, position);
    }

    void check(const Case& c, std::u16string_view paragraph = u"hello world")
    {
        EXPECT_EQ(show(run(c.build, paragraph)), c.expected) << c.name;
    }

    std::shared_ptr<RuleFile> m_file;
    std::unique_ptr<icu::RegexMatcher> m_matcher;
    icu::UnicodeString m_text;
    // Values by option index, kept apart from the file: "on" is option 0 and "off" option 1, in
    // the order in which run adds them.
    std::vector<bool> m_options{true, false};
    TestHost m_host;
};

using P = Program;
using A = RuleAssembler;

struct ParagraphCheck
{
    std::vector<std::string> errors; // rule identifiers, in order
    ParagraphBudget budget;           // what its programs spent
    bool cut = false;                 // by the deadline
    Deadline::Clock::duration elapsed{};
};

// One paragraph's check over the rule set, as the checker makes it.
ParagraphCheck checkParagraph(RuleSet& ruleSet, std::u16string_view paragraph,
                              Deadline deadline = tamsel::test::stillDeadline())
{
    ParagraphOutcome outcome = tamsel::test::checkParagraph(ruleSet, paragraph, deadline);
    ParagraphCheck check;
    check.errors = ruleIdentifiers(outcome.errors);
    check.budget = outcome.budget;
    check.cut = outcome.deadline.cut();
    // cut is copied before this further reading of the deadline, so the reading cannot count
    // against the check.
    outcome.deadline.passed();
    check.elapsed = outcome.deadline.elapsed();
    return check;
}

ParagraphCheck checkParagraph(std::vector<std::uint8_t> bytes, std::u16string_view paragraph,
                              Deadline deadline = tamsel::test::stillDeadline())
{
    // The rule set lives for this one paragraph. A test that needs it to outlast a paragraph calls
    // the overload above with its own.
    RuleSet ruleSet = ruleSetOf(std::move(bytes));
    return checkParagraph(ruleSet, paragraph, deadline);
}

} // namespace

// A program yields the top of the stack at opcode 0. An unknown opcode, a cut-off operand or the
// end of the code yields null instead, even when a value lies on the stack.
TEST_F(RuleProgramTest, ValuesAndStack)
{
    // 2 pushes an integer read as signed 32 bits, so 0xFFFFFFFE is -2. 3 pushes a truth, true for
    // the operand 5, and 5 a table reference that is not looked up, so that table 99 counts as
    // true under 35. 6 and 7 both push the paragraph here, 9 and 10 language and country; 23 joins
    // two texts, 14 negates, and 18 pops, which does nothing on an empty stack.
    const Case cases[] = {
        {"end alone", [](A&, P& p) { p.op(0); }, "null"},
        {"integer", [](A&, P& p) { p.num(7).op(0); }, "int:7"},
        {"negative integer", [](A&, P& p) { p.op(2, 0xFFFFFFFEu).op(0); }, "int:-2"},
        {"pool string", [](A&, P& p) { p.str("abc").op(0); }, "str:abc"},
        {"truth", [](A&, P& p) { p.op(3, 5).op(0); }, "true"},
        {"nulls", [](A&, P& p) { p.num(1).op(4).op(8).op(0); }, "null"},
        {"table reference", [](A&, P& p) { p.op(5, 99).op(35).op(0); }, "true"},
        {"paragraph", [](A&, P& p) { p.op(6).op(7).op(23).op(0); }, "str:hello worldhello world"},
        {"language and country", [](A&, P& p) { p.op(9).op(10).op(23).op(0); }, "str:enGB"},
        {"not", [](A&, P& p) { p.str("").op(14).op(0); }, "true"},
        {"pop", [](A&, P& p) { p.num(1).num(2).op(18).op(0); }, "int:1"},
        {"pop empty", [](A&, P& p) { p.op(18).op(18).op(0); }, "null"},
        {"truthy list", [](A&, P& p) { p.num(0).str("w").call(4, 2).op(35).op(0); }, "true"},
        {"opcode above 35", [](A&, P& p) { p.num(1).op(36).op(0); }, "null"},
        {"falls off the end", [](A&, P& p) { p.num(1); }, "null"},
        {"truncated operand", [](A&, P& p) { p.raw({2, 1, 0}); }, "null"},
        {"truncated group operand", [](A&, P& p) { p.raw({11, 1}); }, "null"},
        {"truncated call", [](A&, P& p) { p.raw({34, 12}); }, "null"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST_F(RuleProgramTest, Jumps)
{
    // 15 jumps on a false value and 16 on a true one, and both leave it on the stack, so the code
    // at the label can still yield it. 17 always jumps. In "target at the end" an opcode and a
    // 32-bit operand make five bytes, so target 5 lies just behind them. The replace-all loop
    // doubles its text every round. The counted replacement is a single instruction, so its rounds
    // must count as steps themselves, or 0x7FFFFFFF of them would run on.
    const Case cases[] = {
        {"15 on an empty stack falls through",
         [](A&, P& p) { p.jump(15, "L").num(1).op(0).label("L").num(2).op(0); }, "int:1"},
        {"15 on false jumps and keeps the value",
         [](A&, P& p) { p.op(3, 0).jump(15, "L").num(1).op(0).label("L").op(0); }, "false"},
        {"16 on true jumps", [](A&, P& p) { p.num(3).jump(16, "L").num(1).op(0).label("L").op(0); }, "int:3"},
        {"16 on false falls through", [](A&, P& p) { p.num(0).jump(16, "L").num(1).op(0).label("L").op(0); }, "int:1"},
        {"17 always", [](A&, P& p) { p.jump(17, "L").num(1).op(0).label("L").num(2).op(0); }, "int:2"},
        {"target at the end", [](A&, P& p) { p.op(17, 5); }, "null"},
        {"backward loop runs out of steps", [](A&, P& p) { p.label("L").jump(17, "L"); }, "null"},
        {"stack overflow", [](A&, P& p) { p.label("L").num(1).jump(17, "L"); }, "null"},
        {"replace-all loop outgrows the string cap",
         [](A&, P& p) { p.str("a").label("L").str("a").str("aa").op(4).op(27).jump(17, "L"); }, "null"},
        {"counted replace loop runs out of steps",
         [](A&, P& p) { p.str("a").str("a").str("aa").op(2, 0x7FFFFFFF).op(27).op(0); }, "null"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST_F(RuleProgramTest, GrowingConcatenationEndsWithNull)
{
    const Case c{"concatenation loop", [](A&, P& p) { p.op(6).label("L").op(6).op(23).jump(17, "L"); }, "null"};
    check(c, std::u16string(4000, u'a'));
}

// The text to look for is pushed before the text or table that is searched. Equality compares the
// kind first and, for truths and lists, goes no further. Literals such as "\xC3\x84" "Bc" are
// split because a hex escape would take in the letters that follow.
TEST_F(RuleProgramTest, ComparisonsAndStrings)
{
    // A replacement with a count starts its search at the beginning each time: "aba" becomes
    // "aaba" and then "aaaba". With null as the count it goes through once and gives "aabaa".
    // Translation leaves a character without a counterpart as it is, so "b" stays. Negative
    // positions count from the end, and slices clamp: -2 of 6 starts at 4, while -9 and 99 over
    // "abc" become 0 and 3.
    const Case cases[] = {
        {"any two truths are equal", [](A&, P& p) { p.op(3, 1).op(3, 0).op(19).op(0); }, "true"},
        {"any two lists are equal", [](A&, P& p) { p.op(4).str("x").call(4, 2).op(4).str("y").call(4, 2).op(19).op(0); }, "true"},
        {"integers differ", [](A&, P& p) { p.num(1).num(2).op(20).op(0); }, "true"},
        {"kinds differ", [](A&, P& p) { p.num(0).op(3, 0).op(19).op(0); }, "false"},
        {"substring", [](A&, P& p) { p.str("ell").op(6).op(21).op(0); }, "true"},
        {"empty text is never found", [](A&, P& p) { p.str("").op(6).op(21).op(0); }, "false"},
        {"not a substring", [](A&, P& p) { p.str("xyz").op(6).op(22).op(0); }, "true"},
        {"table key", [](A&, P& p) { p.str("bee").op(5, 0).op(21).op(0); }, "true"},
        {"map key", [](A&, P& p) { p.str("key").op(5, 1).op(21).op(0); }, "true"},
        {"bad table", [](A&, P& p) { p.str("bee").op(5, 9).op(21).op(0); }, "false"},
        {"non-strings", [](A&, P& p) { p.num(1).num(1).op(21).op(0); }, "false"},
        {"lower", [](A&, P& p) { p.str("\xC3\x84" "Bc").op(24).op(0); }, "str:\xC3\xA4" "bc"},
        {"upper", [](A&, P& p) { p.str("stra\xC3\x9F" "e").op(25).op(0); }, "str:STRASSE"},
        {"capitalise", [](A&, P& p) { p.str("hELLO").op(26).op(0); }, "str:Hello"},
        {"capitalise empty", [](A&, P& p) { p.num(3).op(26).op(0); }, "str:"},
        {"replace twice from the start",
         [](A&, P& p) { p.str("aba").str("a").str("aa").num(2).op(27).op(0); }, "str:aaaba"},
        {"replace all", [](A&, P& p) { p.str("aba").str("a").str("aa").op(4).op(27).op(0); }, "str:aabaa"},
        {"replace count 0", [](A&, P& p) { p.str("aba").str("a").str("x").num(0).op(27).op(0); }, "str:aba"},
        {"replace empty old", [](A&, P& p) { p.str("ab").str("").str("x").op(4).op(27).op(0); }, "str:ab"},
        {"translate", [](A&, P& p) { p.str("abcab").str("ab").str("x").op(28).op(0); }, "str:xbcxb"},
        {"slice tail", [](A&, P& p) { p.str("abcdef").num(-2).op(4).op(29).op(0); }, "str:ef"},
        {"slice reversed", [](A&, P& p) { p.str("abcdef").num(4).num(2).op(29).op(0); }, "str:"},
        {"slice clamps", [](A&, P& p) { p.str("abc").num(-9).num(99).op(29).op(0); }, "str:abc"},
        {"slice non-string", [](A&, P& p) { p.num(5).num(0).num(1).op(29).op(0); }, "null"},
        {"index map", [](A&, P& p) { p.op(5, 1).str("key").op(30).op(0); }, "str:value"},
        {"index set", [](A&, P& p) { p.op(5, 0).str("bee").op(30).op(0); }, "null"},
        {"index list from the end", [](A&, P& p) { p.num(0).str("w").call(4, 2).num(-1).op(30).op(0); }, "str:w2"},
        {"index list out of range", [](A&, P& p) { p.num(0).str("w").call(4, 2).num(2).op(30).op(0); }, "null"},
        {"index string", [](A&, P& p) { p.str("abc").num(-3).op(30).op(0); }, "str:a"},
        {"index string by text", [](A&, P& p) { p.str("abc").str("0").op(30).op(0); }, "null"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST_F(RuleProgramTest, MatchGroupsAndTableExpressions)
{
    // 11 gives a group's text, 12 its start and 13 its end. A group that does not exist gives null
    // for its text and -1 for its start. 31 searches anywhere and 32 only at the start, where
    // "ab12" has no digit. A replacement that fails, here for want of group 9, returns the text as
    // it was.
    const Case cases[] = {
        {"group 2", [](A&, P& p) { p.op(11, 2).op(0); }, "str:world"},
        {"group that took no part", [](A&, P& p) { p.op(11, 3).op(0); }, "null"},
        {"bad group", [](A&, P& p) { p.op(11, 9).op(0); }, "null"},
        {"group start", [](A&, P& p) { p.op(12, 2).op(0); }, "int:6"},
        {"group end", [](A&, P& p) { p.op(13, 1).op(0); }, "int:5"},
        {"bad group start", [](A&, P& p) { p.op(12, 9).op(0); }, "int:-1"},
        {"find anywhere", [](A&, P& p) { p.str("ab12").op(31, 7).op(0); }, "true"},
        {"looking at", [](A&, P& p) { p.str("ab12").op(32, 7).op(0); }, "false"},
        {"no expression", [](A&, P& p) { p.str("12").op(31, 1).op(0); }, "false"},
        {"replace matches", [](A&, P& p) { p.str("a1b22").str("<$0>").op(33, 7).op(0); }, "str:a<1>b<22>"},
        {"bad replacement", [](A&, P& p) { p.str("a1").str("$9").op(33, 7).op(0); }, "str:a1"},
        {"replace without expression", [](A&, P& p) { p.str("a1").str("x").op(33, 2).op(0); }, "str:a1"},
    };
    for (const Case& c : cases)
        check(c);
    // Joining takes null and the integer -1 as empty texts, so this case cannot show the -1, which
    // is checked on its own below.
    const Case noMatch{"no current match", [](A&, P& p) { p.op(11, 0).op(12, 0).op(23).op(0); }, "str:"};
    check(noMatch, u"single");
    EXPECT_EQ(show(run([](A&, P& p) { p.op(12, 0).op(0); }, u"single")), "int:-1");
}

// call names a function and the number of arguments it takes off the stack. Functions 0 to 6 get
// null for their first argument here, and the expected answers rest on those after it.
TEST_F(RuleProgramTest, BuiltIns)
{
    // Words are counted across single spaces: in " one two" word 2 is "two", but a missing first
    // space or a double one gives an empty text. The characters of "a-b.c%_d" make one word. An
    // unknown function still takes its arguments and pushes null; with that popped, the 9 below is
    // on top again.
    const Case cases[] = {
        {"option on", [](A&, P& p) { p.op(4).str("on").call(0, 2).op(0); }, "true"},
        {"option off", [](A&, P& p) { p.op(4).str("off").call(0, 2).op(0); }, "false"},
        {"unknown option", [](A&, P& p) { p.op(4).str("nope").call(0, 2).op(0); }, "false"},
        {"option test needs two arguments", [](A&, P& p) { p.op(4).str("on").num(1).call(0, 3).op(0); }, "false"},
        {"spelling", [](A&, P& p) { p.op(4).str("good").call(1, 2).op(0); }, "true"},
        {"morphology defaults to all", [](A&, P& p) { p.op(4).str("w").str("pat").call(2, 3).op(0); }, "str:w/pat/all"},
        {"morphology first", [](A&, P& p) { p.op(4).str("w").str("p").num(0).call(2, 4).op(0); }, "str:w/p/first"},
        {"affix", [](A&, P& p) { p.op(4).str("w").str("p").call(3, 3).op(0); }, "str:w/p/all/affix"},
        {"empty analysis is null", [](A&, P& p) { p.op(4).str("").str("p").call(2, 3).op(0); }, "null"},
        {"stems", [](A&, P& p) { p.op(4).str("w").call(4, 2).op(0); }, "list:[w1][w2]"},
        {"generation", [](A&, P& p) { p.op(4).str("w").str("e").call(5, 3).op(0); }, "list:[w+e]"},
        {"suggestions", [](A&, P& p) { p.op(4).str("w").call(6, 2).op(0); }, "str:s:w"},
        {"word after", [](A&, P& p) { p.str(" one two").num(2).call(7, 2).op(0); }, "str:two"},
        {"word after needs a leading space", [](A&, P& p) { p.str("one two").num(2).call(7, 2).op(0); }, "str:"},
        {"word after with two spaces", [](A&, P& p) { p.str(" one  two").num(2).call(7, 2).op(0); }, "str:"},
        {"word after defaults to 1", [](A&, P& p) { p.str(" a-b.c%_d e").call(7, 1).op(0); }, "str:a-b.c%_d"},
        {"word after n 0", [](A&, P& p) { p.str(" one").num(0).call(7, 2).op(0); }, "str:"},
        {"word before", [](A&, P& p) { p.str("one two ").num(1).call(8, 2).op(0); }, "str:two"},
        {"word before at the start", [](A&, P& p) { p.str(" one ").num(2).call(8, 2).op(0); }, "str:"},
        {"number text", [](A&, P& p) { p.str("NUMBERTEXT").str("12").str("de").call(9, 3).op(0); }, "str:12@de"},
        {"number text in lower case", [](A&, P& p) { p.str("numbertext").str("12").str("de").call(9, 3).op(0); }, "null"},
        {"measurement defaults",
         [](A&, P& p) { p.str("5").str("ft").str("m").str(" m").call(10, 4).op(0); }, "str:5|ft|m| m|,||-"},
        {"measurement in full",
         [](A&, P& p) { p.str("5").str("ft").str("m").str("").str(".").str(" ").call(10, 6).op(0); },
         "str:5|ft|m||.| |f"},
        {"table entries", [](A&, P& p) { p.str("be").op(5, 0).call(11, 2).op(0); }, "str:be\nbe b\nbe c"},
        {"table entries of a map", [](A&, P& p) { p.str("key").op(5, 1).call(11, 2).op(0); }, "str:"},
        {"table entries without a table", [](A&, P& p) { p.str("be").num(0).call(11, 2).op(0); }, "str:"},
        {"function 12 pops its arguments", [](A&, P& p) { p.num(9).num(1).num(2).call(12, 2).op(18).op(0); }, "int:9"},
        {"function 12 pushes null", [](A&, P& p) { p.num(1).call(12, 1).op(0); }, "null"},
    };
    for (const Case& c : cases)
        check(c);
}

TEST_F(RuleProgramTest, LongTextsAreSearchedAndTranslatedInOnePass)
{
    // 2^19 copies of the unit, doubled by replace-all: within one run's string work, and far too
    // long for a search or translation that costs the product of two lengths.
    constexpr int Doublings = 19;
    const std::string n(std::size_t(1) << Doublings, 'a');
    const std::string b(n.size(), 'b');
    // Leaves one text on the stack. Replace-all turns every unit into two, so 19 rounds grow 1 to
    // 2, 4 and at last 524,288 copies.
    auto units = [](P& p, const char* unit) {
        const std::string twice = std::string(unit) + unit;
        p.str(unit);
        for (int i = 0; i < Doublings; ++i)
            p.str(unit).str(twice).op(4).op(27);
    };
    // 262,144 times "a" and then a "b". Sought in 524,288 times "a", it matches up to the "b" at
    // some 262,144 starting places; comparing each afresh would take about 69 thousand million
    // steps.
    auto nearMiss = [&](P& p) { // half as many "a" and then "b"
        p.str("a");
        for (int i = 0; i + 1 < Doublings; ++i)
            p.str("a").str("aa").op(4).op(27);
        p.str("b").op(23);
    };
    struct LongCase
    {
        const char* name;
        std::function<void(P&)> build;
        std::string expected;
    };
    // The needle is pushed first for the search and second for the replacement. In the third case
    // the "b" appended to the text lets the needle match at its very end.
    const LongCase cases[] = {
        {"translate by a long from", [&](P& p) { units(p, "b"); units(p, "a"); p.str("x").op(28).op(0); }, "str:" + b},
        {"a long near miss is not contained", [&](P& p) { nearMiss(p); units(p, "a"); p.op(21).op(0); }, "false"},
        {"a long needle is contained",
         [&](P& p) { nearMiss(p); units(p, "a"); p.str("b").op(23).op(21).op(0); }, "true"},
        {"replacing a long near miss", [&](P& p) { units(p, "a"); nearMiss(p); p.str("x").op(4).op(27).op(0); },
         "str:" + n},
    };
    for (const LongCase& c : cases)
        EXPECT_EQ(show(run([&](A&, P& p) { c.build(p); }, u"x")), c.expected) << c.name;
}

TEST_F(RuleProgramTest, CopyingALongTextOverAndOverEndsWithNull)
{
    // Within the step budget, but far more string work than any rule needs.
    const Case c{"copy loop", [](A&, P& p) { p.label("L").op(6).op(18).jump(17, "L"); }, "null"};
    // Three instructions a round copy half a million units, so work has to be counted by the
    // length copied as well as by instructions.
    check(c, std::u16string(500000, u'a'));
}

TEST(ParagraphBudgetTest, AllProgramsOfOneParagraphShareOneBudget)
{
    // Each rule "a" runs a condition that never ends on its own: it loops, or asks a runaway
    // table expression over and over.
    struct Runaway
    {
        const char* name;
        std::function<void(RuleAssembler&, Program&)> loop;
        std::uint64_t ParagraphBudget::*counter;
        std::uint64_t limit;
    };
    const Runaway cases[] = {
        {"steps", [](A&, P& p) { p.label("L").jump(17, "L"); }, &ParagraphBudget::steps, ParagraphBudget::MaxSteps},
        {"expression ticks",
         [](A& a, P& p) {
             // Sixty "a" split into ones and twos in a huge number of ways, and the "b" behind
             // them makes each fail at the "$". The loop drops the answer and asks again.
             const std::uint32_t table = a.expression("(a|aa)+$");
             p.label("L").str(std::string(60, 'a') + "b").op(31, table).op(18).jump(17, "L");
         },
         &ParagraphBudget::ticks, ParagraphBudget::MaxTicks},
    };
    for (const Runaway& c : cases)
    {
        RuleAssembler a;
        a.names("M", "D");
        Program endless = a.program();
        c.loop(a, endless);
        const std::uint32_t loop = a.code(endless);
        // Two steps, a push and the end, which is all that the sound paragraph may spend below.
        Program yes = a.program();
        yes.num(1).op(0);
        const std::uint32_t truth = a.code(yes);
        a.rule(RuleSpec("a").conditionProgram(loop));
        a.rule(RuleSpec("b").conditionProgram(truth));
        a.rule(RuleSpec("c"));
        const std::vector<std::uint8_t> file = a.build();

        // The deadline is no part of these budgets.
        const Deadline unhurried(std::chrono::hours(1));
        const ParagraphCheck sound = checkParagraph(file, u"b c", unhurried);
        EXPECT_EQ(sound.errors, (std::vector<std::string>{"b", "c"})) << c.name;
        EXPECT_EQ(sound.budget.steps, 2u) << c.name;
        EXPECT_FALSE(sound.budget.spent()) << c.name;

        // Past the budget every run ends with null, as one past its own steps does: the condition
        // fails; a rule without a program still reports.
        const ParagraphCheck many = checkParagraph(file, std::u16string(200, u'a') + u" b c", unhurried);
        // The 200 matches of "a" use up the budget before "b" gets its turn, so even its two-step
        // condition yields null and it goes unreported.
        EXPECT_EQ(many.errors, (std::vector<std::string>{"c"})) << c.name;
        // Exactly the limit: the counter stops there and does not run past it.
        EXPECT_EQ(many.budget.*c.counter, c.limit) << c.name;
        EXPECT_TRUE(many.budget.spent()) << c.name;
    }
}

TEST(ParagraphBudgetTest, TheFuzzedSlowRuleFileStaysWithinTheBudget)
{
    std::ifstream in(RULE_FILE_CORPUS "/slow-paragraph.tmr", std::ios::binary);
    ASSERT_TRUE(in) << RULE_FILE_CORPUS;
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The paragraph of the rule file fuzz target.
    const ParagraphCheck check = checkParagraph(
        file, u"Its 5 ft tall, isn't it? The Quick brown fox \u0130 jumps 1,5 km over teh dog.",
        Deadline(std::chrono::hours(1)));
    EXPECT_TRUE(check.budget.spent());
    EXPECT_LE(check.budget.steps, ParagraphBudget::MaxSteps);
}

TEST(ParagraphDeadlineTest, RunawayRuleFilesEndAtTheDeadline)
{
    // Each of these took one to seven seconds when ICU's ticks bounded a paragraph. On a clock
    // that moves at every reading, each is ended by the reading that passes the deadline, unless
    // it is refused before it runs, and the rule before the runaway still reports.
    // (TamselCompileBench measures what they take.)
    for (const tamsel::test::CostlyRuleFile& runaway : tamsel::test::runawayExpressions())
        tamsel::test::expectEnding(runaway);
}

TEST(ParagraphDeadlineTest, APassedDeadlineEndsTheCheckWithTheErrorsFoundSoFar)
{
    // Every reading moves the clock on by 10 ms, so the deadline passes after ten readings at
    // most, wherever they are taken; neither budget of the programs is spent by then.
    struct Case
    {
        const char* name;
        std::function<void(A&)> runaway;
    };
    // The cases run away in three places: a program's steps, the match of a rule's own expression,
    // and a table expression asked from a program. The deadline must be read in each. In
    // "(?:.|.)*\x{1}" every character matches in two ways and U+0001 never comes, so the forty "a"
    // alone allow 2^40 paths.
    const Case cases[] = {
        {"a program's steps",
         [](A& a) {
             P p = a.program();
             a.rule(RuleSpec("a").conditionProgram(a.code(p.label("L").jump(17, "L"))));
         }},
        {"a rule's own expression", [](A& a) { a.rule(RuleSpec("(?:.|.)*\\x{1}")); }},
        {"a table expression", [](A& a) {
             const std::uint32_t table = a.expression("(?:.|.)*\\x{1}");
             P p = a.program();
             p.label("L").op(6).op(31, table).op(18).jump(17, "L");
             a.rule(RuleSpec("a").conditionProgram(a.code(p)));
         }},
    };
    for (const Case& c : cases)
    {
        // The runaway stands between two plain rules: the error of "b" must be kept and "c" must
        // not be reached.
        RuleAssembler a;
        a.names("M", "D");
        a.rule(RuleSpec("b"));
        c.runaway(a);
        a.rule(RuleSpec("c"));
        // Set before the deadline is made, since the step is static and another test may have left
        // a different one.
        SteppingClock::step = std::chrono::milliseconds(10);
        const ParagraphCheck check = checkParagraph(a.build(), u"b " + std::u16string(40, u'a') + u" c",
                                                    Deadline(Deadline::DefaultTime, &SteppingClock::read));
        EXPECT_TRUE(check.cut) << c.name;
        EXPECT_EQ(check.errors, std::vector<std::string>{"b"}) << c.name;
        EXPECT_LE(check.elapsed, Deadline::DefaultTime) << c.name;
        EXPECT_FALSE(check.budget.spent()) << c.name;
    }
}

TEST(ParagraphDeadlineTest, PatternsTooCostlyToCompileAreRefused)
{
    // ICU builds the case closure of every set of a case-blind pattern, and nothing interrupts it:
    // sixty sets of every code point take about a second.
    std::u16string anyTimes60;
    for (int i = 0; i < 60; ++i)
        anyTimes60 += u"[\\p{Any}]";
    // Case-blindness may come from the pattern, from the flags argument or from a later group, and
    // each way has to lead to a refusal.
    EXPECT_FALSE(makeMatcher(u"(?i)" + anyTimes60, 0));
    EXPECT_FALSE(makeMatcher(anyTimes60, UREGEX_CASE_INSENSITIVE));
    EXPECT_FALSE(makeMatcher(u"(?x-i:a)(? i)" + anyTimes60, 0)) << "case-blind from the second group on";
    // Flags set inside a group end with it, and "(?-i)" turns case-blindness off before the first
    // set, so the same sixty sets are cheap.
    EXPECT_TRUE(makeMatcher(u"(?i)(?x-i:a)(?-i)" + anyTimes60, 0)) << "case-blind only before the sets";
    EXPECT_TRUE(makeMatcher(anyTimes60, 0)) << "sets are cheap where case does not matter";
    // Ordinary case-blind rules must still compile. In the last one \Q and \E quote the brackets,
    // so there is no set at all.
    for (const char16_t* sound : {u"(?i)\\b([-\\w'\u2019]+) \\1\\b", u"(?i)[\\p{L}]+ [^ ,.]+ [a-z0-9]\\p{Lu}",
                                  u"(?i)[\\w'][\\w'][\\w'][\\w'][\\w'][\\w'][\\w'][\\w']", u"(?i)\\Q[\\p{Any}]\\E"})
        EXPECT_TRUE(makeMatcher(sound, 0)) << utf8(sound);
}

TEST(ParagraphDeadlineTest, APatternCostlierThanTheTimeLeftWaitsForALaterParagraph)
{
    RuleAssembler a;
    a.names("M", "D");
    a.rule(RuleSpec("b"));
    const std::string costly = tamsel::test::costlierThanTheTimeLeft("c");
    const auto estimate = compileCost(std::u16string(costly.begin(), costly.end()), 0);
    // Both bounds are needed: above the time left, so that the first paragraph puts the compile
    // off, and below a whole paragraph's time, so that the second can do it.
    ASSERT_GT(estimate, Deadline::DefaultTime - tamsel::test::TimeGone);
    ASSERT_LT(estimate, Deadline::DefaultTime);
    a.rule(RuleSpec(costly));
    // One rule set serves both paragraphs, since what the first puts off must be made up in the
    // second.
    RuleSet ruleSet = ruleSetOf(a.build());
    SteppingClock::step = {};
    // Made before the clock is moved, so that TimeGone counts as already spent. The step of zero
    // keeps readings from adding to it.
    Deadline late(Deadline::DefaultTime, &SteppingClock::read);
    SteppingClock::now += tamsel::test::TimeGone;
    const ParagraphCheck first = checkParagraph(ruleSet, u"b 12345678c", late);
    EXPECT_TRUE(first.cut);
    EXPECT_EQ(first.errors, std::vector<std::string>{"b"});
    const ParagraphCheck second = checkParagraph(ruleSet, u"b 12345678c", Deadline(Deadline::DefaultTime, &SteppingClock::read));
    EXPECT_FALSE(second.cut);
    EXPECT_EQ(second.errors, (std::vector<std::string>{"b", costly}));
}

TEST(ParagraphDeadlineTest, TheRichRuleFileFindsEveryErrorOfALongParagraph)
{
    std::ifstream in(RULE_FILE_CORPUS "/rich.tmr", std::ios::binary);
    ASSERT_TRUE(in) << RULE_FILE_CORPUS;
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::u16string paragraph;
    while (paragraph.size() < 30000)
        paragraph += u"Its 5 ft tall, isn't it? The Quick brown fox \u0130 jumps 1,5 km over teh dog. ";
    paragraph.resize(30000);
    // Under the default deadline on a clock that stands still, only a limit on work or a compile
    // estimate could end the check early: none does. What the check takes in time, and so that it
    // fits the deadline, is TamselBench's to measure.
    const ParagraphCheck unhurried = checkParagraph(file, paragraph, Deadline(std::chrono::hours(1)));
    SteppingClock::step = {};
    const ParagraphCheck check = checkParagraph(file, paragraph, Deadline(Deadline::DefaultTime, &SteppingClock::read));
    EXPECT_FALSE(check.cut);
    EXPECT_EQ(check.errors, unhurried.errors);
    // The fixed number catches a loss that both runs share. It depends on the corpus file, the
    // sentence and the length of 30,000, so a change to one of them can change it.
    EXPECT_EQ(check.errors.size(), 8390u);
}

TEST_F(RuleProgramTest, TableReplacementsStopAtTheStringCap)
{
    const Case cases[] = {
        {"a plain replacement", [](A&, P& p) { p.str("a1b22").str("#").op(33, 7).op(0); }, "str:a#b#"},
        {"a plain replacement past the cap",
         [](A&, P& p) {
             // Twelve doublings make 4,096 copies of "1a" and so 4,096 separate digit runs. With
             // 10,000 units for each, one instruction would build some 41 million units.
             p.str("1a");
             for (int i = 0; i < 12; ++i)
                 p.str("1a").str("1a1a").op(4).op(27);
             p.str(std::string(10000, 'x')).op(33, 7).op(0);
         },
         "null"},
        {"a replacement with a group past the cap",
         [](A&, P& p) {
             p.str("1a");
             for (int i = 0; i < 12; ++i)
                 p.str("1a").str("1a1a").op(4).op(27);
             // With "$0" the length of a replacement depends on its match: here 1 + 10,000 units
             // each, again about 41 million in all.
             p.str("$0" + std::string(10000, 'x')).op(33, 7).op(0);
         },
         "null"},
    };
    for (const Case& c : cases)
        check(c);
}
