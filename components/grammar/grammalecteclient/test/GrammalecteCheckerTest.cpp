/*
 * Runs the checker against an in-process HTTP server that returns canned replies, so requests,
 * parsing and caching can be checked without a Grammalecte installation. The fixture points the
 * process-wide configuration at that server before a test starts and resets it afterwards. Tests
 * of reply parsing hand a body straight to parseResponse, while tests of caching, ignored rules
 * and requests go through proofreadParagraph or getPropertyValues and then look at what the server
 * recorded. Errors are compared as text lines built by one helper, which also checks the fields
 * that must be the same for every error.
 */
#include "LoopbackServer.hpp"

#include "components/grammar/grammalecteclient/GrammalecteChecker.hpp"

#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/LinguisticHttp.hpp"
#include "platform/componentrt/TOKit.hpp"

#include <gtest/gtest.h>

using componentrt::test::LoopbackServer;
using componentrt::test::Reply;
using componentrt::test::SeenRequest;
using lingucomponent::GrammalecteChecker;
using namespace zvq::uno;
using com::kelt::varn::lang::Locale;
using rtl::OUString;
namespace linguistic2 = com::kelt::varn::linguistic2;

namespace
{
const Locale French{u"fr", u"FR", u""};
// Keys are appended to this path as they are, so it has to keep its trailing slash.
constexpr char16_t Node[] = u"/org.quenor.Office.Linguistic/GrammarChecking/Grammalecte/";

// Commits all values in one batch, so listeners see a single change however many keys are given;
// the listener test counts on this.
void configure(std::initializer_list<std::pair<std::u16string, Any>> values)
{
    auto batch = comphelper::ConfigurationChanges::create();
    for (const auto& [key, value] : values)
        comphelper::detail::ConfigurationWrapper::get().setPropertyValue(batch, std::u16string(Node) + key, value);
    batch->commit();
}

// Both arguments are pasted in unescaped: data must be ready-made JSON array elements, and error
// must hold no quotes or backslashes. An empty error stands for a successful check.
std::string reply(const std::string& data, const std::string& error = "")
{
    return R"({"program":"grammalecte-fr","version":"2.1.2","lang":"fr","error":")" + error + R"(","data":[)" + data +
           "]}";
}

std::string narrow(const OUString& text) { return std::string(text.toUtf8().view()); }

// "start+length rule|comment [suggestions] properties" per error.
std::vector<std::string> shown(const Sequence<linguistic2::SingleProofreadingError>& errors)
{
    std::vector<std::string> lines;
    for (const auto& error : errors)
    {
        std::string line = std::to_string(error.ErrorStart) + "+" + std::to_string(error.ErrorLength) + " " +
                           narrow(error.RuleIdentifier) + "|" + narrow(error.ShortComment) + " [";
        for (const auto& suggestion : error.Suggestions)
            line += narrow(suggestion) + ";";
        line += "]";
        for (const auto& property : error.Properties)
        {
            // Property values are either integers or strings. The integer extraction is tried
            // first and fails on a string, which is then fetched as such; any other type makes get
            // throw and fails the test.
            sal_Int32 colour = 0;
            line += " " + narrow(property.Name) + "=" +
                    ((property.Value >>= colour) ? std::to_string(colour) : narrow(property.Value.get<OUString>()));
        }
        // Checked here rather than in one test, so every error that passes through this helper is
        // covered.
        EXPECT_EQ(2, error.ErrorType);
        EXPECT_EQ(error.ShortComment, error.FullComment);
        lines.push_back(line);
    }
    return lines;
}

class GrammalecteTest : public ::testing::Test
{
protected:
    GrammalecteTest()
    {
        // Tests that serve nothing else use this reply both for checks and for the options
        // request; its status 200 alone makes the server count as reachable.
        server.serve("", Reply{200, reply("")});
        configure({{u"BaseURL", Any(OUString::fromUtf8(server.url()))}, {u"IsEnabled", Any(true)}});
    }
    // The configuration is shared by the whole process, so without this reset one test's options
    // and server address would reach the next.
    ~GrammalecteTest() override { componentrt::resetConfiguration(); }

    // Takes the full path through cache, HTTP and ignored rules. The sentence end of 1 does not
    // limit the result: errors further into the paragraph are returned too.
    std::vector<std::string> check(const OUString& text)
    {
        return shown(checker->proofreadParagraph(u"doc", text, French, 0, 1, {}).Errors);
    }
    // Calls the parser alone, with no request, cache or ignored rules, so the body can be
    // anything.
    std::vector<std::string> parse(const std::string& body, const OUString& text)
    {
        auto errors = checker->parseResponse(body, text, French);
        return shown(Sequence<linguistic2::SingleProofreadingError>(errors.data(), static_cast<sal_Int32>(errors.size())));
    }
    // As parse, without the properties.
    std::vector<std::string> placed(const std::string& body, const OUString& text)
    {
        // Relies on LineColor being the first property. If it were absent, find would return npos
        // and the line would stay whole, so the comparison would fail visibly.
        auto lines = parse(body, text);
        for (auto& line : lines)
            line = line.substr(0, line.find(" LineColor"));
        return lines;
    }

    LoopbackServer server;
    // A plain pointer, for calling members of the concrete class; the reference below is what
    // keeps the object alive.
    GrammalecteChecker* checker = new GrammalecteChecker;
    // Takes a counted reference at once, so temporary references made during a call cannot drop
    // the count to zero and delete the checker. Being declared last, it is released first, while
    // the server still exists.
    Reference<XInterface> hold{static_cast<cppu::OWeakObject*>(checker)};
};

using Lines = std::vector<std::string>;
// The colour for grammar errors, and also the fallback when a type is missing or unknown.
constexpr int Grammar = 0xD16820;
constexpr int Typography = 0x0000FF;
} // namespace

TEST_F(GrammalecteTest, RequestBodyIsTheEncodedTextAndOptions)
{
    // Picks the first option, one in the middle and the last configurable one, so a shifted or
    // swapped entry shows up. The closing html, latex and md are expected false without being set
    // here.
    configure({{u"Options/typo", Any(false)}, {u"Options/mc", Any(false)}, {u"Options/conf", Any(false)}});
    const std::string expectedOptions =
        R"({"typo":false,"apos":true,"eepi":true,"esp":true,"tab":true,"nbsp":true,"unit":true,"tu":true,)"
        R"("maj":true,"minis":true,"num":true,"nf":true,"virg":true,"poncfin":true,"ocr":true,"chim":true,)"
        R"("liga":true,"mapos":true,"conf":false,"loc":true,"gn":true,"infi":true,"conj":true,"ppas":true,)"
        R"("imp":true,"inte":true,"vmode":true,"bs":true,"pleo":true,"eleu":true,"neg":true,"redon1":true,)"
        R"("redon2":true,"date":true,"mc":false,"html":false,"latex":false,"md":false})";
    EXPECT_EQ(expectedOptions, GrammalecteChecker::optionsJson());

    // Mixes the characters that separate form fields with a space, a two-byte letter and a
    // surrogate pair. The space must become %20 rather than +, and U+1D11E must become the four
    // UTF-8 bytes F0 9D 84 9E, not two encoded surrogates.
    check(u"a&b=c+d%e é\U0001D11E");
    const auto seen = server.requests().at(0);
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ("/gc_text/fr", seen.uri);
    EXPECT_EQ("application/x-www-form-urlencoded", seen.header("Content-Type"));
    EXPECT_EQ("text=a%26b%3Dc%2Bd%25e%20%C3%A9%F0%9D%84%9E&options=" +
                  std::string(linguistic::http::percentEncode(OUString::fromUtf8(expectedOptions)).view()),
              seen.body);
    // None of the JSON punctuation may appear raw, which shows that the options are encoded as
    // well as the text.
    EXPECT_EQ(std::string::npos, seen.body.find_first_of("{}\":, "));

    // The path is joined to the base URL without trimming, so a trailing slash in the setting
    // shows up doubled in the request.
    configure({{u"BaseURL", Any(OUString::fromUtf8(server.url() + "/"))}});
    check(u"x");
    EXPECT_EQ("//gc_text/fr", server.requests().at(1).uri);
}

TEST_F(GrammalecteTest, RepliesWithoutUsableDataGiveNoErrors)
{
    const std::string error = R"({"iParagraph":1,"lGrammarErrors":[{"nStart":0,"nEnd":1}]})";
    // In turn: no JSON at all, a valid record beside a non-empty error, no data member, data that
    // is an object, and an array at the top level.
    for (const std::string& body : {std::string("not json"), reply(error, "failed"), std::string(R"({"error":""})"),
                                    std::string(R"({"data":{}})"), std::string("[]")})
        EXPECT_EQ(Lines{}, parse(body, u"text")) << body;
    // The same record with an empty error is accepted, so the empty results above come from the
    // surrounding body and not from the record.
    EXPECT_EQ(1u, parse(reply(error), u"text").size());
}

TEST_F(GrammalecteTest, ParagraphNumbersPickTheLine)
{
    // The lines start at units 0, 3 and 6. The third holds two code points but three UTF-16 units,
    // so the same range 0 to 2 gives length 3 there.
    const OUString text(u"ab\ncd\n\U0001D11Ee");
    struct Case
    {
        std::string paragraph; // the "iParagraph" member, or nothing
        Lines expected;
    };
    // Paragraph numbers start at 1. Zero, negative, too large, non-numeric, overflowing and
    // missing numbers drop the whole paragraph rather than falling back to the first line.
    const Case cases[] = {
        {R"("iParagraph":1,)", {"0+2 r| []"}},
        {R"("iParagraph":2,)", {"3+2 r| []"}},
        {R"("iParagraph":3,)", {"6+3 r| []"}},
        {R"("iParagraph":0,)", {}},
        {R"("iParagraph":4,)", {}},
        {R"("iParagraph":-1,)", {}},
        {R"("iParagraph":"x",)", {}},
        {R"("iParagraph":99999999999999999999,)", {}},
        {"", {}},
    };
    for (const Case& c : cases)
    {
        const std::string data = "{" + c.paragraph + R"("lGrammarErrors":[{"nStart":0,"nEnd":2,"sRuleId":"r"}]})";
        EXPECT_EQ(c.expected, placed(reply(data), text)) << c.paragraph;
    }
}

// The server ends a line at CR LF, at LF and at a lone CR; "cd" starts its third line.
TEST_F(GrammalecteTest, LinesEndAsTheServerEndsThem)
{
    // The second line is always the one addressed. CR LF counts as one break, so "ab\r\ncd" puts
    // it at 4, whereas "\r\r" is two breaks and puts it at 1. There the line is empty and the
    // range runs on into the next one, since offsets are only counted from the line's start. In
    // "abcd\r" nothing follows the break, so the range does not fit the text and is dropped.
    const std::pair<std::u16string, Lines> cases[] = {
        {u"ab\ncd\nef", {"3+2 r| []"}},   {u"ab\rcd\ref", {"3+2 r| []"}}, {u"ab\r\ncd\r\nef", {"4+2 r| []"}},
        {u"ab\rcd\nef", {"3+2 r| []"}},   {u"\r\ncd\ref", {"2+2 r| []"}}, {u"\r\rcd", {"1+2 r| []"}},
        {u"abcd\r", {}},
    };
    const std::string data = R"({"iParagraph":2,"lGrammarErrors":[{"nStart":0,"nEnd":2,"sRuleId":"r"}]})";
    for (const auto& [text, expected] : cases)
    {
        EXPECT_EQ(expected, placed(reply(data), OUString(text))) << OUString(text).toUtf8().getStr();
    }
}

// Ten paragraphs of nine units, each answered with 28,500 records: each answer keeps one record
// per range, ten at most, fresh and cached alike.
TEST_F(GrammalecteTest, WhatOneAnswerKeepsIsBoundedByItsParagraph)
{
    // r1, r2 and r3 share the range 0 to 2 and the first one wins; r4 has a range of its own and
    // stays.
    EXPECT_EQ((Lines{"0+2 r1| []", "1+1 r4| []"}),
              placed(reply(R"({"iParagraph":1,"lGrammarErrors":[{"nStart":0,"nEnd":2,"sRuleId":"r1"},)"
                           R"({"nStart":0,"nEnd":2,"sRuleId":"r2"},{"nStart":0,"nEnd":2,"sRuleId":"r3"},)"
                           R"({"nStart":1,"nEnd":2,"sRuleId":"r4"}]})"),
                     u"text"));

    std::string records;
    // Record i starts at i % 9, and its length grows by one every nine records, wrapping so that
    // the end never passes 9. Records 0 to 8 are therefore the one-unit ranges at 0 to 8, and
    // record 9 is start 0 with length 2: the tenth distinct range.
    for (int i = 0; i < 28500; ++i)
        records += std::string(i ? "," : "") + R"({"nStart":)" + std::to_string(i % 9) + R"(,"nEnd":)" +
                   std::to_string(i % 9 + 1 + (i / 9) % (9 - i % 9)) + R"(,"sRuleId":"r)" + std::to_string(i) +
                   R"(","sMessage":"m","aSuggestions":["s"]})";
    server.serve("", Reply{200, reply(R"({"iParagraph":1,"lGrammarErrors":[)" + records + "]}")});
    // The second pass repeats the same ten paragraphs and must be answered from the cache, which
    // is why twenty calls end in ten hits.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int paragraph = 0; paragraph < 10; ++paragraph)
        {
            const auto errors =
                checker->proofreadParagraph(u"doc", OUString::fromUtf8("paragra " + std::to_string(paragraph)),
                                            French, 0, 1, {}).Errors;
            ASSERT_EQ(10, errors.getLength());
            for (sal_Int32 i = 0; i < 9; ++i)
                EXPECT_EQ(i, errors[i].ErrorStart);
            // The last kept error starts at 0 again, so errors stay in the order of the reply and
            // are not sorted by position.
            EXPECT_EQ(u"r9", errors[9].RuleIdentifier.view());
            EXPECT_EQ(2, errors[9].ErrorLength);
        }
    }
    EXPECT_EQ(10u, server.hits());
}

TEST_F(GrammalecteTest, ErrorRangesCountCodePoints)
{
    const OUString text(u"\U0001D11E abc"); // 5 code points, 6 UTF-16 units
    struct Case
    {
        std::string range;
        std::string expected; // start+length, or "" when dropped
    };
    // The clef is one code point but two units, so code points 2 to 5 become units 3 to 6, shown
    // as 3+3. Empty, reversed, negative, fractional, missing and overlong ranges drop the record;
    // nothing is clipped to the text. The huge values sit at and beyond the 64-bit limits.
    const Case cases[] = {
        {R"("nStart":2,"nEnd":5)", "3+3"},
        {R"("nStart":0,"nEnd":1)", "0+2"},
        {R"("nStart":2,"nEnd":2)", ""},
        {R"("nStart":3,"nEnd":2)", ""},
        {R"("nStart":4,"nEnd":6)", ""},
        {R"("nStart":-1,"nEnd":1)", ""},
        {R"("nEnd":1)", ""},
        {R"("nStart":0)", ""},
        {R"("nStart":"a","nEnd":1)", ""},
        {R"("nStart":0.5,"nEnd":1)", ""},
        {R"("nStart":0,"nEnd":9223372036854775807)", ""},
        {R"("nStart":9223372036854775807,"nEnd":9223372036854775807)", ""},
        {R"("nStart":-9223372036854775808,"nEnd":1)", ""},
        {R"("nStart":0,"nEnd":18446744073709551616)", ""},
    };
    for (const Case& c : cases)
    {
        const auto lines = parse(reply(R"({"iParagraph":1,"lGrammarErrors":[{)" + c.range + "}]}"), text);
        EXPECT_EQ(c.expected.empty() ? 0u : 1u, lines.size()) << c.range;
        if (!lines.empty())
        {
            EXPECT_EQ(c.expected, lines[0].substr(0, lines[0].find(' '))) << c.range;
        }
    }
    // Offsets on a later line are counted from that line's start, huge values included.
    const std::string later = R"({"iParagraph":2,"lGrammarErrors":[{"nStart":9223372036854775807,"nEnd":1},)"
                              R"({"nEnd":1},{"nStart":0,"nEnd":1,"sRuleId":"kept"}]})";
    // The second line starts at 2, and adding that to 9223372036854775807 would overflow, so the
    // range has to be rejected first. The two bad records must not stop the third from being kept.
    EXPECT_EQ(Lines{"2+1 kept| [] LineColor=" + std::to_string(Grammar)}, parse(reply(later), u"a\nb"));
}

TEST_F(GrammalecteTest, ColoursUrlsAndSuggestions)
{
    // Fifteen suggestions, of which the first ten are expected back in their order.
    std::string suggestions = "[";
    for (int i = 0; i < 15; ++i)
        suggestions += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    suggestions += "]";
    // The typo and nbsp types get the typography colour; conf, an unknown type and no type get the
    // grammar one. Only http and https addresses are passed on, whatever their case. The second
    // record needs its own raw string delimiter because the address ends in a parenthesis followed
    // by a quote, which would close a plain one.
    const std::string data =
        R"({"iParagraph":1,"lGrammarErrors":[)"
        R"({"nStart":0,"nEnd":1,"sRuleId":"t","sType":"typo","sMessage":"Espace é","URL":"https://ex.org/a"},)"
        R"J({"nStart":1,"nEnd":2,"sRuleId":"c","sType":"conf","URL":"javascript:alert(1)","aSuggestions":["x","y"]},)J"
        R"({"nStart":2,"nEnd":3,"sRuleId":"m","URL":"","aSuggestions":)" +
        suggestions + R"(},)"
        R"({"nStart":3,"nEnd":4,"sRuleId":"n","sType":"nbsp","URL":"HTTP://ex.org/b"},)"
        R"({"nStart":4,"nEnd":5,"sRuleId":"u","sType":"unknown","URL":"file:///etc/passwd"}]})";
    const std::string grammar = " LineColor=" + std::to_string(Grammar);
    const std::string typography = " LineColor=" + std::to_string(Typography);
    EXPECT_EQ((Lines{"0+1 t|Espace é []" + typography + " FullCommentURL=https://ex.org/a",
                     "1+1 c| [x;y;]" + grammar,
                     "2+1 m| [0;1;2;3;4;5;6;7;8;9;]" + grammar,
                     "3+1 n| []" + typography + " FullCommentURL=HTTP://ex.org/b",
                     "4+1 u| []" + grammar}),
              parse(reply(data), u"texte"));
}

TEST_F(GrammalecteTest, CachedAnswersAndIgnoredRulesThroughTheServer)
{
    server.serve("", Reply{200, reply(R"({"iParagraph":1,"lGrammarErrors":[{"nStart":0,"nEnd":1,"sRuleId":"a",)"
                                      R"("sType":"typo"},{"nStart":1,"nEnd":2,"sRuleId":"b","sType":"gn"}]})")});
    EXPECT_EQ(2u, check(u"text").size());
    // Ignored rules are filtered out of the cached answer and not out of the cache itself: the hit
    // count stays at 1, and clearing the rules brings the error back without a new request.
    checker->ignoreRuleId(u"a", French);
    const auto lines = check(u"text");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("1+1 b", lines[0].substr(0, 5));
    EXPECT_EQ(1u, server.hits());
    checker->clearIgnoredRules();
    EXPECT_EQ(2u, check(u"text").size());

    configure({{u"Options/gn", Any(false)}}); // a change empties the cache and changes the body
    check(u"text");
    EXPECT_EQ(2u, server.hits());
    // The text is the same in both requests, so the bodies can differ only through the changed
    // option.
    EXPECT_NE(server.requests()[0].body, server.requests()[1].body);
}

TEST_F(GrammalecteTest, SwitchesAndProperties)
{
    EXPECT_TRUE(checker->isServiceEnabled());
    auto properties = checker->getPropertyValues();
    ASSERT_EQ(1, properties.getLength());
    EXPECT_EQ(Any(true), properties[0].Value);
    // This is the first request the server saw, so isServiceEnabled itself sent none.
    EXPECT_EQ("/get_options/fr", server.requests().at(0).uri);
    EXPECT_EQ("GET", server.requests().at(0).method);

    server.serve("", Reply{404, ""});
    EXPECT_EQ(Any(false), checker->getPropertyValues()[0].Value);

    // A disabled checker still reports the property, but as false and without asking: the hit
    // count stays at the two earlier probes.
    configure({{u"IsEnabled", Any(false)}});
    EXPECT_FALSE(checker->isServiceEnabled());
    properties = checker->getPropertyValues();
    ASSERT_EQ(1, properties.getLength());
    EXPECT_EQ(u"IsReachable", properties[0].Name.view());
    EXPECT_EQ(Any(false), properties[0].Value);
    EXPECT_EQ(2u, server.hits());

    // A void base URL switches the service off even though IsEnabled is true, and then no request
    // is built or sent.
    configure({{u"IsEnabled", Any(true)}, {u"BaseURL", Any()}});
    EXPECT_FALSE(checker->isServiceEnabled());
    EXPECT_FALSE(checker->buildRequest(u"text", French));
    EXPECT_EQ(Any(false), checker->getServiceProperties()[0].Value);
    EXPECT_EQ(2u, server.hits());

    // A value of the wrong type throws instead of being read as true. With fuzzing enabled the
    // same setting gives false; that switch has to be turned off again because it is global.
    configure({{u"IsEnabled", Any(sal_Int32(1))}});
    EXPECT_THROW(checker->isServiceEnabled(), RuntimeException);
    comphelper::EnableFuzzing(true);
    EXPECT_FALSE(checker->isServiceEnabled());
    comphelper::EnableFuzzing(false);
}

TEST_F(GrammalecteTest, SettingsOfTheWrongTypeReachTheCaller)
{
    configure({{u"BaseURL", Any(sal_Int32(5))}});
    // Errors in the settings pass through proofreadParagraph to the caller instead of turning into
    // an empty answer.
    EXPECT_THROW(checker->proofreadParagraph(u"doc", u"text", French, 0, 4, {}), RuntimeException);
    configure({{u"BaseURL", Any(OUString::fromUtf8(server.url()))}, {u"Options/tab", Any(OUString(u"yes"))}});
    EXPECT_THROW(checker->buildRequest(u"text", French), RuntimeException);
    // Both failures happen while the request is still being put together, so nothing reaches the
    // server.
    EXPECT_EQ(0u, server.hits());
}

namespace
{
// Several recorders share one log, so it shows the order in which they were called as well as the
// number of calls.
class Recorder final : public cppu::WeakImplHelper<linguistic2::LinguEventListener>
{
public:
    Recorder(std::string name, std::vector<std::string>& log, bool throws = false)
        : m_name(std::move(name)), m_log(log), m_throws(throws)
    {
    }
    void notifyLinguEvent(const linguistic2::LinguEvent& event) override
    {
        // Logged before throwing, so a failing listener still counts as having been called.
        m_log.push_back(m_name + ":" + std::to_string(event.EventFlags));
        if (m_throws)
            throw RuntimeException(u"listener fails");
    }
    void onSourceDisposed(const com::kelt::varn::lang::EventObject&) override {}

private:
    std::string m_name;
    std::vector<std::string>& m_log;
    bool m_throws;
};
} // namespace

TEST_F(GrammalecteTest, EachListenerHearsOneProofreadAgainPerChange)
{
    std::vector<std::string> log;
    // The throwing listener is registered first, so the entries of the other two prove that its
    // exception does not end the round.
    Reference<linguistic2::LinguEventListener> first = new Recorder("first", log, true);
    Reference<linguistic2::LinguEventListener> second = new Recorder("second", log);
    Reference<linguistic2::LinguEventListener> third = new Recorder("third", log);
    // A null reference and a listener already registered are both refused with false.
    EXPECT_FALSE(checker->addLinguListener({}));
    EXPECT_TRUE(checker->addLinguListener(first));
    EXPECT_FALSE(checker->addLinguListener(first));
    EXPECT_TRUE(checker->addLinguListener(second));
    EXPECT_TRUE(checker->addLinguListener(third));

    checker->getSupportedLocales(); // opens the node
    // Two options change in one commit, and each listener must still get just one event.
    configure({{u"Options/typo", Any(false)}, {u"Options/apos", Any(false)}});
    EXPECT_EQ((Lines{"first:8", "second:8", "third:8"}), log);

    EXPECT_TRUE(checker->removeLinguListener(second));
    EXPECT_FALSE(checker->removeLinguListener(second));
    // Emptied so that the last comparison sees only the second change, which the removed listener
    // must not hear.
    log.clear();
    configure({{u"Options/typo", Any(true)}});
    EXPECT_EQ((Lines{"first:8", "third:8"}), log);
}

TEST_F(GrammalecteTest, ServiceInformation)
{
    EXPECT_EQ(u"zvq.lingu.Grammalecte", checker->getImplementationName().view());
    EXPECT_EQ(u"Grammalecte Remote Grammar Checker", checker->getDisplayName(French).view());
    EXPECT_FALSE(checker->actsAsSpellChecker());
    const auto locales = checker->getSupportedLocales();
    ASSERT_EQ(1, locales.getLength());
    // Compares language, country and variant together, so the variant has to be empty as well.
    EXPECT_EQ(French, locales[0]);
    EXPECT_TRUE(checker->supportsLocale(French));
}
