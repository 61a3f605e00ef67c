/*
 * Holds the object's adapter rather than the object, and asks the adapter for a live reference on
 * each get. The mutex covers only copying or swapping the adapter pointer; queries, upgrades and
 * the release of a replaced adapter run outside it.
 */
#include "platform/componentrt/WeakReference.hpp"

namespace zvq::uno
{
WeakReferenceHelper::WeakReferenceHelper(const Reference<XInterface>& object) { *this = object; }

WeakReferenceHelper::WeakReferenceHelper(const WeakReferenceHelper& other) : m_adapter(other.adapter()) {}

WeakReferenceHelper& WeakReferenceHelper::operator=(const WeakReferenceHelper& other)
{
    // The other helper's lock is released before this one's is taken, so a = b and b = a on two
    // threads cannot deadlock.
    if (this != &other)
        setAdapter(other.adapter());
    return *this;
}

WeakReferenceHelper& WeakReferenceHelper::operator=(const Reference<XInterface>& object)
{
    // An object without XWeak leaves the helper empty, so get answers null.
    Reference<XWeak> weak(object, UNO_QUERY);
    setAdapter(weak.is() ? weak->queryAdapter() : Reference<XAdapter>());
    return *this;
}

Reference<XInterface> WeakReferenceHelper::get() const
{
    Reference<XAdapter> current = adapter();
    return current.is() ? current->queryAdapted() : Reference<XInterface>();
}

void WeakReferenceHelper::clear() { setAdapter({}); }

Reference<XAdapter> WeakReferenceHelper::adapter() const
{
    std::lock_guard lock(m_mutex);
    return m_adapter;
}

void WeakReferenceHelper::setAdapter(Reference<XAdapter> adapter)
{
    {
        std::lock_guard lock(m_mutex);
        m_adapter.swap(adapter);
    }
    // the previous adapter is released here, outside the lock
}
} // namespace zvq::uno
