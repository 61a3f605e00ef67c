/*
 * Keeps one registry of interface mappings between pairs of environments and builds the missing
 * ones on request. A request first looks for a registered mapping; failing that it goes to the
 * bridge, to a purpose environment's own function, or to a Chain that joins two mappings found the
 * same way. Registrations are counted apart from a mapping's references: a Chain whose references
 * run out only revokes itself, and the last revoke takes the entry out of both maps and then calls
 * the free function. Each registration therefore needs one revoke.
 */
#include "platform/componentrt/Mapping.hpp"

#include "platform/componentrt/Bridge.hpp"
#include "platform/componentrt/EnvironmentRegistry.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

using componentrt::detail::Converter;
using componentrt::detail::Repr;

namespace
{
using Key = std::tuple<std::u16string, void*, std::u16string, void*, std::u16string>;

struct Entry
{
    // Not acquired by the entry; the count of registrations keeps it from being freed.
    uno_Mapping* mapping;
    uno_freeMappingFunc free;
    sal_Int32 registrations;
    // A revoke knows only the mapping, so the entry carries its key to be erased from byKey too.
    Key key;
    // Read from the environments at registration, so converterOf needs no environment later.
    Repr from;
    Repr to;
};

struct Mappings
{
    // Guards both maps. A mapping handed out is acquired under it, so that a
    // revoke cannot free it first; acquiring a mapping at count 0 registers it
    // again, hence recursive. A revoked mapping is freed after it.
    std::recursive_mutex mutex;
    // Both maps point to the same entries, which are added and erased together under the mutex.
    std::map<Key, Entry*> byKey;
    std::map<uno_Mapping*, Entry*> byMapping;
};

Mappings& mappings()
{
    static Mappings* instance = new Mappings; // outlives every static destructor
    return *instance;
}

// A null string counts as empty, so a null purpose and an empty one give the same key.
std::u16string text(rtl_uString* str)
{
    return str ? std::u16string(str->buffer, static_cast<std::size_t>(str->length)) : std::u16string();
}

// The contexts belong to the key, so environments with the same type name but different contexts
// get separate mappings.
Key keyOf(uno_Environment* from, uno_Environment* to, rtl_uString* purpose)
{
    return {text(from->pTypeName), from->pContext, text(to->pTypeName), to->pContext, text(purpose)};
}

// Fits a mapping to the function pointer a Converter holds, with the mapping itself as context. A
// type without a description gives null.
void* mapOne(void* context, void* object, typelib_TypeDescriptionReference* type)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, type);
    if (!desc)
        return nullptr;
    auto* mapping = static_cast<uno_Mapping*>(context);
    // Must start as null, because mapInterface releases what the slot holds.
    void* out = nullptr;
    mapping->mapInterface(mapping, &out, object, desc);
    return out;
}

// The colon matters: plain "uno" is not a purpose environment.
bool isPurpose(uno_Environment* env) { return text(env->pTypeName).starts_with(u"uno:"); }
bool isName(uno_Environment* env, std::u16string_view name) { return text(env->pTypeName) == name; }

// Two mappings one after the other, through "uno".
struct Chain : uno_Mapping
{
    // The first reference belongs to the caller of chain().
    std::atomic<sal_Int32> count{1};
    uno_Mapping* first;
    uno_Mapping* second;
    uno_Environment* from;
    uno_Environment* to;

    // A count of 0 means a release is on its way to revoke this chain. If a lookup gets the lock
    // first, registering again raises registrations from 1 to 2, the pending revoke lowers them to
    // 1, and the chain lives on.
    static void acquire(uno_Mapping* m)
    {
        auto* self = static_cast<Chain*>(m);
        if (self->count.fetch_add(1, std::memory_order_relaxed) == 0)
        {
            uno_Mapping* again = self;
            uno_registerMapping(&again, &Chain::free, self->from, self->to, nullptr);
        }
    }
    // Never deletes directly; the registry calls free once no registration is left.
    static void release(uno_Mapping* m)
    {
        if (static_cast<Chain*>(m)->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            uno_revokeMapping(m);
    }
    static void map(uno_Mapping* m, void** ppOut, void* object, typelib_InterfaceTypeDescription* type)
    {
        auto* self = static_cast<Chain*>(m);
        void* middle = nullptr;
        // The first mapping yields an acquired "uno" interface or null. The second is called in
        // both cases, as it is the one that handles what *ppOut holds.
        self->first->mapInterface(self->first, &middle, object, type);
        self->second->mapInterface(self->second, ppOut, middle, type);
        if (middle)
            componentrt::detail::releaseInterface(middle, Repr::Binary);
    }
    // Gives back the references to both halves and both environments that chain() collected. The
    // registry also calls it for a chain that lost to an earlier one.
    static void free(uno_Mapping* m)
    {
        auto* self = static_cast<Chain*>(m);
        self->first->release(self->first);
        self->second->release(self->second);
        self->from->release(self->from);
        self->to->release(self->to);
        delete self;
    }
};

uno_Mapping* chain(uno_Environment* from, uno_Environment* to)
{
    uno_Environment* uno = nullptr;
    rtl_uString* name = nullptr;
    rtl_uString_newFromLiteral(&name, "uno", 3, 0);
    uno_getEnvironment(&uno, name, nullptr);
    rtl_uString_release(name);
    uno_Mapping* first = nullptr;
    uno_Mapping* second = nullptr;
    // Each half is requested like any other mapping, so a registered one is reused.
    uno_getMapping(&first, from, uno, nullptr);
    uno_getMapping(&second, uno, to, nullptr);
    uno->release(uno);
    // One half alone is useless, but it was acquired and has to be given back.
    if (!first || !second)
    {
        if (first)
            first->release(first);
        if (second)
            second->release(second);
        return nullptr;
    }
    auto* made = new Chain;
    // The qualified names reach the function pointers of the base, which Chain's static functions
    // of the same name hide.
    made->uno_Mapping::acquire = &Chain::acquire;
    made->uno_Mapping::release = &Chain::release;
    made->mapInterface = &Chain::map;
    made->first = first;
    made->second = second;
    made->from = from;
    made->to = to;
    // Held until Chain::free, because acquire may need both environments to register the chain
    // again.
    from->acquire(from);
    to->acquire(to);
    uno_Mapping* result = made;
    // Another thread may have registered a chain for the same key meanwhile. Then this one is
    // freed and result becomes the earlier one, so made must not be used from here on.
    uno_registerMapping(&result, &Chain::free, from, to, nullptr);
    return result;
}

uno_Mapping* lookup(uno_Environment* from, uno_Environment* to, rtl_uString* purpose)
{
    Mappings& all = mappings();
    std::lock_guard lock(all.mutex);
    auto found = all.byKey.find(keyOf(from, to, purpose));
    if (found == all.byKey.end())
        return nullptr;
    found->second->mapping->acquire(found->second->mapping);
    return found->second->mapping;
}

uno_Mapping* make(uno_Environment* from, uno_Environment* to, rtl_uString* purpose)
{
    // Nothing is built for a purpose or for an environment onto itself; such mappings are found
    // only if registered.
    if (text(purpose).size() || from == to)
        return nullptr;
    if ((isName(from, u"mscx") && isName(to, u"uno")) || (isName(from, u"uno") && isName(to, u"mscx")))
        return componentrt::bridge::createMapping(from, to);
    // When both sides are purpose environments the source is taken, the other side is not "uno",
    // and the request ends in a chain.
    uno_Environment* purposeEnv = isPurpose(from) ? from : isPurpose(to) ? to : nullptr;
    uno_Environment* other = purposeEnv == from ? to : from;
    if (purposeEnv && isName(other, u"uno"))
    {
        uno_Mapping* made = nullptr;
        componentrt::detail::implOf(purposeEnv)->getMapping(&made, from, to);
        return made;
    }
    // From "mscx" to "uno:x", for example, the first half is the bridge and the second comes from
    // the "uno:x" environment.
    return chain(from, to);
}
} // namespace

namespace componentrt::detail
{
// Takes no reference, so the mapping must outlive the converter. An unregistered mapping is
// treated as binary on both sides.
Converter converterOf(uno_Mapping* mapping)
{
    Mappings& all = mappings();
    std::lock_guard lock(all.mutex);
    auto found = all.byMapping.find(mapping);
    if (found == all.byMapping.end())
        return {Repr::Binary, Repr::Binary, &mapOne, mapping};
    return {found->second->from, found->second->to, &mapOne, mapping};
}
} // namespace componentrt::detail

extern "C" {

void uno_getMapping(uno_Mapping** ppMapping, uno_Environment* from, uno_Environment* to, rtl_uString* purpose)
{
    // The slot must hold null or a mapping the caller owns; it stays null when no mapping can be
    // had.
    if (*ppMapping)
        (*ppMapping)->release(*ppMapping);
    *ppMapping = nullptr;
    if (!from || !to)
        return;
    if (uno_Mapping* found = lookup(from, to, purpose))
    {
        *ppMapping = found;
        return;
    }
    *ppMapping = make(from, to, purpose);
}

void uno_getMappingByName(uno_Mapping** ppMapping, rtl_uString* from, rtl_uString* to, rtl_uString* purpose)
{
    uno_Environment* source = nullptr;
    uno_Environment* target = nullptr;
    // The null context selects the environments by name alone.
    uno_getEnvironment(&source, from, nullptr);
    uno_getEnvironment(&target, to, nullptr);
    if (*ppMapping)
        (*ppMapping)->release(*ppMapping);
    *ppMapping = nullptr;
    if (source && target)
        uno_getMapping(ppMapping, source, target, purpose);
    if (source)
        source->release(source);
    if (target)
        target->release(target);
}

void uno_registerMapping(uno_Mapping** ppMapping, uno_freeMappingFunc freeMapping, uno_Environment* from,
                         uno_Environment* to, rtl_uString* purpose)
{
    // Holds a losing mapping until the lock is released.
    Mappings& all = mappings();
    uno_Mapping* unused = nullptr;
    {
        std::lock_guard lock(all.mutex);
        Key key = keyOf(from, to, purpose);
        auto found = all.byKey.find(key);
        if (found != all.byKey.end() && found->second->mapping == *ppMapping)
        {
            ++found->second->registrations;
            return;
        }
        if (found != all.byKey.end())
        {
            unused = *ppMapping;
            *ppMapping = found->second->mapping;
            (*ppMapping)->acquire(*ppMapping);
        }
        else
        {
            using componentrt::detail::envRepr;
            // The first registration counts as 1 and needs its own revoke.
            auto* entry = new Entry{*ppMapping, freeMapping, 1, key, envRepr(from), envRepr(to)};
            all.byKey[key] = entry;
            all.byMapping[*ppMapping] = entry;
        }
    }
    // Freed outside the lock, since a free function may release further mappings and so revoke
    // them.
    if (unused)
        freeMapping(unused);
}

void uno_revokeMapping(uno_Mapping* mapping)
{
    Mappings& all = mappings();
    Entry* gone = nullptr;
    {
        std::lock_guard lock(all.mutex);
        auto found = all.byMapping.find(mapping);
        // An unknown mapping is ignored; otherwise only the registration that brings the count to
        // 0 goes on.
        if (found == all.byMapping.end() || --found->second->registrations > 0)
            return;
        gone = found->second;
        all.byMapping.erase(found);
        all.byKey.erase(gone->key);
    }
    // Neither map knows the entry any more, so no lookup can hand the mapping out while it is
    // freed.
    gone->free(gone->mapping);
    delete gone;
}
}
