// The office core's property records and property access of "com.kelt.varn.beans".
#pragma once

#include "platform/componentrt/Lang.hpp"

namespace com::kelt::varn::beans
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Sequence;
using zvq::uno::Type;

// The explicit numbers and the fixed sal_Int32 base keep a state the same width and value wherever
// it is read as a raw enum number.
enum class PropertyState : sal_Int32
{
    DIRECT_VALUE = 0,
    DEFAULT_VALUE = 1,
    AMBIGUOUS_VALUE = 2
};

struct COMPONENTRT_PUBLIC PropertyValue
{
    OUString Name;
    sal_Int32 Handle = 0;
    Any Value;
    PropertyState State = PropertyState::DIRECT_VALUE;
    // Compares member by member, State and Handle included: two records with equal Name and Value
    // but different State are unequal.
    bool operator==(const PropertyValue&) const = default;
    static const Type& static_type();
};

struct COMPONENTRT_PUBLIC NamedValue
{
    OUString Name;
    Any Value;
    bool operator==(const NamedValue&) const = default;
    static const Type& static_type();
};

class COMPONENTRT_PUBLIC XPropertyAccess : public zvq::uno::XInterface
{
public:
    virtual Sequence<PropertyValue> getPropertyValues() = 0;
    virtual void setPropertyValues(const Sequence<PropertyValue>& values) = 0;
    static const Type& static_type();

protected:
    // Protected and non-virtual, so no caller can delete through this interface; lifetime goes
    // through acquire and release.
    ~XPropertyAccess() = default;
};

COMPONENTRT_PUBLIC const Type& propertyStateType();
} // namespace com::kelt::varn::beans

namespace cppu
{
// An enum cannot hold a static_type() member as the structs do, so this specialisation sends
// UnoType to the free function.
template <> struct UnoType<com::kelt::varn::beans::PropertyState>
{
    static const zvq::uno::Type& get() { return com::kelt::varn::beans::propertyStateType(); }
};
} // namespace cppu
