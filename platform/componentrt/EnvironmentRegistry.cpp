/*
 * Keeps the interfaces known to an environment under their object identifier (oid) and type, and
 * supplies the functions through which the environment is asked for them. Registering either adds
 * an interface or hands back an earlier one of the same oid with a fitting type; revoking counts
 * down and finally drops it. Two maps, from oid to registrations and from object to oid, are
 * changed together under one mutex. Proxies are freed after that mutex is given up, so a free
 * function may call back into the registry.
 */
#include "platform/componentrt/EnvironmentRegistry.hpp"

#include "platform/componentrt/Reference.hpp"

#include <cstdio>

namespace componentrt::detail
{
namespace
{
// The wanted type may be a base of the registered one: an entry for a derived interface also
// answers a request for its base, but not the other way round.
bool matches(const ObjectRegistry::Registration& entry, typelib_TypeDescriptionReference* type)
{
    return typelib_typedescriptionreference_isAssignableFrom(type, entry.type);
}
} // namespace

// Looks for the same pointer first and only then for a fitting type, so that an object registered
// twice is counted and not handed back as its own predecessor. Null tells the caller to keep its
// pointer.
void* ObjectRegistry::add(uno_ExtEnvironment* env, void* object, const std::u16string& oid,
                          typelib_TypeDescriptionReference* type, uno_freeProxyFunc freeProxy)
{
    std::unique_lock lock(m_mutex);
    auto& entries = m_byOid[oid];
    for (Registration& entry : entries)
        if (entry.object == object)
        {
            ++entry.count; // registered again, e.g. by a proxy acquired after its count reached 0
            return nullptr;
        }
    for (Registration& entry : entries)
        if (matches(entry, type))
        {
            // If the acquire comes back into add for the same object and oid, that call ends in
            // the first loop and changes only the count, so the reference to the entry stays
            // valid.
            acquireInterface(entry.object, reinterpret_cast<EnvironmentImpl*>(env)->repr); // recursive lock: may register again
            return entry.object;
        }
    entries.push_back({object, type, freeProxy, 1});
    // A revoke is given only the pointer; without this entry it would return before it found the
    // registration.
    m_oidOf[object] = oid;
    return nullptr;
}

// Every registration needs its own revoke: after two adds of one object the count is 2, the first
// revoke leaves 1 and keeps the entry, the second removes it. An unknown object is ignored.
void ObjectRegistry::revoke(uno_ExtEnvironment* env, void* object)
{
    uno_freeProxyFunc freeProxy = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto oid = m_oidOf.find(object);
        if (oid == m_oidOf.end())
            return;
        auto& entries = m_byOid[oid->second];
        for (auto at = entries.begin(); at != entries.end(); ++at)
        {
            if (at->object != object || --at->count > 0)
                continue;
            // Copied out before the erase destroys the entry, and called only when the lock's
            // scope has ended.
            freeProxy = at->freeProxy;
            entries.erase(at);
            // The key is read from the m_oidOf entry, so that entry must be erased after this one.
            if (entries.empty())
                m_byOid.erase(oid->second);
            m_oidOf.erase(oid);
            break;
        }
    }
    if (freeProxy)
        freeProxy(env, object);
}

bool ObjectRegistry::oidOf(void* object, std::u16string& oid)
{
    std::lock_guard lock(m_mutex);
    auto found = m_oidOf.find(object);
    if (found == m_oidOf.end())
        return false;
    oid = found->second;
    return true;
}

// The first fitting entry in order of registration wins. The reference acquired here passes to the
// caller.
void* ObjectRegistry::find(uno_ExtEnvironment* env, const std::u16string& oid, typelib_TypeDescriptionReference* type)
{
    std::lock_guard lock(m_mutex);
    auto found = m_byOid.find(oid);
    if (found == m_byOid.end())
        return nullptr;
    for (Registration& entry : found->second)
        if (matches(entry, type))
        {
            acquireInterface(entry.object, reinterpret_cast<EnvironmentImpl*>(env)->repr);
            return entry.object;
        }
    return nullptr;
}

// Each object in the result carries a reference that passes to the caller. The order of the oids
// is that of an unordered map, so nothing may depend on it.
std::vector<void*> ObjectRegistry::all(uno_ExtEnvironment* env)
{
    std::lock_guard lock(m_mutex);
    std::vector<void*> objects;
    for (auto& [oid, entries] : m_byOid)
        for (Registration& entry : entries)
        {
            acquireInterface(entry.object, reinterpret_cast<EnvironmentImpl*>(env)->repr);
            objects.push_back(entry.object);
        }
    return objects;
}

void ObjectRegistry::clear(uno_ExtEnvironment* env)
{
    // Proxies are copied aside because both maps are emptied before the first free function runs;
    // one that calls revoke then finds no entry and returns.
    std::vector<Registration> proxies;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [oid, entries] : m_byOid)
            for (Registration& entry : entries)
                if (entry.freeProxy)
                    proxies.push_back(entry);
        m_byOid.clear();
        m_oidOf.clear();
    }
    for (Registration& entry : proxies)
        entry.freeProxy(env, entry.object);
}

namespace
{
EnvironmentImpl* implOf(uno_ExtEnvironment* env) { return reinterpret_cast<EnvironmentImpl*>(env); }

std::u16string text(rtl_uString* str) { return {str->buffer, static_cast<std::size_t>(str->length)}; }

void setString(rtl_uString** target, const std::u16string& value)
{
    rtl_uString_newFromStr_WithLength(target, value.data(), static_cast<sal_Int32>(value.size()));
}

typelib_TypeDescriptionReference* refOf(typelib_TypeDescription* type)
{
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_typedescriptionreference_new(&ref, type->eTypeClass, type->pTypeName);
    return ref;
}

// Equal addresses give equal oids, and the suffix keeps those of different representations apart.
// The characters are ASCII and are widened one by one to UTF-16.
std::u16string pointerOid(const void* object, const char* suffix)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%p;%s", object, suffix);
    return std::u16string(buffer, buffer + std::char_traits<char>::length(buffer));
}

// An object must give the same oid whichever of its interfaces is passed, so the address used is
// that of its base interface. A binary base that is already registered lends its registered oid.
std::u16string computeOid(uno_ExtEnvironment* env, void* object)
{
    if (implOf(env)->repr == Repr::Cpp)
        return pointerOid(zvq::uno::detail::identity(static_cast<zvq::uno::XInterface*>(object)), "mscx");
    void* base = queryBinary(object, zvq::uno::XInterface::static_type().getTypeLibType());
    // With no base interface to go by, the address passed in has to serve.
    if (!base)
        return pointerOid(object, "uno");
    std::u16string oid;
    if (!implOf(env)->registry.oidOf(base, oid))
        oid = pointerOid(base, "uno");
    releaseInterface(base, Repr::Binary);
    return oid;
}

// May exchange the caller's pointer: when an earlier object comes back, the passed one is released
// and replaced by it, with the reference that add acquired.
void registerInterface(uno_ExtEnvironment* env, void** ppInterface, rtl_uString* oid,
                       typelib_InterfaceTypeDescription* type)
{
    if (void* earlier = implOf(env)->registry.add(env, *ppInterface, text(oid), refOf(type), nullptr))
    {
        env->releaseInterface(env, *ppInterface);
        *ppInterface = earlier;
    }
}

void registerProxyInterface(uno_ExtEnvironment* env, void** ppProxy, uno_freeProxyFunc freeProxy, rtl_uString* oid,
                            typelib_InterfaceTypeDescription* type)
{
    if (void* earlier = implOf(env)->registry.add(env, *ppProxy, text(oid), refOf(type), freeProxy))
    {
        // The new proxy was not added, so no revoke would ever free it; it is freed here.
        freeProxy(env, *ppProxy);
        *ppProxy = earlier;
    }
}

void revokeInterface(uno_ExtEnvironment* env, void* object) { implOf(env)->registry.revoke(env, object); }

void getObjectIdentifier(uno_ExtEnvironment* env, rtl_uString** ppOid, void* object)
{
    std::u16string oid;
    // The registered oid goes first: a proxy is registered under an oid passed in, which its own
    // address would not yield.
    if (!implOf(env)->registry.oidOf(object, oid))
        oid = computeOid(env, object);
    setString(ppOid, oid);
}

void getRegisteredInterface(uno_ExtEnvironment* env, void** ppInterface, rtl_uString* oid,
                            typelib_InterfaceTypeDescription* type)
{
    *ppInterface = implOf(env)->registry.find(env, text(oid), refOf(type));
}

void getRegisteredInterfaces(uno_ExtEnvironment* env, void*** pppInterfaces, sal_Int32* pnLen,
                             uno_memAlloc memAlloc)
{
    // The array comes from the caller's allocator. The extra byte keeps the requested size above
    // zero when nothing is registered.
    std::vector<void*> objects = implOf(env)->registry.all(env);
    *pnLen = static_cast<sal_Int32>(objects.size());
    *pppInterfaces = static_cast<void**>(memAlloc(objects.size() * sizeof(void*) + 1));
    for (std::size_t i = 0; i < objects.size(); ++i)
        (*pppInterfaces)[i] = objects[i];
}

void computeObjectIdentifier(uno_ExtEnvironment* env, rtl_uString** ppOid, void* object)
{
    setString(ppOid, computeOid(env, object));
}

void acquireInterface(uno_ExtEnvironment* env, void* object)
{
    // The qualified name selects the function that takes a Repr, not this table entry of the same
    // name.
    componentrt::detail::acquireInterface(object, implOf(env)->repr);
}

void releaseInterface(uno_ExtEnvironment* env, void* object)
{
    componentrt::detail::releaseInterface(object, implOf(env)->repr);
}
} // namespace

// One set of entries serves C++ and binary environments alike, because they read the
// representation from the environment's record when called.
void installRegistryEntries(uno_ExtEnvironment& ext)
{
    ext.registerInterface = &registerInterface;
    ext.registerProxyInterface = &registerProxyInterface;
    ext.revokeInterface = &revokeInterface;
    ext.getObjectIdentifier = &getObjectIdentifier;
    ext.getRegisteredInterface = &getRegisteredInterface;
    ext.getRegisteredInterfaces = &getRegisteredInterfaces;
    ext.computeObjectIdentifier = &computeObjectIdentifier;
    ext.acquireInterface = &acquireInterface;
    ext.releaseInterface = &releaseInterface;
}
} // namespace componentrt::detail
