#include "components/runtime/namingservice/NamingService.hpp"

#include "platform/componentrt/ComponentContext.hpp"

namespace qtoc
{
using rtl::OUString;
using zvq::uno::Reference;
using zvq::uno::XInterface;

OUString NamingService_Impl::getImplementationName() { return u"zvq.comp.qtoc.NamingService"; }

bool NamingService_Impl::supportsService(const OUString& serviceName)
{
    return cppu::supportsService(this, serviceName);
}

zvq::uno::Sequence<OUString> NamingService_Impl::getSupportedServiceNames() { return {u"zvq.uno.NamingService"}; }

Reference<XInterface> NamingService_Impl::lookUpObject(const OUString& name)
{
    std::lock_guard lock(m_mutex);
    auto found = m_directory.find(name);
    return found == m_directory.end() ? Reference<XInterface>() : found->second;
}

void NamingService_Impl::bindObject(const OUString& name, const Reference<XInterface>& object)
{
    std::lock_guard lock(m_mutex);
    m_directory[name] = object;
}

void NamingService_Impl::unbindObject(const OUString& name)
{
    std::lock_guard lock(m_mutex);
    m_directory.erase(name);
}
} // namespace qtoc

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
qtoc_NamingService_Impl_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* service = new qtoc::NamingService_Impl;
    service->acquire();
    return static_cast<cppu::OWeakObject*>(service);
}
