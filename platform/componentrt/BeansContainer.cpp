// Types of the property, container and change-notification records and interfaces.
#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/InterfaceDescription.hpp"
#include "platform/componentrt/ValueType.hpp"

using cppu::UnoType;
using cppu::detail::describeFields;
using cppu::detail::interfaceType;
using cppu::detail::offsetOf;
using cppu::detail::valueType;
using zvq::uno::Type;
using zvq::uno::XInterface;

namespace com::kelt::varn::beans
{
const Type& propertyStateType()
{
    // Built on the first call and kept, so callers may hold the returned reference; initialisation
    // of a local static is thread-safe.
    static const Type type = valueType<PropertyState>(typelib_TypeClass_ENUM, "com.kelt.varn.beans.PropertyState");
    return type;
}

const Type& PropertyValue::static_type()
{
    // The fields are added inside the initialiser, so a second thread waits for the finished type
    // and cannot get one that still lacks its fields.
    static const Type type = []
    {
        Type made = valueType<PropertyValue>(typelib_TypeClass_STRUCT, "com.kelt.varn.beans.PropertyValue");
        // Pairs each field's name and type with its offset in the C++ struct. A member added to
        // PropertyValue needs an entry here, or code that walks the description will pass over it.
        describeFields(made, {{"Name", UnoType<OUString>::get(), offsetOf(&PropertyValue::Name)},
                              {"Handle", UnoType<sal_Int32>::get(), offsetOf(&PropertyValue::Handle)},
                              {"Value", UnoType<Any>::get(), offsetOf(&PropertyValue::Value)},
                              {"State", propertyStateType(), offsetOf(&PropertyValue::State)}});
        return made;
    }();
    return type;
}

const Type& NamedValue::static_type()
{
    // Same pattern as PropertyValue: the description is complete before the static becomes visible
    // to other callers.
    static const Type type = []
    {
        Type made = valueType<NamedValue>(typelib_TypeClass_STRUCT, "com.kelt.varn.beans.NamedValue");
        describeFields(made, {{"Name", UnoType<OUString>::get(), offsetOf(&NamedValue::Name)},
                              {"Value", UnoType<Any>::get(), offsetOf(&NamedValue::Value)}});
        return made;
    }();
    return type;
}

const Type& XPropertyAccess::static_type()
{
    // The names stand in the order in which the class declares its functions. Keep the two in
    // step: the bridge calls members by position, and those of the base interface come first.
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
    // Asking for XElementAccess's type here initialises it first, so the base exists before the
    // derived interface is made. Its own base, XInterface, is reached the same way.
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
    // The last argument makes lang::EventObject the base struct, so the inherited part is known
    // from the base's type and is not repeated here.
    static const Type type = valueType<ChangesEvent>(typelib_TypeClass_STRUCT, "com.kelt.varn.util.ChangesEvent",
                                                     &lang::EventObject::static_type());
    return type;
}

const Type& XChangesListener::static_type()
{
    // The base is lang::XEventListener, not XInterface, so a change listener can also be used
    // wherever a plain event listener is expected.
    static const Type type = interfaceType("com.kelt.varn.util.XChangesListener", lang::XEventListener::static_type(),
                                           {"onChangesOccurred"});
    return type;
}

const Type& XChangesNotifier::static_type()
{
    // Derives straight from XInterface: the notifier is not itself a listener and shares none of
    // XChangesListener's members.
    static const Type type = interfaceType("com.kelt.varn.util.XChangesNotifier", XInterface::static_type(),
                                           {"addChangesListener", "removeChangesListener"});
    return type;
}
} // namespace com::kelt::varn::util
