// zvq::uno::Any: a value of any type with its type. Extraction (>>=) widens integers and
// queries interfaces; get<T>() throws zvq::uno::RuntimeException when the value does not fit.
#pragma once

#include "platform/componentrt/Sequence.hpp"

namespace zvq::uno
{
// Adds no fields to uno_Any, so the C functions of the runtime can work on it directly. Those
// functions manage the stored value; cpp_acquire and cpp_release are passed along so that C++
// interface references inside it are counted correctly.
class COMPONENTRT_PUBLIC Any : public uno_Any
{
public:
    // A null type stands for void, so pType is set even when empty and the getters can read it
    // unchecked.
    Any() { uno_type_any_construct(this, nullptr, nullptr, &cpp_acquire); }
    template <class T> explicit Any(const T& value)
    {
        uno_type_any_construct(this, const_cast<T*>(&value), cppu::UnoType<T>::get().getTypeLibType(), &cpp_acquire);
    }
    // For types known at run time; `data` must point to a value of exactly that type.
    Any(const void* data, const Type& type)
    {
        uno_type_any_construct(this, const_cast<void*>(data), type.getTypeLibType(), &cpp_acquire);
    }
    Any(const Any& other) { uno_type_any_construct(this, other.pData, other.pType, &cpp_acquire); }
    ~Any() { uno_any_destruct(this, &cpp_release); }
    Any& operator=(const Any& other)
    {
        // Assignment destroys the old value first, which in a self-assignment would also be the
        // source.
        if (this != &other)
            uno_type_any_assign(this, other.pData, other.pType, &cpp_acquire, &cpp_release);
        return *this;
    }

    Type getValueType() const { return Type(pType); }
    rtl::OUString getValueTypeName() const { return rtl::OUString(pType->pTypeName); }
    TypeClass getValueTypeClass() const { return pType->eTypeClass; }
    bool hasValue() const { return pType->eTypeClass != typelib_TypeClass_VOID; }
    // Points into this object's own storage, so it is valid only until the value is changed or
    // destroyed.
    const void* getValue() const { return pData; }
    void setValue(const void* data, const Type& type)
    {
        uno_type_any_assign(this, const_cast<void*>(data), type.getTypeLibType(), &cpp_acquire, &cpp_release);
    }
    void clear() { uno_type_any_assign(this, nullptr, nullptr, &cpp_acquire, &cpp_release); }

    template <class T> bool has() const
    {
        // Tries the conversion on a throwaway value, so the answer follows the same rules as
        // get<T>(), widening included. T must be default-constructible.
        T probe{};
        return uno_type_assignData(&probe, cppu::UnoType<T>::get().getTypeLibType(), pData, pType,
                                   &cpp_queryInterface, &cpp_acquire, &cpp_release);
    }
    template <class T> T get() const
    {
        T value{};
        if (!uno_type_assignData(&value, cppu::UnoType<T>::get().getTypeLibType(), pData, pType,
                                 &cpp_queryInterface, &cpp_acquire, &cpp_release))
            throwExtractionFailure(cppu::UnoType<T>::get());
        return value;
    }
    friend bool operator==(const Any& a, const Any& b)
    {
        // Compares type and value together; interfaces are queried to establish their identity.
        return uno_type_equalData(a.pData, a.pType, b.pData, b.pType, &cpp_queryInterface, &cpp_release);
    }

private:
    [[noreturn]] void throwExtractionFailure(const Type& wanted) const;
};

template <class T> bool operator>>=(const Any& any, T& value)
{
    // Reports a value that doesn't fit by returning false, where get<T>() throws.
    return uno_type_assignData(&value, cppu::UnoType<T>::get().getTypeLibType(), any.pData, any.pType,
                               &cpp_queryInterface, &cpp_acquire, &cpp_release);
}

template <class T> void operator<<=(Any& any, const T& value)
{
    any.setValue(&value, cppu::UnoType<T>::get());
}

// Chosen over the template when the right side is an Any, making it a plain copy assignment.
inline void operator<<=(Any& any, const Any& value) { any = value; }
} // namespace zvq::uno

namespace cppu
{
// Lets Any itself serve as T wherever UnoType<T> is asked for, as in get<Any>().
template <> struct UnoType<zvq::uno::Any> : detail::SimpleUnoType<typelib_TypeClass_ANY> {};
} // namespace cppu
