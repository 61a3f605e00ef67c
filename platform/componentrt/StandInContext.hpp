// componentrt::StandInContext: the stand-in's component context. Its service manager creates the
// services whose factories were registered (tests register fakes); its named values hold the
// singletons "/singletons/<name>". Thread-safe; owned by whoever holds references to it.
#pragma once

#include "platform/componentrt/ImplHelper.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace componentrt
{
using ServiceFactory = std::function<zvq::uno::Reference<zvq::uno::XInterface>(
    const zvq::uno::Reference<zvq::uno::XComponentContext>& context, const zvq::uno::Sequence<zvq::uno::Any>& arguments)>;

class ServiceManager;

class COMPONENTRT_PUBLIC StandInContext : public cppu::WeakImplHelper<zvq::uno::XComponentContext>
{
public:
    // A context with the configuration provider singleton in place.
    static zvq::uno::Reference<zvq::uno::XComponentContext> create();
    static StandInContext* from(const zvq::uno::Reference<zvq::uno::XComponentContext>& context);

    zvq::uno::Any getValueByName(const rtl::OUString& name) override;
    zvq::uno::Reference<com::kelt::varn::lang::XMultiComponentFactory> getServiceManager() override;

    void registerService(const rtl::OUString& name, ServiceFactory factory);
    void revokeService(const rtl::OUString& name);
    void setValue(const rtl::OUString& name, const zvq::uno::Any& value);
    void removeValue(const rtl::OUString& name);

private:
    StandInContext();
    ~StandInContext() override;

    // Guards m_values; held with no other lock. Replaced values are released after it.
    std::mutex m_mutex;
    std::map<rtl::OUString, zvq::uno::Any, std::less<>> m_values;
    zvq::uno::Reference<com::kelt::varn::lang::XMultiComponentFactory> m_manager;
    ServiceManager* m_services;
};
} // namespace componentrt
