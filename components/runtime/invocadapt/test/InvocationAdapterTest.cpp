/*
 * Checks the adapter factory from the outside: typed calls on a bridge test interface go through
 * an adapter to Receiver, a scripted object that records what reaches it, and its answers come
 * back converted to the declared types. FakeConverter plays the converter service and logs text
 * conversions in a shared list, so a test can tell a direct assignment from a converted one. The
 * fixture registers the converter before it creates the factory, because creation fails without
 * it. A test scripts the receiver first, then calls through adapt(), then compares results,
 * recorded calls and conversions.
 */
#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Script.hpp"
#include "platform/componentrt/StandInContext.hpp"
#include "platform/componentrt/test/bridge/BridgeTestInterface.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace bridgetest;
using com::kelt::varn::lang::IllegalArgumentException;
using com::kelt::varn::lang::XServiceInfo;
using com::kelt::varn::reflection::InvocationTargetException;
using com::kelt::varn::script::CannotConvertException;
using com::kelt::varn::script::XInvocation;
using com::kelt::varn::script::XInvocationAdapterFactory;
using com::kelt::varn::script::XTypeConverter;
using zvq::uno::RuntimeException;
using zvq::uno::Type;

namespace
{
std::string text(const OUString& s) { return {s.view().begin(), s.view().end()}; }

// The converter is created by the registered service function, out of a test's reach, so its log
// lives here and the fixture's constructor empties it. Only text input is logged; a number turned
// into text leaves no entry.
std::vector<std::string> conversions;

// Converts numbers to text and text of digits to numbers; "refuse" cannot be converted and
// "break" makes the converter itself fail.
class FakeConverter final : public cppu::WeakImplHelper<XTypeConverter>
{
public:
    // Text is tried first. Text with a target other than short or hyper falls through to the final
    // throw, because it does not extract as a number either.
    Any convertTo(const Any& value, const Type& type) override
    {
        OUString str;
        sal_Int32 number = 0;
        if (value >>= str)
        {
            // Logged before the outcome is decided, so a refused or broken conversion leaves an
            // entry as well.
            conversions.push_back(text(str) + " -> " + text(type.getTypeName()));
            if (str == u"refuse")
                throw CannotConvertException(u"not a number", {}, type.getTypeClass(), 0, 0);
            if (str == u"break")
                throw RuntimeException(u"converter broke");
            if (type.getTypeClass() == typelib_TypeClass_SHORT)
                return Any(static_cast<sal_Int16>(std::stoi(text(str))));
            if (type.getTypeClass() == typelib_TypeClass_HYPER)
                return Any(str); // a converter that answers the wrong type
        }
        // One character, '0' + number, limits this rule to 0 through 9: 3 becomes "#3". A double
        // such as 2.0 does not extract into a sal_Int32 and ends at "no rule".
        if ((value >>= number) && type.getTypeClass() == typelib_TypeClass_STRING)
            return Any(OUString(std::u16string(u"#") + std::u16string(1, static_cast<char16_t>(u'0' + number))));
        throw CannotConvertException(u"no rule", {}, type.getTypeClass(), 0, 0);
    }
    Any convertToSimpleType(const Any&, typelib_TypeClass) override { return {}; }
};

// One recorded call. Attribute access shares the list with method calls and is told apart by a
// "get " or "set " prefix; a value being set is the single entry of params.
struct Invoked
{
    std::string name;
    Sequence<Any> params;
};

// An object offering only dynamic invocation; each test scripts its answers.
class Receiver final : public cppu::WeakImplHelper<XInvocation>
{
public:
    Reference<XInterface> getIntrospection() override { return {}; }
    Any invoke(const OUString& name, const Sequence<Any>& params, Sequence<sal_Int16>& outIndices,
               Sequence<Any>& outValues) override
    {
        // Recorded before the script runs, so a call whose script throws still shows up.
        calls.push_back({text(name), params});
        return onInvoke(params, outIndices, outValues);
    }
    void setValue(const OUString& name, const Any& value) override
    {
        calls.push_back({"set " + text(name), {value}});
        // onSet starts out empty, and calling an empty std::function throws; the other two scripts
        // have a default that returns an empty Any.
        if (onSet)
            onSet(value);
    }
    Any getValue(const OUString& name) override
    {
        calls.push_back({"get " + text(name), {}});
        return onGet();
    }
    bool hasMethod(const OUString&) override { return true; }
    bool hasProperty(const OUString&) override { return true; }

    std::vector<Invoked> calls;
    std::function<Any(const Sequence<Any>&, Sequence<sal_Int16>&, Sequence<Any>&)> onInvoke =
        [](const Sequence<Any>&, Sequence<sal_Int16>&, Sequence<Any>&) { return Any(); };
    std::function<Any()> onGet = [] { return Any(); };
    std::function<void(const Any&)> onSet;
};

const OUString converterName(u"com.kelt.varn.script.Converter");

class InvocationAdapterTest : public ::testing::Test
{
protected:
    InvocationAdapterTest()
    {
        registerBridge();
        conversions.clear();
        // Each factory created gets a converter of its own. The cast picks one of the several
        // XInterface bases of a WeakImplHelper class; without it the conversion would be
        // ambiguous.
        stand()->registerService(converterName, [](auto&, auto&)
                                 { return Reference<XInterface>(static_cast<cppu::OWeakObject*>(new FakeConverter)); });
        m_factory.set(create(), zvq::uno::UNO_QUERY);
    }
    ~InvocationAdapterTest() override { stand()->revokeService(converterName); }

    componentrt::StandInContext* stand() { return componentrt::StandInContext::from(m_context); }
    Reference<XInterface> create() { return m_library.create("qtoc_invocation_adapter_get_implementation", m_context, {}); }

    // UNO_QUERY does not throw, so a null adapter or one without XBridgeTest comes back as an
    // empty reference.
    Reference<XBridgeTest> adapt(const Sequence<Type>& types = {XBridgeTest::static_type()})
    {
        return Reference<XBridgeTest>(m_factory->makeAdapter(m_receiver, types), zvq::uno::UNO_QUERY);
    }

    // Scripts the receiver's answer to one call: out indices, out values and the return value.
    void answer(std::vector<sal_Int16> indices, std::vector<Any> values, Any ret = {})
    {
        // Captured by copy, since the script runs after answer() has returned and its parameters
        // are gone. The same answer serves every call until the next script replaces it.
        m_receiver->onInvoke = [=](const Sequence<Any>&, Sequence<sal_Int16>& outIndices, Sequence<Any>& outValues)
        {
            outIndices = Sequence<sal_Int16>(indices.data(), static_cast<sal_Int32>(indices.size()));
            outValues = Sequence<Any>(values.data(), static_cast<sal_Int32>(values.size()));
            return ret;
        };
    }

    Reference<zvq::uno::XComponentContext> m_context = componentrt::StandInContext::create();
    // Members are destroyed in reverse order, so m_factory is let go while the library it came
    // from still exists.
    componentrt::ComponentLibrary m_library{INVOCADAPT_LIBRARY};
    Reference<XInvocationAdapterFactory> m_factory;
    // A plain pointer for scripting and for reading calls; the reference in m_holdReceiver is what
    // keeps the object alive.
    Receiver* m_receiver = new Receiver;
    Reference<XInvocation> m_holdReceiver{m_receiver};
};

// Gives the message of the expected exception. Another exception type passes through and fails the
// test, and a call that throws nothing yields a text that matches no expected message.
template <class E> std::string failure(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return text(e.Message);
    }
    return "<no exception>";
}

TEST_F(InvocationAdapterTest, ServiceInformation)
{
    Reference<XServiceInfo> info(m_factory, zvq::uno::UNO_QUERY);
    ASSERT_TRUE(info.is());
    EXPECT_EQ(info->getImplementationName(), u"com.kelt.varn.comp.qtoc.InvocationAdapterFactory");
    EXPECT_TRUE(info->supportsService(u"com.kelt.varn.script.InvocationAdapterFactory"));
    EXPECT_EQ(info->getSupportedServiceNames().getLength(), 1);
}

TEST_F(InvocationAdapterTest, NullReceiverOrNoTypesGiveNull)
{
    EXPECT_FALSE(m_factory->makeAdapter({}, {XBridgeTest::static_type()}).is());
    EXPECT_FALSE(m_factory->makeAdapter(m_receiver, {}).is());
}

TEST_F(InvocationAdapterTest, AdaptersAreSharedPerReceiverWhileTheyLive)
{
    // Held to the end of the test, because an adapter is shared only while it lives; the later
    // requests need one to find.
    Reference<XBridgeTest> first = adapt();
    ASSERT_TRUE(first.is());
    EXPECT_EQ(adapt().get(), first.get());
    // Base types are covered by the adapter too.
    Reference<XInterface> base = m_factory->makeAdapter(m_receiver, {XInterface::static_type()});
    EXPECT_EQ(Reference<XBridgeTest>(base, zvq::uno::UNO_QUERY).get(), first.get());
    // The same type with a different receiver must miss the adapter of m_receiver.
    Reference<XInvocation> other(new Receiver);
    EXPECT_NE(Reference<XBridgeTest>(m_factory->makeAdapter(other, {XBridgeTest::static_type()}),
                                     zvq::uno::UNO_QUERY)
                  .get(),
              first.get());
}

TEST_F(InvocationAdapterTest, QueriesAnswerOnlyTheAdaptersTypesAndTheirBases)
{
    Reference<XBridgeTest> adapter = adapt();
    EXPECT_TRUE(Reference<XInterface>(adapter, zvq::uno::UNO_QUERY).is());
    EXPECT_FALSE(Reference<XTypeConverter>(adapter, zvq::uno::UNO_QUERY).is());
    EXPECT_TRUE(m_receiver->calls.empty()); // queries never reach the receiver
}

TEST_F(InvocationAdapterTest, MethodCallPassesInValuesAndWritesOutValuesBack)
{
    // in-out short returned as text, converted; out double; out string; the return value widened.
    answer({4, 1, 2}, {Any(OUString(u"dcba")), Any(OUString(u"12")), Any(2.5)}, Any(sal_Int32(42)));
    sal_Int16 inout = 6;
    double out = 0;
    OUString textOut;
    // Indices and values pair up by position, not in parameter order: value 0 goes to parameter 4
    // (textOut), value 1 to parameter 1 (inout) and value 2 to parameter 2 (out).
    EXPECT_EQ(adapt()->typed(true, inout, out, u"abcd", textOut, {1, 2}), 42);
    EXPECT_EQ(inout, 12);
    EXPECT_EQ(out, 2.5);
    EXPECT_EQ(textOut, u"dcba");
    // Only the text "12" went to the converter. The 32-bit 42 was widened without it:
    // FakeConverter has no rule from a number to a hyper and would have failed the call.
    EXPECT_EQ(conversions, std::vector<std::string>{"12 -> short"});
    ASSERT_EQ(m_receiver->calls.size(), 1u);
    const Invoked& call = m_receiver->calls[0];
    EXPECT_EQ(call.name, "typed");
    ASSERT_EQ(call.params.getLength(), 6);
    EXPECT_EQ(call.params[0], Any(true));
    EXPECT_EQ(call.params[1], Any(sal_Int16(6)));
    EXPECT_FALSE(call.params[2].hasValue()); // pure out parameters go empty
    EXPECT_EQ(call.params[3], Any(OUString(u"abcd")));
    EXPECT_FALSE(call.params[4].hasValue());
    EXPECT_EQ(call.params[5], Any(Sequence<sal_Int32>{1, 2}));
}

TEST_F(InvocationAdapterTest, AnyParametersTakeValuesUnchanged)
{
    answer({1, 2}, {Any(sal_Int32(7)), Any(OUString(u"x"))}, Any(true));
    // An any parameter takes the new type along with the value: this goes in as a 16-bit 1 and
    // comes back as a 32-bit 7.
    Any inout(sal_Int16(1));
    Any out;
    EXPECT_EQ(adapt()->echo(Any(1.5), inout, out), Any(true));
    EXPECT_EQ(inout, Any(sal_Int32(7)));
    EXPECT_EQ(out, Any(OUString(u"x")));
    EXPECT_TRUE(conversions.empty());
}

TEST_F(InvocationAdapterTest, WrongOutValuesFailTheCall)
{
    const std::string message = "out params lengths differ after invocation call!";
    struct Case
    {
        const char* what;
        std::vector<sal_Int16> indices;
        std::vector<Any> values;
    };
    const Any s(OUString(u"s"));
    // The out positions of typed are 1, 2 and 4. A valid answer names each of them once and brings
    // one value for each; every row breaks this in one way. The repeated index, for example, has
    // the right count but leaves 4 without a value.
    const Case cases[] = {
        {"too few values", {1, 2, 4}, {Any(sal_Int16(1)), Any(1.0)}},
        {"too few indices", {1, 2}, {Any(sal_Int16(1)), Any(1.0), s}},
        {"index out of range", {1, 2, 6}, {Any(sal_Int16(1)), Any(1.0), s}},
        {"negative index", {1, 2, -1}, {Any(sal_Int16(1)), Any(1.0), s}},
        {"index of an in parameter", {1, 2, 3}, {Any(sal_Int16(1)), Any(1.0), s}},
        {"repeated index", {1, 2, 2}, {Any(sal_Int16(1)), Any(1.0), Any(2.0)}},
    };
    for (const Case& c : cases)
    {
        answer(c.indices, c.values, Any(sal_Int64(1)));
        sal_Int16 inout = 3;
        double out = -1;
        OUString textOut(u"kept");
        EXPECT_EQ(failure<RuntimeException>([&] { adapt()->typed(false, inout, out, u"", textOut, {}); }), message)
            << c.what;
        // Each row offers a fitting 1 for inout, so finding 3 shows that a good value is not
        // written back when the call fails.
        EXPECT_EQ(inout, 3) << c.what;
    }
}

TEST_F(InvocationAdapterTest, ConversionFailures)
{
    struct Case
    {
        const char* returned; // the in-out value the receiver sends back, as text
        std::string message;
    };
    // A refusal by the converter is reported with a prefix before its message, which tells it from
    // a failure of the converter itself.
    const Case cases[] = {
        {"refuse", "type coercion failed: not a number"},
        {"break", "converter broke"}, // a runtime failure passes unchanged
    };
    for (const Case& c : cases)
    {
        // The text to convert comes last, after two values that fit, and the return value fits
        // too, so its conversion is the only step that can fail.
        answer({2, 4, 1}, {Any(1.0), Any(OUString(u"t")), Any(OUString::createFromAscii(c.returned))},
               Any(sal_Int64(5)));
        sal_Int16 inout = 3;
        double out = 0;
        OUString textOut;
        EXPECT_EQ(failure<RuntimeException>([&] { adapt()->typed(false, inout, out, u"", textOut, {}); }), c.message);
        EXPECT_EQ(inout, 3);
    }
    // The converter answers, but with a value that still does not fit.
    answer({1, 2, 4}, {Any(sal_Int16(1)), Any(1.0), Any(OUString(u"t"))}, Any(OUString(u"9")));
    // Here the out values all fit and the return value does not: for the text "9" and a hyper
    // target FakeConverter answers with the same text, so the assignment after the conversion
    // fails as well.
    sal_Int16 inout = 0;
    double out = 0;
    OUString textOut;
    EXPECT_EQ(failure<RuntimeException>([&] { adapt()->typed(false, inout, out, u"", textOut, {}); }),
              "type coercion failed: conversion succeeded, but assignment failed?!");
}

TEST_F(InvocationAdapterTest, ReceiverExceptionsAreTranslated)
{
    struct Case
    {
        std::function<void()> raise;
        std::string expected; // "illegal:" for the unwrapped declared exception
    };
    // Only an exception carried inside InvocationTargetException arrives with its own type. The
    // other two are thrown bare and arrive as runtime failures with their message kept, even
    // though the last has the same type as the one unwrapped in the first row.
    const Case cases[] = {
        {[] { throw InvocationTargetException(u"wrapper", {}, Any(IllegalArgumentException(u"inner", {}, 0))); },
         "illegal:inner"},
        {[] { throw CannotConvertException(u"cannot", {}, typelib_TypeClass_VOID, 0, 0); }, "runtime:cannot"},
        {[] { throw IllegalArgumentException(u"bad argument", {}, 1); }, "runtime:bad argument"},
    };
    for (const Case& c : cases)
    {
        m_receiver->onInvoke = [&](const Sequence<Any>&, Sequence<sal_Int16>&, Sequence<Any>&) -> Any
        {
            c.raise();
            return {};
        };
        // Stays empty if nothing is thrown, which matches no expected text.
        std::string got;
        try
        {
            adapt()->fail(1);
        }
        catch (const IllegalArgumentException& e)
        {
            got = "illegal:" + text(e.Message);
            EXPECT_FALSE(e.Context.is());
        }
        catch (const RuntimeException& e)
        {
            got = "runtime:" + text(e.Message);
            EXPECT_FALSE(e.Context.is());
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(InvocationAdapterTest, AttributesGoThroughGetAndSetValue)
{
    Reference<XBridgeTest> adapter = adapt();
    m_receiver->onGet = [] { return Any(OUString(u"name")); };
    EXPECT_EQ(adapter->getName(), u"name");
    m_receiver->onGet = [] { return Any(sal_Int32(3)); };
    EXPECT_EQ(adapter->getName(), u"#3"); // converted by the service
    // This text would make the converter fail, so getting it back proves that the converter was
    // not asked.
    m_receiver->onGet = [] { return Any(OUString(u"refuse")); }; // same type: no conversion
    EXPECT_EQ(adapter->getName(), u"refuse");
    m_receiver->onGet = [] { return Any(2.0); };
    EXPECT_EQ(failure<RuntimeException>([&] { adapter->getName(); }), "type coercion failed: no rule");
    adapter->setName(u"new");
    ASSERT_EQ(m_receiver->calls.back().name, "set Name");
    EXPECT_EQ(m_receiver->calls.back().params[0], Any(OUString(u"new")));
    // The receiver's own exception type is not passed on; the caller sees a RuntimeException with
    // the same message.
    m_receiver->onSet = [](const Any&) { throw com::kelt::varn::beans::UnknownPropertyException(u"no Name"); };
    EXPECT_EQ(failure<RuntimeException>([&] { adapter->setName(u"x"); }), "no Name");
}

TEST_F(InvocationAdapterTest, ConstructionFailures)
{
    // A type reference can exist with just a class and a name. Nothing describes this name, so the
    // request fails as a whole, although XBridgeTest beside it is known.
    typelib_TypeDescriptionReference* unknown = nullptr;
    typelib_typedescriptionreference_new(&unknown, typelib_TypeClass_INTERFACE,
                                         OUString(u"test.NeverDescribed").handle());
    EXPECT_EQ(failure<RuntimeException>(
                  [&] { m_factory->makeAdapter(m_receiver, {XBridgeTest::static_type(), Type(unknown)}); }),
              "cannot retrieve all interface type infos!");
    // The reference made above belongs to the test and must be given back; Type holds one of its
    // own.
    typelib_typedescriptionreference_release(unknown);

    // The runtime builds the expected text. The string it returns is owned by the caller, so it is
    // copied before it is released.
    rtl_uString* unsatisfied = cppu_unsatisfied_iquery_msg(XTypeConverter::static_type().getTypeLibType());
    const std::string expected = text(OUString(unsatisfied));
    rtl_uString_release(unsatisfied);
    stand()->revokeService(converterName);
    EXPECT_EQ(failure<RuntimeException>([&] { create(); }), expected);
    // A registered service without XTypeConverter must fail just like a missing one; Receiver
    // offers XInvocation instead.
    stand()->registerService(converterName, [](auto&, auto&)
                             { return Reference<XInterface>(static_cast<cppu::OWeakObject*>(new Receiver)); });
    EXPECT_EQ(failure<RuntimeException>([&] { create(); }), expected);
}

TEST_F(InvocationAdapterTest, ConcurrentRequestsShareOneAdapter)
{
    answer({}, {}, Any());
    // Sized up front, because each thread writes to its own element by reference and growth would
    // move the elements. The filled slots also keep the adapter alive for threads that come late.
    std::vector<Reference<XBridgeTest>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&] { slot = adapt(); });
    for (auto& t : threads)
        t.join();
    for (const auto& adapter : got)
        EXPECT_EQ(adapter.get(), got[0].get());
}
} // namespace
