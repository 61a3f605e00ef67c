#pragma once
// Templates for the stand-in's COM objects and the host's callback objects:
// RuntimeClass (reference counting and QueryInterface over its interfaces), Make,
// and Callback (an object whose Invoke runs a function object). An object is freed
// by its last Release, on whatever thread that happens.

#include "platform/win32/ComPtr.hpp"

#include <atomic>
#include <functional>
#include <utility>

namespace Platform
{
namespace Detail
{
void countComObject(int delta);

template <typename Interface> bool answers(REFIID riid)
{
    if (riid == Interface::iid)
        return true;
    if constexpr (requires { typename Interface::BaseInterface; })
        return answers<typename Interface::BaseInterface>(riid);
    else
        return riid == IUnknown::iid;
}

template <typename Self, typename Interface, typename... Rest> void* castTo(Self* self, REFIID riid)
{
    if (answers<Interface>(riid))
        return static_cast<Interface*>(self);
    if constexpr (sizeof...(Rest) > 0)
        return castTo<Self, Rest...>(self, riid);
    else
        return nullptr;
}
} // namespace Detail

/// Base of an object that implements the given interfaces (each may name its
/// BaseInterface, which it then answers too). Starts with no reference: Make takes the first.
template <typename... Interfaces> class RuntimeClass : public Interfaces...
{
public:
    RuntimeClass() { Detail::countComObject(1); }
    RuntimeClass(const RuntimeClass&) = delete;
    RuntimeClass& operator=(const RuntimeClass&) = delete;
    virtual ~RuntimeClass() { Detail::countComObject(-1); }

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = Detail::castTo<RuntimeClass, Interfaces...>(this, riid);
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override
    {
        const ULONG left = --references;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> references{0};
};

template <typename T, typename... Args> ComPtr<T> Make(Args&&... args)
{
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

namespace Detail
{
template <typename Interface, typename Signature> class CallbackObject;

template <typename Interface, typename... Args>
class CallbackObject<Interface, HRESULT (Interface::*)(Args...)> : public RuntimeClass<Interface>
{
public:
    explicit CallbackObject(std::function<HRESULT(Args...)> function) : function(std::move(function)) {}
    HRESULT Invoke(Args... args) override { return function(args...); }

private:
    std::function<HRESULT(Args...)> function;
};
} // namespace Detail

/// A handler object of the interface whose one method Invoke calls the function.
template <typename Interface, typename Function> ComPtr<Interface> Callback(Function&& function)
{
    using Object = Detail::CallbackObject<Interface, decltype(&Interface::Invoke)>;
    return ComPtr<Interface>(static_cast<Interface*>(new Object(std::forward<Function>(function))));
}
} // namespace Platform
