/*
 * Counts references to objects and lets weak references upgrade while the last strong one may be
 * going away. queryAdapter creates the object's adapter on demand; the adapter has its own count
 * and can outlive the object. The last release first cuts the adapter's pointer and then deletes.
 * The aggregating variant sends queries and counting to its delegator while one is set, and
 * queryAggregation is the way past that forwarding.
 */
#include "platform/componentrt/WeakObject.hpp"

#include <mutex>

namespace cppu
{
// Points weakly at one object. An upgrade only raises a count that is still above zero, under
// the adapter's mutex; the object's last release clears the pointer under the same mutex before
// deleting, so an upgrade yields a live object or null, never freed memory.
class WeakAdapter final : public zvq::uno::XAdapter
{
public:
    explicit WeakAdapter(OWeakObject* object) : m_object(object) {}

    zvq::uno::Any queryInterface(const zvq::uno::Type& type) override
    {
        if (type == zvq::uno::XInterface::static_type() || type == zvq::uno::XAdapter::static_type())
        {
            zvq::uno::XInterface* self = this;
            return zvq::uno::Any(&self, type);
        }
        return {};
    }
    void acquire() noexcept override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept override
    {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    zvq::uno::Reference<zvq::uno::XInterface> queryAdapted() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_object)
            return {};
        sal_Int32 count = m_object->m_refCount.load(std::memory_order_acquire);
        // A failed exchange reloads count, so the loop ends once the count has dropped to zero;
        // raising it from zero would hand out an object already being deleted.
        while (count > 0)
            if (m_object->m_refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
                return zvq::uno::Reference<zvq::uno::XInterface>(static_cast<zvq::uno::XWeak*>(m_object),
                                                                 zvq::uno::SAL_NO_ACQUIRE);
        return {};
    }
    void objectGone()
    {
        std::lock_guard lock(m_mutex);
        m_object = nullptr;
    }

private:
    std::atomic<sal_Int32> m_refCount{0};
    // Guards m_object; held with no other lock. Only the object's count is touched under it.
    std::mutex m_mutex;
    OWeakObject* m_object;
};

OWeakObject::~OWeakObject()
{
    // Drops the object's own reference from queryAdapter; the adapter lives on while weak
    // references hold it.
    if (WeakAdapter* adapter = m_adapter.load(std::memory_order_acquire))
        adapter->release();
}

zvq::uno::Any OWeakObject::queryInterface(const zvq::uno::Type& type)
{
    if (type == zvq::uno::XInterface::static_type() || type == zvq::uno::XWeak::static_type())
    {
        zvq::uno::XInterface* self = static_cast<zvq::uno::XWeak*>(this);
        return zvq::uno::Any(&self, type);
    }
    return {};
}

void OWeakObject::acquire() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }

void OWeakObject::release() noexcept
{
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The count is zero but the memory is still valid: an upgrade running now holds the adapter's
    // mutex, and objectGone waits for it before the delete.
    if (WeakAdapter* adapter = m_adapter.load(std::memory_order_acquire))
        adapter->objectGone();
    delete this;
}

zvq::uno::Reference<zvq::uno::XAdapter> OWeakObject::queryAdapter()
{
    WeakAdapter* adapter = m_adapter.load(std::memory_order_acquire);
    if (!adapter)
    {
        auto* fresh = new WeakAdapter(this);
        fresh->acquire(); // the object's own reference
        // When another thread installed its adapter first, the failed exchange puts that one into
        // adapter, and fresh loses its single reference and deletes itself.
        if (m_adapter.compare_exchange_strong(adapter, fresh, std::memory_order_acq_rel))
            adapter = fresh;
        else
            fresh->release();
    }
    return zvq::uno::Reference<zvq::uno::XAdapter>(adapter);
}

OWeakAggObject::~OWeakAggObject() = default;

zvq::uno::Any OWeakAggObject::queryInterface(const zvq::uno::Type& type)
{
    zvq::uno::XInterface* delegator = m_delegator.load(std::memory_order_acquire);
    return delegator ? delegator->queryInterface(type) : queryAggregation(type);
}

void OWeakAggObject::acquire() noexcept
{
    zvq::uno::XInterface* delegator = m_delegator.load(std::memory_order_acquire);
    delegator ? delegator->acquire() : OWeakObject::acquire();
}

void OWeakAggObject::release() noexcept
{
    zvq::uno::XInterface* delegator = m_delegator.load(std::memory_order_acquire);
    delegator ? delegator->release() : OWeakObject::release();
}

void OWeakAggObject::setDelegator(const zvq::uno::Reference<zvq::uno::XInterface>& delegator)
{
    // Only the raw pointer is kept. An acquire and its matching release need to see the same
    // delegator, because the object's own count is not carried over.
    m_delegator.store(delegator.get(), std::memory_order_release);
}

// Answers from this object alone, so a delegator can call it without being sent back to itself, as
// queryInterface would do. The qualified base call skips virtual dispatch for the same reason.
zvq::uno::Any OWeakAggObject::queryAggregation(const zvq::uno::Type& type)
{
    if (type == zvq::uno::XAggregation::static_type())
    {
        zvq::uno::XInterface* self = static_cast<zvq::uno::XAggregation*>(this);
        return zvq::uno::Any(&self, type);
    }
    return OWeakObject::queryInterface(type);
}
} // namespace cppu
