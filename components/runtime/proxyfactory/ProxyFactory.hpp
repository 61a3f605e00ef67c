// FactoryImpl wraps objects into aggregatable proxies: a ProxyRoot answers for the aggregate and
// hands out binuno_Proxy records built in "uno" and mapped back into "mscx", whose calls go
// straight to the target. Runs on the caller's thread; no locks of its own.
#pragma once

#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Mapping.hpp"
#include "platform/componentrt/Reflection.hpp"
#include "platform/componentrt/WeakObject.hpp"

namespace qtoc
{
class FactoryImpl final
    : public cppu::WeakImplHelper<com::kelt::varn::lang::XServiceInfo, com::kelt::varn::reflection::XProxyFactory>
{
public:
    FactoryImpl();
    ~FactoryImpl() override;

    rtl::OUString getImplementationName() override;
    bool supportsService(const rtl::OUString& serviceName) override;
    zvq::uno::Sequence<rtl::OUString> getSupportedServiceNames() override;

    zvq::uno::Reference<zvq::uno::XAggregation>
    makeProxy(const zvq::uno::Reference<zvq::uno::XInterface>& target) override;

    // The target's interface of that type (acquired), or null; its exception is thrown.
    uno_Interface* queryTargetBinary(uno_Interface* target, typelib_TypeDescriptionReference* type);

    uno_Environment* m_uno_env = nullptr;
    uno_Environment* m_cxx_env = nullptr;
    uno_Mapping* m_uno_to_cxx = nullptr;
    uno_Mapping* m_cxx_to_uno = nullptr;
};

class ProxyRoot final : public cppu::OWeakAggObject
{
public:
    ProxyRoot(FactoryImpl* factory, const zvq::uno::Reference<zvq::uno::XInterface>& target);

    zvq::uno::Any queryAggregation(const zvq::uno::Type& type) override;

    FactoryImpl* m_factory; // held
    uno_Interface* m_binary_target = nullptr;

private:
    ~ProxyRoot() override;
    zvq::uno::Any fromTarget(const zvq::uno::Type& type, typelib_TypeDescription* desc);
};
} // namespace qtoc
