#include "components/runtime/purpenvhelper/Parts.hpp"

#include <tuple>

namespace purpenv
{
namespace
{
Base* baseOf(uno_Environment* env) { return static_cast<Base*>(cppu::Enterable::of(env)); }
Base* baseOf(uno_ExtEnvironment* env) { return baseOf(&env->aBase); }

// A count found at 0 belongs to a caller that holds no reference: the end is decided already,
// and this reference is counted only so that its release balances.
void acquireEnv(uno_Environment* env)
{
    Base* base = baseOf(env);
    base->acquire(env);
    if (base->count.fetch_add(1) == 0)
        componentrt::logCallerError("a purpose environment acquired after its last release, by a caller without a "
                                    "reference");
}

void endBase(void* base) { delete static_cast<Base*>(base); }

// The runtime calls this under its listing's lock, so that the last reference is decided there;
// the Base ends once that lock is let go, since ending joins the enterable's threads, which may
// still need the listing. It ends once: a count that returns to 0 after a late acquire ends
// nothing again.
void releaseEnv(uno_Environment* env)
{
    Base* base = baseOf(env);
    if (base->count.fetch_sub(1) != 1 || base->ended.exchange(true))
        base->release(env);
    else
        componentrt::endPurposeEnvironment(env, &endBase, base);
}

// No new reference once the end is decided: the runtime makes a new environment instead.
void hardenEnv(uno_Environment** hard, uno_Environment* env)
{
    Base* base = baseOf(env);
    sal_Int32 count = base->count.load();
    do
    {
        if (count == 0 || base->ended.load())
        {
            if (*hard)
                (*hard)->release(*hard);
            *hard = nullptr;
            return;
        }
    } while (!base->count.compare_exchange_weak(count, count + 1));
    base->harden(hard, env);
}

void acquireWeakEnv(uno_Environment* env) { baseOf(env)->acquireWeak(env); }
void releaseWeakEnv(uno_Environment* env) { baseOf(env)->releaseWeak(env); }

// Every registry entry runs inside the environment: the callee reads the saved entry and its
// arguments from the argument list.
template <typename T> T next(va_list* param) { return va_arg(*param, T); }

template <typename Entry, typename... Args> void callEntry(va_list* param)
{
    auto* ext = va_arg(*param, uno_ExtEnvironment*);
    std::tuple<Args...> args{next<Args>(param)...};
    Entry entry = va_arg(*param, Entry);
    std::apply([&](Args... a) { entry(ext, a...); }, args);
}

template <typename... Args> void invokeSaved(uno_ExtEnvironment* ext, void (*saved)(uno_ExtEnvironment*, Args...), Args... args)
{
    uno_Environment_invoke(&ext->aBase, &callEntry<void (*)(uno_ExtEnvironment*, Args...), Args...>, ext, args...,
                           saved);
}

void registerProxy(uno_ExtEnvironment* ext, void** ppProxy, uno_freeProxyFunc freeProxy, rtl_uString* oid,
                   typelib_InterfaceTypeDescription* type)
{
    rtl_uString_acquire(oid);
    invokeSaved(ext, baseOf(ext)->saved.registerProxyInterface, ppProxy, freeProxy, oid, type);
    rtl_uString_release(oid);
}

void revoke(uno_ExtEnvironment* ext, void* object) { invokeSaved(ext, baseOf(ext)->saved.revokeInterface, object); }

void getOid(uno_ExtEnvironment* ext, rtl_uString** ppOid, void* object)
{
    invokeSaved(ext, baseOf(ext)->saved.getObjectIdentifier, ppOid, object);
}

void getRegistered(uno_ExtEnvironment* ext, void** ppObject, rtl_uString* oid, typelib_InterfaceTypeDescription* type)
{
    rtl_uString_acquire(oid);
    invokeSaved(ext, baseOf(ext)->saved.getRegisteredInterface, ppObject, oid, type);
    rtl_uString_release(oid);
}

void getAllRegistered(uno_ExtEnvironment* ext, void*** ppp, sal_Int32* pnLen, uno_memAlloc alloc)
{
    invokeSaved(ext, baseOf(ext)->saved.getRegisteredInterfaces, ppp, pnLen, alloc);
}

void computeOid(uno_ExtEnvironment* ext, rtl_uString** ppOid, void* object)
{
    invokeSaved(ext, baseOf(ext)->saved.computeObjectIdentifier, ppOid, object);
}

void acquireObject(uno_ExtEnvironment* ext, void* object)
{
    invokeSaved(ext, baseOf(ext)->saved.acquireInterface, object);
}

void releaseObject(uno_ExtEnvironment* ext, void* object)
{
    invokeSaved(ext, baseOf(ext)->saved.releaseInterface, object);
}
} // namespace

Base::Base(uno_Environment* environment, cppu::Enterable* enterable)
    : env(environment), wrapped(enterable), acquire(env->acquire), release(env->release), harden(env->harden),
      acquireWeak(env->acquireWeak), releaseWeak(env->releaseWeak), saved(*env->pExtEnv)
{
    env->acquire = &acquireEnv;
    env->release = &releaseEnv;
    env->harden = &hardenEnv;
    env->acquireWeak = &acquireWeakEnv;
    env->releaseWeak = &releaseWeakEnv;
    uno_ExtEnvironment* ext = env->pExtEnv;
    ext->registerProxyInterface = &registerProxy;
    ext->revokeInterface = &revoke;
    ext->getObjectIdentifier = &getOid;
    ext->getRegisteredInterface = &getRegistered;
    ext->getRegisteredInterfaces = &getAllRegistered;
    ext->computeObjectIdentifier = &computeOid;
    ext->acquireInterface = &acquireObject;
    ext->releaseInterface = &releaseObject;
    env->pReserved = static_cast<cppu::Enterable*>(this);
}

Base::~Base()
{
    env->acquire = acquire;
    env->release = release;
    env->harden = harden;
    env->acquireWeak = acquireWeak;
    env->releaseWeak = releaseWeak;
    env->pReserved = nullptr;
    delete wrapped;
    env->release(env);
}

void Base::enter() { wrapped->m_enter(static_cast<uno_Enterable*>(wrapped)); }
void Base::leave() { wrapped->m_leave(static_cast<uno_Enterable*>(wrapped)); }
void Base::dispatchInside(uno_EnvCallee* callee, va_list* pParam)
{
    wrapped->m_callInto_v(static_cast<uno_Enterable*>(wrapped), callee, pParam);
}
void Base::dispatchOutside(uno_EnvCallee* callee, va_list* pParam)
{
    wrapped->m_callOut_v(static_cast<uno_Enterable*>(wrapped), callee, pParam);
}
bool Base::checkValid(rtl::OUString* reason)
{
    rtl_uString* text = nullptr;
    bool valid = wrapped->m_isValid(static_cast<uno_Enterable*>(wrapped), &text) != 0;
    if (text)
    {
        *reason = rtl::OUString(text);
        rtl_uString_release(text);
    }
    return valid;
}
} // namespace purpenv

namespace cppu::helper::purpenv
{
void Environment_initWithEnterable(uno_Environment* env, cppu::Enterable* enterable)
{
    new ::purpenv::Base(env, enterable);
}
} // namespace cppu::helper::purpenv
