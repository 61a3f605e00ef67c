// A purpose environment whose enterable lets every thread in and says who it is; its mappings
// to and from "uno" hand interfaces over unchanged.
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/Mapping.hpp"

#include <atomic>

namespace
{
// Both dispatch methods run the callee directly on the calling thread, and enter and leave keep no
// state, so nothing here needs balancing.
class TestEnterable final : public cppu::Enterable
{
public:
    void enter() override {}
    void leave() override {}
    void dispatchInside(uno_EnvCallee* callee, va_list* pParam) override { callee(pParam); }
    void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) override { callee(pParam); }
    // The reason is written even though the answer is true, so the pointer must not be null.
    bool checkValid(rtl::OUString* reason) override
    {
        *reason = u"test environment";
        return true;
    }
};

TestEnterable enterable; // lives as long as the library, which is never unloaded

struct PassMapping : uno_Mapping
{
    // Starts at 1 for the reference that uno_ext_getMapping hands to its caller.
    std::atomic<int> count{1};
    uno_Environment* from;
    uno_Environment* to;
};

void freeMapping(uno_Mapping* mapping);

void acquireMapping(uno_Mapping* mapping)
{
    auto* self = static_cast<PassMapping*>(mapping);
    // fetch_add gives the old count: 0 means the last release had already revoked the mapping, so
    // it has to be registered again.
    if (self->count.fetch_add(1) == 0)
        uno_registerMapping(&mapping, &freeMapping, self->from, self->to, nullptr);
}

void releaseMapping(uno_Mapping* mapping)
{
    // An old count of 1 means this was the last reference. The mapping is revoked rather than
    // deleted here; deletion is left to freeMapping, the callback given at registration.
    if (static_cast<PassMapping*>(mapping)->count.fetch_sub(1) == 1)
        uno_revokeMapping(mapping);
}

void pass(uno_Mapping*, void** ppOut, void* object, typelib_InterfaceTypeDescription*)
{
    if (*ppOut)
        static_cast<uno_Interface*>(*ppOut)->release(static_cast<uno_Interface*>(*ppOut));
    *ppOut = object;
    // The caller gets the same pointer with a reference of its own; a null object simply leaves a
    // null result.
    if (object)
        static_cast<uno_Interface*>(object)->acquire(static_cast<uno_Interface*>(object));
}

void freeMapping(uno_Mapping* mapping)
{
    auto* self = static_cast<PassMapping*>(mapping);
    // Balances the two acquires made in uno_ext_getMapping.
    self->from->release(self->from);
    self->to->release(self->to);
    delete self;
}
} // namespace

extern "C" __attribute__((visibility("default"))) void uno_initEnvironment(uno_Environment* env)
{
    // The cast selects the Enterable base before the pointer loses its type in pReserved.
    env->pReserved = static_cast<cppu::Enterable*>(&enterable);
}

extern "C" __attribute__((visibility("default"))) void uno_ext_getMapping(uno_Mapping** ppMapping,
                                                                        uno_Environment* from, uno_Environment* to)
{
    auto* mapping = new PassMapping;
    mapping->acquire = &acquireMapping;
    mapping->release = &releaseMapping;
    mapping->mapInterface = &pass;
    mapping->from = from;
    mapping->to = to;
    // The mapping stores bare pointers, so it holds a reference on each environment until it is
    // freed.
    from->acquire(from);
    to->acquire(to);
    *ppMapping = mapping;
    uno_registerMapping(ppMapping, &freeMapping, from, to, nullptr);
}
