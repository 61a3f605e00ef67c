/*
 * Supplies the runtime type of each record and interface declared in Lang.hpp. Each static_type
 * keeps its type in a function-local static, so the first call registers it, concurrent first
 * calls wait for that one, and later calls return the same object. An interface passes its name,
 * its base's type and the names of its own operations.
 */
#include "platform/componentrt/Lang.hpp"

#include "platform/componentrt/ValueType.hpp"

namespace com::kelt::varn::lang
{
using cppu::detail::interfaceType;

const Type& Locale::static_type()
{
    // The template argument ties the registered name to the C++ struct, so the two have to be
    // changed together.
    static const Type type = cppu::detail::valueType<Locale>(typelib_TypeClass_STRUCT, "com.kelt.varn.lang.Locale");
    return type;
}

const Type& EventObject::static_type()
{
    static const Type type =
        cppu::detail::valueType<EventObject>(typelib_TypeClass_STRUCT, "com.kelt.varn.lang.EventObject");
    return type;
}

const Type& XTypeProvider::static_type()
{
    // The names follow the order of the virtual functions in the class; a function added or moved
    // there needs the same change here.
    static const Type type = interfaceType("com.kelt.varn.lang.XTypeProvider", XInterface::static_type(),
                                           {"getTypes", "getImplementationId"});
    return type;
}

const Type& XServiceInfo::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.lang.XServiceInfo", XInterface::static_type(),
                      {"getImplementationName", "supportsService", "getSupportedServiceNames"});
    return type;
}

const Type& XServiceDisplayName::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.lang.XServiceDisplayName", XInterface::static_type(), {"getDisplayName"});
    return type;
}

const Type& XEventListener::static_type()
{
    // LinguEventListener passes this type as its base, so onSourceDisposed is named here and not
    // repeated there.
    static const Type type =
        interfaceType("com.kelt.varn.lang.XEventListener", XInterface::static_type(), {"onSourceDisposed"});
    return type;
}

const Type& XMultiServiceFactory::static_type()
{
    static const Type type =
        interfaceType("com.kelt.varn.lang.XMultiServiceFactory", XInterface::static_type(),
                      {"createInstance", "createInstanceWithArguments", "getAvailableServiceNames"});
    return type;
}

const Type& XMultiComponentFactory::static_type()
{
    static const Type type = interfaceType(
        "com.kelt.varn.lang.XMultiComponentFactory", XInterface::static_type(),
        {"createInstanceWithContext", "createInstanceWithArgumentsAndContext", "getAvailableServiceNames"});
    return type;
}
} // namespace com::kelt::varn::lang

namespace zvq::uno
{
// This interface belongs to zvq.uno, outside the namespace of the using declaration above, hence
// the fully qualified interfaceType.
const Type& XComponentContext::static_type()
{
    static const Type type = cppu::detail::interfaceType("zvq.uno.XComponentContext", XInterface::static_type(),
                                                         {"getValueByName", "getServiceManager"});
    return type;
}
} // namespace zvq::uno
