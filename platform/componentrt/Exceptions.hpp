// The component model's exceptions: a message and a context object each. They are thrown as
// C++ exceptions; cppu::throwException and cppu::getCaughtException move them through an Any.
#pragma once

#include "platform/componentrt/Reference.hpp"

namespace zvq::uno
{
class COMPONENTRT_PUBLIC Exception
{
public:
    Exception() = default;
    explicit Exception(const rtl::OUString& message, const Reference<XInterface>& context = {})
        : Message(message), Context(context)
    {
    }
    virtual ~Exception();
    // The type of the most derived exception, so that a caught exception keeps its type in an Any.
    virtual const Type& getDynamicType() const;
    static const Type& static_type();

    rtl::OUString Message;
    Reference<XInterface> Context;
};

class COMPONENTRT_PUBLIC RuntimeException : public Exception
{
public:
    using Exception::Exception;
    ~RuntimeException() override;
    const Type& getDynamicType() const override;
    static const Type& static_type();
};

class COMPONENTRT_PUBLIC DeploymentException : public RuntimeException
{
public:
    using RuntimeException::RuntimeException;
    ~DeploymentException() override;
    const Type& getDynamicType() const override;
    static const Type& static_type();
};
} // namespace zvq::uno

namespace com::kelt::varn::lang
{
class COMPONENTRT_PUBLIC DisposedException : public zvq::uno::RuntimeException
{
public:
    using RuntimeException::RuntimeException;
    ~DisposedException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();
};

class COMPONENTRT_PUBLIC IllegalArgumentException : public zvq::uno::Exception
{
public:
    IllegalArgumentException() = default;
    IllegalArgumentException(const rtl::OUString& message, const zvq::uno::Reference<zvq::uno::XInterface>& context,
                             sal_Int16 argumentPosition)
        : Exception(message, context), ArgumentPosition(argumentPosition)
    {
    }
    ~IllegalArgumentException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();

    sal_Int16 ArgumentPosition = 0;
};

class COMPONENTRT_PUBLIC WrappedTargetException : public zvq::uno::Exception
{
public:
    WrappedTargetException() = default;
    WrappedTargetException(const rtl::OUString& message, const zvq::uno::Reference<zvq::uno::XInterface>& context,
                           const zvq::uno::Any& targetException)
        : Exception(message, context), TargetException(targetException)
    {
    }
    ~WrappedTargetException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();

    zvq::uno::Any TargetException;
};
} // namespace com::kelt::varn::lang

namespace com::kelt::varn::container
{
class COMPONENTRT_PUBLIC NoSuchElementException : public zvq::uno::Exception
{
public:
    using Exception::Exception;
    ~NoSuchElementException() override;
    const zvq::uno::Type& getDynamicType() const override;
    static const zvq::uno::Type& static_type();
};
} // namespace com::kelt::varn::container

namespace cppu
{
// Throws the exception held by the Any; an Any without one raises zvq::uno::RuntimeException.
[[noreturn]] COMPONENTRT_PUBLIC void throwException(const zvq::uno::Any& exception);
// The exception being handled, as an Any; void when it is no exception of the component model.
COMPONENTRT_PUBLIC zvq::uno::Any getCaughtException();
} // namespace cppu
