// Dynamic invocation and type conversion of "com.kelt.varn.script", with the exceptions they
// raise. Both interfaces cross the binary bridge.
#pragma once

#include "platform/componentrt/Exceptions.hpp"

namespace cppu
{
template <> struct UnoType<typelib_TypeClass>
{
    COMPONENTRT_PUBLIC static const zvq::uno::Type& get(); // "zvq.uno.TypeClass"
};
} // namespace cppu

namespace com::kelt::varn::reflection
{
// Wraps an exception raised by the invoked method in TargetException.
class COMPONENTRT_PUBLIC InvocationTargetException : public lang::WrappedTargetException
{
public:
    using WrappedTargetException::WrappedTargetException;
    ~InvocationTargetException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();
};
} // namespace com::kelt::varn::reflection

namespace com::kelt::varn::beans
{
class COMPONENTRT_PUBLIC UnknownPropertyException : public zvq::uno::Exception
{
public:
    using Exception::Exception;
    ~UnknownPropertyException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();
};
} // namespace com::kelt::varn::beans

namespace com::kelt::varn::script
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::Type;

class COMPONENTRT_PUBLIC CannotConvertException : public zvq::uno::Exception
{
public:
    CannotConvertException() = default;
    CannotConvertException(const OUString& message, const Reference<zvq::uno::XInterface>& context,
                           typelib_TypeClass destination, sal_Int32 reason, sal_Int32 argumentIndex)
        : Exception(message, context), DestinationTypeClass(destination), Reason(reason), ArgumentIndex(argumentIndex)
    {
    }
    ~CannotConvertException() override;
    const Type& getDynamicType() const override;
    static const Type& static_type();

    typelib_TypeClass DestinationTypeClass = typelib_TypeClass_VOID;
    sal_Int32 Reason = 0;
    sal_Int32 ArgumentIndex = 0;
};

// Members in slot order: getIntrospection, invoke, setValue, getValue, hasMethod, hasProperty.
class COMPONENTRT_PUBLIC XInvocation : public zvq::uno::XInterface
{
public:
    virtual Reference<zvq::uno::XInterface> getIntrospection() = 0;
    // Calls a method by name; outIndices names the parameters whose new values are in outValues.
    virtual Any invoke(const OUString& name, const Sequence<Any>& params, Sequence<sal_Int16>& outIndices,
                       Sequence<Any>& outValues) = 0;
    virtual void setValue(const OUString& name, const Any& value) = 0;
    virtual Any getValue(const OUString& name) = 0;
    virtual bool hasMethod(const OUString& name) = 0;
    virtual bool hasProperty(const OUString& name) = 0;
    static const Type& static_type();

protected:
    ~XInvocation() = default;
};

// Members in slot order: convertTo, convertToSimpleType.
class COMPONENTRT_PUBLIC XTypeConverter : public zvq::uno::XInterface
{
public:
    virtual Any convertTo(const Any& value, const Type& type) = 0;
    virtual Any convertToSimpleType(const Any& value, typelib_TypeClass typeClass) = 0;
    static const Type& static_type();

protected:
    ~XTypeConverter() = default;
};

// Makes an object that only offers dynamic invocation implement ordinary typed interfaces.
class COMPONENTRT_PUBLIC XInvocationAdapterFactory : public zvq::uno::XInterface
{
public:
    virtual Reference<zvq::uno::XInterface> makeAdapter(const Reference<XInvocation>& receiver,
                                                        const Sequence<Type>& types) = 0;
    static const Type& static_type();

protected:
    ~XInvocationAdapterFactory() = default;
};
} // namespace com::kelt::varn::script
