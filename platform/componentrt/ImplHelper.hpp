// cppu::WeakImplHelper<I...>: an OWeakObject that implements the interfaces I... and
// XTypeProvider. Queries and the type list are answered from one static table per class.
#pragma once

#include "platform/componentrt/Lang.hpp"
#include "platform/componentrt/WeakObject.hpp"

namespace cppu
{
struct type_entry
{
    const zvq::uno::Type& (*type)();
    sal_IntPtr offset; // of the interface's subobject from the helper
};

struct class_data
{
    sal_Int32 count;
    const type_entry* entries;
};

// The interface of the table that is, or derives from, the wanted type; XInterface and XWeak
// come from the object base so that the object's identity stays one.
COMPONENTRT_PUBLIC zvq::uno::Any WeakImplHelper_query(const zvq::uno::Type& type, const class_data& data, void* self,
                                                      OWeakObject* base);
COMPONENTRT_PUBLIC zvq::uno::Sequence<zvq::uno::Type> WeakImplHelper_getTypes(const class_data& data);

// True when the object's supported service names hold the name.
COMPONENTRT_PUBLIC bool supportsService(com::kelt::varn::lang::XServiceInfo* implementation,
                                        const rtl::OUString& serviceName);

template <class... Ifc>
class WeakImplHelper : public OWeakObject, public com::kelt::varn::lang::XTypeProvider, public Ifc...
{
public:
    zvq::uno::Any queryInterface(const zvq::uno::Type& type) override
    {
        return WeakImplHelper_query(type, classData(), this, this);
    }
    void acquire() noexcept override { OWeakObject::acquire(); }
    void release() noexcept override { OWeakObject::release(); }
    zvq::uno::Sequence<zvq::uno::Type> getTypes() override { return WeakImplHelper_getTypes(classData()); }
    zvq::uno::Sequence<sal_Int8> getImplementationId() override { return {}; }

private:
    template <class B> sal_IntPtr offsetOf()
    {
        return reinterpret_cast<char*>(static_cast<B*>(this)) - reinterpret_cast<char*>(this);
    }
    const class_data& classData()
    {
        // Subobject offsets are the same for every object of the helper class.
        static const type_entry entries[] = {{&UnoType<Ifc>::get, this->template offsetOf<Ifc>()}...,
                                             {&UnoType<com::kelt::varn::lang::XTypeProvider>::get,
                                              this->template offsetOf<com::kelt::varn::lang::XTypeProvider>()}};
        static const class_data data{static_cast<sal_Int32>(sizeof...(Ifc) + 1), entries};
        return data;
    }
};
} // namespace cppu
