// The base interfaces of the component model: XInterface, the weak-object interfaces XWeak and
// XAdapter, and XAggregation. Every interface derives from exactly one base interface, so an
// interface pointer is also its XInterface pointer.
#pragma once

#include "platform/componentrt/Any.hpp"

#include <initializer_list>

namespace zvq::uno
{
template <class I> class Reference;

class COMPONENTRT_PUBLIC XInterface
{
public:
    virtual Any queryInterface(const Type& type) = 0;
    virtual void acquire() noexcept = 0;
    virtual void release() noexcept = 0;
    static const Type& static_type();

protected:
    ~XInterface() = default;
};

class COMPONENTRT_PUBLIC XAdapter : public XInterface
{
public:
    // The adapted object with a new reference, or null once it is gone or going.
    virtual Reference<XInterface> queryAdapted() = 0;
    static const Type& static_type();

protected:
    ~XAdapter() = default;
};

class COMPONENTRT_PUBLIC XWeak : public XInterface
{
public:
    virtual Reference<XAdapter> queryAdapter() = 0;
    static const Type& static_type();

protected:
    ~XWeak() = default;
};

class COMPONENTRT_PUBLIC XAggregation : public XInterface
{
public:
    virtual void setDelegator(const Reference<XInterface>& delegator) = 0;
    virtual Any queryAggregation(const Type& type) = 0;
    static const Type& static_type();

protected:
    ~XAggregation() = default;
};
} // namespace zvq::uno

namespace cppu::detail
{
// Registers an interface's description on first use: its base and its operations by name.
COMPONENTRT_PUBLIC zvq::uno::Type interfaceType(const char* name, const zvq::uno::Type& base,
                                                std::initializer_list<const char*> operations);
} // namespace cppu::detail
