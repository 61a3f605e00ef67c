/*
 * Runs a small checker against servers on the local machine and counts the requests that reach
 * them, which shows whether an answer came from the network, the cache or the back-off. The
 * fixture holds the checker, a server that answers "a,b" and a clock that moves only when a test
 * moves it. Tests change the reply, the URL, the time or the configuration between two checks and
 * compare the rule ids and the hit count. Counts add up over a whole test, so the order of the
 * checks matters.
 */
#include "DripServer.hpp"
#include "LoopbackServer.hpp"

#include "components/grammar/remotecheck/CheckerBase.hpp"

#include "platform/componentrt/Configuration.hpp"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using componentrt::test::DripServer;
using componentrt::test::LoopbackServer;
using componentrt::test::Reply;
using componentrt::test::SeenRequest;
using lingucomponent::remote::CheckerBase;
using lingucomponent::remote::ErrorList;
using namespace zvq::uno;
using com::kelt::varn::beans::PropertyValue;
using com::kelt::varn::lang::Locale;
using rtl::OUString;
namespace linguistic2 = com::kelt::varn::linguistic2;

namespace
{
const Locale French{u"fr", u"FR", u""};

// Posts the text to a URL the test chooses; the answer lists rule ids separated by commas, one
// error at 0+1 each.
class FakeChecker final : public CheckerBase
{
public:
    // The same node that changeConfiguration writes under, so its commits reach this checker's
    // listener.
    FakeChecker() : CheckerBase(u"/org.quenor.Office.Linguistic/GrammarChecking/Grammalecte") {}

    bool isServiceEnabled() override { return enabled; }
    std::vector<OUString> getLocaleTags() override
    {
        // Counts how often the base class asks, which shows whether its locale list was reused.
        ++tagRequests;
        return tags;
    }
    std::optional<linguistic::http::Request> buildRequest(const OUString& text, const Locale&) override
    {
        // An empty URL stands for a checker that has no request to make.
        if (url.empty())
            return std::nullopt;
        linguistic::http::Request request;
        request.url = OUString::fromUtf8(url);
        // The body is the bare text, so each distinct text is its own cache key.
        request.body = text.toUtf8();
        request.timeout = timeout;
        return request;
    }
    ErrorList parseResponse(const rtl::OString& body, const OUString&, const Locale&) override
    {
        ErrorList errors;
        std::istringstream in{std::string(body.view())};
        // An empty field between two commas becomes an error with an empty rule id: "a,,b" gives
        // three errors.
        for (std::string rule; std::getline(in, rule, ',');)
        {
            linguistic2::SingleProofreadingError error;
            error.ErrorLength = 1;
            error.RuleIdentifier = OUString::fromUtf8(rule);
            errors.push_back(error);
        }
        return errors;
    }
    Sequence<PropertyValue> getServiceProperties() override { return {PropertyValue{u"Served", 0, Any(true)}}; }
    OUString getImplementationName() override { return u"fake"; }
    OUString getDisplayName(const Locale&) override { return u"fake"; }

    using CheckerBase::fillSuggestions;
    using CheckerBase::setFullCommentURL;
    using CheckerBase::setLineColor;

    bool enabled = true;
    std::vector<OUString> tags{u"fr-FR"};
    int tagRequests = 0;
    std::string url;
    sal_Int32 timeout = 10;
};

class CheckerBaseTest : public ::testing::Test
{
protected:
    // The server member is already constructed when this body runs, so its URL can be used here.
    CheckerBaseTest()
    {
        serve(Reply{200, "a,b"});
        checker->url = m_server.url() + "/check";
        // The back-off now follows the test's own clock and thirty seconds pass without waiting.
        checker->setClock([this] { return now; });
    }
    // Settings written by a test are shared by the process and would otherwise carry over to the
    // next one.
    ~CheckerBaseTest() override { componentrt::resetConfiguration(); }

    // Checks the text as a whole paragraph and returns the rule ids in the order of the errors.
    std::vector<std::string> rules(const OUString& text)
    {
        std::vector<std::string> shown;
        for (const auto& error : checker->proofreadParagraph(u"doc", text, French, 0, 1, {}).Errors)
            shown.push_back(std::string(error.RuleIdentifier.toUtf8().view()));
        return shown;
    }
    std::size_t hits() const { return m_server.hits(); }
    void serve(Reply reply) { m_server.serve("", std::move(reply)); }
    // The commit notifies the checker's listener, provided the checker has opened its node before.
    void changeConfiguration()
    {
        auto batch = comphelper::ConfigurationChanges::create();
        comphelper::detail::ConfigurationWrapper::get().setPropertyValue(
            batch, u"/org.quenor.Office.Linguistic/GrammarChecking/Grammalecte/IsEnabled", Any(true));
        batch->commit();
    }

    sal_Int64 now = 5'000'000'000;
    FakeChecker* checker = new FakeChecker;
    // The checker is reference counted. Without this reference, the first temporary one taken
    // inside a check would delete it on release, while the raw pointer is still in use.
    Reference<XInterface> m_hold{static_cast<cppu::OWeakObject*>(checker)};
    LoopbackServer m_server;
};

using Rules = std::vector<std::string>;
} // namespace

TEST_F(CheckerBaseTest, OnlyWholeParagraphsAtStartZeroAreChecked)
{
    struct Case
    {
        std::u16string text;
        sal_Int32 start;
        sal_Int32 end; // expected end of sentence and start of next
        std::size_t posts;
    };
    // The first two cases keep the suggested end 7 and send nothing. The third ends at its 12
    // units. The last is one character made of two UTF-16 units, so it ends at 2. The posts are
    // running totals, hence 2 in the last case.
    for (const Case& c : {Case{u"", 0, 7, 0}, Case{u"some words", 5, 7, 0}, Case{u"twelve units", 0, 12, 1},
                          Case{u"\U0001D11E", 0, 2, 2}})
    {
        const auto result = checker->proofreadParagraph(u"doc", OUString(c.text), French, c.start, 7, {});
        EXPECT_EQ(c.start, result.StartOfSentence);
        EXPECT_EQ(c.end, result.EndOfSentence);
        EXPECT_EQ(c.end, result.StartOfNextSentence);
        EXPECT_EQ(u"doc", result.DocumentIdentifier.view());
        EXPECT_EQ(French, result.ParagraphLocale);
        EXPECT_EQ(checker, result.Proofreader.get());
        EXPECT_EQ(c.posts, hits());
    }
}

// Being disabled and having no request are separate early exits; both give no errors and leave the
// server alone.
TEST_F(CheckerBaseTest, DisabledOrRequestlessCheckersAskNobody)
{
    checker->enabled = false;
    EXPECT_EQ(Rules{}, rules(u"text"));
    EXPECT_FALSE(checker->supportsLocale(French));
    // A disabled checker reports itself as not reachable instead of giving its own service
    // properties.
    const auto properties = checker->getPropertyValues();
    ASSERT_EQ(1, properties.getLength());
    EXPECT_EQ(u"IsReachable", properties[0].Name.view());
    EXPECT_EQ(Any(false), properties[0].Value);

    checker->enabled = true;
    checker->url.clear();
    EXPECT_EQ(Rules{}, rules(u"text"));
    EXPECT_EQ(0u, hits());
    EXPECT_EQ(u"Served", checker->getPropertyValues()[0].Name.view());
}

TEST_F(CheckerBaseTest, CacheKeepsTenAnswersLeastRecentlyUsedFirstOut)
{
    EXPECT_EQ((Rules{"a", "b"}), rules(u"first"));
    // The server's answer is changed so that a cached list can be told from a fresh one.
    serve(Reply{200, "changed"});
    EXPECT_EQ((Rules{"a", "b"}), rules(u"first"));
    EXPECT_EQ(1u, hits());

    // With "first" these nine texts fill the cache to its ten entries.
    for (int i = 1; i <= 9; ++i)
        rules(OUString::number(i));
    EXPECT_EQ(10u, hits());
    rules(u"first"); // a hit makes it the most recently used
    rules(u"10");    // evicts "1"
    EXPECT_EQ(11u, hits());
    EXPECT_EQ((Rules{"a", "b"}), rules(u"first"));
    EXPECT_EQ(11u, hits());
    // "1" was dropped, so it is asked about again and shows the changed reply, the twelfth
    // request.
    EXPECT_EQ(Rules{"changed"}, rules(u"1"));
    EXPECT_EQ(12u, hits());
}

TEST_F(CheckerBaseTest, FailedAnswersAreNotCached)
{
    // Two error statuses, whose body would parse, and a success with an empty body: none of them
    // may be cached.
    for (const Reply& failed : {Reply{500, "a"}, Reply{404, "a"}, Reply{200, ""}})
    {
        serve(failed);
        const std::size_t before = hits();
        EXPECT_EQ(Rules{}, rules(u"text"));
        EXPECT_EQ(Rules{}, rules(u"text"));
        // Both checks reached the server, so the failure was neither stored nor taken as a reason
        // to back off.
        EXPECT_EQ(before + 2, hits()) << failed.status;
    }
    serve(Reply{200, "a"});
    EXPECT_EQ(Rules{"a"}, rules(u"text"));
}

TEST_F(CheckerBaseTest, SilentServerIsLeftAloneForThirtySecondsOrUntilTheConfigurationChanges)
{
    EXPECT_EQ(1, checker->getSupportedLocales().getLength()); // opens the node
    LoopbackServer silent([](const SeenRequest&) { return Reply{}; });
    const std::string live = checker->url;
    checker->url = silent.url() + "/check";
    // Stopped before the check, so nothing answers at this URL and the back-off starts.
    silent.stop();
    EXPECT_EQ(Rules{}, rules(u"text"));

    checker->url = live;
    // The failure came at 5 s, so the deadline is 35 s. One nanosecond earlier the live server is
    // still not asked; the next step lands exactly on the deadline and the request goes out.
    now += CheckerBase::BackOffNanoseconds - 1;
    EXPECT_EQ(Rules{}, rules(u"text"));
    EXPECT_EQ(0u, hits());
    now += 1;
    EXPECT_EQ((Rules{"a", "b"}), rules(u"text"));
    EXPECT_EQ(1u, hits());

    checker->url = silent.url() + "/check";
    // A new text is needed, as "text" is cached by now and would not reach the server. This
    // failure sets the deadline to 65 s.
    EXPECT_EQ(Rules{}, rules(u"other"));
    checker->url = live;
    // The live server is skipped too: the back-off belongs to the checker, not to a URL.
    EXPECT_EQ(Rules{}, rules(u"third"));
    EXPECT_EQ(1u, hits());
    // The clock has not moved, so only the reset of the deadline can explain the answer that
    // follows.
    changeConfiguration();
    EXPECT_EQ((Rules{"a", "b"}), rules(u"third"));
    EXPECT_EQ(2u, hits());
}

// One byte every 0.25 s for ten seconds: the check ends by the request's deadline, and a server
// that answers so is one that did not answer.
TEST_F(CheckerBaseTest, ADrippingServerIsNoAnswer)
{
    // The promised 40 bytes would take ten seconds at this pace, far beyond the timeout set below.
    DripServer dripping("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", std::string(40, 'a'));
    checker->url = dripping.url() + "/check";
    checker->timeout = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Rules{}, rules(u"text"));
    // The bound lies well above the timeout and well below the full ten seconds, which leaves room
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(Rules{}, rules(u"text"));
    // The second check made no connection: the timed-out answer started the back-off, and the
    // test's clock stands still.
    EXPECT_EQ(1u, dripping.connections());
}

TEST_F(CheckerBaseTest, AnErrorStatusSetsNoBackOff)
{
    serve(Reply{503, ""});
    rules(u"text");
    serve(Reply{200, "a"});
    // The second request goes out at the same clock time, so the 503 cannot have set a deadline.
    EXPECT_EQ(Rules{"a"}, rules(u"text"));
    EXPECT_EQ(2u, hits());
}

TEST_F(CheckerBaseTest, IgnoredRulesFilterFreshAndCachedAnswers)
{
    checker->ignoreRuleId(u"a", French);
    // The empty id is not taken; the reply with an empty field further down shows that.
    checker->ignoreRuleId(u"", French);
    EXPECT_EQ(Rules{"b"}, rules(u"text"));
    checker->ignoreRuleId(u"b", French);
    // The same text comes from the cache, and the rule ignored since then is filtered from it.
    EXPECT_EQ(Rules{}, rules(u"text"));
    serve(Reply{200, "a,,b,c"});
    // "a" and "b" are removed, while the error with the empty id stays.
    EXPECT_EQ((Rules{"", "c"}), rules(u"new"));
    checker->clearIgnoredRules();
    // Both rules return without a new request, which shows that the cache holds the unfiltered
    // list.
    EXPECT_EQ((Rules{"a", "b"}), rules(u"text"));
    EXPECT_EQ(2u, hits());
}

TEST_F(CheckerBaseTest, SupportedLocalesAreBuiltOnceAndComparedExactly)
{
    checker->tags = {};
    EXPECT_EQ(0, checker->getSupportedLocales().getLength());
    EXPECT_EQ(0, checker->getSupportedLocales().getLength());
    EXPECT_EQ(2, checker->tagRequests); // empty: asked again

    // The first list that is not empty is kept, so the change to de-DE below goes unnoticed until
    // the configuration changes.
    checker->tags = {u"fr-FR", u"fr-BE"};
    EXPECT_EQ(2, checker->getSupportedLocales().getLength());
    checker->tags = {u"de-DE"};
    EXPECT_TRUE(checker->supportsLocale(Locale{u"fr", u"BE", u""}));
    // Only the variant differs, and that is enough for no match.
    EXPECT_FALSE(checker->supportsLocale(Locale{u"fr", u"BE", u"x"}));
    EXPECT_FALSE(checker->supportsLocale(Locale{u"de", u"DE", u""}));
    EXPECT_EQ(3, checker->tagRequests);

    // The change empties the kept list, so the hook is asked a fourth time and its new tag counts.
    changeConfiguration();
    EXPECT_TRUE(checker->supportsLocale(Locale{u"de", u"DE", u""}));
    EXPECT_EQ(4, checker->tagRequests);
}

TEST_F(CheckerBaseTest, SuggestionsAndProperties)
{
    boost::property_tree::ptree node;
    for (int i = 0; i < 15; ++i)
    {
        boost::property_tree::ptree child;
        child.put_value("s" + std::to_string(i));
        // The second child lacks the member, to show that it gives an empty suggestion and not a
        // gap.
        if (i != 1)
            child.put("item.name", "n" + std::to_string(i));
        node.push_back({"", child});
    }
    linguistic2::SingleProofreadingError error;
    FakeChecker::fillSuggestions(error, node);
    ASSERT_EQ(10, error.Suggestions.getLength());
    // Fifteen children were given; the tenth is the last one kept.
    EXPECT_EQ(u"s9", error.Suggestions[9].view());
    FakeChecker::fillSuggestions(error, node, "item.name");
    ASSERT_EQ(10, error.Suggestions.getLength());
    EXPECT_EQ(u"n0", error.Suggestions[0].view());
    EXPECT_EQ(u"", error.Suggestions[1].view());
    // An empty node clears the suggestions left by the call before.
    FakeChecker::fillSuggestions(error, boost::property_tree::ptree());
    EXPECT_EQ(0, error.Suggestions.getLength());

    FakeChecker::setLineColor(error, 0xD16820);
    FakeChecker::setFullCommentURL(error, u"https://example.org/rule");
    // Each setter appends, so the two properties stand in the order of the calls.
    ASSERT_EQ(2, error.Properties.getLength());
    EXPECT_EQ((PropertyValue{u"LineColor", 0, Any(sal_Int32(0xD16820))}), error.Properties[0]);
    EXPECT_EQ((PropertyValue{u"FullCommentURL", 0, Any(OUString(u"https://example.org/rule"))}), error.Properties[1]);
}

TEST_F(CheckerBaseTest, ServiceInformation)
{
    EXPECT_FALSE(checker->actsAsSpellChecker());
    EXPECT_TRUE(checker->supportsService(u"com.kelt.varn.linguistic2.Proofreader"));
    EXPECT_FALSE(checker->supportsService(u"com.kelt.varn.linguistic2.SpellChecker"));
    // Setting properties has no effect: the checker still reports its own.
    checker->setPropertyValues({PropertyValue{u"IsReachable", 0, Any(false)}});
    EXPECT_EQ(u"Served", checker->getPropertyValues()[0].Name.view());
    for (const Type& type : {cppu::UnoType<linguistic2::XProofreader>::get(),
                             cppu::UnoType<linguistic2::XLinguServiceEventBroadcaster>::get(),
                             cppu::UnoType<com::kelt::varn::beans::XPropertyAccess>::get()})
        EXPECT_TRUE(m_hold->queryInterface(type).hasValue()) << std::string(type.getTypeName().toUtf8().view());
}

TEST_F(CheckerBaseTest, ConcurrentChecksAndChangesKeepTheCacheWhole)
{
    // Opens the node first, so that the listener is registered before the changes below are
    // committed.
    checker->getSupportedLocales();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            // Each thread uses twelve texts and repeats the first three, 48 texts in all for ten
            // cache entries. Entries are therefore evicted while other threads look them up and
            // configuration changes clear the cache. The server's reply stays the same, so each
            // check must give the same rules.
            for (int i = 0; i < 15; ++i)
                EXPECT_EQ((Rules{"a", "b"}), rules(OUString::number(t * 100 + i % 12)));
        });
    for (int i = 0; i < 5; ++i)
        changeConfiguration();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ((Rules{"a", "b"}), rules(u"7"));
}

// The checker unregisters its listener when it is destroyed, so a later commit must pass without
// an exception.
TEST(CheckerBaseLifetimeTest, ChangesAfterTheCheckerIsGoneReachNobody)
{
    {
        Reference<XInterface> hold(static_cast<cppu::OWeakObject*>(new FakeChecker));
        // The only reference goes at the end of this block, and the checker with it.
        dynamic_cast<FakeChecker*>(hold.get())->getSupportedLocales(); // registers its listener
    }
    auto batch = comphelper::ConfigurationChanges::create();
    comphelper::detail::ConfigurationWrapper::get().setPropertyValue(
        batch, u"/org.quenor.Office.Linguistic/GrammarChecking/Grammalecte/IsEnabled", Any(true));
    EXPECT_NO_THROW(batch->commit());
    // This test has no fixture to restore the configuration, so it does so itself.
    componentrt::resetConfiguration();
}
