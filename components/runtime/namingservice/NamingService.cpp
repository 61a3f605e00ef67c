/*
 * Keeps one counted reference per bound name in a hash map and gives each successful lookup a
 * reference of its own. Binding and unbinding move the old entry into a local that outlives the
 * lock. The exported function creates the component and hands it over with one reference taken.
 */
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
    // The reference is copied under the lock, so the object survives an unbind on another thread.
    // A name bound to null reads like an unbound one.
    return found == m_directory.end() ? Reference<XInterface>() : found->second;
}

// A replaced or removed object is released after the mutex is let go: its release may bind or
// unbind again.
void NamingService_Impl::bindObject(const OUString& name, const Reference<XInterface>& object)
{
    // Declared before the lock, hence destroyed after it; a callback under this non-recursive
    // mutex would deadlock.
    Reference<XInterface> old;
    std::lock_guard lock(m_mutex);
    Reference<XInterface>& bound = m_directory[name];
    old.swap(bound);
    bound = object;
}

void NamingService_Impl::unbindObject(const OUString& name)
{
    Reference<XInterface> old;
    std::lock_guard lock(m_mutex);
    auto found = m_directory.find(name);
    if (found == m_directory.end())
        return;
    old.swap(found->second);
    m_directory.erase(found);
}
} // namespace qtoc

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
qtoc_NamingService_Impl_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* service = new qtoc::NamingService_Impl;
    // This reference passes to the caller.
    service->acquire();
    return static_cast<cppu::OWeakObject*>(service);
}
