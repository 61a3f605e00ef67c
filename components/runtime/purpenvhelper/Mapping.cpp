/*
 * Builds reference-counted mappings that carry an interface from one environment to another.
 * createMapping takes a reference on both environments, and freeMapping, registered as the free
 * callback, gives them back. mapInterface looks up the object's identifier in the target and makes
 * a forwarding proxy only if nothing is registered there.
 */
#include "components/runtime/purpenvhelper/Parts.hpp"

namespace purpenv
{
namespace
{
Mapping* self(uno_Mapping* mapping) { return static_cast<Mapping*>(mapping); }

void acquireMapping(uno_Mapping* mapping)
{
    // A previous count of 0 means the last release already revoked the mapping, so it is
    // registered again; going from 1 to 2 registers nothing.
    if (self(mapping)->count.fetch_add(1) == 0)
        uno_registerMapping(&mapping, &freeMapping, self(mapping)->from, self(mapping)->to, nullptr);
}

void releaseMapping(uno_Mapping* mapping)
{
    if (self(mapping)->count.fetch_sub(1) == 1)
        uno_revokeMapping(mapping);
}

void getOidInside(va_list* param)
{
    auto* ext = va_arg(*param, uno_ExtEnvironment*);
    auto** ppOid = va_arg(*param, rtl_uString**);
    void* object = va_arg(*param, void*);
    ext->getObjectIdentifier(ext, ppOid, object);
}

void mapInterface(uno_Mapping* mapping, void** ppOut, void* object, typelib_InterfaceTypeDescription* type)
{
    // An earlier result in the slot is released even when object is null, so null in gives null
    // out.
    if (*ppOut)
    {
        auto* old = static_cast<uno_Interface*>(*ppOut);
        old->release(old);
        *ppOut = nullptr;
    }
    if (!object)
        return;
    Mapping* m = self(mapping);
    uno_ExtEnvironment* from = m->from->pExtEnv;
    uno_ExtEnvironment* to = m->to->pExtEnv;
    rtl_uString* oid = nullptr;
    // The identifier is read inside the source environment; getOidInside takes its arguments off
    // the list in exactly the order passed here.
    uno_Environment_invoke(m->from, &getOidInside, from, &oid, object);
    if (!oid)
        return;
    to->getRegisteredInterface(to, ppOut, oid, type);
    if (!*ppOut)
        *ppOut = makeProxy(m, static_cast<uno_Interface*>(object), oid, type);
    rtl_uString_release(oid);
}
} // namespace

void freeMapping(uno_Mapping* mapping)
{
    Mapping* m = self(mapping);
    m->to->release(m->to);
    m->from->release(m->from);
    delete m;
}
} // namespace purpenv

namespace cppu::helper::purpenv
{
void createMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to, MappingProbe probe,
                   void* context)
{
    auto* mapping = new ::purpenv::Mapping;
    mapping->acquire = &::purpenv::acquireMapping;
    mapping->release = &::purpenv::releaseMapping;
    mapping->mapInterface = &::purpenv::mapInterface;
    from->acquire(from);
    to->acquire(to);
    mapping->from = from;
    mapping->to = to;
    mapping->probe = probe;
    mapping->context = context;
    *ppMapping = mapping;
    uno_registerMapping(ppMapping, &::purpenv::freeMapping, from, to, nullptr);
}
} // namespace cppu::helper::purpenv
