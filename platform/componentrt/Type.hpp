// zvq::uno::Type, the C++ face of a type reference, and cppu::UnoType<T>, which gives the type of
// a C++ type: built in for simple types, T::static_type() for interfaces, structs and exceptions.
#pragma once

#include "platform/componentrt/OUString.hpp"
#include "platform/componentrt/TypeLib.hpp"

namespace zvq::uno
{
using TypeClass = typelib_TypeClass;

// A plain pointer to a registry entry. Copying takes no reference, which works because the
// registry in TypeLib.cpp never frees its entries and acquire and release do nothing there.
class COMPONENTRT_PUBLIC Type
{
public:
    Type() : m_type(*typelib_static_type_getByTypeClass(typelib_TypeClass_VOID)) {}
    Type(TypeClass typeClass, const rtl::OUString& typeName)
    {
        // Finds the registry's entry for the name or adds one. The type class counts only when the
        // name is new; a known name gives the existing entry.
        typelib_typedescriptionreference_new(&m_type, typeClass, typeName.handle());
    }
    // The pointer must not be null, since the getters read through it unchecked.
    explicit Type(typelib_TypeDescriptionReference* type) : m_type(type) {}

    TypeClass getTypeClass() const { return m_type->eTypeClass; }
    rtl::OUString getTypeName() const { return rtl::OUString(m_type->pTypeName); }
    typelib_TypeDescriptionReference* getTypeLibType() const { return m_type; }
    // True when a value of type "from" can be used as this type: the same type, or one derived
    // from it.
    bool isAssignableFrom(const Type& from) const
    {
        return typelib_typedescriptionreference_isAssignableFrom(m_type, from.m_type);
    }
    // Comparing pointers is enough because the registry keeps a single reference for each name.
    friend bool operator==(const Type& a, const Type& b) { return a.m_type == b.m_type; }

private:
    typelib_TypeDescriptionReference* m_type = nullptr;
};
} // namespace zvq::uno

namespace cppu
{
namespace detail
{
COMPONENTRT_PUBLIC const zvq::uno::Type& simpleType(typelib_TypeClass typeClass);

// Turns a type class known at compile time into the get() that UnoType needs, so the
// specializations below need no body.
template <typelib_TypeClass C> struct SimpleUnoType
{
    static const zvq::uno::Type& get() { return simpleType(C); }
};
} // namespace detail

// The general case requires T to have a static_type(); a type without one fails to compile unless
// it has a specialization.
template <class T> struct UnoType
{
    static const zvq::uno::Type& get() { return T::static_type(); }
};

template <> struct UnoType<void> : detail::SimpleUnoType<typelib_TypeClass_VOID> {};
template <> struct UnoType<bool> : detail::SimpleUnoType<typelib_TypeClass_BOOLEAN> {};
// char16_t is a type of its own in C++, so characters and sal_uInt16 numbers map to different type
// classes.
template <> struct UnoType<char16_t> : detail::SimpleUnoType<typelib_TypeClass_CHAR> {};
template <> struct UnoType<sal_Int8> : detail::SimpleUnoType<typelib_TypeClass_BYTE> {};
template <> struct UnoType<sal_Int16> : detail::SimpleUnoType<typelib_TypeClass_SHORT> {};
template <> struct UnoType<sal_uInt16> : detail::SimpleUnoType<typelib_TypeClass_UNSIGNED_SHORT> {};
template <> struct UnoType<sal_Int32> : detail::SimpleUnoType<typelib_TypeClass_LONG> {};
template <> struct UnoType<sal_uInt32> : detail::SimpleUnoType<typelib_TypeClass_UNSIGNED_LONG> {};
template <> struct UnoType<sal_Int64> : detail::SimpleUnoType<typelib_TypeClass_HYPER> {};
template <> struct UnoType<sal_uInt64> : detail::SimpleUnoType<typelib_TypeClass_UNSIGNED_HYPER> {};
template <> struct UnoType<float> : detail::SimpleUnoType<typelib_TypeClass_FLOAT> {};
template <> struct UnoType<double> : detail::SimpleUnoType<typelib_TypeClass_DOUBLE> {};
template <> struct UnoType<rtl::OUString> : detail::SimpleUnoType<typelib_TypeClass_STRING> {};
template <> struct UnoType<zvq::uno::Type> : detail::SimpleUnoType<typelib_TypeClass_TYPE> {};
} // namespace cppu
