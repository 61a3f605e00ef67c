#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/Connection.hpp"
#include "platform/componentrt/StandInContext.hpp"
#include "platform/componentrt/UnoUrl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zvq::uno;
using com::kelt::varn::bridge::XBridge;
using com::kelt::varn::bridge::XBridgeFactory2;
using com::kelt::varn::bridge::XInstanceProvider;
using com::kelt::varn::bridge::XUnoUrlResolver;
using com::kelt::varn::connection::ConnectionSetupException;
using com::kelt::varn::connection::NoConnectException;
using com::kelt::varn::connection::XConnection;
using com::kelt::varn::connection::XConnector;
using com::kelt::varn::lang::XServiceInfo;
using rtl::OUString;

namespace
{
// Shared by all the fakes, since the resolver creates them itself and a test holds no pointer to
// them. The fixture clears it, so each test starts with an empty log.
std::vector<std::string> calls;

// Narrows each UTF-16 unit to one char, which keeps the text only for ASCII, as used in these
// tests.
std::string text(const OUString& s) { return {s.view().begin(), s.view().end()}; }

class FakeConnection final : public cppu::WeakImplHelper<XConnection>
{
public:
    // Keeps the description given to connect, so that createBridge can log it and show that the
    // bridge was built over that very connection.
    explicit FakeConnection(const OUString& description) : m_description(description) {}
    sal_Int32 read(Sequence<sal_Int8>&, sal_Int32) override { return 0; }
    void write(const Sequence<sal_Int8>&) override {}
    void flush() override {}
    void close() override {}
    OUString getDescription() override { return m_description; }

private:
    OUString m_description;
};

class FakeConnector final : public cppu::WeakImplHelper<XConnector>
{
public:
    Reference<XConnection> connect(const OUString& description) override
    {
        // Logged before the refusal below, so a refused attempt leaves its entry too.
        calls.push_back("connect " + text(description));
        // The connection part of "uno:refused;urp;Known" is "refused", so a test picks this
        // failure by its URL alone.
        if (description.view().starts_with(u"refused"))
            throw NoConnectException(u"nobody listens");
        return new FakeConnection(description);
    }
};

class FakeBridge final : public cppu::WeakImplHelper<XBridge>
{
public:
    Reference<XInterface> getInstance(const OUString& name) override
    {
        calls.push_back("instance " + text(name));
        // The object handed back is just another bridge: the tests check only that the reference
        // is not null.
        if (name == u"Known")
            return Reference<XInterface>(static_cast<cppu::OWeakObject*>(new FakeBridge));
        return {};
    }
    OUString getName() override { return {}; }
    OUString getDescription() override { return {}; }
};

class FakeBridgeFactory final : public cppu::WeakImplHelper<XBridgeFactory2>
{
public:
    Reference<XBridge> createBridge(const OUString& name, const OUString& protocol,
                                    const Reference<XConnection>& connection,
                                    const Reference<XInstanceProvider>& provider) override
    {
        // The suffix appears only for a non-null provider, so an expected entry without it also
        // checks that the resolver passes none.
        calls.push_back("bridge '" + text(name) + "' " + text(protocol) + " " + text(connection->getDescription()) +
                        (provider.is() ? " provider" : ""));
        return new FakeBridge;
    }
};

// An object that offers none of the wanted interfaces.
class Plain final : public cppu::WeakImplHelper<XServiceInfo>
{
public:
    OUString getImplementationName() override { return u"plain"; }
    bool supportsService(const OUString&) override { return false; }
    Sequence<OUString> getSupportedServiceNames() override { return {}; }
};

const OUString connectorName(u"com.kelt.varn.connection.Connector");
const OUString factoryName(u"com.kelt.varn.bridge.BridgeFactory");

class ResolverTest : public ::testing::Test
{
protected:
    // The factories run when the resolver asks for a service, not here, so a test can still revoke
    // or replace them after the resolver exists.
    ResolverTest()
    {
        calls.clear();
        stand()->registerService(connectorName, [](auto&, auto&) { return Reference<XInterface>(
                                                                       static_cast<cppu::OWeakObject*>(new FakeConnector)); });
        stand()->registerService(factoryName, [](auto&, auto&) { return Reference<XInterface>(
                                                                     static_cast<cppu::OWeakObject*>(new FakeBridgeFactory)); });
        m_resolver.set(m_library.create("remotebridges_ResolverImpl_get_implementation", m_context, {}), UNO_QUERY);
    }
    componentrt::StandInContext* stand() { return componentrt::StandInContext::from(m_context); }

    Reference<XComponentContext> m_context = componentrt::StandInContext::create();
    componentrt::ComponentLibrary m_library{URLRESOLVER_LIBRARY};
    // Declared last, so it is destroyed first: the resolver is released while the library holding
    // its code and the context are still there.
    Reference<XUnoUrlResolver> m_resolver;
};

const char16_t goodUrl[] = u"uno:socket,host=localhost,port=2002;urp;Known";

TEST_F(ResolverTest, ServiceInformation)
{
    Reference<XServiceInfo> info(m_resolver, UNO_QUERY);
    ASSERT_TRUE(info.is());
    EXPECT_EQ(info->getImplementationName(), u"com.kelt.varn.comp.bridge.UnoUrlResolver");
    EXPECT_TRUE(info->supportsService(u"com.kelt.varn.bridge.UnoUrlResolver"));
    EXPECT_EQ(info->getSupportedServiceNames().getLength(), 1);
}

// Two calls must log six entries, the same three twice over. A resolver that kept its connection
// or bridge would log fewer.
TEST_F(ResolverTest, ResolvesThroughConnectorAndBridgeEachTimeAnew)
{
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(m_resolver->resolve(goodUrl).is());
    const std::vector<std::string> once{"connect socket,host=localhost,port=2002",
                                        "bridge '' urp socket,host=localhost,port=2002", "instance Known"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(calls, twice);
}

// A name the bridge doesn't know is no error: the null reference from getInstance comes back
// without an exception.
TEST_F(ResolverTest, UnknownObjectGivesNull)
{
    EXPECT_FALSE(m_resolver->resolve(u"uno:pipe,name=x;urp;Missing").is());
    EXPECT_EQ(calls.back(), "instance Missing");
}

TEST_F(ResolverTest, MalformedUrlFailsBeforeAnyServiceIsCreated)
{
    // The expected message is taken from the parser itself, so the test doesn't depend on its
    // wording. The URL has no object name part, which makes it malformed.
    std::string expected;
    try
    {
        cppu::UnoUrl parsed(u"uno:socket;urp");
    }
    catch (const rtl::MalformedUriException& e)
    {
        expected = text(e.getMessage());
    }
    // Stays empty if the parser accepted the URL, and the comparison below would then mean
    // nothing.
    ASSERT_FALSE(expected.empty());
    try
    {
        m_resolver->resolve(u"uno:socket;urp");
        FAIL() << "no exception";
    }
    catch (const ConnectionSetupException& e)
    {
        EXPECT_EQ(text(e.Message), expected);
        EXPECT_FALSE(e.Context.is());
    }
    // The fakes log calls, not their creation, so an empty log shows that connect was never
    // reached.
    EXPECT_TRUE(calls.empty());
}

TEST_F(ResolverTest, ConnectorFailuresPassThrough)
{
    EXPECT_THROW(m_resolver->resolve(u"uno:refused;urp;Known"), NoConnectException);
}

TEST_F(ResolverTest, MissingOrWrongConnectorIsARuntimeException)
{
    // The first pass leaves the connector unregistered, the second registers an object without
    // XConnector. Both end in a null query result and so in the same message.
    for (bool plain : {false, true})
    {
        stand()->revokeService(connectorName);
        if (plain)
            stand()->registerService(connectorName, [](auto&, auto&)
                                     { return Reference<XInterface>(static_cast<cppu::OWeakObject*>(new Plain)); });
        try
        {
            m_resolver->resolve(goodUrl);
            FAIL() << "no exception";
        }
        catch (const RuntimeException& e)
        {
            // The C function hands over a string that the caller must release. EXPECT_EQ goes on
            // after a mismatch, so the release below is reached either way.
            rtl_uString* message = cppu_unsatisfied_iquery_msg(XConnector::static_type().getTypeLibType());
            EXPECT_EQ(e.Message, OUString(message));
            rtl_uString_release(message);
        }
    }
}

// The connector stays registered, so each resolve gets past the connection and fails at the
// factory. The exception must name the service and carry the component context.
TEST_F(ResolverTest, BridgeFactoryFailuresBecomeDeploymentExceptions)
{
    const OUString base(u"component context fails to supply service com.kelt.varn.bridge.BridgeFactory of type "
                        u"com.kelt.varn.bridge.XBridgeFactory2");
    struct Case
    {
        const char* name;
        componentrt::ServiceFactory factory; // empty: not registered
        OUString message;
    };
    // Only a factory that throws adds a reason: "boom" gives the base text followed by ": boom". A
    // missing service and a wrong interface give the base text alone.
    const std::vector<Case> cases{
        {"missing", {}, base},
        {"wrong interface",
         [](auto&, auto&) { return Reference<XInterface>(static_cast<cppu::OWeakObject*>(new Plain)); }, base},
        {"failed", [](auto&, auto&) -> Reference<XInterface> { throw Exception(u"boom"); }, base + u": boom"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        stand()->revokeService(factoryName);
        if (c.factory)
            stand()->registerService(factoryName, c.factory);
        try
        {
            m_resolver->resolve(goodUrl);
            FAIL() << "no exception";
        }
        catch (const DeploymentException& e)
        {
            EXPECT_EQ(e.Message, c.message);
            EXPECT_EQ(e.Context.get(), m_context.get());
        }
    }
    stand()->revokeService(factoryName);
    stand()->registerService(factoryName,
                             [](auto&, auto&) -> Reference<XInterface> { throw RuntimeException(u"runtime"); });
    try
    {
        m_resolver->resolve(goodUrl);
        FAIL() << "no exception";
    }
    catch (const DeploymentException&)
    {
        // DeploymentException is itself a RuntimeException, so this handler has to stand before
        // the next one, which would otherwise catch a wrapped exception as well.
        FAIL() << "a runtime exception passes through unchanged";
    }
    catch (const RuntimeException& e)
    {
        EXPECT_EQ(e.Message, u"runtime");
    }
}
} // namespace
