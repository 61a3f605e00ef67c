/*
 * Gives the exceptions and interfaces of dynamic invocation and type conversion their run-time
 * type descriptions, and carries calls to XInvocation and XTypeConverter over the bridge. Each
 * description is built on first use and kept in a function-local static, pulling in the types it
 * refers to. For a bridged call, a proxy turns the C++ call into a member position with arguments,
 * and a matching call function turns position and argument array back into a C++ call.
 * Description, proxy and call function must therefore agree on the order of members and
 * parameters.
 */
#include "platform/componentrt/Script.hpp"

#include "platform/componentrt/Bridge.hpp"
#include "platform/componentrt/InterfaceDescription.hpp"
#include "platform/componentrt/ValueType.hpp"

using cppu::UnoType;
using cppu::detail::describeFields;
using cppu::detail::FieldSpec;
using cppu::detail::offsetOf;
using zvq::uno::Any;
using zvq::uno::Type;

namespace
{
// The two fields that every exception described here begins with; the offsets say where they lie
// inside the concrete class.
std::vector<FieldSpec> exceptionFields(sal_Int32 message, sal_Int32 context)
{
    return {{"Message", UnoType<rtl::OUString>::get(), message}, {"Context", zvq::uno::XInterface::static_type(), context}};
}

// Message and Context are inherited, so &E::Message has the type of a pointer into the base class.
// The cast turns it into a pointer into E, and the offset is then measured from the start of E.
template <class E> std::vector<FieldSpec> baseFields()
{
    return exceptionFields(offsetOf<E>(static_cast<rtl::OUString E::*>(&E::Message)),
                           offsetOf<E>(static_cast<zvq::uno::Reference<zvq::uno::XInterface> E::*>(&E::Context)));
}
} // namespace

namespace cppu
{
// Lets the enum itself serve as a described type, as the field DestinationTypeClass and the
// parameter aDestinationType need.
const zvq::uno::Type& UnoType<typelib_TypeClass>::get()
{
    static const Type type = detail::valueType<typelib_TypeClass>(typelib_TypeClass_ENUM, "zvq.uno.TypeClass");
    return type;
}
} // namespace cppu

namespace com::kelt::varn::reflection
{
// Defined outside the class, the destructor is its first non-inline virtual function, which under
// the Itanium C++ ABI places the vtable and type info in this one object file. The other two
// exceptions do the same.
InvocationTargetException::~InvocationTargetException() = default;
// Answers the concrete type even through a reference to a base class; each derived exception needs
// its own override, or it would report its base.
const Type& InvocationTargetException::getDynamicType() const { return static_type(); }
const Type& InvocationTargetException::static_type()
{
    // The lambda adds the fields before the static is set, so no other thread sees a
    // half-described type. If it throws, the next call tries again.
    static const Type type = []
    {
        using E = InvocationTargetException;
        // The base given here has to match the C++ base class.
        Type made = cppu::detail::valueType<E>(typelib_TypeClass_EXCEPTION,
                                               "com.kelt.varn.reflection.InvocationTargetException",
                                               &lang::WrappedTargetException::static_type());
        std::vector<FieldSpec> fields = baseFields<E>();
        // TargetException comes from WrappedTargetException, so it needs the same cast as the
        // fields in baseFields.
        fields.push_back({"TargetException", UnoType<Any>::get(), offsetOf<E>(static_cast<Any E::*>(&E::TargetException))});
        describeFields(made, fields);
        return made;
    }();
    return type;
}
} // namespace com::kelt::varn::reflection

namespace com::kelt::varn::beans
{
UnknownPropertyException::~UnknownPropertyException() = default;
const Type& UnknownPropertyException::getDynamicType() const { return static_type(); }
const Type& UnknownPropertyException::static_type()
{
    static const Type type = []
    {
        Type made = cppu::detail::valueType<UnknownPropertyException>(
            typelib_TypeClass_EXCEPTION, "com.kelt.varn.beans.UnknownPropertyException",
            &zvq::uno::Exception::static_type());
        // This exception adds no data of its own, so the two common fields are the whole list.
        describeFields(made, baseFields<UnknownPropertyException>());
        return made;
    }();
    return type;
}
} // namespace com::kelt::varn::beans

namespace com::kelt::varn::script
{
CannotConvertException::~CannotConvertException() = default;
const Type& CannotConvertException::getDynamicType() const { return static_type(); }
const Type& CannotConvertException::static_type()
{
    static const Type type = []
    {
        using E = CannotConvertException;
        Type made = cppu::detail::valueType<E>(typelib_TypeClass_EXCEPTION, "com.kelt.varn.script.CannotConvertException",
                                               &zvq::uno::Exception::static_type());
        std::vector<FieldSpec> fields = baseFields<E>();
        // These three members are declared in the class itself, so their pointers already have the
        // right type and need no cast.
        fields.push_back({"DestinationTypeClass", UnoType<typelib_TypeClass>::get(), offsetOf(&E::DestinationTypeClass)});
        fields.push_back({"Reason", UnoType<sal_Int32>::get(), offsetOf(&E::Reason)});
        fields.push_back({"ArgumentIndex", UnoType<sal_Int32>::get(), offsetOf(&E::ArgumentIndex)});
        describeFields(made, fields);
        return made;
    }();
    return type;
}

const Type& XInvocation::static_type()
{
    static const Type type = []
    {
        Type string = UnoType<OUString>::get();
        Type any = UnoType<Any>::get();
        Type illegal = lang::IllegalArgumentException::static_type();
        Type cannot = CannotConvertException::static_type();
        Type target = reflection::InvocationTargetException::static_type();
        Type unknown = beans::UnknownPropertyException::static_type();
        // The order of this list matches the positions used below: getIntrospection is 3, invoke
        // 4, and so on up to hasProperty at 8. A member inserted in the middle shifts all later
        // numbers in InvocationProxy and callInvocation. The parameters marked false, true are the
        // two that invoke takes as non-const references and fills.
        return cppu::detail::describeInterface(
            "com.kelt.varn.script.XInvocation", {zvq::uno::XInterface::static_type()},
            {{"getIntrospection", zvq::uno::XInterface::static_type()},
             {"invoke",
              any,
              {{"aFunctionName", string},
               {"aParams", UnoType<Sequence<Any>>::get()},
               {"aOutParamIndex", UnoType<Sequence<sal_Int16>>::get(), false, true},
               {"aOutParam", UnoType<Sequence<Any>>::get(), false, true}},
              {illegal, cannot, target}},
             {"setValue", UnoType<void>::get(), {{"aPropertyName", string}, {"aValue", any}}, {unknown, cannot, target}},
             {"getValue", any, {{"aPropertyName", string}}, {unknown}},
             {"hasMethod", UnoType<bool>::get(), {{"aName", string}}},
             {"hasProperty", UnoType<bool>::get(), {{"aName", string}}}});
    }();
    return type;
}

const Type& XTypeConverter::static_type()
{
    static const Type type = []
    {
        Type any = UnoType<Any>::get();
        // Both conversions declare the same two exceptions, so they share one list.
        std::vector<Type> raises{lang::IllegalArgumentException::static_type(), CannotConvertException::static_type()};
        return cppu::detail::describeInterface(
            "com.kelt.varn.script.XTypeConverter", {zvq::uno::XInterface::static_type()},
            {{"convertTo", any, {{"aFrom", any}, {"xDestinationType", UnoType<Type>::get()}}, raises},
             {"convertToSimpleType", any, {{"aFrom", any}, {"aDestinationType", UnoType<typelib_TypeClass>::get()}}, raises}});
    }();
    return type;
}

const Type& XInvocationAdapterFactory::static_type()
{
    // Describing this type also builds the description of XInvocation, which is the type of its
    // first parameter.
    static const Type type = cppu::detail::describeInterface(
        "com.kelt.varn.script.XInvocationAdapterFactory", {zvq::uno::XInterface::static_type()},
        {{"makeAdapter",
          zvq::uno::XInterface::static_type(),
          {{"Invocation", XInvocation::static_type()}, {"aTypes", UnoType<Sequence<Type>>::get()}}}});
    return type;
}
} // namespace com::kelt::varn::script

namespace componentrt::bridge
{
namespace
{
using namespace com::kelt::varn::script;
using zvq::uno::Reference;
using zvq::uno::XInterface;

// Stands in for an XInvocation on the calling side: each override passes its position, its
// arguments in declared order and the expected result type to call.
class InvocationProxy : public CppProxy<XInvocation>
{
public:
    Reference<XInterface> getIntrospection() override { return call<Reference<XInterface>>(3); }
    Any invoke(const OUString& name, const Sequence<Any>& params, Sequence<sal_Int16>& outIndices,
               Sequence<Any>& outValues) override
    {
        return call<Any>(4, name, params, outIndices, outValues);
    }
    void setValue(const OUString& name, const Any& value) override { call<void>(5, name, value); }
    Any getValue(const OUString& name) override { return call<Any>(6, name); }
    bool hasMethod(const OUString& name) override { return call<bool>(7, name); }
    bool hasProperty(const OUString& name) override { return call<bool>(8, name); }
};

// The receiving side of InvocationProxy: picks the method by position and reads each argument by
// its index, with the type that the interface declares for it.
void callInvocation(XInterface* object, const typelib_TypeDescription* member, void* ret, void** args)
{
    // The cast checks nothing at run time, so object must really be an XInvocation; registering
    // this function under that type is what ties the two together.
    auto* target = static_cast<XInvocation*>(object);
    switch (member->nPosition)
    {
        case 3: result(ret, target->getIntrospection()); break;
        case 4:
            // Entries 2 and 3 must be lvalues, because invoke writes its out values through
            // non-const references.
            result(ret, target->invoke(arg<OUString>(args, 0), arg<Sequence<Any>>(args, 1),
                                       arg<Sequence<sal_Int16>>(args, 2), arg<Sequence<Any>>(args, 3)));
            break;
        // setValue returns nothing, so ret is left alone.
        case 5: target->setValue(arg<OUString>(args, 0), arg<Any>(args, 1)); break;
        case 6: result(ret, target->getValue(arg<OUString>(args, 0))); break;
        case 7: result(ret, target->hasMethod(arg<OUString>(args, 0))); break;
        case 8: result(ret, target->hasProperty(arg<OUString>(args, 0))); break;
        // Reached for positions outside 3 to 8.
        default: unknownMember(member);
    }
}

// Positions start at 3 again for each interface, so 3 means convertTo here but getIntrospection in
// InvocationProxy.
class ConverterProxy : public CppProxy<XTypeConverter>
{
public:
    Any convertTo(const Any& value, const Type& type) override { return call<Any>(3, value, type); }
    Any convertToSimpleType(const Any& value, typelib_TypeClass typeClass) override
    {
        return call<Any>(4, value, typeClass);
    }
};

// Does for XTypeConverter what callInvocation does for XInvocation, under the same condition on
// object.
void callConverter(XInterface* object, const typelib_TypeDescription* member, void* ret, void** args)
{
    auto* target = static_cast<XTypeConverter*>(object);
    switch (member->nPosition)
    {
        case 3: result(ret, target->convertTo(arg<Any>(args, 0), arg<Type>(args, 1))); break;
        case 4: result(ret, target->convertToSimpleType(arg<Any>(args, 0), arg<typelib_TypeClass>(args, 1))); break;
        default: unknownMember(member);
    }
}
} // namespace

// Ties each interface type to the function that makes its proxy and the one that performs its
// calls. Both must belong to the same interface, since positions have no meaning outside it: with
// callConverter beside InvocationProxy, position 4 would turn invoke into convertToSimpleType.
void registerScriptInterfaces()
{
    registerInterface(XInvocation::static_type(), {&makeProxy<InvocationProxy>, &callInvocation});
    registerInterface(XTypeConverter::static_type(), {&makeProxy<ConverterProxy>, &callConverter});
}
} // namespace componentrt::bridge
