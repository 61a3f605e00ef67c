/*
 * Runs DudenChecker against a local HTTP server and checks the requests it sends, the errors it
 * makes of replies and the properties it reports. The fixture points the configuration at the
 * server and holds the checker; tests then change settings, lay down replies with serve and look
 * at the requests the server recorded. Some call parseResponse directly through parse, which turns
 * each error into one line of text, and so need no traffic. Configuration and interface language
 * are global to the process, so the fixture resets them after each test.
 */
#include "DripServer.hpp"
#include "LoopbackServer.hpp"

#include "components/grammar/dudenclient/DudenChecker.hpp"

#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/TOKit.hpp"

#include <gtest/gtest.h>

#include <chrono>


using componentrt::test::DripServer;
using componentrt::test::LoopbackServer;
using componentrt::test::Reply;
using componentrt::test::SeenRequest;
using lingucomponent::DudenChecker;
using namespace zvq::uno;
using com::kelt::varn::beans::PropertyValue;
using com::kelt::varn::lang::Locale;
using rtl::OUString;
namespace linguistic2 = com::kelt::varn::linguistic2;

namespace
{
const Locale German{u"de", u"DE", u""};
// Ends in a slash because configure appends the setting name directly.
constexpr char16_t Node[] = u"/org.quenor.Office.Linguistic/GrammarChecking/Duden/";

// Writes the values in one batch, which takes effect at commit. Settings not named keep what an
// earlier call gave them, and some tests build on that.
void configure(std::initializer_list<std::pair<std::u16string, Any>> values)
{
    auto batch = comphelper::ConfigurationChanges::create();
    for (const auto& [key, value] : values)
        comphelper::detail::ConfigurationWrapper::get().setPropertyValue(batch, std::u16string(Node) + key, value);
    batch->commit();
}

std::string narrow(const OUString& text) { return std::string(text.toUtf8().view()); }

std::vector<std::string> names(const Any& value)
{
    std::vector<std::string> shown;
    for (const auto& name : value.get<Sequence<OUString>>())
        shown.push_back(narrow(name));
    return shown;
}

// The members are initialised in their order of declaration before the constructor body runs, so
// server.url() is available there. The checker may be created before the settings are written
// because it reads them when used.
class DudenTest : public ::testing::Test
{
protected:
    DudenTest()
    {
        configure({{u"BaseURL", Any(OUString::fromUtf8(server.url()))}, {u"IsEnabled", Any(true)}});
    }
    // Without this reset, a setting or language left by one test would change the requests
    // expected by the next.
    ~DudenTest() override
    {
        componentrt::resetConfiguration();
        comphelper::TOKit::setLanguageTag(LanguageTag(u"en-US"));
    }

    // "start+length rule|comment [suggestions] colour" per error.
    std::vector<std::string> parse(const std::string& body, const OUString& text = u"0123456789")
    {
        std::vector<std::string> lines;
        for (const auto& error : checker->parseResponse(body, text, German))
        {
            std::string line = std::to_string(error.ErrorStart) + "+" + std::to_string(error.ErrorLength) + " " +
                               narrow(error.RuleIdentifier) + "|" + narrow(error.ShortComment) + " [";
            for (const auto& suggestion : error.Suggestions)
                line += narrow(suggestion) + ";";
            // The line colour is expected to be the sole property, which is why Properties[0] can
            // be read as the colour below.
            EXPECT_EQ(1, error.Properties.getLength());
            EXPECT_EQ(2, error.ErrorType);
            EXPECT_EQ(error.ShortComment, error.FullComment);
            char colour[16];
            std::snprintf(colour, sizeof colour, "%06X", error.Properties[0].Value.get<sal_Int32>());
            lines.push_back(line + "] " + colour);
        }
        return lines;
    }
    // Method and path of the requests in order of arrival, for tests in which the sequence itself
    // matters.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> seen;
        for (const auto& request : server.requests())
            seen.push_back(request.method + " " + request.uri);
        return seen;
    }

    LoopbackServer server;
    // The raw pointer gives access to the class's own methods; hold below owns the object. Being
    // declared last, hold is released first, while the server still exists.
    DudenChecker* checker = new DudenChecker;
    Reference<XInterface> hold{static_cast<cppu::OWeakObject*>(checker)};
};

using Lines = std::vector<std::string>;
} // namespace

// Compares whole bodies as text, so the order of the members counts as well as their values. It
// also shows that the message language follows the user interface (fr-CH) while the text language
// follows the locale passed in (de-DE).
TEST_F(DudenTest, CheckRequestMembersInOrder)
{
    comphelper::TOKit::setLanguageTag(LanguageTag(u"fr-CH"));
    // The two levels are given different integer types on purpose, as both have to be readable.
    // The empty name among the property sets must vanish, and the quote in the third must be
    // escaped.
    configure({{u"SpellcheckingLevel", Any(sal_Int16(2))},
               {u"MessageLevel", Any(sal_uInt32(4))},
               {u"PropertySets", Any(Sequence<OUString>{u"a", u"", u"b\"c"})},
               {u"Style/Old", Any(true)},
               {u"Style/Complexity", Any(true)}});
    server.serve("/check", Reply{200, R"({"check-positions":[{"offset":0,"length":2,"type":"orth"}]})"});
    const auto result = checker->proofreadParagraph(u"doc", u"Teh \"text\"", German, 0, 3, {});
    EXPECT_EQ(1, result.Errors.getLength());

    const std::string styles = R"("style-foreign":false,"style-old":true,"style-regional":false,)"
                               R"("style-colloquial":false,"style-fillers":false,"style-offensive":false,)"
                               R"("style-gender-inclusive":false,"style-complexity":true,)";
    const auto seen = server.requests().at(0);
    EXPECT_EQ("POST /check", seen.method + " " + seen.uri);
    EXPECT_EQ("application/json", seen.header("Content-Type"));
    EXPECT_EQ(R"({"text":"Teh \"text\"","text-language":"de-DE","hyphenation":false,"correction-proposals":true,)"
              R"("spellchecking-level":2,"message-level":4,"message-language":"fr-CH",)" +
                  styles + R"("property-sets":["a","b\"c"],"dictionaries":[]})",
              seen.body);

    // Adds to the settings above: level 2, level 4 and the styles are expected again. The
    // orthography member, absent from the first body, now appears between the two levels.
    configure({{u"OrthographyStandard", Any(OUString(u"swiss"))}, {u"Dictionaries", Any(Sequence<OUString>{u"d"})}});
    // Calls buildRequest directly, so this second body is examined without being sent.
    const auto request = checker->buildRequest(u"x", Locale{u"de", u"AT", u""});
    ASSERT_TRUE(request);
    EXPECT_EQ(R"({"text":"x","text-language":"de-AT","hyphenation":false,"correction-proposals":true,)"
              R"("spellchecking-level":2,"orthography-standard":"swiss","message-level":4,"message-language":"fr-CH",)" +
                  styles + R"("property-sets":["a","b\"c"],"dictionaries":["d"]})",
              request->body.view());
}

TEST_F(DudenTest, HeaderLinesCarryTheKeyOnlyWhenThereIsOne)
{
    auto request = DudenChecker::makeServerRequest(u"/version");
    EXPECT_EQ(server.url() + "/version", narrow(request.url));
    EXPECT_TRUE(request.verifyCertificate);
    // The default a check runs with; the probes replace it with 5.
    EXPECT_EQ(10, request.timeout);
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_TRUE(request.contentType.isEmpty());
    ASSERT_EQ(2u, request.headers.size());
    EXPECT_EQ("Cache-Control: no-cache", request.headers[0].view());
    EXPECT_EQ("Accept: application/json", request.headers[1].view());

    // The accented letter shows the encoding: U+00E9 has to become the two bytes C3 A9 in the
    // header line.
    configure({{u"ApiKey", Any(OUString(u"k\u00E9y"))}, {u"SSLCertVerify", Any(false)}});
    request = DudenChecker::makeServerRequest(u"/x");
    ASSERT_EQ(3u, request.headers.size());
    EXPECT_EQ("access_token: k\xC3\xA9y", request.headers[2].view());
    EXPECT_FALSE(request.verifyCertificate);

    // Sends a real check, so that the headers are also seen as they arrive at the server and not
    // just in the request object.
    server.serve("/check", Reply{200, "{}"});
    checker->proofreadParagraph(u"doc", u"Text", German, 0, 4, {});
    const auto seen = server.requests().at(0);
    EXPECT_EQ("k\xC3\xA9y", seen.header("access_token"));
    EXPECT_EQ("no-cache", seen.header("Cache-Control"));
    EXPECT_EQ("application/json", seen.header("Accept"));
}

// One position per case: a type with and without a code, a message found, a message that is empty,
// a code with a dot, a code that names an object, and a position with no members at all. The last
// becomes 0+0 with the values for an unknown type.
TEST_F(DudenTest, ErrorKindsMessagesAndFallbacks)
{
    const std::string body = R"({"check-positions":[)"
                             R"({"offset":0,"length":1,"type":"orth","errorcode":"o","proposals":["A","B"]},)"
                             R"({"offset":1,"length":1,"type":"term"},)"
                             R"({"offset":2,"length":1,"type":"gram","errorcode":"g"},)"
                             R"({"offset":3,"length":1,"type":"gram","errorcode":"empty"},)"
                             R"({"offset":4,"length":1,"type":"style","errorcode":"nested.deep"},)"
                             R"({"offset":5,"length":1,"type":"other","errorcode":"nested"},)"
                             R"({})"
                             R"(],"messages":{"g":"Kongruenz","empty":"","nested":{"deep":"Tief"}}})";
    // The code "empty" has a message of no length and so gets the fallback, while "nested.deep"
    // reaches the text inside the object "nested". The code "nested" finds an object without text
    // and falls back too.
    EXPECT_EQ((Lines{"0+1 o|Spelling error [A;B;] FF0000", "1+1 |Spelling error [] FF0000",
                     "2+1 g|Kongruenz [] D16820", "3+1 empty|Grammar error [] D16820", "4+1 nested.deep|Tief [] 0000FF",
                     "5+1 nested|Spelling error [] D16820", "0+0 |Spelling error [] D16820"}),
              parse(body));

    // Messages inside a position are not looked up.
    EXPECT_EQ(Lines{"0+1 g|Bad style [] 0000FF"},
              parse(R"({"check-positions":[{"offset":0,"length":1,"type":"style","errorcode":"g",)"
                    R"("messages":{"g":"inside"}}]})"));
    // Three replies that must yield no errors and must not throw: one that is not JSON, one
    // without positions and one whose list of positions is empty.
    for (const std::string bad : {"not json", R"({"messages":{}})", R"({"check-positions":[]})"})
        EXPECT_EQ(Lines{}, parse(bad)) << bad;
}

// 28,500 positions for a paragraph of ten units: one record per range is kept, eleven at most,
// and the positions of one code share its message instead of holding a copy each.
TEST_F(DudenTest, WhatOneAnswerKeepsIsBoundedByItsParagraph)
{
    std::string positions;
    // The offset runs through 0 to 9 and the length grows by one every ten positions, wrapped so
    // that the range stays inside the text. So i = 0 to 9 give ten ranges of length 1, and i = 10
    // gives 0+2, the eleventh record.
    for (int i = 0; i < 28500; ++i)
        positions += std::string(i ? "," : "") + R"({"offset":)" + std::to_string(i % 10) + R"(,"length":)" +
                     std::to_string(1 + (i / 10) % (10 - i % 10)) + R"(,"type":"gram","errorcode":"g"})";
    const std::string message(1000, 'm');
    const auto errors = checker->parseResponse(
        R"({"check-positions":[)" + positions + R"(],"messages":{"g":")" + message + R"("}})", u"0123456789", German);
    // The list is full after those eleven ranges, so the remaining positions leave no trace.
    ASSERT_EQ(11u, errors.size());
    for (std::size_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(sal_Int32(i), errors[i].ErrorStart);
        EXPECT_EQ(1, errors[i].ErrorLength);
    }
    EXPECT_EQ(0, errors[10].ErrorStart);
    EXPECT_EQ(2, errors[10].ErrorLength);
    for (const auto& error : errors)
    {
        EXPECT_EQ(message, narrow(error.ShortComment));
        // Equal handles mean that the strings share one buffer; equal text alone would also hold
        // for eleven separate copies.
        EXPECT_EQ(errors[0].ShortComment.handle(), error.ShortComment.handle());
    }
}

TEST_F(DudenTest, PositionsOutsideTheTextAreDropped)
{
    // The last character lies outside the basic plane and takes two units, so the valid offsets
    // run from 0 to 4.
    const OUString text(u"ab\U0001D11E"); // 4 UTF-16 units
    struct Case
    {
        std::string position;
        bool kept;
    };
    // The large numbers guard the arithmetic: offset 2 plus the largest 64-bit length would
    // overflow if added, and 4294967296 would turn into 0 if cut to 32 bits before the test. Empty
    // ranges are kept, even at offset 4.
    const Case cases[] = {
        {R"("offset":0,"length":4)", true},  {R"("offset":4,"length":0)", true},
        {R"("offset":2,"length":0)", true},  {R"("offset":3,"length":2)", false},
        {R"("offset":5,"length":0)", false}, {R"("offset":-1,"length":1)", false},
        {R"("offset":1,"length":-1)", false},
        {R"("offset":2,"length":9223372036854775807)", false},
        {R"("offset":9223372036854775807,"length":9223372036854775807)", false},
        {R"("offset":4294967296,"length":1)", false},
        {R"("offset":1,"length":99999999999999999999)", true}, // not an integer: length 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.kept ? 1u : 0u, parse(R"({"check-positions":[{)" + c.position + "}]}", text).size()) << c.position;
}

TEST_F(DudenTest, PropertiesAskVersionPropertySetsAndDictionaries)
{
    // The body is deliberately not JSON, as reachability depends on the success of the request
    // alone.
    server.serve("/version", Reply{200, "not examined"});
    // Of the four entries, the one with an empty name and the one without a name must be skipped.
    server.serve("/propset", Reply{200, R"([{"name":"p1"},{"name":""},{"other":"x"},{"name":"p2"}])"});
    server.serve("/dictionaries", Reply{200, R"(["d1","","d2"])"});
    auto properties = checker->getPropertyValues();
    ASSERT_EQ(3, properties.getLength());
    EXPECT_EQ((PropertyValue{u"IsReachable", 0, Any(true)}), properties[0]);
    EXPECT_EQ(u"PropertySets", properties[1].Name.view());
    EXPECT_EQ((Lines{"p1", "p2"}), names(properties[1].Value));
    EXPECT_EQ(u"Dictionaries", properties[2].Name.view());
    EXPECT_EQ((Lines{"d1", "d2"}), names(properties[2].Value));
    EXPECT_EQ((Lines{"GET /version", "GET /propset", "GET /dictionaries"}), paths());
    EXPECT_EQ("application/json", server.requests().at(1).header("Accept"));

    // An answer that is not JSON still counts as an answer: the property sets are empty, yet the
    // dictionaries are fetched, which brings the hits from 3 to 6.
    server.serve("/propset", Reply{200, "not json"});
    properties = checker->getServiceProperties();
    EXPECT_EQ(Lines{}, names(properties[1].Value));
    EXPECT_EQ((Lines{"d1", "d2"}), names(properties[2].Value));
    EXPECT_EQ(6u, server.hits());

    // Here the status decides, although the body is valid JSON. The dictionaries are not asked
    // for, so the hits rise by two, to 8.
    server.serve("/propset", Reply{500, R"([{"name":"p1"}])"});
    properties = checker->getServiceProperties();
    EXPECT_EQ(Any(true), properties[0].Value);
    EXPECT_EQ(Lines{}, names(properties[1].Value));
    EXPECT_EQ(Lines{}, names(properties[2].Value));
    EXPECT_EQ(8u, server.hits());

    // With the version probe failing, no further request follows and the hits rise by just one, to
    // 9.
    server.serve("/version", Reply{503, ""});
    properties = checker->getServiceProperties();
    EXPECT_EQ(Any(false), properties[0].Value);
    EXPECT_EQ(Lines{}, names(properties[2].Value));
    EXPECT_EQ(9u, server.hits());
}

// A head that drips one byte every 0.25 s for fifteen seconds: the probe ends by its five.
TEST_F(DudenTest, ADrippingProbeEndsByItsDeadline)
{
    // Sixty bytes at 0.25 s each make the fifteen seconds. A limit on the gap between bytes would
    // not end this, since data keeps coming; a limit on the whole request does.
    DripServer dripping("HTTP/1.1 200 OK\r\nX-Slow: ", std::string(60, 'a'));
    configure({{u"BaseURL", Any(OUString::fromUtf8(dripping.url()))}});
    const auto started = std::chrono::steady_clock::now();
    const auto properties = checker->getPropertyValues();
    // Leaves three seconds of slack above the timeout of five, yet stays well below the fifteen
    // the server would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    ASSERT_EQ(3, properties.getLength());
    EXPECT_EQ((PropertyValue{u"IsReachable", 0, Any(false)}), properties[0]);
    // A single connection shows that the failed probe was neither repeated nor followed by the
    // list queries.
    EXPECT_EQ(1u, dripping.connections());
}

TEST_F(DudenTest, WithoutBaseUrlNothingIsSent)
{
    configure({{u"BaseURL", Any(OUString())}});
    // Disabled although the fixture set IsEnabled to true: the address is required as well.
    EXPECT_FALSE(checker->isServiceEnabled());
    EXPECT_FALSE(checker->buildRequest(u"Text", German));
    const auto properties = checker->getServiceProperties();
    ASSERT_EQ(3, properties.getLength());
    EXPECT_EQ(Any(false), properties[0].Value);
    EXPECT_EQ(Lines{}, names(properties[1].Value));
    // getPropertyValues returns a single property here, against three from getServiceProperties,
    // and the server sees no request from either.
    EXPECT_EQ(1, checker->getPropertyValues().getLength());
    EXPECT_EQ(0u, server.hits());

    // The address has to be restored first, because buildRequest returns early without one and
    // would not reach the bad setting. A setting without a value throws, unlike an empty string,
    // which just omits the member.
    configure({{u"BaseURL", Any(OUString::fromUtf8(server.url()))}, {u"OrthographyStandard", Any()}});
    EXPECT_THROW(checker->buildRequest(u"Text", German), RuntimeException);
    // The orthography is made readable again so that the exception can come from the level. The
    // type is what fails: 1 would fit, but a 64-bit integer is refused.
    configure({{u"OrthographyStandard", Any(OUString())}, {u"MessageLevel", Any(sal_Int64(1))}});
    EXPECT_THROW(checker->buildRequest(u"Text", German), RuntimeException);
}

// Loads the built library and creates the checker through its exported function, reaching it by
// interfaces alone.
TEST_F(DudenTest, ComponentExportAndServiceInformation)
{
    // Declared ahead of the references, so it is destroyed after them.
    componentrt::ComponentLibrary library(DUDENCLIENT_LIBRARY);
    Reference<linguistic2::XProofreader> proofreader(
        library.create("lingucomponent_Duden_get_implementation", comphelper::getProcessComponentContext()),
        UNO_QUERY_THROW);
    EXPECT_TRUE(proofreader->actsAsSpellChecker());
    EXPECT_TRUE(proofreader->supportsLocale(Locale{u"de", u"CH", u""}));
    EXPECT_FALSE(proofreader->supportsLocale(Locale{u"fr", u"FR", u""}));
    Reference<com::kelt::varn::lang::XServiceInfo> info(proofreader, UNO_QUERY_THROW);
    EXPECT_EQ(u"zvq.lingu.Duden", info->getImplementationName().view());
    EXPECT_TRUE(info->supportsService(u"com.kelt.varn.linguistic2.Proofreader"));
    Reference<com::kelt::varn::lang::XServiceDisplayName> display(proofreader, UNO_QUERY_THROW);
    EXPECT_EQ(u"Duden Korrekturserver Remote Grammar Checker", display->getDisplayName(German).view());
    proofreader.clear();
}
