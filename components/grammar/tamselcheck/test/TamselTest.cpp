/*
 * Checks a proofreading component from the outside: a test assembles small rule files, puts them
 * in a temporary folder that stands in for the installation, has a paragraph checked and compares
 * the errors as lines of text. The fixture makes the folder, the fake services and the library
 * before the test body runs, and afterwards undoes the settings that outlive a test. Rule files
 * are written before the checker is made. The last tests also replace the clock and the log sink,
 * so that what happens at a deadline does not depend on the speed of the machine.
 */
#include "Fakes.hpp"
#include "RuleAssembler.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"
#include "components/grammar/tamselcheck/PatternReader.hpp"
#include "components/grammar/tamselcheck/Tamsel.hpp"

#include "platform/componentrt/Bootstrap.hpp"
#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/TOKit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace zvq::uno;
using com::kelt::varn::lang::Locale;
using com::kelt::varn::lang::XServiceDisplayName;
using com::kelt::varn::lang::XServiceInfo;
using rtl::OUString;
using tamsel::test::Program;
using tamsel::test::RuleAssembler;
using tamsel::test::RuleSpec;
namespace linguistic2 = com::kelt::varn::linguistic2;
namespace fs = std::filesystem;

namespace
{
const Locale English{u"en", u"US", u""};

// Counts only requests to proofread again, so that another linguistic event cannot pass for the
// one a configuration change must cause. The counter is atomic and stays right if a notification
// comes from another thread.
class CountingListener final : public cppu::WeakImplHelper<linguistic2::LinguEventListener>
{
public:
    void notifyLinguEvent(const linguistic2::LinguEvent& event) override
    {
        if (event.EventFlags == linguistic2::PROOFREAD_AGAIN)
            ++events;
    }
    void onSourceDisposed(const com::kelt::varn::lang::EventObject&) override {}
    std::atomic<int> events{0};
};

// A rule file serving the tags, with the rules the test adds.
RuleAssembler module(std::initializer_list<const char*> tags, std::string_view name = "Module")
{
    RuleAssembler a;
    // The display name is built from the name, "First" giving "First display", which is how a test
    // can tell which file answered.
    a.names(name, std::string(name) + " display");
    for (const char* tag : tags)
        a.language(tag);
    return a;
}

std::string narrow(std::u16string_view text) { return std::string(rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8).view()); }

class TamselTest : public ::testing::Test
{
protected:
    TamselTest()
    {
        // mkdtemp replaces the six X in the string itself, so the folder's name can be taken from
        // pattern only after the call.
        std::string pattern = (fs::temp_directory_path() / "tamsel-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("no folder for the rules");
        m_base = pattern;
        fs::create_directories(folder());
        // The component finds its rules below this base folder. The value is a file URL, not a
        // plain path, and must be set before a checker looks for its files.
        OUString name(u"BRAND_BASE_DIR");
        OUString value = OUString::fromUtf8("file://" + m_base.string());
        rtl_bootstrap_set(name.handle(), value.handle());
    }
    ~TamselTest() override
    {
        // The configuration and the language allow-list outlive the fixture; left as they are, one
        // test's settings would decide which rules and locales the next one sees.
        componentrt::resetConfiguration();
        comphelper::TOKit::setAllowlistedLanguages({});
        fs::remove_all(m_base);
    }

    fs::path folder() const { return m_base / "share" / "tamsel"; }

    void write(const std::string& name, const RuleAssembler& a) const
    {
        auto bytes = a.build();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a checker can read the file. Binary mode keeps the bytes as they were built.
        std::ofstream(folder() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                              static_cast<std::streamsize>(bytes.size()));
    }

    // The checker as the office core makes it, through the component's factory.
    Reference<linguistic2::XProofreader> createFromLibrary()
    {
        return Reference<linguistic2::XProofreader>(
            m_library.create("lingucomponent_Tamsel_get_implementation", comphelper::getProcessComponentContext()),
            UNO_QUERY_THROW);
    }

    // A checker with an hour for each paragraph: the paragraph's deadline, which a loaded machine
    // may reach first, is no part of the tests that check text (its own tests set it).
    Reference<linguistic2::XProofreader> create()
    {
        auto* checker = new tamsel::Tamsel;
        // The reference takes hold of the object before anything is called on it; the raw pointer
        // remains only to reach setParagraphTime on the implementation class.
        Reference<linguistic2::XProofreader> kept(checker);
        checker->setParagraphTime(std::chrono::hours(1));
        return kept;
    }

    // The errors of a whole-paragraph check as "start+length rule [suggestions] short|full".
    std::vector<std::string> errors(const Reference<linguistic2::XProofreader>& checker, std::u16string_view text,
                                    const Locale& locale = English)
    {
        // The start of 0 matters: with a later start the checker reports no errors, as
        // StartOfSentenceAndEmptyText shows. The suggested end of 1 does not limit the check.
        auto result = checker->proofreadParagraph(u"doc", OUString(text), locale, 0, 1, {});
        std::vector<std::string> shown;
        for (const auto& error : result.Errors)
        {
            // The rule "x" on the text "x y" gives "0+1 x [''] |". In these tests a rule's
            // identifier is its expression.
            std::string line = std::to_string(error.ErrorStart) + "+" + std::to_string(error.ErrorLength) + " " +
                               narrow(error.RuleIdentifier) + " [";
            // One empty suggestion prints as [''] and none at all as []; the tests rely on that
            // difference.
            for (sal_Int32 k = 0; k < error.Suggestions.getLength(); ++k)
                line += (k ? ",'" : "'") + narrow(error.Suggestions[k]) + "'";
            line += "] " + narrow(error.ShortComment) + "|" + narrow(error.FullComment);
            for (const auto& property : error.Properties)
                line += " " + narrow(property.Name) + "=" + narrow(property.Value.get<OUString>());
            shown.push_back(line);
        }
        return shown;
    }

    fs::path m_base;
    // Members are destroyed in reverse order, so the library goes before the services. The
    // destructor's body runs before both.
    tamsel::test::FakeServices m_services;
    componentrt::ComponentLibrary m_library{TAMSELCHECK_LIBRARY};
};

using Lines = std::vector<std::string>;
} // namespace

// Goes through the library's factory, so the exported creation function is covered too. A listener
// counts once: adding null, adding it again and removing it again all answer false.
TEST_F(TamselTest, ServiceInformationAndListeners)
{
    auto checker = createFromLibrary();
    Reference<XServiceInfo> info(checker, UNO_QUERY_THROW);
    EXPECT_EQ(info->getImplementationName(), u"zvq.lingu.Tamsel");
    EXPECT_TRUE(info->supportsService(u"com.kelt.varn.linguistic2.Proofreader"));
    EXPECT_FALSE(checker->actsAsSpellChecker());

    Reference<linguistic2::XLinguServiceEventBroadcaster> broadcaster(checker, UNO_QUERY_THROW);
    Reference<linguistic2::LinguEventListener> listener(new CountingListener);
    EXPECT_FALSE(broadcaster->addLinguListener({}));
    EXPECT_TRUE(broadcaster->addLinguListener(listener));
    EXPECT_FALSE(broadcaster->addLinguListener(listener));
    EXPECT_TRUE(broadcaster->removeLinguListener(listener));
    EXPECT_FALSE(broadcaster->removeLinguListener(listener));
}

TEST_F(TamselTest, MissingFolderServesNothing)
{
    // The folder goes before the checker exists. Creation must still succeed, with no locale
    // served and the fixed name "Tamsel" in place of a file's display name.
    fs::remove_all(m_base / "share");
    auto checker = createFromLibrary();
    EXPECT_EQ(checker->getSupportedLocales().getLength(), 0);
    EXPECT_FALSE(checker->supportsLocale(English));
    EXPECT_EQ(Reference<XServiceDisplayName>(checker, UNO_QUERY_THROW)->getDisplayName(English), u"Tamsel");
}

TEST_F(TamselTest, LocalesFromTheFolder)
{
    // Both files serve en-US, where only one can win, while de and fr-FR each belong to a single
    // file. This keeps the choice of a file apart from the list of locales.
    RuleAssembler first = module({"en-US", "de", "x-bad"}, "First");
    first.rule(RuleSpec("first"));
    RuleAssembler second = module({"en-US", "fr-FR", "qq"}, "Second");
    second.rule(RuleSpec("second"));
    write("a.tmr", first);
    write("b.TMR", second);
    write(".tmr", module({"nl"}, "Empty")); // no rules: unusable
    RuleAssembler dotOnly = module({"it"}, "DotOnly");
    dotOnly.rule(RuleSpec("x"));
    // The extension alone is enough of a name, and its letter case does not count: "it" from this
    // file is expected below.
    write(".TmR", dotOnly);
    RuleAssembler skipped = module({"pt"}, "Skipped");
    skipped.rule(RuleSpec("x"));
    write("tmr", skipped); // too short a name
    write("c.tmr.bak", skipped);
    std::ofstream(folder() / "broken.tmr") << "not a rule file";
    comphelper::TOKit::setAllowlistedLanguages({u"en", u"de", u"fr", u"it", u"nl", u"pt", u"x-bad"});

    // The order of directory_iterator is unspecified, so the test walks the folder itself and
    // expects the checker to prefer whichever of the two files comes first.
    const bool aFirst = [&]
    {
        for (const auto& entry : fs::directory_iterator(folder()))
            if (entry.path().filename() == "a.tmr" || entry.path().filename() == "b.TMR")
                return entry.path().filename() == "a.tmr";
        return false;
    }();
    auto checker = create();
    std::vector<std::string> locales;
    for (const Locale& locale : checker->getSupportedLocales())
        locales.push_back(narrow(locale.Language) + "-" + narrow(locale.Country) + "-" + narrow(locale.Variant));
    // The list could otherwise differ with the order in which the folder gives its files. A tag
    // such as x-bad, which is no language with a country, comes back as language qlt with the
    // whole tag as variant.
    std::sort(locales.begin(), locales.end());
    EXPECT_EQ(locales, (Lines{"de--", "en-US-", "fr-FR-", "it--", "qlt--x-bad"})) << "qq is not allow-listed";
    EXPECT_TRUE(checker->supportsLocale({u"fr", u"FR", u""}));
    EXPECT_FALSE(checker->supportsLocale({u"fr", u"fr", u""})) << "tags compare with their letter case";
    EXPECT_FALSE(checker->supportsLocale({u"nl", u"", u""}));
    auto display = Reference<XServiceDisplayName>(checker, UNO_QUERY_THROW);
    EXPECT_EQ(display->getDisplayName(English), aFirst ? u"First display" : u"Second display");
    EXPECT_EQ(display->getDisplayName({u"de", u"", u""}), u"First display");
    EXPECT_EQ(display->getDisplayName({u"fr", u"FR", u""}), u"Second display");
    // One file serves a locale alone: the other file's rule adds no error, although its word is in
    // the text as well.
    EXPECT_EQ(errors(checker, u"first second"), (Lines{aFirst ? "0+5 first [''] |" : "6+6 second [''] |"}));
}

TEST_F(TamselTest, StartOfSentenceAndEmptyText)
{
    RuleAssembler a = module({"en-US"});
    a.rule(RuleSpec("\\w+"));
    write("m.tmr", a);
    auto checker = create();
    // A start after 0 finds nothing, and both end positions simply take over the suggested 7.
    auto later = checker->proofreadParagraph(u"doc", u"some words", English, 5, 7, {});
    EXPECT_EQ(later.EndOfSentence, 7);
    EXPECT_EQ(later.StartOfNextSentence, 7);
    EXPECT_EQ(later.Errors.getLength(), 0);
    // From start 0 the suggested end of 3 is passed over: the whole text of 6 + 1 + 5 = 12 units
    // is checked in one go and both words are reported.
    auto whole = checker->proofreadParagraph(u"doc", u"twelve units", English, 0, 3, {});
    EXPECT_EQ(whole.EndOfSentence, 12);
    EXPECT_EQ(whole.StartOfNextSentence, 12);
    EXPECT_EQ(whole.Errors.getLength(), 2);
    EXPECT_EQ(whole.DocumentIdentifier, u"doc");
    EXPECT_TRUE(whole.Proofreader.is());
    EXPECT_TRUE(errors(checker, u"").empty());
    // No rule file serves de here, which gives an empty result and not an exception.
    EXPECT_TRUE(errors(checker, u"words", {u"de", u"", u""}).empty());
}

TEST_F(TamselTest, TrigramPrefilter)
{
    RuleAssembler a = module({"en-US"});
    // The expression is a plain b, but it is tried only if the text holds the triple abc. In "ABc
    // b" the lower-cased text has the triple, yet the expression runs on the original letters: the
    // capital B at 1 is passed over and the b at 4 is found.
    a.rule(RuleSpec("b").trigramKey(tamsel::test::trigramKey(u"abc")));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, u"abc"), (Lines{"1+1 b [''] |"}));
    EXPECT_EQ(errors(checker, u"ABc b"), (Lines{"4+1 b [''] |"})) << "triples come from the lower-cased text";
    EXPECT_TRUE(errors(checker, u"ab c b").empty());
}

TEST_F(TamselTest, TemplatesPiecesAndLinks)
{
    RuleAssembler a = module({"en-US"});
    // The suggestion "_" offers nothing. The message is split at the bars and trimmed: the first
    // piece is the short comment and a middle one is dropped. As the last piece holds a link, it
    // becomes the FullCommentURL property and the short comment also serves as the full one.
    a.rule(RuleSpec("(o)(n)(e)").suggestion("_").message("short | middle |see https://x.example/a "));
    // An empty template still makes one empty suggestion. The message expands to w and a line
    // break, which splits like a bar, so the last piece, the full comment, is empty.
    a.rule(RuleSpec("t(w)o").suggestion("").message("\\1\\\\n"));
    // The error covers group 2 only: "three" starts at 8 but "ee" at 11, with length 2. In the
    // message "two" is a dropped middle piece; in the suggestions the bar at the end adds an empty
    // third one.
    a.rule(RuleSpec("th(r)(ee)").errorGroup(2).suggestion("a|\\2|").message("one\\ntwo|three"));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, u"one two three"),
              (Lines{"0+3 (o)(n)(e) [] short|short FullCommentURL=see https://x.example/a",
                     "4+3 t(w)o [''] w|", "11+2 th(r)(ee) ['a','ee',''] one|three"}));
}

TEST_F(TamselTest, GroupNumbersAndNamedGroups)
{
    RuleAssembler a = module({"en-US"});
    // \12 is group 12, the letter l, and \123 is that group followed by a plain 3. \g takes a name
    // or a number, 0 being the whole match, and an unknown name gives empty text. The unclosed
    // \g<x and the unknown \q lose just their backslash, and a doubled backslash gives one.
    a.rule(RuleSpec("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)").suggestion("\\12|\\123|\\g<second>|\\g<2>|\\g<0>|\\g<nope>|\\g<x|\\q\\\\").named({{"first", 1}, {"second", 2}}));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, u"abcdefghijkl"),
              (Lines{"0+12 (a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l) ['l','l3','b','b','abcdefghijkl','','g<x','q\\'] |"}));
}

TEST_F(TamselTest, CaseAdaptation)
{
    RuleAssembler a = module({"en-US", "tr", "az", "nl"});
    // A capitalised match raises the first letter of a suggestion and lowers the rest, so mIXed
    // becomes Mixed; a lower-case match changes nothing. The language decides about the first
    // letter: i gets a dotted capital in tr and az, and nl raises the pair ij together. The empty
    // suggestion has no first letter and must come through unchanged.
    a.rule(RuleSpec("\\w+").flags(2).suggestion("ijs|iglo|mIXed|"));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, u"Word"), (Lines{"0+4 \\w+ ['Ijs','Iglo','Mixed',''] |"}));
    EXPECT_EQ(errors(checker, u"word"), (Lines{"0+4 \\w+ ['ijs','iglo','mIXed',''] |"}));
    EXPECT_EQ(errors(checker, u"Word", {u"tr", u"", u""}), (Lines{"0+4 \\w+ ['\xC4\xB0js','\xC4\xB0glo','Mixed',''] |"}));
    EXPECT_EQ(errors(checker, u"Word", {u"az", u"", u""}), (Lines{"0+4 \\w+ ['\xC4\xB0js','\xC4\xB0glo','Mixed',''] |"}));
    EXPECT_EQ(errors(checker, u"Word", {u"nl", u"", u""}), (Lines{"0+4 \\w+ ['IJs','Iglo','Mixed',''] |"}));
}

TEST_F(TamselTest, IgnoredRulesAndBadPatterns)
{
    RuleAssembler a = module({"en-US", "de"});
    a.rule(RuleSpec("x"));
    a.rule(RuleSpec("y"));
    // The group is never closed, so this expression does not compile. Only this rule may drop out;
    // x and y must still be found.
    a.rule(RuleSpec("(z"));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, u"x y z"), (Lines{"0+1 x [''] |", "2+1 y [''] |"}));
    checker->ignoreRuleId(u"x", {u"de", u"", u""});
    EXPECT_EQ(errors(checker, u"x y"), (Lines{"2+1 y [''] |"})) << "ignoring is for every language";
    checker->clearIgnoredRules();
    EXPECT_EQ(errors(checker, u"x y", {u"de", u"", u""}), (Lines{"0+1 x [''] |", "2+1 y [''] |"}));
}

TEST_F(TamselTest, RunawayExpressionCountsAsNoMatch)
{
    RuleAssembler a = module({"en-US"});
    // Sixty letters can be split into a and aa in a number of ways that grows like the Fibonacci
    // numbers, and $ fails for each split because b ends the text. Giving up must cost only this
    // rule: the next one still finds b at 60.
    a.rule(RuleSpec("(a|aa)+$"));
    a.rule(RuleSpec("b"));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, std::u16string(60, u'a') + u"b"), (Lines{"60+1 b [''] |"}));
}

TEST_F(TamselTest, OptionsFromTheConfiguration)
{
    RuleAssembler a = module({"en-US"});
    // Both options default to true and each rule's condition names one of them, so the first check
    // reports x and y.
    a.option("CheckX", true);
    a.option("Named", true);
    const std::uint32_t condition = a.code(a.program().op(4).str("CheckX").call(0, 2).op(0));
    const std::uint32_t named = a.code(a.program().op(4).str("Named").call(0, 2).op(0));
    a.rule(RuleSpec("x").conditionProgram(condition));
    a.rule(RuleSpec("y").conditionProgram(named));
    write("m.tmr", a);
    auto checker = create();
    Reference<linguistic2::XLinguServiceEventBroadcaster> broadcaster(checker, UNO_QUERY_THROW);
    Reference<CountingListener> first(new CountingListener), second(new CountingListener);
    broadcaster->addLinguListener(first.get());
    broadcaster->addLinguListener(second.get());
    EXPECT_EQ(errors(checker, u"x y"), (Lines{"0+1 x [''] |", "2+1 y [''] |"}));

    const auto& wrapper = comphelper::detail::ConfigurationWrapper::get();
    const std::u16string node = u"/org.quenor.Office.Linguistic/GrammarChecking/SentenceChecking/Module/";
    // Each change is committed as a batch of its own, so each listener is expected to hear of it
    // exactly once.
    auto change = [&](const char16_t* key, const Any& value)
    {
        auto batch = comphelper::ConfigurationChanges::create();
        wrapper.setPropertyValue(batch, node + key, value);
        batch->commit();
    };
    // A text is no boolean. The listeners are told all the same, but the option keeps its default
    // of true, which is why y is still reported in the last check.
    change(u"Named", Any(OUString(u"false")));
    EXPECT_EQ(first->events, 1);
    EXPECT_EQ(second->events, 1);
    change(u"CheckX", Any(false));
    EXPECT_EQ(first->events, 2);
    EXPECT_EQ(second->events, 2);
    EXPECT_EQ(errors(checker, u"x y"), (Lines{"2+1 y [''] |"})) << "a string value leaves the default";
}

TEST_F(TamselTest, SuggestionProgramConvertsFeetToMetres)
{
    RuleAssembler a = module({"en-US"});
    // 5 ft is 5 × 0.3048 = 1.524 m, offered with none to three decimals: 2, 1,5, 1,52 and 1,524.
    // The comma is the decimal mark and does not separate suggestions.
    const std::uint32_t convert = a.code(a.program().op(11, 1).str("ft").str("m").str(" m").call(10, 4).op(0));
    a.rule(RuleSpec("(\\d+) ft").suggestionProgram(convert).message("Metric: \\1 ft"));
    write("m.tmr", a);
    auto checker = create();
    EXPECT_EQ(errors(checker, u"It is 5 ft tall."), (Lines{"6+4 (\\d+) ft ['2 m','1,5 m','1,52 m','1,524 m'] Metric: 5 ft|Metric: 5 ft"}));
}

TEST_F(TamselTest, ChecksFromTwoThreadsRunOneAfterTheOther)
{
    RuleAssembler a = module({"en-US"});
    // The condition consults the fake spell checker, so two checks running at once could meet
    // inside it and raise mostInside above 1.
    const std::uint32_t spelled = a.code(a.program().op(4).op(11, 0).call(1, 2).op(14).op(0));
    a.rule(RuleSpec("\\w+").conditionProgram(spelled));
    write("m.tmr", a);
    auto checker = create();
    m_services.spellChecker->slow = true;
    std::atomic<int> done{0};
    auto work = [&]
    {
        // A round counts only if all three words are reported, so two threads of 20 rounds must
        // reach 40. The main thread compares the total after both joins.
        for (int i = 0; i < 20; ++i)
            if (errors(checker, u"w w w").size() == 3)
                ++done;
    };
    std::thread one(work), two(work);
    one.join();
    two.join();
    EXPECT_EQ(done, 40);
    EXPECT_EQ(m_services.spellChecker->mostInside, 1) << "the spell checker was never entered twice at once";
}

TEST_F(TamselTest, ARuleWhoseSuggestionProgramWasCutSuggestsNothing)
{
    // Rule "a" spends the paragraph's steps; "c" then offers no suggestion rather than the empty
    // one, which would mean "delete the text".
    RuleAssembler a = module({"en-US"});
    // The jump leads back to its own label, so the program ends only when its steps run out. A
    // condition cut that way does not hold, and "a" itself is not reported.
    a.rule(RuleSpec("a").conditionProgram(a.code(a.program().label("L").jump(17, "L"))));
    a.rule(RuleSpec("c").suggestionProgram(a.code(a.program().str("C").op(0))).message("see"));
    write("m.tmr", a);
    auto checker = create();
    // With no "a" in the text the same program yields C, so the missing suggestion in the next
    // check comes from the spent steps and not from the program.
    EXPECT_EQ(errors(checker, u"c"), (Lines{"0+1 c ['C'] see|see"}));
    EXPECT_EQ(errors(checker, u"a c"), (Lines{"2+1 c [] see|see"}));
}

namespace
{
// The sink is a free function without any context, so its lines gather in a variable outside the
// tests. A test clears it before the check it wants to observe.
std::vector<std::string> logged;
void keepLine(std::string_view line) { logged.emplace_back(line); }
} // namespace

TEST_F(TamselTest, AParagraphCutShortIsLoggedOnce)
{
    RuleAssembler a = module({"en-US"});
    a.rule(RuleSpec("x"));
    a.rule(RuleSpec("y"));
    write("m.tmr", a);
    auto* impl = new tamsel::Tamsel;
    Reference<linguistic2::XProofreader> checker(impl);
    impl->setParagraphTime(std::chrono::hours(1));
    logged.clear();
    const tamsel::LogSink before = tamsel::setLogSink(&keepLine);
    EXPECT_EQ(errors(checker, u"x y"), (Lines{"0+1 x [''] |", "2+1 y [''] |"}));
    EXPECT_TRUE(logged.empty());
    // The text has 5 units, the number that the log line must carry. Two rules were still to run,
    // but the cut belongs to the paragraph, so a single line is expected.
    impl->setParagraphTime(std::chrono::milliseconds(0));
    EXPECT_TRUE(errors(checker, u"x y x").empty()) << "no time: the first reading of the clock ends it";
    // The former sink goes back before the ASSERT, which leaves the test at once when it fails and
    // would otherwise leave keepLine installed.
    tamsel::setLogSink(before);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("paragraph of 5 units cut short"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("file://" + (folder() / "m.tmr").string()), std::string::npos) << logged[0];
}

namespace
{
// Time moves on by a millisecond at each reading, which it counts.
struct CountingClock
{
    static inline int readings = 0;
    static tamsel::Deadline::Clock::time_point read()
    {
        return tamsel::Deadline::Clock::time_point(std::chrono::milliseconds(++readings));
    }
};
} // namespace

TEST_F(TamselTest, AParagraphThatRanPastItsDeadlineIsLoggedOnceThoughNoReadingCutIt)
{
    RuleAssembler a = module({"en-US"});
    a.rule(RuleSpec("x"));
    write("m.tmr", a);
    // A fresh checker for each check, so that each compiles the rule and reads the clock as often.
    auto check = [&](std::chrono::milliseconds allowed)
    {
        auto* impl = new tamsel::Tamsel;
        Reference<linguistic2::XProofreader> checker(impl);
        impl->setParagraphTime(allowed, &CountingClock::read);
        // Starting from 0 again makes the returned number cover this check alone and gives each
        // check the same clock times.
        CountingClock::readings = 0;
        logged.clear();
        const tamsel::LogSink before = tamsel::setLogSink(&keepLine);
        // The error is expected in the late run as well: passing the deadline at the very end
        // takes no result away.
        EXPECT_EQ(errors(checker, u"x"), (Lines{"0+1 x [''] |"}));
        tamsel::setLogSink(before);
        return CountingClock::readings;
    };
    const int readings = check(std::chrono::hours(1));
    EXPECT_TRUE(logged.empty());
    // The first reading starts the deadline and each moves the clock on by a millisecond: with as
    // many milliseconds as the check took, only the check's last step passes it, and no reading
    // follows that step but the one at the end.
    const auto took = std::chrono::milliseconds(readings - 1);
    // If a check reads the clock 5 times, the readings run from 1 to 5 ms and took is 4 ms. An
    // allowance of 5 ms is then not reached, while one of 4 ms is met exactly by the fifth reading
    // and logged as 4 ms of 4 ms.
    EXPECT_EQ(check(took + std::chrono::milliseconds(1)), readings);
    EXPECT_TRUE(logged.empty()) << "its time did not pass";
    EXPECT_EQ(check(took), readings);
    ASSERT_EQ(logged.size(), 1u);
    const std::string ms = std::to_string(took.count()) + " ms";
    EXPECT_NE(logged[0].find("paragraph of 1 units took " + ms + " of " + ms), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("file://" + (folder() / "m.tmr").string()), std::string::npos) << logged[0];
}

namespace
{
// A tenth of a millisecond at each reading; and, at the first reading that finds the tables of
// names built when the first did not, the 40 ms their build takes on a loaded machine.
struct BuildChargingClock
{
    static inline tamsel::Deadline::Clock::time_point now{};
    static inline int readings = 0;
    static inline bool seenBuilt = false;
    static tamsel::Deadline::Clock::time_point read()
    {
        now += std::chrono::microseconds(100);
        // Tables that are ready at the first reading cost the paragraph nothing; only a build
        // after that reading is charged. At 0.1 ms a reading, the 20 ms that the test allows last
        // for about 200 readings, while the charge of 40 ms uses them up at once.
        if (!seenBuilt && tamsel::namesPrepared())
        {
            seenBuilt = true;
            if (readings > 0)
                now += std::chrono::milliseconds(40);
        }
        ++readings;
        return now;
    }
};
} // namespace

TEST_F(TamselTest, TheFirstParagraphOfAProcessThatMeetsANameEndsByItsDeadline)
{
    // The tables of names were built inside the paragraph of the first pattern that named a
    // character, after its deadline had started: that paragraph and every rule after the named
    // one missed it. A process of its own, so that no earlier test built them.
    RuleAssembler a = module({"en-US"});
    // The rule with the named character comes first, as it is the one that needs the tables; the
    // rule after it shows that later rules still get their turn.
    a.rule(RuleSpec("\\N{EM DASH}"));
    a.rule(RuleSpec("\\bb\\b"));
    write("m.tmr", a);
    auto firstParagraph = [&]
    {
        // Taken before the checker is made: if the tables were ready already, the run would prove
        // nothing, and exit code 3 says so.
        const bool builtBefore = tamsel::namesPrepared();
        auto* impl = new tamsel::Tamsel;
        Reference<linguistic2::XProofreader> checker(impl);
        impl->setParagraphTime(std::chrono::milliseconds(20), &BuildChargingClock::read);
        logged.clear();
        tamsel::setLogSink(&keepLine);
        const bool found = errors(checker, u"a \u2014 b") == Lines{"2+1 \\N{EM DASH} [''] |", "4+1 \\bb\\b [''] |"};
        const bool onTime = logged.empty();
        // The child ends here: what its fixture made goes with it.
        fs::remove_all(m_base);
        // _Exit runs no destructors, hence the removal of the folder by hand. The status names the
        // first condition that failed: 3 for tables built earlier, 1 for wrong errors, 2 for a
        // logged line.
        std::_Exit(builtBefore ? 3 : !found ? 1 : !onTime ? 2 : 0);
    };
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style starts the test program anew for the child, where a plain fork would inherit
    // tables built by earlier tests. The flag is shared by the whole program, so its former value
    // is put back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstParagraph(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
