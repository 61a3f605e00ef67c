/*
 * Answers interface queries and type lists for the helper classes from a table of types and
 * subobject offsets, and checks service names by a linear search.
 */
#include "platform/componentrt/ImplHelper.hpp"

namespace cppu
{
zvq::uno::Any WeakImplHelper_query(const zvq::uno::Type& type, const class_data& data, void* self, OWeakObject* base)
{
    // The qualified call bypasses the virtual override, which would lead straight back into this
    // function.
    if (type == zvq::uno::XInterface::static_type() || type == zvq::uno::XWeak::static_type())
        return base->OWeakObject::queryInterface(type);
    for (sal_Int32 i = 0; i < data.count; ++i)
    {
        const type_entry& entry = data.entries[i];
        // The first entry that fits wins, so the table's order decides when several interfaces
        // derive from the wanted type.
        if (type.isAssignableFrom(entry.type()))
        {
            // self must be the same address from which the table's offsets were measured.
            auto* object = reinterpret_cast<zvq::uno::XInterface*>(static_cast<char*>(self) + entry.offset);
            return zvq::uno::Any(&object, type);
        }
    }
    return {};
}

zvq::uno::Sequence<zvq::uno::Type> WeakImplHelper_getTypes(const class_data& data)
{
    zvq::uno::Sequence<zvq::uno::Type> types(data.count);
    zvq::uno::Type* out = types.getArray();
    for (sal_Int32 i = 0; i < data.count; ++i)
        out[i] = data.entries[i].type();
    return types;
}

bool supportsService(com::kelt::varn::lang::XServiceInfo* implementation, const rtl::OUString& serviceName)
{
    for (const rtl::OUString& name : implementation->getSupportedServiceNames())
        if (name == serviceName)
            return true;
    return false;
}
} // namespace cppu
