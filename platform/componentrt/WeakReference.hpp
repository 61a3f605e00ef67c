// zvq::uno::WeakReferenceHelper: refers to an object without keeping it alive; get() yields the
// object with a new reference while it lives, null afterwards. Safe to set, clear and read from
// several threads. WeakReference<I> adds the query for I.
#pragma once

#include "platform/componentrt/Reference.hpp"

#include <mutex>

namespace zvq::uno
{
class COMPONENTRT_PUBLIC WeakReferenceHelper
{
public:
    WeakReferenceHelper() = default;
    WeakReferenceHelper(const Reference<XInterface>& object);
    WeakReferenceHelper(const WeakReferenceHelper& other);
    WeakReferenceHelper& operator=(const WeakReferenceHelper& other);
    WeakReferenceHelper& operator=(const Reference<XInterface>& object);

    Reference<XInterface> get() const;
    void clear();

private:
    Reference<XAdapter> adapter() const;
    void setAdapter(Reference<XAdapter> adapter);

    // Guards m_adapter; taken under the configuration tree's lock, and takes
    // nothing else. A replaced adapter is released after it.
    mutable std::mutex m_mutex;
    Reference<XAdapter> m_adapter;
};

template <class I> class WeakReference : public WeakReferenceHelper
{
public:
    WeakReference() = default;
    WeakReference(const Reference<I>& object) : WeakReferenceHelper(Reference<XInterface>(object)) {}
    Reference<I> get() const { return Reference<I>(WeakReferenceHelper::get(), UNO_QUERY); }
};
} // namespace zvq::uno
