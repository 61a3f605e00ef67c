/*
 * Sends a C++ object through a purpose environment and checks what survives the trip. Env and Map
 * each hold one environment or mapping and release it on destruction. PurposeTest chains four
 * mappings, from C++ to uno, into the purpose environment, out to a second uno and on to a second
 * C++ environment, so a call on the last proxy travels back along the chain to Impl. ProbeTest
 * instead drives a binary proxy through its dispatcher, to observe the probe callbacks and the
 * exception slot directly.
 */
#include "platform/componentrt/test/bridge/BridgeTestInterface.hpp"

#include "components/runtime/purpenvhelper/PurposeEnvironment.hpp"
#include "platform/componentrt/ImplHelper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bridgetest;
using com::kelt::varn::lang::IllegalArgumentException;
using zvq::uno::RuntimeException;
using zvq::uno::Type;

namespace
{
class Impl : public cppu::WeakImplHelper<XBridgeTest>
{
public:
    Any echo(const Any& in, Any& inout, Any& out) override
    {
        // The old value is saved before inout is overwritten. With in "x" and inout holding an
        // object, the object is returned and both inout and out end up as "x".
        Any old = inout;
        inout = in;
        out = in;
        return old;
    }
    sal_Int64 typed(bool flag, sal_Int16& inout, double& out, const OUString&, OUString& textOut,
                    const Sequence<sal_Int32>& numbers) override
    {
        // Each result depends on a different input, so a lost or swapped argument shows: true, 21
        // and {1, 2, 5} give 1, 42 and 3.0.
        inout = static_cast<sal_Int16>(inout * 2);
        out = numbers.getLength();
        textOut = u"done";
        return flag ? 1 : 0;
    }
    OUString getName() override { return m_name; }
    void setName(const OUString& name) override { m_name = name; }
    void fail(sal_Int32 kind) override
    {
        // Kind 1 puts this object into the exception as its context, so the exception itself
        // carries an interface that has to be mapped on the way back.
        if (kind == 1)
            throw IllegalArgumentException(u"bad kind", static_cast<cppu::OWeakObject*>(this), 7);
        throw RuntimeException(u"runtime");
    }
    Holder hold(const Holder& holder) override { return {holder.Name + u"!", holder.Object}; }

private:
    OUString m_name;
};

struct Env
{
    Env(const char* name, void* context) { uno_getEnvironment(&env, OUString::createFromAscii(name).handle(), context); }
    ~Env()
    {
        if (env)
            env->release(env);
    }
    uno_Environment* env = nullptr;
};

// The caller owns the returned description and must release it.
typelib_TypeDescription* describe(const Type& type)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, type.getTypeLibType());
    return desc;
}

struct Map
{
    Map(uno_Environment* from, uno_Environment* to) { uno_getMapping(&mapping, from, to, nullptr); }
    ~Map()
    {
        if (mapping)
            mapping->release(mapping);
    }
    // The result carries a reference that belongs to the caller, even when the same pointer was
    // handed out before.
    void* map(void* object) const
    {
        typelib_TypeDescription* desc = describe(XBridgeTest::static_type());
        void* out = nullptr;
        mapping->mapInterface(mapping, &out, object, desc);
        typelib_typedescription_release(desc);
        return out;
    }
    uno_Mapping* mapping = nullptr;
};

uno_Interface* binary(void* object) { return static_cast<uno_Interface*>(object); }

// Their addresses serve as contexts, which keeps the two "uno" environments, and likewise the two
// C++ ones, apart although their names are equal.
int tagA, tagPurpose, tagB, tagCpp;

// The object crosses "uno" -> purpose environment -> a second "uno" -> a second C++ environment, so
// every call goes through two forwarding proxies of the purpose environment's mappings.
class PurposeTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        registerBridge();
        ASSERT_NE(purpose.env, nullptr);
    }

    Reference<XBridgeTest> throughPurpose(const Reference<XBridgeTest>& object)
    {
        void* x = toUno.map(object.get());
        void* p = into.map(x);
        void* q = outOf.map(p);
        auto* proxy = static_cast<XBridgeTest*>(toCpp.map(q));
        // Only the intermediate references are dropped; each later proxy keeps what it forwards to
        // alive.
        for (void* held : {x, p, q})
            binary(held)->release(binary(held));
        // The mapping already handed over a reference, so acquiring another one here would leak
        // the proxy.
        return Reference<XBridgeTest>(proxy, zvq::uno::SAL_NO_ACQUIRE);
    }

    // Environments are declared before the mappings that use them: they must exist when the
    // mappings are built, and destruction in reverse order releases the mappings first.
    Env cpp{"mscx", nullptr};
    Env uno{"uno", &tagA};
    Env purpose{GetParam(), &tagPurpose};
    Env back{"uno", &tagB};
    Env other{"mscx", &tagCpp};
    Map toUno{cpp.env, uno.env};
    Map into{uno.env, purpose.env};
    Map outOf{purpose.env, back.env};
    Map toCpp{back.env, other.env};
};

TEST_P(PurposeTest, NullMapsToNullAndClearsTheSlot)
{
    Reference<XBridgeTest> object(new Impl);
    void* x = toUno.map(object.get());
    void* slot = into.map(x);
    ASSERT_NE(slot, nullptr);
    typelib_TypeDescription* desc = describe(XBridgeTest::static_type());
    // The slot goes in holding the proxy, and the call itself releases it, so the test must not
    // release it again.
    into.mapping->mapInterface(into.mapping, &slot, nullptr, desc);
    typelib_typedescription_release(desc);
    EXPECT_EQ(slot, nullptr);
    binary(x)->release(binary(x));
}

TEST_P(PurposeTest, ObjectMappedTwiceGivesOneProxyAndMapsBackToItself)
{
    Reference<XBridgeTest> object(new Impl);
    void* x = toUno.map(object.get());
    void* first = into.map(x);
    void* second = into.map(x);
    EXPECT_NE(first, x);
    EXPECT_EQ(first, second);
    // Going back must find x under the identifier it already has in uno, instead of wrapping the
    // proxy in another proxy.
    Map home(purpose.env, uno.env);
    void* original = home.map(first);
    EXPECT_EQ(original, x);
    // Four map results mean four references, although they are only two distinct pointers.
    for (void* held : {x, first, second, original})
        binary(held)->release(binary(held));
}

TEST_P(PurposeTest, ProxyAcquiredAfterItsCountReachedZeroRegistersAgain)
{
    Reference<XBridgeTest> object(new Impl);
    void* x = toUno.map(object.get());
    uno_Interface* p = binary(into.map(x));
    uno_ExtEnvironment* ext = purpose.env->pExtEnv;
    rtl_uString* oid = nullptr;
    ext->getObjectIdentifier(ext, &oid, p);
    typelib_TypeDescription* desc = describe(XBridgeTest::static_type());
    void* again = p;
    // This extra registration keeps p listed while its count is 0, so it is not freed and can be
    // acquired again. The callback does nothing, as the test holds no resource for it.
    ext->registerProxyInterface(ext, &again, [](uno_ExtEnvironment*, void*) {}, oid, desc); // a second registration
    p->release(p);   // count 0: one registration revoked
    p->acquire(p);   // registers again
    // Takes away one registration. Two were made and one was revoked at count 0, so the lookup
    // below can find p only if the acquire added one.
    ext->revokeInterface(ext, p);
    void* found = nullptr;
    ext->getRegisteredInterface(ext, &found, oid, desc);
    EXPECT_EQ(found, p);
    // A successful lookup hands out its own reference, separate from the one the acquire restored.
    if (found)
        p->release(p);
    p->release(p);
    typelib_typedescription_release(desc);
    rtl_uString_release(oid);
    binary(x)->release(binary(x));
}

TEST_P(PurposeTest, ValuesAttributesAndInterfacesCrossBothProxies)
{
    Reference<XBridgeTest> proxy = throughPurpose(new Impl);
    sal_Int16 inout = 21;
    double out = 0;
    OUString textOut(u"old");
    EXPECT_EQ(proxy->typed(true, inout, out, u"abc", textOut, {1, 2, 5}), 1);
    EXPECT_EQ(inout, 42);
    EXPECT_DOUBLE_EQ(out, 3.0);
    EXPECT_EQ(textOut, u"done");

    proxy->setName(u"named");
    EXPECT_EQ(proxy->getName(), u"named");

    Reference<XInterface> local(static_cast<cppu::OWeakObject*>(new Impl));
    Any inoutAny(local);
    // Starts with an unrelated value, so a result that was never written back would be noticed.
    Any outAny(sal_Int32(3));
    Any old = proxy->echo(Any(OUString(u"x")), inoutAny, outAny);
    EXPECT_EQ(old, Any(local)); // the in-out interface came back as the original
    EXPECT_EQ(inoutAny, Any(OUString(u"x")));
    proxy->echo(Any(local), inoutAny, outAny);
    // Compares the raw pointer stored in the Any: the local object must come back itself, not as a
    // proxy for it.
    EXPECT_EQ(*static_cast<XInterface* const*>(outAny.getValue()), local.get());

    Holder held = proxy->hold({u"h", local});
    EXPECT_EQ(held.Name, u"h!");
    EXPECT_EQ(held.Object.get(), local.get());
}

TEST_P(PurposeTest, ExceptionsComeBackConverted)
{
    Reference<XBridgeTest> object(new Impl);
    Reference<XBridgeTest> proxy = throughPurpose(object);
    try
    {
        proxy->fail(1);
        FAIL() << "no exception";
    }
    catch (const IllegalArgumentException& e)
    {
        EXPECT_EQ(e.Message, u"bad kind");
        EXPECT_EQ(e.ArgumentPosition, 7);
        EXPECT_TRUE(e.Context.is()); // a proxy in this C++ environment
    }
    // Any kind other than 1 raises the plain runtime exception.
    EXPECT_THROW(proxy->fail(2), RuntimeException);
}

INSTANTIATE_TEST_SUITE_P(LogAndUnsafe, PurposeTest, ::testing::Values("uno:log", "uno:unsafe"));

struct ProbeCall
{
    bool pre;
    std::string member;
};
std::vector<ProbeCall> probed;

void recordProbe(bool pre, void*, void* context, _typelib_TypeDescriptionReference*, _typelib_MethodParameter*,
                 sal_Int32, const _typelib_TypeDescription* member, void*, void*[], uno_Any**)
{
    EXPECT_EQ(context, &probed);
    const std::u16string_view name = OUString(member->pTypeName).view();
    // Keeps what follows the last colon, so "a.X::acquire" is recorded as "acquire"; a name
    // without a colon is kept whole.
    probed.push_back({pre, std::string(name.substr(name.rfind(u':') + 1).begin(), name.end())});
}

TEST(ProbeTest, EveryAcquireReleaseAndCallIsProbedOnceBeforeAndOnceAfter)
{
    registerBridge();
    static int tagProbeUno, tagProbeLog;
    Env cpp{"mscx", nullptr};
    Env uno{"uno", &tagProbeUno};
    Env log{"uno:log", &tagProbeLog};
    Map toUno{cpp.env, uno.env};
    uno_Mapping* mapping = nullptr;
    // Created directly because uno_getMapping has no parameter for a probe. The address of probed
    // comes back as the context in each callback.
    cppu::helper::purpenv::createMapping(&mapping, uno.env, log.env, &recordProbe, &probed);

    Reference<XBridgeTest> object(new Impl);
    object->setName(u"probed");
    void* x = toUno.map(object.get());
    typelib_TypeDescription* desc = describe(XBridgeTest::static_type());
    void* out = nullptr;
    mapping->mapInterface(mapping, &out, x, desc);
    uno_Interface* p = binary(out);
    // Drops whatever was recorded while the proxy was made, so the list starts with the acquire
    // below.
    probed.clear();

    p->acquire(p);
    p->release(p);
    typelib_TypeDescription* attribute = nullptr;
    // Entry 5 must be the Name attribute, as the expected list relies on it; reordering the
    // interface's members would break this test.
    typelib_typedescriptionreference_getDescription(&attribute, desc->ppAllMembers[5]);
    rtl_uString* name = nullptr;
    uno_Any exceptionStore;
    uno_Any* exception = &exceptionStore;
    // A return slot without arguments makes this a read of the attribute. The exception pointer
    // goes in aimed at storage and comes back null when the call succeeded.
    p->pDispatcher(p, attribute, &name, nullptr, &exception);
    EXPECT_EQ(exception, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(OUString(name), u"probed");
    rtl_uString_release(name);

    const std::vector<std::pair<bool, std::string>> expected{
        {true, "acquire"}, {false, "acquire"}, {true, "release"}, {false, "release"}, {true, "Name"}, {false, "Name"}};
    // A fatal check, because the loop indexes probed by the expected size.
    ASSERT_EQ(probed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(probed[i].pre, expected[i].first) << i;
        EXPECT_EQ(probed[i].member, expected[i].second) << i;
    }
    // This release comes after the comparison, since it is probed as well and would add entries.
    p->release(p);
    typelib_typedescription_release(attribute);
    typelib_typedescription_release(desc);
    binary(x)->release(binary(x));
    mapping->release(mapping);
}

// A member neither method nor attribute is refused in the exception slot.
TEST(ProbeTest, UnknownMemberKindRaisesRuntimeException)
{
    registerBridge();
    static int tagUno, tagLog;
    Env cpp{"mscx", nullptr};
    Env uno{"uno", &tagUno};
    Env log{"uno:unsafe", &tagLog};
    Map toUno{cpp.env, uno.env};
    Map into{uno.env, log.env};
    Reference<XBridgeTest> object(new Impl);
    void* x = toUno.map(object.get());
    uno_Interface* p = binary(into.map(x));
    typelib_TypeDescription* desc = describe(XBridgeTest::static_type());
    uno_Any exceptionStore;
    uno_Any* exception = &exceptionStore;
    // Passes the description of the interface itself, which is neither method nor attribute. Null
    // return and argument slots are enough because the call is refused before it reaches the
    // object.
    p->pDispatcher(p, desc, nullptr, nullptr, &exception);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(OUString(exception->pType->pTypeName), u"zvq.uno.RuntimeException");
    // The exception was constructed in the caller's storage, so the caller has to destroy it.
    uno_any_destruct(exception, nullptr);
    typelib_typedescription_release(desc);
    p->release(p);
    binary(x)->release(binary(x));
}
} // namespace
