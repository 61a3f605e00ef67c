/*
 * Describes a struct and an interface to the type system and supplies both halves of a bridged
 * call. Proxy turns a C++ call into a member position plus an array of argument pointers, and
 * callObject turns such a position and array back into a virtual call on the target. The positions
 * tie the two halves to the description: XInterface's three methods take 0 to 2, so the members
 * listed in XBridgeTest::static_type() take 3 to 7 in their order there. Reordering or inserting a
 * member means changing all three places together.
 */
#include "BridgeTestInterface.hpp"

#include "platform/componentrt/InterfaceDescription.hpp"
#include "platform/componentrt/ValueType.hpp"

#include <mutex>

namespace bridgetest
{
using componentrt::bridge::arg;
using componentrt::bridge::result;
using cppu::UnoType;

const zvq::uno::Type& Holder::static_type()
{
    static const zvq::uno::Type type = []
    {
        zvq::uno::Type made = cppu::detail::valueType<Holder>(typelib_TypeClass_STRUCT, "bridgetest.Holder");
        // Each field's name, type and offset must match the C++ struct, because generic code
        // reaches the fields through this table alone.
        cppu::detail::describeFields(made, {{"Name", UnoType<OUString>::get(), cppu::detail::offsetOf(&Holder::Name)},
                                            {"Object", XInterface::static_type(),
                                             cppu::detail::offsetOf(&Holder::Object)}});
        return made;
    }();
    return type;
}

const zvq::uno::Type& XBridgeTest::static_type()
{
    // The two flags after a parameter's type mean in and out: true, true is an in-out parameter,
    // false, true a pure out parameter, and no flags an in parameter. The attribute Name is one
    // entry and so takes one position for both getter and setter.
    static const zvq::uno::Type type = cppu::detail::describeInterface(
        "bridgetest.XBridgeTest", {XInterface::static_type()},
        {{"echo",
          UnoType<Any>::get(),
          {{"in", UnoType<Any>::get()}, {"inout", UnoType<Any>::get(), true, true}, {"out", UnoType<Any>::get(), false, true}}},
         {"typed",
          UnoType<sal_Int64>::get(),
          {{"flag", UnoType<bool>::get()},
           {"inout", UnoType<sal_Int16>::get(), true, true},
           {"out", UnoType<double>::get(), false, true},
           {"text", UnoType<OUString>::get()},
           {"textOut", UnoType<OUString>::get(), false, true},
           {"numbers", UnoType<Sequence<sal_Int32>>::get()}}},
         {"Name", UnoType<OUString>::get(), {}, {}, true},
         {"fail",
          UnoType<void>::get(),
          {{"kind", UnoType<sal_Int32>::get()}},
          {com::kelt::varn::lang::IllegalArgumentException::static_type()}},
         {"hold", Holder::static_type(), {{"holder", Holder::static_type()}}}});
    return type;
}

namespace
{
class Proxy : public componentrt::bridge::CppProxy<XBridgeTest>
{
public:
    Any echo(const Any& in, Any& inout, Any& out) override { return call<Any>(3, in, inout, out); }
    sal_Int64 typed(bool flag, sal_Int16& inout, double& out, const OUString& text, OUString& textOut,
                    const Sequence<sal_Int32>& numbers) override
    {
        return call<sal_Int64>(4, flag, inout, out, text, textOut, numbers);
    }
    OUString getName() override { return call<OUString>(5); }
    void setName(const OUString& name) override
    {
        // The setter shares position 5 with getName() and passes a null return pointer, which is
        // how callObject tells the two apart. The cast merely fits the untyped array.
        void* args[] = {const_cast<OUString*>(&name)};
        invoke(5, nullptr, args);
    }
    void fail(sal_Int32 kind) override { call<void>(6, kind); }
    Holder hold(const Holder& holder) override { return call<Holder>(7, holder); }
};

void callObject(XInterface* object, const typelib_TypeDescription* member, void* ret, void** args)
{
    auto* target = static_cast<XBridgeTest*>(object);
    switch (member->nPosition)
    {
        // Arguments 1 and 2 bind to non-const references, so the target writes its results
        // straight through the pointers in args.
        case 3: result(ret, target->echo(arg<Any>(args, 0), arg<Any>(args, 1), arg<Any>(args, 2))); break;
        case 4:
            result(ret, target->typed(arg<bool>(args, 0), arg<sal_Int16>(args, 1), arg<double>(args, 2),
                                      arg<OUString>(args, 3), arg<OUString>(args, 4),
                                      arg<Sequence<sal_Int32>>(args, 5)));
            break;
        case 5: ret ? result(ret, target->getName()) : target->setName(arg<OUString>(args, 0)); break;
        case 6: target->fail(arg<sal_Int32>(args, 0)); break;
        case 7: result(ret, target->hold(arg<Holder>(args, 0))); break;
        default: componentrt::bridge::unknownMember(member);
    }
}
} // namespace

void registerBridge()
{
    static std::once_flag once;
    // Repeated or concurrent calls register once; if the registration throws, the flag stays unset
    // and the next call tries again.
    std::call_once(once, []
                   {
                       componentrt::bridge::registerInterface(
                           XBridgeTest::static_type(), {&componentrt::bridge::makeProxy<Proxy>, &callObject});
                   });
}
} // namespace bridgetest
