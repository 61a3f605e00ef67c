// zvq::uno::Sequence<E>: a reference-counted array shared between copies and copied on the
// first write (getArray). Elements are handled through their type's description.
#pragma once

#include "platform/componentrt/Type.hpp"
#include "platform/componentrt/UnoData.hpp"

#include <initializer_list>

namespace zvq::uno
{
// Declared ahead because the UnoType specialization below names it, while the class itself reaches
// that specialization through type().
template <class E> class Sequence;
}

namespace cppu
{
template <class E> struct UnoType<zvq::uno::Sequence<E>>
{
    static const zvq::uno::Type& get()
    {
        // Built once for each element type. E's own type is fetched first, so a nested sequence
        // finds its element type already registered.
        static const zvq::uno::Type type = []
        {
            // Must start as null: typelib_static_sequence_type_init returns at once when the
            // reference is already set.
            typelib_TypeDescriptionReference* ref = nullptr;
            typelib_static_sequence_type_init(&ref, UnoType<E>::get().getTypeLibType());
            return zvq::uno::Type(ref);
        }();
        return type;
    }
};
} // namespace cppu

namespace zvq::uno
{
template <class E> class Sequence
{
public:
    Sequence() : m_sequence(uno_sequence_empty()) {}
    explicit Sequence(sal_Int32 length)
    {
        uno_type_sequence_construct(&m_sequence, type(), nullptr, length, &cpp_acquire);
    }
    Sequence(const E* elements, sal_Int32 length)
    {
        uno_type_sequence_construct(&m_sequence, type(), const_cast<E*>(elements), length, &cpp_acquire);
    }
    Sequence(std::initializer_list<E> elements) : Sequence(elements.begin(), static_cast<sal_Int32>(elements.size()))
    {
    }
    Sequence(const Sequence& other) : m_sequence(other.m_sequence) { uno_sequence_acquire(m_sequence); }
    // The source is left with the empty sequence, not null, so its getLength(), iteration and
    // destructor still work after the move.
    Sequence(Sequence&& other) noexcept : m_sequence(other.m_sequence) { other.m_sequence = uno_sequence_empty(); }
    ~Sequence() { uno_type_sequence_destroy(m_sequence, type(), &cpp_release); }
    // The by-value parameter has already copied or moved the source, so only a swap is left.
    // Self-assignment is harmless, and the old array is let go when the parameter is destroyed.
    Sequence& operator=(Sequence other) noexcept
    {
        std::swap(m_sequence, other.m_sequence);
        return *this;
    }

    sal_Int32 getLength() const { return m_sequence->nElements; }
    bool hasElements() const { return m_sequence->nElements > 0; }
    const E* getConstArray() const { return reinterpret_cast<const E*>(uno_sequence_elements(m_sequence)); }
    E* getArray()
    {
        // This can put a different array into m_sequence, so the element pointer is taken
        // afterwards. Pointers from an earlier getConstArray() or begin() must not be used after
        // it.
        uno_type_sequence_reference2One(&m_sequence, type(), &cpp_acquire, &cpp_release);
        return reinterpret_cast<E*>(uno_sequence_elements(m_sequence));
    }
    // The index is not checked; it must lie between 0 and getLength() - 1.
    const E& operator[](sal_Int32 index) const { return getConstArray()[index]; }
    const E* begin() const { return getConstArray(); }
    const E* end() const { return getConstArray() + getLength(); }
    void realloc(sal_Int32 size) { uno_type_sequence_realloc(&m_sequence, type(), size, &cpp_acquire, &cpp_release); }
    friend bool operator==(const Sequence& a, const Sequence& b)
    {
        return uno_type_equalData(&a.m_sequence, type(), &b.m_sequence, type(), &cpp_queryInterface,
                                  &cpp_release);
    }

private:
    static typelib_TypeDescriptionReference* type()
    {
        return cppu::UnoType<Sequence<E>>::get().getTypeLibType();
    }
    uno_Sequence* m_sequence = nullptr;
};
} // namespace zvq::uno
