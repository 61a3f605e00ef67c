/*
 * Drives a C++ object through interface mappings between the environments named "mscx" and "uno"
 * and checks that values, exceptions, queries and identity survive the trip. The fixture opens
 * three environments and the mappings between them; throughBridge chains two mappings, so calls on
 * its result are converted to binary form and back before they reach the object. Other tests skip
 * the object and register hand-made interfaces and mappings, watching the free callbacks and
 * reference counts. Raw pointers that come out of a mapping own a reference, so each test must
 * release them or hand them to a Reference without acquiring again.
 */
#include "bridge/BridgeTestInterface.hpp"

#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Mapping.hpp"
#include "platform/componentrt/Script.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bridgetest;
using com::kelt::varn::lang::IllegalArgumentException;
using zvq::uno::RuntimeException;
using zvq::uno::Type;

namespace
{
// Target of the bridged calls. Its results depend on the arguments in different ways, so a
// parameter that is dropped, swapped or sent in the wrong direction changes something a test
// compares.
class Impl : public cppu::WeakImplHelper<XBridgeTest>
{
public:
    Any echo(const Any& in, Any& inout, Any& out) override
    {
        // The old value has to be copied before inout is overwritten, because it is the return
        // value.
        Any old = inout;
        inout = in;
        out = in;
        return old;
    }
    // With flag true, inout 21, text "abc" and numbers 1, 2, 5, the sum is 8: inout becomes 42,
    // out becomes 2.0, textOut becomes "cba" and the return value is -8.
    sal_Int64 typed(bool flag, sal_Int16& inout, double& out, const OUString& text, OUString& textOut,
                    const Sequence<sal_Int32>& numbers) override
    {
        sal_Int64 sum = 0;
        for (sal_Int32 n : numbers)
            sum += n;
        // The product is computed as int and narrowed back to 16 bits, so inputs above 16383 no
        // longer fit.
        inout = static_cast<sal_Int16>(inout * 2);
        // Casting before the division keeps the fraction; dividing the integers first would turn 7
        // / 4 into 1 instead of 1.75.
        out = static_cast<double>(sum) / 4;
        // Reverses UTF-16 units, not characters, so it suits text without surrogate pairs.
        std::u16string reversed(text.view().rbegin(), text.view().rend());
        textOut = OUString(reversed);
        return flag ? -sum : sum;
    }
    OUString getName() override { return m_name; }
    void setName(const OUString& name) override { m_name = name; }
    // Does not return normally. Kind 1 throws the exception type that the interface declares, kind
    // 2 the general runtime exception, and any other number a standard C++ exception that does not
    // belong to the component type system.
    void fail(sal_Int32 kind) override
    {
        if (kind == 1)
            throw IllegalArgumentException(u"bad kind", static_cast<cppu::OWeakObject*>(this), 7);
        if (kind == 2)
            throw RuntimeException(u"runtime");
        throw std::runtime_error("plain");
    }
    Holder hold(const Holder& holder) override { return {holder.Name + u"!", holder.Object}; }

private:
    OUString m_name;
};

// Holds one reference to an environment for as long as the object lives.
struct Env
{
    // The context tells environments of the same name apart: "mscx" with a null context and "mscx"
    // with a tag address are two environments.
    explicit Env(const char* name, void* context = nullptr)
    {
        uno_getEnvironment(&env, OUString::createFromAscii(name).handle(), context);
    }
    ~Env()
    {
        // The pointer stays null when the lookup delivers nothing, and release is itself reached
        // through the environment, so it must be checked first.
        if (env)
            env->release(env);
    }
    uno_Environment* env = nullptr;
};

// Holds one reference to the mapping from one environment to another. Both environments must
// already be set when it is built.
struct Map
{
    Map(uno_Environment* from, uno_Environment* to) { uno_getMapping(&mapping, from, to, nullptr); }
    ~Map()
    {
        if (mapping)
            mapping->release(mapping);
    }
    // Returns the object as the target environment sees it, with a reference that the caller has
    // to release. A null object gives null.
    void* map(void* object, const Type& type) const
    {
        // mapInterface needs the full type description, while a Type carries just a reference to
        // one.
        typelib_TypeDescription* desc = nullptr;
        typelib_typedescriptionreference_getDescription(&desc, type.getTypeLibType());
        void* out = nullptr;
        mapping->mapInterface(mapping, &out, object, desc);
        return out;
    }
    uno_Mapping* mapping = nullptr;
};

// A binary interface is a plain struct of function pointers, so release is called through the
// object with the object as its argument. It must not be null.
void releaseBinary(void* object) { static_cast<uno_Interface*>(object)->release(static_cast<uno_Interface*>(object)); }

// Only the address matters, as the context that separates the second C++ environment from the
// first; the value is not read.
int otherTag;

class BridgeTest : public ::testing::Test
{
protected:
    // Runs before each test body but after the fixture's members are built, so the environments
    // and mappings exist before the bridge is registered here.
    void SetUp() override { registerBridge(); }

    // The object seen from a second C++ environment: every call crosses proxy, binary and stub.
    Reference<XBridgeTest> throughBridge(const Reference<XBridgeTest>& object)
    {
        // The object must not be null: null would map to null, and releasing the binary form below
        // would dereference it.
        void* binary = toUno.map(object.get(), XBridgeTest::static_type());
        auto* proxy = static_cast<XBridgeTest*>(toOther.map(binary, XBridgeTest::static_type()));
        // The binary form was needed just to reach the second environment; its reference is given
        // back once the proxy exists.
        releaseBinary(binary);
        // The mapping already counted a reference for the caller. Acquiring again here would leave
        // one count that nobody gives back, and the proxy would outlive the test.
        return Reference<XBridgeTest>(proxy, zvq::uno::SAL_NO_ACQUIRE);
    }

    // Declaration order matters: the mappings read the environment pointers while they are
    // constructed, and reverse destruction releases the mappings before the environments.
    Env cpp{"mscx"};
    Env uno{"uno"};
    Env other{"mscx", &otherTag};
    Map toUno{cpp.env, uno.env};
    Map toCpp{uno.env, cpp.env};
    Map toOther{uno.env, other.env};
};

TEST_F(BridgeTest, ObjectMappedToUnoAndBackIsItselfAndMappedTwiceOneProxy)
{
    Reference<XBridgeTest> object(new Impl);
    void* first = toUno.map(object.get(), XBridgeTest::static_type());
    // Mapping the same object again must find the existing binary form. The pointers are equal,
    // yet each call added a reference, so both are released below.
    void* second = toUno.map(object.get(), XBridgeTest::static_type());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    auto* back = static_cast<XBridgeTest*>(toCpp.map(first, XBridgeTest::static_type()));
    EXPECT_EQ(back, object.get());
    // Although this is the original object and not a proxy, the mapping still added a reference to
    // it.
    back->release();
    releaseBinary(first);
    releaseBinary(second);
    EXPECT_EQ(toUno.map(nullptr, XBridgeTest::static_type()), nullptr);
}

// Sends each value through the in, in-out and out directions in one call and expects it back
// equal, with the previous in-out content as the return value.
TEST_F(BridgeTest, EchoRoundTripsEveryValueKind)
{
    Reference<XBridgeTest> proxy = throughBridge(new Impl);
    Reference<XInterface> local(static_cast<cppu::OWeakObject*>(new Impl));
    // The casts fix the exact type stored in each Any, since a plain literal would choose the type
    // by its own C++ type. The later entries nest interfaces in structs, and the last is an empty
    // Any.
    const std::vector<Any> values{Any(true),
                                  Any(u'x'),
                                  Any(sal_Int8(-8)),
                                  Any(sal_Int16(-16)),
                                  Any(sal_uInt16(16)),
                                  Any(sal_Int32(-32)),
                                  Any(sal_uInt32(32)),
                                  Any(sal_Int64(-64)),
                                  Any(sal_uInt64(64)),
                                  Any(1.5f),
                                  Any(2.25),
                                  Any(OUString(u"text")),
                                  Any(XBridgeTest::static_type()),
                                  Any(Sequence<OUString>{u"a", u"b"}),
                                  Any(Holder{u"held", local}),
                                  Any(com::kelt::varn::beans::PropertyValue{u"p", 1, Any(local), {}}),
                                  Any(local),
                                  Any()};
    for (const Any& value : values)
    {
        SCOPED_TRACE(std::string(value.getValueTypeName().view().begin(), value.getValueTypeName().view().end()));
        // Both targets start out filled, so the bridge has to replace existing content of another
        // type and not just fill an empty Any.
        Any inout(sal_Int32(5));
        Any out(OUString(u"stale"));
        Any old = proxy->echo(value, inout, out);
        EXPECT_EQ(old, Any(sal_Int32(5)));
        EXPECT_EQ(inout, value);
        EXPECT_EQ(out, value);
    }
    Any inout;
    Any out;
    proxy->echo(Any(local), inout, out);
    // For an interface, getValue points to the stored interface pointer, hence the extra
    // dereference.
    EXPECT_EQ(*static_cast<XInterface* const*>(out.getValue()), local.get()); // the original, not a proxy
}

TEST_F(BridgeTest, TypedParametersAndAttributeCrossTheBridge)
{
    Reference<XBridgeTest> proxy = throughBridge(new Impl);
    sal_Int16 inout = 21;
    double out = 0;
    // Starts with content, so the out parameter must replace a string that is already there.
    OUString textOut(u"old");
    EXPECT_EQ(proxy->typed(true, inout, out, u"abc", textOut, {1, 2, 5}), -8);
    EXPECT_EQ(inout, 42);
    EXPECT_DOUBLE_EQ(out, 2.0);
    EXPECT_EQ(textOut, u"cba");
    // The setter and the getter are separate bridged calls; the name is kept in the object between
    // them.
    proxy->setName(u"named");
    EXPECT_EQ(proxy->getName(), u"named");
}

TEST_F(BridgeTest, ExceptionsArriveAsTheirDeclaredType)
{
    Reference<XBridgeTest> proxy = throughBridge(new Impl);
    try
    {
        proxy->fail(1);
        FAIL() << "no exception";
    }
    catch (const IllegalArgumentException& e)
    {
        EXPECT_EQ(e.Message, u"bad kind");
        EXPECT_EQ(e.ArgumentPosition, 7);
        // The context was set to the throwing object, so this shows that an interface inside an
        // exception is mapped as well.
        EXPECT_TRUE(e.Context.is());
    }
    EXPECT_THROW(proxy->fail(2), RuntimeException);
    try
    {
        // Kind 3 throws a standard exception, which has no description of its own on the binary
        // side. It is expected as a RuntimeException that carries the what() text as its message.
        proxy->fail(3);
        FAIL() << "no exception";
    }
    catch (const RuntimeException& e)
    {
        EXPECT_EQ(e.Message, u"plain");
    }
}

TEST_F(BridgeTest, QueriesThroughTheBridgeAnswerForTheWholeObject)
{
    Reference<XBridgeTest> proxy = throughBridge(new Impl);
    Reference<zvq::uno::XWeak> weak(proxy, zvq::uno::UNO_QUERY);
    EXPECT_TRUE(weak.is());
    // The two references have different interface types, but they must compare equal because they
    // lead to the same object.
    EXPECT_TRUE(weak == proxy);
    // An interface the object does not implement must give an empty reference, not a proxy that
    // fails when it is called.
    EXPECT_FALSE(Reference<zvq::uno::XAggregation>(proxy, zvq::uno::UNO_QUERY).is());
}

// Converts a nested value to binary form and back without any method call, so just the data
// conversion is at work. The second holder has a null object, which must pass through as null.
TEST_F(BridgeTest, DataConversionMapsInterfacesInAStructInASequenceInAnAny)
{
    Reference<XInterface> local(static_cast<cppu::OWeakObject*>(new Impl));
    Any value(Sequence<Holder>{Holder{u"one", local}, Holder{u"two", nullptr}});
    uno_Any binary;
    typelib_TypeDescriptionReference* anyType = cppu::UnoType<Any>::get().getTypeLibType();
    uno_type_copyAndConvertData(&binary, &value, anyType, toUno.mapping);
    // For a sequence, the data pointer of the any leads to a sequence pointer, which explains the
    // double indirection.
    auto* seq = *static_cast<uno_Sequence**>(binary.pData);
    ASSERT_EQ(seq->nElements, 2);
    // The binary struct has the same layout as Holder, so the C++ type can be used to find the
    // member. The pointer in it is a binary interface, though, so it is read as a plain pointer
    // and not used as a Reference.
    auto* first = reinterpret_cast<Holder*>(uno_sequence_elements(seq));
    void* binaryObject = *reinterpret_cast<void**>(&first->Object);
    EXPECT_NE(binaryObject, nullptr);
    EXPECT_NE(binaryObject, static_cast<void*>(local.get()));
    Any back;
    // The conversion builds its result in raw storage and does not destroy what is there, so the
    // constructed any is torn down first.
    uno_any_destruct(&back, &cpp_release);
    uno_type_copyAndConvertData(&back, &binary, anyType, toCpp.mapping);
    // With a null release function, interfaces inside the value are released as binary ones, which
    // suits the form held here.
    uno_any_destruct(&binary, nullptr);
    EXPECT_EQ(back, value);
    EXPECT_EQ(back.get<Sequence<Holder>>()[0].Object.get(), local.get());
}

// A binary interface on the stack: it just counts, and reaching zero deletes nothing. It has no
// dispatch function, so it can be registered and released but not called.
struct Fake : uno_Interface
{
    // Starts at one for the reference the test itself holds.
    int count = 1;
    static void acquireFake(uno_Interface* self) { ++static_cast<Fake*>(self)->count; }
    static void releaseFake(uno_Interface* self) { --static_cast<Fake*>(self)->count; }
    Fake() : uno_Interface{&acquireFake, &releaseFake, nullptr} {}
};

// Records the proxies passed to the free callback, in order. It is global because the callback is
// a plain function pointer without user data.
std::vector<void*> freed;
void freeFake(uno_ExtEnvironment*, void* proxy) { freed.push_back(proxy); }

// Registers two proxies under one object id and type. The environment keeps the first, and a
// single revocation afterwards ends its registration.
TEST_F(BridgeTest, SecondProxyRegistrationHandsBackTheFirstAndRevokingFreesIt)
{
    // The list outlives a single run of the test, so entries from an earlier run would upset the
    // comparisons.
    freed.clear();
    Fake first;
    Fake second;
    uno_ExtEnvironment* env = uno.env->pExtEnv;
    OUString oid(u"fake;oid");
    typelib_TypeDescription* type = XInterface::static_type().getTypeLibType()->pType.load();
    // The slot is passed by address because registration may swap in a different pointer.
    void* slot = &first;
    env->registerProxyInterface(env, &slot, &freeFake, oid.handle(), type);
    EXPECT_EQ(slot, &first);
    slot = &second;
    // The id and type are taken, so the slot is turned back to the first proxy, which gains a
    // reference (1 + 1 = 2), and the second goes to the free callback.
    env->registerProxyInterface(env, &slot, &freeFake, oid.handle(), type);
    EXPECT_EQ(slot, &first);
    EXPECT_EQ(first.count, 2);
    EXPECT_EQ(freed, std::vector<void*>{&second});
    void* found = nullptr;
    env->getRegisteredInterface(env, &found, oid.handle(), type);
    EXPECT_EQ(found, &first);
    rtl_uString* registeredOid = nullptr;
    env->getObjectIdentifier(env, &registeredOid, &first);
    EXPECT_EQ(OUString(registeredOid), u"fake;oid");
    // The identifier came with a reference of its own, and the OUString above counted separately.
    rtl_uString_release(registeredOid);
    env->revokeInterface(env, &first);
    EXPECT_EQ(freed, (std::vector<void*>{&second, &first}));
    // The variable still holds the first proxy from the earlier lookup, so a null here must have
    // been written by this call.
    env->getRegisteredInterface(env, &found, oid.handle(), type);
    EXPECT_EQ(found, nullptr);
}

// Mapping whose acquire and release do nothing, so it can live on the stack, and which maps each
// object to null.
struct FakeMapping : uno_Mapping
{
    static void noop(uno_Mapping*) {}
    static void noMap(uno_Mapping*, void** out, void*, typelib_InterfaceTypeDescription*) { *out = nullptr; }
    FakeMapping() : uno_Mapping{&noop, &noop, &noMap} {}
};

std::vector<uno_Mapping*> freedMappings;
void freeMapping(uno_Mapping* mapping) { freedMappings.push_back(mapping); }

TEST_F(BridgeTest, MappingRegistrationHandsBackTheEarlierOneAndCanBeRepeatedAfterRevoking)
{
    freedMappings.clear();
    FakeMapping first;
    FakeMapping second;
    // The purpose keeps these entries apart from the mapping the fixture obtained for the same two
    // environments with a null purpose.
    OUString purpose(u"fake");
    uno_Mapping* slot = &first;
    uno_registerMapping(&slot, &freeMapping, cpp.env, uno.env, purpose.handle());
    slot = &second;
    // As with proxies, the later registration loses: the slot is turned back to the first mapping
    // and the second is freed.
    uno_registerMapping(&slot, &freeMapping, cpp.env, uno.env, purpose.handle());
    EXPECT_EQ(slot, &first);
    EXPECT_EQ(freedMappings, std::vector<uno_Mapping*>{&second});
    uno_Mapping* found = nullptr;
    uno_getMapping(&found, cpp.env, uno.env, purpose.handle());
    EXPECT_EQ(found, &first);
    uno_revokeMapping(&first);
    EXPECT_EQ(freedMappings, (std::vector<uno_Mapping*>{&second, &first}));
    found = nullptr;
    uno_getMapping(&found, cpp.env, uno.env, purpose.handle());
    EXPECT_EQ(found, nullptr);
    // Revoking must leave no trace that blocks the same mapping from being registered again.
    slot = &first;
    uno_registerMapping(&slot, &freeMapping, cpp.env, uno.env, purpose.handle());
    uno_getMapping(&found, cpp.env, uno.env, purpose.handle());
    EXPECT_EQ(found, &first);
    uno_revokeMapping(&first);
    // Three frees in total: the second mapping when it was turned away, and the first at each of
    // its two revocations.
    EXPECT_EQ(freedMappings.size(), 3u);
}

TEST_F(BridgeTest, MappingByNameAndThroughUno)
{
    uno_Mapping* byName = nullptr;
    uno_getMappingByName(&byName, OUString(u"mscx").handle(), OUString(u"uno").handle(), nullptr);
    // Looking up by name must find the very mapping the fixture holds, not a new one for the same
    // pair. It still brings a reference, released on the next line.
    EXPECT_EQ(byName, toUno.mapping);
    byName->release(byName);
    Map chained(cpp.env, other.env); // two C++ environments meet through "uno"
    Reference<XBridgeTest> object(new Impl);
    auto* proxy = static_cast<XBridgeTest*>(chained.map(object.get(), XBridgeTest::static_type()));
    ASSERT_NE(proxy, nullptr);
    EXPECT_NE(proxy, object.get());
    proxy->setName(u"chained");
    EXPECT_EQ(object->getName(), u"chained");
    // The proxy is held as a raw pointer here, so the reference from the mapping is released by
    // hand.
    proxy->release();
}

TEST_F(BridgeTest, InterfaceDescriptionsKnowTheirBasesAndPositions)
{
    EXPECT_TRUE(XInterface::static_type().isAssignableFrom(XBridgeTest::static_type()));
    EXPECT_FALSE(XBridgeTest::static_type().isAssignableFrom(XInterface::static_type()));
    // Impl supports XWeak, but the interface XBridgeTest does not derive from it; assignability
    // looks at the interface type, not at the object.
    EXPECT_FALSE(zvq::uno::XWeak::static_type().isAssignableFrom(XBridgeTest::static_type()));
    typelib_TypeDescription* desc = XBridgeTest::static_type().getTypeLibType()->pType.load();
    // The address is passed because completing a description may replace the pointer. The member
    // list is read after that.
    ASSERT_TRUE(typelib_typedescription_complete(&desc));
    // Members of the base come first: three from XInterface at positions 0 to 2, then echo 3,
    // typed 4, Name 5, fail 6 and hold 7. The attribute counts once, although it has a getter and
    // a setter.
    ASSERT_EQ(desc->nAllMembers, 8);
    typelib_TypeDescription* name = desc->ppAllMembers[5]->pType.load();
    EXPECT_EQ(name->eTypeClass, typelib_TypeClass_INTERFACE_ATTRIBUTE);
    EXPECT_EQ(OUString(name->pTypeName), u"bridgetest.XBridgeTest::Name");
    EXPECT_EQ(OUString(name->pMemberName), u"Name");
    typelib_TypeDescription* typed = desc->ppAllMembers[4]->pType.load();
    EXPECT_EQ(typed->nPosition, 4);
    ASSERT_EQ(typed->nParams, 6);
    // Parameter 1 is the in-out number and parameter 2 the out-only double.
    EXPECT_TRUE(typed->pParams[1].bIn && typed->pParams[1].bOut);
    EXPECT_TRUE(!typed->pParams[2].bIn && typed->pParams[2].bOut);
    typelib_TypeDescription* byName = nullptr;
    typelib_typedescription_getByName(&byName, OUString(u"bridgetest.XBridgeTest::fail").handle());
    ASSERT_NE(byName, nullptr);
    // Just the declared exception is listed; the runtime exceptions that fail can also raise are
    // not part of the description.
    ASSERT_EQ(byName->nExceptions, 1);
    EXPECT_EQ(OUString(byName->ppExceptions[0]->pTypeName), u"com.kelt.varn.lang.IllegalArgumentException");
}

// Implements two interfaces in one object, so a query from one to the other can be tested through
// the proxy.
class Invocation : public cppu::WeakImplHelper<com::kelt::varn::script::XInvocation,
                                                 com::kelt::varn::script::XTypeConverter>
{
public:
    Reference<XInterface> getIntrospection() override { return {}; }
    Any invoke(const OUString& name, const Sequence<Any>& params, Sequence<sal_Int16>& outIndices,
               Sequence<Any>& outValues) override
    {
        // The inner exception travels as data in an Any within the outer one, so both have to be
        // converted.
        if (name == u"fail")
            throw com::kelt::varn::reflection::InvocationTargetException(
                u"wrapped", nullptr, Any(IllegalArgumentException(u"inner", nullptr, 2)));
        // Fills both out sequences and returns the argument count, which lets the caller check
        // that all three come back.
        outIndices = {1};
        outValues = {Any(name)};
        return Any(params.getLength());
    }
    void setValue(const OUString& name, const Any&) override
    {
        throw com::kelt::varn::beans::UnknownPropertyException(name);
    }
    Any getValue(const OUString& name) override { return Any(name); }
    bool hasMethod(const OUString&) override { return true; }
    bool hasProperty(const OUString&) override { return false; }
    Any convertTo(const Any& value, const Type&) override { return value; }
    // Returns the number of the type class it received, showing whether the enum value arrived
    // unchanged.
    Any convertToSimpleType(const Any&, typelib_TypeClass typeClass) override { return Any(sal_Int32(typeClass)); }
};

TEST_F(BridgeTest, InvocationAndConverterCrossTheBridge)
{
    using namespace com::kelt::varn::script;
    Reference<XInvocation> object(new Invocation);
    void* binary = toUno.map(object.get(), XInvocation::static_type());
    Reference<XInvocation> proxy(static_cast<XInvocation*>(toOther.map(binary, XInvocation::static_type())),
                                 zvq::uno::SAL_NO_ACQUIRE);
    releaseBinary(binary);
    Sequence<sal_Int16> indices;
    Sequence<Any> values;
    EXPECT_EQ(proxy->invoke(u"run", {Any(1), Any(2)}, indices, values), Any(sal_Int32(2)));
    EXPECT_EQ(indices, Sequence<sal_Int16>{1});
    EXPECT_EQ(values, Sequence<Any>{Any(OUString(u"run"))});
    EXPECT_EQ(proxy->getValue(u"p"), Any(OUString(u"p")));
    EXPECT_THROW(proxy->setValue(u"p", Any()), com::kelt::varn::beans::UnknownPropertyException);
    try
    {
        proxy->invoke(u"fail", {}, indices, values);
        FAIL() << "no exception";
    }
    catch (const com::kelt::varn::reflection::InvocationTargetException& e)
    {
        EXPECT_EQ(e.TargetException.get<IllegalArgumentException>().ArgumentPosition, 2);
    }
    // The query runs on the proxy, so the second interface is reached through the bridge as well.
    Reference<XTypeConverter> converter(proxy, zvq::uno::UNO_QUERY);
    ASSERT_TRUE(converter.is());
    EXPECT_EQ(converter->convertTo(Any(2.5), cppu::UnoType<double>::get()), Any(2.5));
    EXPECT_EQ(converter->convertToSimpleType(Any(), typelib_TypeClass_LONG), Any(sal_Int32(typelib_TypeClass_LONG)));
}

// Eight threads map one object 200 times each while also creating and dropping proxies, so lookups
// and releases overlap. All threads must see the same binary interface.
TEST_F(BridgeTest, ConcurrentMappingYieldsOneProxyPerObject)
{
    Reference<XBridgeTest> object(new Impl);
    // Sized before the threads start: each thread writes just its own element, so the vector needs
    // no lock and never reallocates.
    std::vector<void*> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because it changes while the threads run. The rest is
    // captured by reference and stays valid until the joins below.
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t]
                             {
                                 for (int i = 0; i < 200; ++i)
                                 {
                                     void* binary = toUno.map(object.get(), XBridgeTest::static_type());
                                     Reference<XBridgeTest> proxy = throughBridge(object);
                                     EXPECT_EQ(proxy->getName(), u"");
                                     // Each thread keeps its first reference until the end.
                                     // Without that the binary form could be freed between rounds,
                                     // and the saved addresses could not be compared.
                                     if (i == 0)
                                         seen[t] = binary;
                                     else
                                         releaseBinary(binary);
                                 }
                             });
    for (std::thread& thread : threads)
        thread.join();
    for (void* binary : seen)
        EXPECT_EQ(binary, seen[0]);
    for (void* binary : seen)
        releaseBinary(binary);
}
} // namespace
