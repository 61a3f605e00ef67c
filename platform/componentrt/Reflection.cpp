/*
 * Describes the proxy factory interface by its name, its XInterface base and its method, building
 * the description once on the first call.
 */
#include "platform/componentrt/Reflection.hpp"

namespace com::kelt::varn::reflection
{
const zvq::uno::Type& XProxyFactory::static_type()
{
    static const zvq::uno::Type type = cppu::detail::interfaceType("com.kelt.varn.reflection.XProxyFactory",
                                                                   zvq::uno::XInterface::static_type(),
                                                                   {"makeProxy"});
    return type;
}
} // namespace com::kelt::varn::reflection
