// Types of the property, container and change-notification records and interfaces.
#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/ValueType.hpp"

using cppu::detail::interfaceType;
using cppu::detail::valueType;
using zvq::uno::Type;
using zvq::uno::XInterface;

namespace com::kelt::varn::beans
{
const Type& propertyStateType()
{
    static const Type type = valueType<PropertyState>(typelib_TypeClass_ENUM, "com.kelt.varn.beans.PropertyState");
    return type;
}

const Type& PropertyValue::static_type()
{
    static const Type type = valueType<PropertyValue>(typelib_TypeClass_STRUCT, "com.kelt.varn.beans.PropertyValue");
    return type;
}

const Type& NamedValue::static_type()
{
    static const Type type = valueType<NamedValue>(typelib_TypeClass_STRUCT, "com.kelt.varn.beans.NamedValue");
    return type;
}

const Type& XPropertyAccess::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.beans.XPropertyAccess", XInterface::static_type(),
                                           {"getPropertyValues", "setPropertyValues"});
    return type;
}
} // namespace com::kelt::varn::beans

namespace com::kelt::varn::container
{
const Type& XElementAccess::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.container.XElementAccess", XInterface::static_type(),
                                           {"getElementType", "hasElements"});
    return type;
}

const Type& XNameAccess::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.container.XNameAccess", XElementAccess::static_type(),
                                           {"getByName", "getElementNames", "hasByName"});
    return type;
}
} // namespace com::kelt::varn::container

namespace com::kelt::varn::util
{
const Type& ElementChange::static_type()
{
    static const Type type = valueType<ElementChange>(typelib_TypeClass_STRUCT, "com.kelt.varn.util.ElementChange");
    return type;
}

const Type& ChangesEvent::static_type()
{
    static const Type type = valueType<ChangesEvent>(typelib_TypeClass_STRUCT, "com.kelt.varn.util.ChangesEvent",
                                                     &lang::EventObject::static_type());
    return type;
}

const Type& XChangesListener::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.util.XChangesListener", lang::XEventListener::static_type(),
                                           {"onChangesOccurred"});
    return type;
}

const Type& XChangesNotifier::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.util.XChangesNotifier", XInterface::static_type(),
                                           {"addChangesListener", "removeChangesListener"});
    return type;
}
} // namespace com::kelt::varn::util
