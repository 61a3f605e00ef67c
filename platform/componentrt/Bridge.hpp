// The bridge between "mscx" (C++ objects) and "uno" (binary interfaces), written by hand per
// interface: a C++ proxy class that turns calls into binary dispatches, and a call function that
// turns a binary dispatch into a C++ call. Each interface's pair is registered by type name.
// Proxies live on whatever thread calls them; counts are atomic.
#pragma once

#include "platform/componentrt/Mapping.hpp"
#include "platform/componentrt/Reference.hpp"

#include <atomic>
#include <new>
#include <utility>

namespace componentrt::bridge
{
class ProxyCore;

struct InterfaceBridge
{
    // A new C++ proxy object for the interface (the bridge sets up its core).
    ProxyCore* (*makeProxy)();
    // Calls a member past the base interface's three on the C++ object. args point at C++
    // values (out parameters at default-made ones); ret is uninitialised storage of the return
    // type, or of the attribute's type for a read; a write has ret null and the value in args[0].
    // Throws what the object throws; an unknown member throws zvq::uno::RuntimeException.
    void (*call)(zvq::uno::XInterface* object, const typelib_TypeDescription* member, void* ret, void** args);
};

COMPONENTRT_PUBLIC void registerInterface(const zvq::uno::Type& type, const InterfaceBridge& bridge);

// Throws zvq::uno::RuntimeException naming a member that the interface's call function lacks.
[[noreturn]] COMPONENTRT_PUBLIC void unknownMember(const typelib_TypeDescription* member);

// The part of a C++ proxy that talks to the binary interface behind it.
class COMPONENTRT_PUBLIC ProxyCore
{
public:
    ProxyCore() = default;
    ProxyCore(const ProxyCore&) = delete;
    ProxyCore& operator=(const ProxyCore&) = delete;
    virtual ~ProxyCore();
    virtual zvq::uno::XInterface* self() = 0;

    zvq::uno::Any queryCore(const zvq::uno::Type& type);
    void acquireCore() noexcept;
    void releaseCore() noexcept;
    // Calls the member at the position with C++ values; out values are written back, an
    // exception raised behind the interface is thrown as its C++ exception.
    void invoke(sal_Int32 position, void* ret, void** args);

    template <class R, class... A> R call(sal_Int32 position, const A&... args)
    {
        void* list[] = {const_cast<void*>(static_cast<const void*>(&args))..., nullptr};
        if constexpr (std::is_void_v<R>)
            invoke(position, nullptr, list);
        else
        {
            alignas(R) unsigned char buffer[sizeof(R)];
            invoke(position, buffer, list);
            R* value = std::launder(reinterpret_cast<R*>(buffer));
            R result(std::move(*value));
            value->~R();
            return result;
        }
    }

private:
    friend struct ProxyAccess;
    std::atomic<sal_Int32> m_count{1};
    uno_Interface* m_target = nullptr;
    typelib_TypeDescription* m_type = nullptr;
    rtl_uString* m_oid = nullptr;
    uno_Mapping* m_toCpp = nullptr; // made the proxy
    uno_Mapping* m_toUno = nullptr;
};

template <class I> class CppProxy : public I, public ProxyCore
{
public:
    zvq::uno::XInterface* self() override { return static_cast<I*>(this); }
    zvq::uno::Any queryInterface(const zvq::uno::Type& type) override { return queryCore(type); }
    void acquire() noexcept override { acquireCore(); }
    void release() noexcept override { releaseCore(); }
};

template <class P> ProxyCore* makeProxy() { return new P; }

// Builds an out or in-out argument's C++ value for a call function.
template <class T> T& arg(void** args, int index) { return *static_cast<T*>(args[index]); }
template <class T> void result(void* ret, T&& value) { new (ret) std::decay_t<T>(std::forward<T>(value)); }

// Internal: the mapping between "mscx" and "uno" in the given direction, registered.
uno_Mapping* createMapping(uno_Environment* from, uno_Environment* to);
} // namespace componentrt::bridge
