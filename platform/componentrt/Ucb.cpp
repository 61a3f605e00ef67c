/*
 * Supplies the run-time type of the content creation exception, made once on first use with
 * zvq::uno::Exception as its base; the virtual and the static getter return that same object.
 */
#include "platform/componentrt/Ucb.hpp"

#include "platform/componentrt/ValueType.hpp"

namespace com::kelt::varn::ucb
{
ContentCreationException::~ContentCreationException() = default;
const zvq::uno::Type& ContentCreationException::getDynamicType() const { return static_type(); }
const zvq::uno::Type& ContentCreationException::static_type()
{
    static const zvq::uno::Type type = cppu::detail::valueType<ContentCreationException>(
        typelib_TypeClass_EXCEPTION, "com.kelt.varn.ucb.ContentCreationException",
        &zvq::uno::Exception::static_type());
    return type;
}
} // namespace com::kelt::varn::ucb
