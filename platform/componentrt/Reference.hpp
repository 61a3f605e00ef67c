// zvq::uno::Reference<I>: holds one reference to an interface. The query forms ask the object
// for I; the throwing forms raise zvq::uno::RuntimeException when it does not answer.
#pragma once

#include "platform/componentrt/XInterface.hpp"

#include <compare>
#include <type_traits>

namespace zvq::uno
{
// These one-value enums are tags: their types pick the constructor or set() overload, and their
// values are not read.
enum UnoReference_Query { UNO_QUERY };
enum UnoReference_QueryThrow { UNO_QUERY_THROW };
enum UnoReference_SetThrow { UNO_SET_THROW };
enum UnoReference_NoAcquire { SAL_NO_ACQUIRE };

namespace detail
{
// The object's answer for the type, acquired, or null.
COMPONENTRT_PUBLIC XInterface* queryInterface(XInterface* object, const Type& type);
// The object's XInterface identity, not acquired.
COMPONENTRT_PUBLIC XInterface* identity(XInterface* object);
// Not returning lets the callers below treat the pointer as non-null after their check.
[[noreturn]] COMPONENTRT_PUBLIC void throwUnsatisfiedQuery(const Type& type, XInterface* context);
[[noreturn]] COMPONENTRT_PUBLIC void throwUnsatisfiedSet(const Type& type);
} // namespace detail

// A non-null m_object stands for exactly one acquire() that this object owes a release().
// Constructors get that count by acquiring, by taking over a pointer already acquired, or from a
// query, whose answer comes acquired.
template <class I> class Reference
{
public:
    Reference() = default;
    Reference(I* object) : m_object(object)
    {
        if (m_object)
            m_object->acquire();
    }
    // Takes over a count the caller already holds; acquiring here as well would leave the object
    // with one reference too many.
    Reference(I* object, UnoReference_NoAcquire) : m_object(object) {}
    Reference(const Reference& other) : Reference(other.m_object) {}
    // Emptying the source moves its count here, so its destructor releases nothing.
    Reference(Reference&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    // Converts to a base interface by a plain cast, without querying the object. The constraint
    // leaves same-type copies to the copy constructor.
    template <class D>
        requires(std::is_base_of_v<I, D> && !std::is_same_v<I, D>)
    Reference(const Reference<D>& other) : Reference(static_cast<I*>(other.get()))
    {
    }
    // No acquire() here, because the query's answer already carries the count.
    Reference(XInterface* object, UnoReference_Query) : m_object(query(object)) {}
    template <class X> Reference(const Reference<X>& other, UnoReference_Query) : m_object(query(other.get())) {}
    Reference(const Any& any, UnoReference_Query) : m_object(queryAny(any)) {}
    Reference(XInterface* object, UnoReference_QueryThrow) : m_object(queryThrow(object)) {}
    template <class X>
    Reference(const Reference<X>& other, UnoReference_QueryThrow) : m_object(queryThrow(other.get()))
    {
    }
    // The exception gets a null context, as the Any may hold no object at all.
    Reference(const Any& any, UnoReference_QueryThrow) : m_object(queryAny(any))
    {
        if (!m_object)
            detail::throwUnsatisfiedQuery(cppu::UnoType<I>::get(), nullptr);
    }
    // Delegates first, so the acquire is done by the plain constructor; when the check throws,
    // m_object is null and nothing is owed.
    Reference(I* object, UnoReference_SetThrow) : Reference(object)
    {
        if (!m_object)
            detail::throwUnsatisfiedSet(cppu::UnoType<I>::get());
    }
    Reference(const Reference& other, UnoReference_SetThrow) : Reference(other.get(), UNO_SET_THROW) {}
    ~Reference()
    {
        if (m_object)
            m_object->release();
    }
    // The by-value parameter holds its own count before the swap, and its destructor releases the
    // old object. This also makes self-assignment work.
    Reference& operator=(Reference other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    bool is() const { return m_object != nullptr; }
    I* get() const { return m_object; }
    I* operator->() const { return m_object; }
    // The old object is released by the temporary after m_object has become null, so code run by
    // that release already sees an empty reference.
    void clear() { Reference().swap(*this); }
    bool set(I* object)
    {
        Reference(object).swap(*this);
        return is();
    }
    template <class X> bool set(const Reference<X>& other, UnoReference_Query)
    {
        Reference(other, UNO_QUERY).swap(*this);
        return is();
    }
    bool set(const Any& any, UnoReference_Query)
    {
        Reference(any, UNO_QUERY).swap(*this);
        return is();
    }
    template <class X> void set(const Reference<X>& other, UnoReference_QueryThrow)
    {
        // When the query throws, the swap is not reached and the old object stays held.
        Reference(other, UNO_QUERY_THROW).swap(*this);
    }
    template <class O> Reference<O> query() const { return Reference<O>(*this, UNO_QUERY); }
    template <class O> Reference<O> queryThrow() const { return Reference<O>(*this, UNO_QUERY_THROW); }
    void swap(Reference& other) noexcept { std::swap(m_object, other.m_object); }

private:
    static I* query(XInterface* object)
    {
        // The answer for I's type is taken to point at the XInterface base of an I, which makes
        // the downcast valid; null stays null.
        return static_cast<I*>(detail::queryInterface(object, cppu::UnoType<I>::get()));
    }
    static I* queryThrow(XInterface* object)
    {
        I* found = query(object);
        if (!found)
            detail::throwUnsatisfiedQuery(cppu::UnoType<I>::get(), object);
        return found;
    }
    static I* queryAny(const Any& any)
    {
        if (any.getValueTypeClass() != typelib_TypeClass_INTERFACE)
            return nullptr;
        // An interface value is stored in the Any as a pointer, so getValue() gives the address of
        // that pointer and needs one more dereference.
        return query(*static_cast<XInterface* const*>(any.getValue()));
    }

    I* m_object = nullptr;
};

// Two references are equal when they lead to the same object (both null included).
template <class A, class B> bool operator==(const Reference<A>& a, const Reference<B>& b)
{
    // One object can be reached through interface pointers with different addresses, so the
    // identities are compared, not the pointers held.
    return detail::identity(a.get()) == detail::identity(b.get());
}

template <class A, class B> bool operator<(const Reference<A>& a, const Reference<B>& b)
{
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    // Using identities keeps the order in step with ==.
    return std::less<XInterface*>()(detail::identity(a.get()), detail::identity(b.get()));
}
} // namespace zvq::uno

namespace cppu
{
// A reference is described by the type of its interface, so both map to the same Type.
template <class I> struct UnoType<zvq::uno::Reference<I>>
{
    static const zvq::uno::Type& get() { return UnoType<I>::get(); }
};
} // namespace cppu
