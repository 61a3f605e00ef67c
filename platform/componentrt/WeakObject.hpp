// cppu::OWeakObject, the base of the runtime's objects: a thread-safe reference count, deletion
// through the virtual destructor at the last release, and an adapter for weak references.
// cppu::OWeakAggObject adds aggregation: with a delegator set, identity and counting are the
// delegator's.
#pragma once

#include "platform/componentrt/Reference.hpp"

#include <atomic>

namespace cppu
{
class WeakAdapter;

class COMPONENTRT_PUBLIC OWeakObject : public zvq::uno::XWeak
{
public:
    OWeakObject() = default;
    OWeakObject(const OWeakObject&) = delete;
    OWeakObject& operator=(const OWeakObject&) = delete;

    zvq::uno::Any queryInterface(const zvq::uno::Type& type) override;
    void acquire() noexcept override;
    void release() noexcept override;
    zvq::uno::Reference<zvq::uno::XAdapter> queryAdapter() override;
    operator zvq::uno::Reference<zvq::uno::XInterface>() { return static_cast<zvq::uno::XWeak*>(this); }

protected:
    virtual ~OWeakObject();
    std::atomic<sal_Int32> m_refCount{0};

private:
    friend class WeakAdapter;
    std::atomic<WeakAdapter*> m_adapter{nullptr};
};

class COMPONENTRT_PUBLIC OWeakAggObject : public OWeakObject, public zvq::uno::XAggregation
{
public:
    zvq::uno::Any queryInterface(const zvq::uno::Type& type) override;
    void acquire() noexcept override;
    void release() noexcept override;
    // The delegator is not held: it owns this object.
    void setDelegator(const zvq::uno::Reference<zvq::uno::XInterface>& delegator) override;
    zvq::uno::Any queryAggregation(const zvq::uno::Type& type) override;

protected:
    ~OWeakAggObject() override;

private:
    std::atomic<zvq::uno::XInterface*> m_delegator{nullptr};
};
} // namespace cppu
