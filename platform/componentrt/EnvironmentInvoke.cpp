// Calls into environments: the thread-local stack of the environments a thread is inside, and
// the trampolines of cppu::Enterable.
#include "platform/componentrt/Enterable.hpp"

#include <vector>

namespace
{
// The environments the thread is inside, innermost last; a null entry marks a call out.
thread_local std::vector<uno_Environment*> t_current;

uno_Environment* current() { return t_current.empty() ? nullptr : t_current.back(); }

uno_Enterable* enterableOf(uno_Environment* env)
{
    cppu::Enterable* enterable = cppu::Enterable::of(env);
    return enterable; // the uno_Enterable part
}

struct Scope
{
    explicit Scope(uno_Environment* env) { t_current.push_back(env); }
    ~Scope() { t_current.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Runs (callee, its argument list) inside the environment named first, on whatever thread the
// enterable chose.
void runInside(va_list* pParam)
{
    auto* env = va_arg(*pParam, uno_Environment*);
    auto* callee = va_arg(*pParam, uno_EnvCallee*);
    auto* args = va_arg(*pParam, va_list*);
    Scope scope(env);
    callee(args);
}

// Leaves the current environment, then runs (callee, argument list) inside the target.
void runOutside(va_list* pParam)
{
    auto* env = va_arg(*pParam, uno_Environment*);
    auto* callee = va_arg(*pParam, uno_EnvCallee*);
    auto* args = va_arg(*pParam, va_list*);
    Scope outside(nullptr);
    uno_Environment_invoke_v(env, callee, args);
}

void through(void (*entry)(void*, uno_EnvCallee*, va_list*), uno_Enterable* enterable, uno_EnvCallee* wrapper, ...)
{
    va_list args;
    va_start(args, wrapper);
    entry(enterable, wrapper, &args);
    va_end(args);
}

void enterTrampoline(void* context) { static_cast<cppu::Enterable*>(static_cast<uno_Enterable*>(context))->enter(); }
void leaveTrampoline(void* context) { static_cast<cppu::Enterable*>(static_cast<uno_Enterable*>(context))->leave(); }
void callIntoTrampoline(void* context, uno_EnvCallee* callee, va_list* pParam)
{
    static_cast<cppu::Enterable*>(static_cast<uno_Enterable*>(context))->dispatchInside(callee, pParam);
}
void callOutTrampoline(void* context, uno_EnvCallee* callee, va_list* pParam)
{
    static_cast<cppu::Enterable*>(static_cast<uno_Enterable*>(context))->dispatchOutside(callee, pParam);
}
int isValidTrampoline(void* context, rtl_uString** pReason)
{
    rtl::OUString reason;
    bool valid = static_cast<cppu::Enterable*>(static_cast<uno_Enterable*>(context))->checkValid(&reason);
    rtl_uString_assign(pReason, reason.handle());
    return valid;
}
} // namespace

namespace cppu
{
Enterable::Enterable()
    : uno_Enterable{&enterTrampoline, &leaveTrampoline, &callIntoTrampoline, &callOutTrampoline, &isValidTrampoline}
{
}

Enterable::~Enterable() = default;
} // namespace cppu

extern "C" {

void uno_Environment_invoke_v(uno_Environment* env, uno_EnvCallee* callee, va_list* pParam)
{
    uno_Environment* inside = current();
    uno_Enterable* target = enterableOf(env);
    if (inside == env || (!target && !enterableOf(inside)))
    {
        callee(pParam);
        return;
    }
    if (uno_Enterable* from = enterableOf(inside))
    {
        through(from->m_callOut_v, from, &runOutside, env, callee, pParam);
        return;
    }
    // The call holds a reference for its whole length, so that a release inside it is never the
    // last: an end runs here, on the calling thread, once the call has left the environment, and
    // so never joins a thread that this one is serving.
    env->acquire(env);
    through(target->m_callInto_v, target, &runInside, env, callee, pParam);
    env->release(env);
}

void uno_Environment_invoke(uno_Environment* env, uno_EnvCallee* callee, ...)
{
    va_list args;
    va_start(args, callee);
    uno_Environment_invoke_v(env, callee, &args);
    va_end(args);
}

void uno_getCurrentEnvironment(uno_Environment** ppEnv)
{
    if (*ppEnv)
        (*ppEnv)->release(*ppEnv);
    *ppEnv = current();
    if (*ppEnv)
        (*ppEnv)->acquire(*ppEnv);
}

sal_Bool uno_Environment_isValid(uno_Environment* env, rtl_uString** ppReason)
{
    uno_Enterable* enterable = enterableOf(env);
    if (!enterable)
    {
        rtl_uString_newFromLiteral(ppReason, "OK", 2, 0);
        return true;
    }
    return enterable->m_isValid(enterable, ppReason) != 0;
}
}
