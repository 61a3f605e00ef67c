// Registration of the runtime's enums, structs and exceptions: their descriptions handle values
// through the C++ type's own constructors, destructor and equality.
#pragma once

#include "platform/componentrt/Exceptions.hpp"

#include <concepts>
#include <new>
#include <type_traits>

namespace cppu::detail
{
// The table of functions through which a type description handles values of T without knowing the
// type.
template <class T> struct ValueOps
{
    // The memory must be raw, with the size and alignment of T: no earlier value in it is
    // destroyed.
    static void construct(void* memory, typelib_TypeDescriptionReference*) { new (memory) T(); }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference*)
    {
        new (memory) T(*static_cast<const T*>(source));
    }
    static void destruct(void* value, typelib_TypeDescriptionReference*) { static_cast<T*>(value)->~T(); }
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference*)
    {
        if constexpr (std::equality_comparable<T>)
            return *static_cast<const T*>(a) == *static_cast<const T*>(b);
        else
            return a == b;
    }
    [[noreturn]] static void raise(const void* value) { throw *static_cast<const T*>(value); }
    // One table per T that lives as long as the program, so its address can be handed to a
    // description. For a T not derived from Exception raise is null, which throwException checks.
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals,
                                          std::is_base_of_v<zvq::uno::Exception, T> ? &raise : nullptr};
};

COMPONENTRT_PUBLIC zvq::uno::Type registerValueType(typelib_TypeClass typeClass, const char* name, sal_Int32 size,
                                                    sal_Int32 alignment, const typelib_ValueOps* ops,
                                                    const zvq::uno::Type* base);

// Takes size and alignment from T, so they can't drift from the class.
template <class T>
zvq::uno::Type valueType(typelib_TypeClass typeClass, const char* name, const zvq::uno::Type* base = nullptr)
{
    return registerValueType(typeClass, name, sizeof(T), alignof(T), &ValueOps<T>::ops, base);
}
} // namespace cppu::detail
