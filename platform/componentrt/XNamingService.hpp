// zvq::uno::XNamingService: a process-local directory of objects by name.
#pragma once

#include "platform/componentrt/Reference.hpp"

namespace zvq::uno
{
// Binds, looks up and unbinds objects by name through an abstract interface. The destructor is
// protected and not virtual, so holders let go through release, not by deleting through this
// pointer.
class COMPONENTRT_PUBLIC XNamingService : public XInterface
{
public:
    virtual Reference<XInterface> lookUpObject(const rtl::OUString& name) = 0;
    virtual void bindObject(const rtl::OUString& name, const Reference<XInterface>& object) = 0;
    virtual void unbindObject(const rtl::OUString& name) = 0;
    static const Type& static_type();

protected:
    ~XNamingService() = default;
};
} // namespace zvq::uno
