/*
 * Holds the lock shared by linguistic components and reads the locale tags configured for one
 * implementation.
 */
#include "platform/componentrt/Linguistic.hpp"

#include "platform/componentrt/Configuration.hpp"

namespace linguistic
{
osl::Mutex& GetLinguMutex()
{
    // Never deleted, so destructors that run at process exit can still lock it.
    static osl::Mutex* mutex = new osl::Mutex; // lives as long as the process
    return *mutex;
}
} // namespace linguistic

void VvtLinguConfig::GetLocaleListFor(const rtl::OUString& setName, const rtl::OUString& implementationName,
                                      zvq::uno::Sequence<rtl::OUString>& tags) const
{
    // Cleared first, so that a failed read does not leave the caller's earlier tags in place.
    tags = {};
    try
    {
        comphelper::detail::ConfigurationWrapper::get().getPropertyValue(
            u"/org.quenor.Office.Linguistic/ServiceManager/" + setName + u"/" + implementationName + u"/Locales")
            >>= tags;
    }
    catch (const zvq::uno::Exception&)
    {
        // no list configured: no tags
    }
}
