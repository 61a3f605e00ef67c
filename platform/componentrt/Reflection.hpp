// com::kelt::varn::reflection::XProxyFactory: wraps an object into an aggregatable proxy.
#pragma once

#include "platform/componentrt/Reference.hpp"

namespace com::kelt::varn::reflection
{
class COMPONENTRT_PUBLIC XProxyFactory : public zvq::uno::XInterface
{
public:
    virtual zvq::uno::Reference<zvq::uno::XAggregation>
    makeProxy(const zvq::uno::Reference<zvq::uno::XInterface>& target) = 0;
    static const zvq::uno::Type& static_type();

protected:
    ~XProxyFactory() = default;
};
} // namespace com::kelt::varn::reflection
