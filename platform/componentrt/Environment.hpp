// Environments of the stand-in runtime: "mscx" (C++ objects), "uno" (binary interfaces) and
// purpose environments "uno:<purpose>" loaded from "<purpose>_env.so" beside the runtime
// library. Each environment keeps a registry of the interfaces living in it, keyed by object
// identifier and interface type. Records are shared by every thread; all entries are
// thread-safe.
#pragma once

#include "platform/componentrt/UnoInterface.hpp"

#include <cstdarg>

extern "C" {

struct _uno_ExtEnvironment;

struct _uno_Environment
{
    // A purpose environment's cppu::Enterable (stored as cppu::Enterable*), else null.
    void* pReserved;
    rtl_uString* pTypeName; // "mscx", "uno" or "uno:<purpose>"
    void* pContext;
    _uno_ExtEnvironment* pExtEnv;
    void (*acquire)(_uno_Environment* env);
    void (*release)(_uno_Environment* env);
    void (*acquireWeak)(_uno_Environment* env);
    void (*releaseWeak)(_uno_Environment* env);
    // A new reference to the environment in *hard (null when it is gone).
    void (*harden)(_uno_Environment** hard, _uno_Environment* env);
    // Drops every registration; the environment stays usable.
    void (*dispose)(_uno_Environment* env);
    void (*environmentDisposing)(_uno_Environment* env);
};
using uno_Environment = _uno_Environment;

using uno_freeProxyFunc = void (*)(_uno_ExtEnvironment* env, void* proxy);
using uno_memAlloc = void* (*)(sal_Size size);

// The registry entries. An interface is found by its object identifier and a type that the
// registered type is assignable to. The environment holds no reference of its own: a
// registration is counted, and a proxy's free function is called when its count reaches 0.
struct _uno_ExtEnvironment
{
    _uno_Environment aBase;
    // Registers an interface; *ppInterface may come back as an interface registered earlier for
    // the identifier and type (acquired; the given one is then released).
    void (*registerInterface)(_uno_ExtEnvironment* env, void** ppInterface, rtl_uString* oid,
                              typelib_InterfaceTypeDescription* type);
    // Registers a proxy; when one is registered for the identifier and type already, the new
    // proxy is freed with freeProxy and *ppProxy becomes the earlier one, acquired.
    void (*registerProxyInterface)(_uno_ExtEnvironment* env, void** ppProxy, uno_freeProxyFunc freeProxy,
                                   rtl_uString* oid, typelib_InterfaceTypeDescription* type);
    void (*revokeInterface)(_uno_ExtEnvironment* env, void* pInterface);
    // The identifier of a registered interface, or a computed one; a new string in *ppOid.
    void (*getObjectIdentifier)(_uno_ExtEnvironment* env, rtl_uString** ppOid, void* pInterface);
    // The interface registered under oid for the type, acquired, or null.
    void (*getRegisteredInterface)(_uno_ExtEnvironment* env, void** ppInterface, rtl_uString* oid,
                                   typelib_InterfaceTypeDescription* type);
    void (*getRegisteredInterfaces)(_uno_ExtEnvironment* env, void*** pppInterfaces, sal_Int32* pnLen,
                                    uno_memAlloc memAlloc);
    void (*computeObjectIdentifier)(_uno_ExtEnvironment* env, rtl_uString** ppOid, void* pInterface);
    void (*acquireInterface)(_uno_ExtEnvironment* env, void* pInterface);
    void (*releaseInterface)(_uno_ExtEnvironment* env, void* pInterface);
};
using uno_ExtEnvironment = _uno_ExtEnvironment;

// An environment with one new reference in *ppEnv, or null for an unknown name or a purpose
// library that cannot be loaded. The same name and context give the same environment while it
// lives.
COMPONENTRT_PUBLIC void uno_getEnvironment(uno_Environment** ppEnv, rtl_uString* name, void* context);

// What a purpose library exports.
using uno_initEnvironmentFunc = void (*)(uno_Environment* env);
struct _uno_Mapping;
using uno_ext_getMappingFunc = void (*)(_uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to);

// Runs callee inside env: directly when the thread is inside it already or env has no enterable;
// from inside another purpose environment through that one's call-out; else through env's
// call-into, which may run it on another thread. A call through the call-into holds a reference to
// env until it has left it: a release inside the call is never the last, and env ends, if at all,
// on the calling thread after the call.
using uno_EnvCallee = void(va_list* pParam);
COMPONENTRT_PUBLIC void uno_Environment_invoke_v(uno_Environment* env, uno_EnvCallee* callee, va_list* pParam);
COMPONENTRT_PUBLIC void uno_Environment_invoke(uno_Environment* env, uno_EnvCallee* callee, ...);
// The environment the calling thread is inside (acquired), or null when it is in none.
COMPONENTRT_PUBLIC void uno_getCurrentEnvironment(uno_Environment** ppEnv);
// Asks env's enterable whether the calling thread may use it now; true for plain environments.
COMPONENTRT_PUBLIC sal_Bool uno_Environment_isValid(uno_Environment* env, rtl_uString** ppReason);
}

namespace componentrt
{
// For a purpose wrapper's release entry on its environment's last reference (the runtime calls
// that entry under the lock of its listing of environments): takes env out of the listing, so
// that a lookup makes a new one, and runs end(context) on this thread once it holds that lock no
// more, so that the end may join threads that still look up or release environments.
COMPONENTRT_PUBLIC void endPurposeEnvironment(uno_Environment* env, void (*end)(void* context), void* context);

// Writes one line on stderr about a caller's misuse that the runtime survives, such as taking a
// reference to an environment without holding one.
COMPONENTRT_PUBLIC void logCallerError(const char* what);

// Test seam: hook(env) runs on the thread of a purpose environment's last release just before its
// wrapper ends; null for none.
COMPONENTRT_PUBLIC void setPurposeEndingHook(void (*hook)(uno_Environment* env));
} // namespace componentrt
