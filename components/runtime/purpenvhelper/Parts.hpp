// Internal records of the purpose environment helper: the environment wrapper, the mapping and
// the forwarding proxy. Shared by every thread; counts are atomic and nothing is locked.
#pragma once

#include "components/runtime/purpenvhelper/PurposeEnvironment.hpp"

#include <atomic>

namespace purpenv
{
using cppu::helper::purpenv::MappingProbe;

// Wraps one purpose environment; ends on the thread that releases the last reference, once the
// runtime has let go of its listing's lock. A call into the environment holds a reference until
// it has left, so that thread is never one inside it.
class Base final : public cppu::Enterable
{
public:
    Base(uno_Environment* env, cppu::Enterable* wrapped);
    ~Base() override;

    void enter() override;
    void leave() override;
    void dispatchInside(uno_EnvCallee* callee, va_list* pParam) override;
    void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) override;
    bool checkValid(rtl::OUString* reason) override;

    std::atomic<sal_Int32> count{1};
    std::atomic<bool> ended{false}; // set by the release that decides the end, once
    uno_Environment* env;
    cppu::Enterable* wrapped;
    void (*acquire)(uno_Environment*);
    void (*release)(uno_Environment*);
    void (*harden)(uno_Environment**, uno_Environment*);
    void (*acquireWeak)(uno_Environment*);
    void (*releaseWeak)(uno_Environment*);
    uno_ExtEnvironment saved; // the extended entries in place before wrapping
};

struct Mapping : uno_Mapping
{
    uno_Environment* from;
    uno_Environment* to;
    std::atomic<sal_Int32> count{1};
    MappingProbe probe;
    void* context;
};

void freeMapping(uno_Mapping* mapping);

// Lives in the target environment and forwards to an interface of the source environment.
struct ForwardingProxy : uno_Interface
{
    std::atomic<sal_Int32> count{1};
    uno_ExtEnvironment* to;
    uno_ExtEnvironment* from;
    uno_Mapping* toToFrom = nullptr;
    Mapping* creator;
    uno_Interface* target;
    typelib_TypeDescription* type;
    rtl_uString* oid;
    MappingProbe probe;
    void* context;
};

// A new proxy for object, registered in the mapping's target; the registered one comes back.
uno_Interface* makeProxy(Mapping* mapping, uno_Interface* object, rtl_uString* oid,
                         typelib_TypeDescription* type);

bool relatesToInterface(typelib_TypeDescription* type);
} // namespace purpenv
