// ResolverImpl: turns a component URL into a reference to an object in another process by
// connecting, building a bridge and asking it for the named object. Keeps nothing between calls;
// runs on the caller's thread. Owned by its references.
#pragma once

#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/Connection.hpp"
#include "platform/componentrt/ImplHelper.hpp"

namespace remotebridges
{
class ResolverImpl final
    : public cppu::WeakImplHelper<com::kelt::varn::lang::XServiceInfo, com::kelt::varn::bridge::XUnoUrlResolver>
{
public:
    explicit ResolverImpl(const zvq::uno::Reference<zvq::uno::XComponentContext>& context);

    rtl::OUString getImplementationName() override;
    bool supportsService(const rtl::OUString& serviceName) override;
    zvq::uno::Sequence<rtl::OUString> getSupportedServiceNames() override;

    zvq::uno::Reference<zvq::uno::XInterface> resolve(const rtl::OUString& url) override;

private:
    zvq::uno::Reference<com::kelt::varn::bridge::XBridgeFactory2> bridgeFactory();

    zvq::uno::Reference<com::kelt::varn::lang::XMultiComponentFactory> m_manager;
    zvq::uno::Reference<zvq::uno::XComponentContext> m_context;
};
} // namespace remotebridges
