// tools::VvRefBase and tools::VvRef<T>: the office core's intrusive reference counting for its
// document objects (storages and their streams). The last VvRef to let go deletes the object.
#pragma once

#include "platform/componentrt/SalTypes.hpp"

#include <atomic>
#include <utility>

namespace tools
{
class COMPONENTRT_PUBLIC VvRefBase
{
public:
    VvRefBase() = default;
    VvRefBase(const VvRefBase&) = delete;
    VvRefBase& operator=(const VvRefBase&) = delete;

    void AddFirstRef() { ++m_refCount; }
    void ReleaseRef()
    {
        if (--m_refCount == 0)
            delete this;
    }

protected:
    virtual ~VvRefBase();

private:
    std::atomic<sal_uInt32> m_refCount{0};
};

template <class T> class VvRef
{
public:
    VvRef() = default;
    VvRef(T* object) : m_object(object)
    {
        if (m_object)
            m_object->AddFirstRef();
    }
    VvRef(const VvRef& other) : VvRef(other.m_object) {}
    VvRef(VvRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~VvRef()
    {
        if (m_object)
            m_object->ReleaseRef();
    }
    VvRef& operator=(VvRef other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    bool is() const { return m_object != nullptr; }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    void clear() { VvRef().swap(*this); }
    void swap(VvRef& other) noexcept { std::swap(m_object, other.m_object); }

private:
    T* m_object = nullptr;
};
} // namespace tools
