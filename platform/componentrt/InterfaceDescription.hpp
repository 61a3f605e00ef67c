// Full descriptions of interfaces (members with typed in, out and in-out parameters,
// attributes, declared exceptions) and of struct and exception members, registered on first
// use of a type. Needed for a type to cross the binary bridge.
#pragma once

#include "platform/componentrt/Type.hpp"

#include <vector>

namespace cppu::detail
{
struct ParameterSpec
{
    const char* name;
    zvq::uno::Type type;
    bool in = true;
    bool out = false;
};

struct MemberSpec
{
    const char* name;
    zvq::uno::Type type; // the return type, or the attribute's type
    std::vector<ParameterSpec> parameters = {};
    std::vector<zvq::uno::Type> exceptions = {};
    bool attribute = false;
    bool readOnly = false;
};

// Registers the interface with its bases' members first; returns the registered type.
COMPONENTRT_PUBLIC zvq::uno::Type describeInterface(const char* name, const std::vector<zvq::uno::Type>& bases,
                                                    const std::vector<MemberSpec>& members);

struct FieldSpec
{
    const char* name;
    zvq::uno::Type type;
    sal_Int32 offset;
};

// Names the members of a struct or exception registered through valueType (the base's first);
// called once, while the type is being made.
COMPONENTRT_PUBLIC void describeFields(const zvq::uno::Type& type, const std::vector<FieldSpec>& fields);

// The offset of a member in T, measured on a default-made T (T need not be standard layout).
template <class T, class M> sal_Int32 offsetOf(M T::*member)
{
    const T object{};
    return static_cast<sal_Int32>(reinterpret_cast<const char*>(&(object.*member))
                                  - reinterpret_cast<const char*>(&object));
}
} // namespace cppu::detail
