#pragma once
// A smart pointer that holds one reference of a COM object, as the host's code expects
// of it: Get, GetAddressOf, ReleaseAndGetAddressOf, As, Attach, Detach, Reset, CopyTo.

#include "platform/win32/Com.hpp"

#include <utility>

namespace Platform
{
template <typename T> class ComPtr;

/// What &comPtr yields: an out-parameter slot for T**, void** or ComPtr<T>*.
template <typename T> class ComPtrRef
{
public:
    explicit ComPtrRef(ComPtr<T>* owner) : owner(owner) {}
    operator T**();
    operator void**();
    operator ComPtr<T>*() { return owner; }

private:
    ComPtr<T>* owner;
};

template <typename T> class ComPtr
{
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* object) : ptr(object) { addRef(); }
    ComPtr(const ComPtr& other) : ptr(other.ptr) { addRef(); }
    ComPtr(ComPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    template <typename U> ComPtr(const ComPtr<U>& other) : ptr(other.Get()) { addRef(); }
    ~ComPtr() { Reset(); }

    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(ptr, other.ptr);
        return *this;
    }

    T* Get() const { return ptr; }
    T* operator->() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    T** GetAddressOf() { return &ptr; }
    T** ReleaseAndGetAddressOf()
    {
        Reset();
        return &ptr;
    }
    /// Out-parameter form: releases what is held and hands out the slot.
    ComPtrRef<T> operator&() { return ComPtrRef<T>(this); }

    ULONG Reset()
    {
        T* old = std::exchange(ptr, nullptr);
        return old ? old->Release() : 0;
    }
    void Attach(T* object)
    {
        Reset();
        ptr = object;
    }
    T* Detach() { return std::exchange(ptr, nullptr); }
    HRESULT CopyTo(T** out) const
    {
        addRef();
        *out = ptr;
        return S_OK;
    }
    template <typename U> HRESULT As(ComPtr<U>* other) const
    {
        if (!ptr)
            return E_POINTER;
        return ptr->QueryInterface(U::iid, reinterpret_cast<void**>(other->ReleaseAndGetAddressOf()));
    }
    template <typename U> HRESULT As(ComPtrRef<U> other) const { return As(static_cast<ComPtr<U>*>(other)); }

    bool operator==(const ComPtr& other) const { return ptr == other.ptr; }

private:
    void addRef() const
    {
        if (ptr)
            ptr->AddRef();
    }

    T* ptr = nullptr;
};
template <typename T> ComPtrRef<T>::operator T**() { return owner->ReleaseAndGetAddressOf(); }

template <typename T> ComPtrRef<T>::operator void**()
{
    return reinterpret_cast<void**>(owner->ReleaseAndGetAddressOf());
}
} // namespace Platform
