/*
 * Tests the proxy factory through its component library, creating it by its exported function as a
 * client would. Target is the wrapped object and counts the queries that reach it; Delegator
 * aggregates a proxy root and adds an interface of its own. The tests follow queries and calls
 * from the root or delegator to the target, and check which of them answers, whether a proxy is
 * reused and what is left without a target.
 */
#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Reflection.hpp"
#include "platform/componentrt/Script.hpp"
#include "platform/componentrt/test/bridge/BridgeTestInterface.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace bridgetest;
using com::kelt::varn::lang::XServiceInfo;
using com::kelt::varn::reflection::XProxyFactory;
using com::kelt::varn::script::XTypeConverter;
using zvq::uno::Type;
using zvq::uno::XAggregation;
using zvq::uno::XWeak;

namespace
{
class Target : public cppu::WeakImplHelper<XBridgeTest>
{
public:
    Any queryInterface(const Type& type) override
    {
        // Counts queries from anywhere, the factory's mappings and the test's own references
        // included, so a test has to compare against a value taken beforehand.
        ++queries;
        return WeakImplHelper::queryInterface(type);
    }
    Any echo(const Any& in, Any&, Any&) override { return in; }
    sal_Int64 typed(bool, sal_Int16&, double&, const OUString&, OUString&, const Sequence<sal_Int32>&) override
    {
        return 0;
    }
    OUString getName() override { return m_name; }
    void setName(const OUString& name) override { m_name = name; }
    void fail(sal_Int32) override {}
    Holder hold(const Holder& holder) override { return holder; }

    std::atomic<int> queries{0};

private:
    OUString m_name;
};

// Aggregates a proxy root and adds a converter of its own.
class Delegator : public cppu::WeakImplHelper<XTypeConverter>
{
public:
    explicit Delegator(const Reference<XAggregation>& root) : m_root(root) {}
    // Called once a reference holds this object: setting the delegator acquires and releases it.
    void attach() { m_root->setDelegator(static_cast<cppu::OWeakObject*>(this)); }
    // The root may outlive this object if someone else holds it, so it must stop forwarding
    // queries here.
    ~Delegator() override { m_root->setDelegator({}); }
    Any queryInterface(const Type& type) override
    {
        // Own interfaces win, the base interface among them, so the aggregate has the delegator's
        // identity. Only a type it lacks, such as XBridgeTest, reaches the root.
        Any own = WeakImplHelper::queryInterface(type);
        return own.hasValue() ? own : m_root->queryAggregation(type);
    }
    Any convertTo(const Any&, const Type&) override { return Any(OUString(u"delegator")); }
    Any convertToSimpleType(const Any&, typelib_TypeClass) override { return {}; }

private:
    Reference<XAggregation> m_root;
};

// An Any holding an interface stores the pointer itself, and getValue gives the address of that
// slot, hence the extra dereference. No reference is taken: the result is good only while the Any
// lives.
template <class I> I* as(const Any& any)
{
    return any.hasValue() ? *static_cast<I* const*>(any.getValue()) : nullptr;
}

class ProxyFactoryTest : public ::testing::Test
{
protected:
    ProxyFactoryTest()
    {
        registerBridge();
        m_factory.set(m_library.create("qtoc_FactoryImpl_get_implementation",
                                       comphelper::getProcessComponentContext(), {}),
                      zvq::uno::UNO_QUERY);
    }
    // Declared before m_factory, so it is destroyed after it and the library object still exists
    // when the factory reference is released.
    componentrt::ComponentLibrary m_library{PROXYFACTORY_LIBRARY};
    Reference<XProxyFactory> m_factory;
};

TEST_F(ProxyFactoryTest, ServiceInformation)
{
    Reference<XServiceInfo> info(m_factory, zvq::uno::UNO_QUERY);
    ASSERT_TRUE(info.is());
    EXPECT_EQ(info->getImplementationName(), u"com.kelt.varn.comp.reflection.ProxyFactory");
    EXPECT_TRUE(info->supportsService(u"com.kelt.varn.reflection.ProxyFactory"));
}

TEST_F(ProxyFactoryTest, BaseInterfacesAreAnsweredWithoutTheTarget)
{
    Target* target = new Target;
    Reference<XBridgeTest> held(target);
    Reference<XAggregation> root = m_factory->makeProxy(held);
    // Read after makeProxy, so that queries made while wrapping the target do not count.
    const int before = target->queries;
    for (const Type& type : {XInterface::static_type(), XWeak::static_type(), XAggregation::static_type()})
        EXPECT_TRUE(root->queryAggregation(type).hasValue());
    EXPECT_EQ(target->queries, before);
}

TEST_F(ProxyFactoryTest, CallsReachTheTargetAndASecondQueryFindsTheSameProxy)
{
    Target* target = new Target;
    Reference<XBridgeTest> held(target);
    Reference<XAggregation> root = m_factory->makeProxy(held);
    // Keeping this Any alive keeps the proxy registered, which the second query below depends on
    // to get the same pointer.
    Any first = root->queryAggregation(XBridgeTest::static_type());
    XBridgeTest* proxy = as<XBridgeTest>(first);
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(proxy, static_cast<XBridgeTest*>(target));
    proxy->setName(u"through");
    EXPECT_EQ(target->getName(), u"through");
    Any second = root->queryAggregation(XBridgeTest::static_type());
    EXPECT_EQ(as<XBridgeTest>(second), proxy);
    EXPECT_FALSE(root->queryAggregation(XServiceInfo::static_type()).hasValue()); // unsupported by the target
}

TEST_F(ProxyFactoryTest, DelegatorAnswersAProxysQuery)
{
    Reference<XBridgeTest> held(new Target);
    auto* delegator = new Delegator(m_factory->makeProxy(held));
    Reference<XTypeConverter> aggregate(delegator);
    delegator->attach();
    // Delegator has no XBridgeTest of its own, so the query falls through to the root, which
    // builds a proxy for the target.
    Reference<XBridgeTest> proxy(aggregate, zvq::uno::UNO_QUERY);
    ASSERT_TRUE(proxy.is());
    Reference<XTypeConverter> converter(proxy, zvq::uno::UNO_QUERY); // asked through the proxy's query member
    ASSERT_TRUE(converter.is());
    // Target has no converter, so this text shows that the delegator answered.
    EXPECT_EQ(converter->convertTo(Any(), Type()), Any(OUString(u"delegator")));
}

TEST_F(ProxyFactoryTest, NullTargetAnswersOnlyAsItsBase)
{
    // The root is still created; with no binary target, queryAggregation stops after its base
    // class and returns an empty Any.
    Reference<XAggregation> root = m_factory->makeProxy({});
    ASSERT_TRUE(root.is());
    EXPECT_TRUE(root->queryAggregation(XAggregation::static_type()).hasValue());
    EXPECT_FALSE(root->queryAggregation(XBridgeTest::static_type()).hasValue());
}
} // namespace
