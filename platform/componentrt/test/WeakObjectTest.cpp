/*
 * Checks the lifetime rules of counted objects: weak references, upgrades that race with the last
 * release, and aggregation, where an inner object shares the identity and count of an outer one. A
 * global counter follows the creation and destruction of the test objects, and each test ends with
 * it at zero. Outer owns an Inner and sets itself as its delegator; from then on queries on either
 * object can reach the interfaces of both. The delegator is removed again before Outer gives up
 * the inner object.
 */
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/WeakReference.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zvq::uno;
using com::kelt::varn::lang::EventObject;
using com::kelt::varn::lang::XEventListener;
using com::kelt::varn::lang::XServiceInfo;
using rtl::OUString;

namespace
{
// Counts living Tracked and Inner objects. It is atomic because the last reference may be dropped
// on a reader thread.
std::atomic<int> liveObjects{0};

class Tracked final : public cppu::WeakImplHelper<XEventListener>
{
public:
    Tracked() { ++liveObjects; }
    ~Tracked() override { --liveObjects; }
    void onSourceDisposed(const EventObject&) override {}
};

// Aggregated by Outer: answers XEventListener itself, everything else through its delegator.
class Inner final : public cppu::OWeakAggObject, public XEventListener
{
public:
    Inner() { ++liveObjects; }
    ~Inner() override { --liveObjects; }
    // Both bases declare these three methods, so they are overridden here and passed on to the
    // base that does the counting and delegating.
    Any queryInterface(const Type& type) override { return OWeakAggObject::queryInterface(type); }
    void acquire() noexcept override { OWeakAggObject::acquire(); }
    void release() noexcept override { OWeakAggObject::release(); }
    // Answers for this object without asking the delegator about the listener interface. Outer
    // calls this when its own query fails, so going through queryInterface instead would lead back
    // to Outer without end.
    Any queryAggregation(const Type& type) override
    {
        if (type == XEventListener::static_type())
        {
            // The Any takes the address of an interface pointer, and that pointer must refer to
            // the subobject matching the type, here XEventListener.
            XInterface* self = static_cast<XEventListener*>(this);
            return Any(&self, type);
        }
        return OWeakAggObject::queryAggregation(type);
    }
    void onSourceDisposed(const EventObject&) override { ++disposals; }
    int disposals = 0;
};

class Outer final : public cppu::WeakImplHelper<XServiceInfo>
{
public:
    Outer() : m_inner(new Inner)
    {
        ++m_refCount; // the temporary references below must not delete this half-made object
        m_aggregate.set(Reference<XInterface>(static_cast<cppu::OWeakObject*>(m_inner)), UNO_QUERY);
        // Set after m_aggregate holds the object, since the call goes through that reference.
        m_aggregate->setDelegator(static_cast<cppu::OWeakObject*>(this));
        // A plain decrement brings the count back to zero; release() would delete the object at
        // that point.
        --m_refCount;
    }
    // While a delegator is set, references to Inner are counted on Outer. The link is cut in the
    // body, before the m_aggregate member is destroyed, so that its release reaches Inner and not
    // the dying Outer.
    ~Outer() override { m_aggregate->setDelegator({}); }
    Any queryInterface(const Type& type) override
    {
        // Outer's own interfaces take precedence, XInterface among them, which gives both objects
        // one identity. Whatever Outer lacks is looked up in the aggregate.
        Any own = WeakImplHelper::queryInterface(type);
        return own.hasValue() ? own : m_aggregate->queryAggregation(type);
    }
    OUString getImplementationName() override { return u"test.Outer"; }
    bool supportsService(const OUString&) override { return false; }
    Sequence<OUString> getSupportedServiceNames() override { return {}; }
    sal_Int32 count() const { return m_refCount; }
    // A plain pointer for the test to look at; m_aggregate is what keeps the object alive.
    Inner* m_inner;

private:
    Reference<XAggregation> m_aggregate;
};
} // namespace

TEST(WeakObjectTest, WeakReferenceEmptiesWhenTheObjectGoes)
{
    Reference<XEventListener> strong(new Tracked);
    WeakReference<XEventListener> weak(strong);
    WeakReferenceHelper copy = weak;
    EXPECT_TRUE(weak.get() == strong);
    strong.clear();
    // The object is gone at once, although two weak references to it still exist.
    EXPECT_EQ(liveObjects, 0);
    EXPECT_FALSE(weak.get().is());
    EXPECT_FALSE(copy.get().is());
}

TEST(WeakObjectTest, UpgradeRacingTheLastReleaseNeverSeesFreedMemory)
{
    for (int round = 0; round < 100; ++round)
    {
        Reference<XEventListener> strong(new Tracked);
        WeakReferenceHelper weak{Reference<XInterface>(strong)};
        // Holds the readers back until all three are started, so that their upgrades overlap with
        // the release below.
        std::atomic<bool> go{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back(
                [&]
                {
                    while (!go)
                        std::this_thread::yield();
                    for (int i = 0; i < 50; ++i)
                    {
                        // The upgrade gives either a full reference or an empty one. A full one
                        // keeps the object alive through the call below, even after the main
                        // thread has let go.
                        Reference<XEventListener> live(weak.get(), UNO_QUERY);
                        if (live.is())
                            live->onSourceDisposed({});
                    }
                });
        go = true;
        strong.clear();
        for (auto& reader : readers)
            reader.join();
        // With the readers joined, no strong reference is left, so the upgrade must fail.
        EXPECT_FALSE(weak.get().is());
    }
    EXPECT_EQ(liveObjects, 0);
}

TEST(WeakObjectTest, AggregateAnswersThroughItsDelegator)
{
    {
        // The inner block drops all references before the final count is checked.
        Reference<XServiceInfo> outer(new Outer);
        auto* outerObject = static_cast<Outer*>(outer.get());
        // Outer does not implement XEventListener, so this query is answered by the aggregate.
        Reference<XEventListener> inner(outer, UNO_QUERY);
        ASSERT_TRUE(inner.is());
        EXPECT_EQ(inner.get(), static_cast<XEventListener*>(outerObject->m_inner));
        EXPECT_TRUE(inner == outer); // one identity: the delegator's
        // One count comes from outer and one from inner, because Inner passes its counting on to
        // the delegator.
        EXPECT_EQ(outerObject->count(), 2);
        // Inner does not know XServiceInfo; the query goes through the delegator and ends at
        // Outer.
        Reference<XServiceInfo> back(inner, UNO_QUERY);
        EXPECT_EQ(back->getImplementationName(), u"test.Outer");
        inner->onSourceDisposed({});
        EXPECT_EQ(outerObject->m_inner->disposals, 1);
    }
    EXPECT_EQ(liveObjects, 0);
}
