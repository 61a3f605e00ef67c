/*
 * Ties a dlopen handle to the lifetime of an object, and turns a failed load or a missing factory
 * export into a DeploymentException.
 */
#include "platform/componentrt/ComponentLibrary.hpp"

#include <dlfcn.h>

namespace componentrt
{
// RTLD_NOW makes unresolved functions fail here instead of at their first call.
ComponentLibrary::ComponentLibrary(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (!m_handle)
        throw zvq::uno::DeploymentException(u"cannot load component " + rtl::OUString::fromUtf8(path) + u": "
                                            + rtl::OUString::fromUtf8(dlerror()));
}

ComponentLibrary::~ComponentLibrary() { dlclose(m_handle); }

void* ComponentLibrary::symbol(const char* name) const { return dlsym(m_handle, name); }

zvq::uno::Reference<zvq::uno::XInterface>
ComponentLibrary::create(const char* factory, const zvq::uno::Reference<zvq::uno::XComponentContext>& context,
                         const zvq::uno::Sequence<zvq::uno::Any>& arguments) const
{
    auto function = reinterpret_cast<ComponentFactory>(symbol(factory));
    if (!function)
        throw zvq::uno::DeploymentException(u"component has no export " + rtl::OUString::fromUtf8(factory));
    // The factory hands over a reference it has acquired, so acquiring again would keep the object
    // alive for good.
    return zvq::uno::Reference<zvq::uno::XInterface>(function(context.get(), arguments), zvq::uno::SAL_NO_ACQUIRE);
}
} // namespace componentrt
