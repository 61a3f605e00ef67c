/*
 * Describes the naming interface to the type system on the first call and answers that same Type
 * afterwards.
 */
#include "platform/componentrt/XNamingService.hpp"

namespace zvq::uno
{
const Type& XNamingService::static_type()
{
    static const Type type = cppu::detail::interfaceType("zvq.uno.XNamingService", XInterface::static_type(),
                                                         {"lookUpObject", "bindObject", "unbindObject"});
    return type;
}
} // namespace zvq::uno
