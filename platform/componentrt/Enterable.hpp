// uno_Enterable and cppu::Enterable: how threads enter, leave, call into and call out of a
// purpose environment. The runtime calls only the five plain entries; cppu::Enterable sets them
// to its virtual operations. Owned by the environment that it serves.
#pragma once

#include "platform/componentrt/Environment.hpp"
#include "platform/componentrt/OUString.hpp"

extern "C" {
// Every entry takes the uno_Enterable itself as context.
struct uno_Enterable
{
    void (*m_enter)(void* context);
    void (*m_leave)(void* context);
    void (*m_callInto_v)(void* context, uno_EnvCallee* callee, va_list* pParam);
    void (*m_callOut_v)(void* context, uno_EnvCallee* callee, va_list* pParam);
    int (*m_isValid)(void* context, rtl_uString** pReason);
};
}

namespace cppu
{
class COMPONENTRT_PUBLIC Enterable : public uno_Enterable
{
public:
    virtual void enter() = 0;
    virtual void leave() = 0;
    virtual void dispatchInside(uno_EnvCallee* callee, va_list* pParam) = 0;
    virtual void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) = 0;
    virtual bool checkValid(rtl::OUString* reason) = 0;
    virtual ~Enterable();

    // The enterable that a purpose environment stored in its reserved field, or null.
    static Enterable* of(uno_Environment* env) { return env ? static_cast<Enterable*>(env->pReserved) : nullptr; }

protected:
    Enterable();
};
} // namespace cppu
