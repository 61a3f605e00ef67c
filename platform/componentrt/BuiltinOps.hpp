// Internal to the runtime library: value handling of the types it knows without a description
// (simple types, strings, types, anys, sequences and interfaces).
#pragma once

#include "platform/componentrt/TypeLib.hpp"

namespace componentrt::detail
{
struct BuiltinLayout
{
    sal_Int32 size;
    sal_Int32 alignment;
    const typelib_ValueOps* ops;
};

// The layout of a type class other than ENUM, STRUCT, EXCEPTION and INTERFACE_METHOD.
BuiltinLayout builtinLayout(typelib_TypeClass typeClass);
} // namespace componentrt::detail

namespace componentrt::detail
{
// The layout of any type: built in, or from its registered description. A value type without
// a description throws zvq::uno::RuntimeException.
BuiltinLayout layoutOf(typelib_TypeDescriptionReference* type);
} // namespace componentrt::detail
