// Two small helpers over the type library that the component runtime services share: a type's
// full description and the runtime's message for a failed interface query. Any thread.
#pragma once

#include "platform/componentrt/OUString.hpp"
#include "platform/componentrt/Type.hpp"
#include "platform/componentrt/UnoData.hpp"

namespace runtimeservices
{
// A new reference to the type's full description (release it), or null when there is none.
inline typelib_TypeDescription* describe(typelib_TypeDescriptionReference* type)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, type);
    return desc;
}

// The runtime's message for a query of an interface that the object does not offer.
inline rtl::OUString unsatisfiedQuery(const zvq::uno::Type& type)
{
    rtl_uString* message = cppu_unsatisfied_iquery_msg(type.getTypeLibType());
    rtl::OUString text(message);
    rtl_uString_release(message);
    return text;
}
} // namespace runtimeservices
