// NamingService_Impl: a process-local directory of objects by name. Every operation runs under
// the directory's mutex, on the caller's thread; the component's references own it.
#pragma once

#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/XNamingService.hpp"

#include <mutex>
#include <unordered_map>

namespace qtoc
{
class NamingService_Impl final
    : public cppu::WeakImplHelper<com::kelt::varn::lang::XServiceInfo, zvq::uno::XNamingService>
{
public:
    rtl::OUString getImplementationName() override;
    bool supportsService(const rtl::OUString& serviceName) override;
    zvq::uno::Sequence<rtl::OUString> getSupportedServiceNames() override;

    zvq::uno::Reference<zvq::uno::XInterface> lookUpObject(const rtl::OUString& name) override;
    void bindObject(const rtl::OUString& name, const zvq::uno::Reference<zvq::uno::XInterface>& object) override;
    void unbindObject(const rtl::OUString& name) override;

private:
    // Guards m_directory; held with no other lock. Bound objects are acquired
    // under it and released after it.
    std::mutex m_mutex;
    std::unordered_map<rtl::OUString, zvq::uno::Reference<zvq::uno::XInterface>> m_directory;
};
} // namespace qtoc
