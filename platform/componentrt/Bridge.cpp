/*
 * Carries interface pointers and calls between C++ objects and binary interfaces. A mapping takes
 * the object's identifier, looks for an interface already registered under it in the target
 * environment, and makes a proxy or stub if there is none. A C++ proxy turns a call into binary
 * values, dispatches it to its target and converts the results or the exception back. Proxies and
 * mappings are counted, but the last release just revokes them from their registry, and the free
 * function given at registration does the deleting. The per-interface halves come from a table
 * keyed by type name.
 */
#include "platform/componentrt/Bridge.hpp"

#include "platform/componentrt/BridgeParts.hpp"
#include "platform/componentrt/Exceptions.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using componentrt::detail::Converter;
using componentrt::detail::Repr;

namespace componentrt::bridge
{
void registerBuiltinInterfaces();

namespace
{
struct Bridges
{
    // Guards byName; held with no other lock.
    std::mutex mutex;
    // Elements of an unordered_map keep their address when the table grows, so pointers to them
    // stay valid after the lock is dropped.
    std::unordered_map<std::u16string, InterfaceBridge> byName;
};

Bridges& bridges()
{
    static Bridges* instance = new Bridges; // outlives every static destructor
    return *instance;
}

std::u16string text(rtl_uString* str) { return {str->buffer, static_cast<std::size_t>(str->length)}; }

const InterfaceBridge* findBridge(const typelib_TypeDescription* type)
{
    static std::once_flag builtins;
    // Runs before the lock is taken, because registering the built-in interfaces locks the same
    // mutex through registerInterface.
    std::call_once(builtins, &registerBuiltinInterfaces);
    Bridges& all = bridges();
    std::lock_guard lock(all.mutex);
    auto found = all.byName.find(text(type->pTypeName));
    return found == all.byName.end() ? nullptr : &found->second; // entries are never removed
}
} // namespace

void* mapThrough(void* context, void* object, typelib_TypeDescriptionReference* type)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, type);
    if (!desc)
        return nullptr;
    auto* mapping = static_cast<uno_Mapping*>(context);
    // Must start as null: mapInterface releases whatever interface it finds in the out slot.
    void* out = nullptr;
    mapping->mapInterface(mapping, &out, object, desc);
    return out;
}
// Sets up and tears down the core of a C++ proxy.
struct ProxyAccess
{
    // Undoes make() once the environment lets go of the proxy. The target is revoked while its
    // pointer is still valid, then released, and the mappings go after that because the
    // environment is reached through m_toCpp.
    static void freeProxy(uno_ExtEnvironment*, void* proxy)
    {
        // The environment holds the pointer that self() gave. XInterface and ProxyCore are
        // unrelated bases of the proxy, so crossing between them takes a dynamic_cast.
        ProxyCore* core = dynamic_cast<ProxyCore*>(static_cast<zvq::uno::XInterface*>(proxy));
        uno_ExtEnvironment* uno = static_cast<BridgeMapping*>(core->m_toCpp)->uno->pExtEnv;
        uno->revokeInterface(uno, core->m_target);
        core->m_target->release(core->m_target);
        rtl_uString_release(core->m_oid);
        core->m_toCpp->release(core->m_toCpp);
        core->m_toUno->release(core->m_toUno);
        delete core;
    }

    static void* make(BridgeMapping* mapping, void* object, typelib_TypeDescription* type, rtl_uString* oid,
                      const InterfaceBridge* calls)
    {
        ProxyCore* core = calls->makeProxy();
        auto* target = static_cast<uno_Interface*>(object);
        target->acquire(target);
        uno_ExtEnvironment* uno = mapping->uno->pExtEnv;
        void* registeredTarget = target;
        uno->registerInterface(uno, &registeredTarget, oid, type);
        // Registration takes the pointer by address and may exchange it, so the target is read
        // back instead of using the one passed in.
        core->m_target = static_cast<uno_Interface*>(registeredTarget);
        core->m_type = type;
        core->m_oid = oid;
        rtl_uString_acquire(oid);
        core->m_toCpp = mapping;
        mapping->acquire(mapping);
        // The proxy was made by the mapping towards C++; arguments travel the other way and need
        // the reverse mapping.
        uno_getMapping(&core->m_toUno, mapping->cpp, mapping->uno, nullptr);
        // Registered as the XInterface pointer, the form freeProxy expects. The count of 1 that a
        // new proxy starts with belongs to whoever receives the returned pointer.
        void* registered = core->self();
        uno_ExtEnvironment* cpp = mapping->cpp->pExtEnv;
        cpp->registerProxyInterface(cpp, &registered, &freeProxy, oid, type);
        return registered;
    }

    static void registerAgain(ProxyCore* core)
    {
        uno_ExtEnvironment* cpp = static_cast<BridgeMapping*>(core->m_toCpp)->cpp->pExtEnv;
        void* again = core->self();
        cpp->registerProxyInterface(cpp, &again, &freeProxy, core->m_oid, core->m_type);
    }

    static void revoke(ProxyCore* core)
    {
        uno_ExtEnvironment* cpp = static_cast<BridgeMapping*>(core->m_toCpp)->cpp->pExtEnv;
        cpp->revokeInterface(cpp, core->self());
    }
};

namespace
{
// Returns the target-side interface of the object, or null if no bridge is registered for the type
// or its description cannot be completed. Looking up the identifier first lets repeated mappings
// of one object and type share a proxy.
void* bridgeObject(BridgeMapping* mapping, void* object, typelib_TypeDescription* type)
{
    const InterfaceBridge* calls = findBridge(type);
    if (!calls || !typelib_typedescription_complete(&type))
        return nullptr;
    uno_ExtEnvironment* source = from(mapping)->pExtEnv;
    uno_ExtEnvironment* target = to(mapping)->pExtEnv;
    rtl_uString* oid = nullptr;
    source->getObjectIdentifier(source, &oid, object);
    void* found = nullptr;
    target->getRegisteredInterface(target, &found, oid, type);
    if (!found)
        found = mapping->toUno ? makeStub(mapping, object, type, oid, calls)
                               : ProxyAccess::make(mapping, object, type, oid, calls);
    rtl_uString_release(oid);
    return found;
}

void mapInterface(uno_Mapping* m, void** ppOut, void* object, typelib_InterfaceTypeDescription* type)
{
    auto* mapping = static_cast<BridgeMapping*>(m);
    // The old value belongs to the target side, so it is released as a binary interface when
    // mapping to "uno" and as a C++ one otherwise.
    if (*ppOut)
        detail::releaseInterface(*ppOut, mapping->toUno ? Repr::Binary : Repr::Cpp);
    *ppOut = object && type ? bridgeObject(mapping, object, type) : nullptr;
}

void freeMapping(uno_Mapping* m)
{
    auto* mapping = static_cast<BridgeMapping*>(m);
    mapping->cpp->release(mapping->cpp);
    mapping->uno->release(mapping->uno);
    delete mapping;
}

void acquireMapping(uno_Mapping* m)
{
    auto* mapping = static_cast<BridgeMapping*>(m);
    // A previous count of 0 means the last release had already revoked the mapping, so it is
    // registered again. Otherwise the increment is enough.
    if (mapping->count.fetch_add(1, std::memory_order_relaxed) != 0)
        return;
    uno_Mapping* again = mapping;
    uno_registerMapping(&again, &freeMapping, from(mapping), to(mapping), nullptr);
}

void releaseMapping(uno_Mapping* m)
{
    // Does not delete; freeMapping does so when the registry gives the mapping up.
    if (static_cast<BridgeMapping*>(m)->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        uno_revokeMapping(m);
}
} // namespace

uno_Mapping* createMapping(uno_Environment* source, uno_Environment* target)
{
    auto* mapping = new BridgeMapping;
    mapping->acquire = &acquireMapping;
    mapping->release = &releaseMapping;
    mapping->mapInterface = &mapInterface;
    // The target decides the direction. From "mscx" to "uno", toUno is true, cpp is the source and
    // uno the target; in the other direction the two swap.
    mapping->toUno = detail::envRepr(target) == Repr::Binary;
    mapping->cpp = mapping->toUno ? source : target;
    mapping->uno = mapping->toUno ? target : source;
    source->acquire(source);
    target->acquire(target);
    uno_Mapping* registered = mapping;
    uno_registerMapping(&registered, &freeMapping, source, target, nullptr);
    return registered;
}

void registerInterface(const zvq::uno::Type& type, const InterfaceBridge& bridge)
{
    Bridges& all = bridges();
    std::lock_guard lock(all.mutex);
    // emplace keeps an existing entry, so the first registration of a type name wins and pointers
    // given out by findBridge keep their contents.
    all.byName.emplace(text(type.getTypeLibType()->pTypeName), bridge);
}

void unknownMember(const typelib_TypeDescription* member)
{
    throw zvq::uno::RuntimeException(u"no such member: " + rtl::OUString(member->pTypeName));
}

ProxyCore::~ProxyCore() = default;

void ProxyCore::acquireCore() noexcept
{
    // A rise from 0 means the proxy was acquired after its last release had revoked it;
    // registering again balances that revoke.
    if (m_count.fetch_add(1, std::memory_order_relaxed) == 0)
        ProxyAccess::registerAgain(this);
}

void ProxyCore::releaseCore() noexcept
{
    // The proxy may be gone after this call, since revoking can lead to freeProxy.
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ProxyAccess::revoke(this);
}

// The proxy answers for its own interface type itself, comparing types by name. Other types go to
// the target as member 0, queryInterface, and the answer comes back as a mapped Any.
zvq::uno::Any ProxyCore::queryCore(const zvq::uno::Type& type)
{
    if (text(type.getTypeLibType()->pTypeName) == text(m_type->pTypeName))
    {
        zvq::uno::XInterface* me = self();
        // An Any of interface type is built from the address of the pointer, not from the pointer
        // itself.
        return zvq::uno::Any(&me, type);
    }
    return call<zvq::uno::Any>(0, type);
}

// Converts the in arguments to binary, dispatches, then either throws the mapped exception or
// converts the out values and the result back. A null ret on an attribute means a write, with the
// new value in args[0].
void ProxyCore::invoke(sal_Int32 position, void* ret, void** args)
{
    typelib_TypeDescription* member = position >= 0 && position < m_type->nAllMembers
                                          ? m_type->ppAllMembers[position]->pType.load()
                                          : nullptr;
    Signature sig;
    if (!member || !signatureOf(member, ret != nullptr, sig))
        throw zvq::uno::RuntimeException(u"no such member in " + rtl::OUString(m_type->pTypeName));
    Converter toUno = converter(m_toUno);
    Converter toCpp = converter(m_toCpp);
    Arena arena;
    // The spare slot keeps the list non-empty for a call without parameters.
    std::vector<void*> values(static_cast<std::size_t>(sig.count) + 1);
    for (sal_Int32 i = 0; i < sig.count; ++i)
    {
        values[i] = arena.take(sizeOf(sig.params[i].pTypeRef));
        // Storage for a pure out parameter stays raw; the callee builds the value there.
        if (sig.params[i].bIn)
            detail::convertValue(values[i], args[i], sig.params[i].pTypeRef, toUno);
    }
    void* binaryRet = returns(sig) ? arena.take(sizeOf(sig.ret)) : nullptr;
    uno_Any exception;
    uno_Any* raised = &exception;
    m_target->pDispatcher(m_target, member, binaryRet, values.data(), &raised);
    if (raised)
    {
        // After an exception the out parameters were not built, so just the in values are
        // destroyed.
        for (sal_Int32 i = 0; i < sig.count; ++i)
            if (sig.params[i].bIn)
                detail::destructValue(values[i], sig.params[i].pTypeRef, Repr::Binary);
        zvq::uno::Any thrown;
        // convertValue builds into raw storage, so the empty Any has to be destroyed first.
        uno_any_destruct(&thrown, &cpp_release);
        detail::convertValue(&thrown, &exception, anyType(), toCpp);
        uno_any_destruct(&exception, nullptr);
        cppu::throwException(thrown);
    }
    for (sal_Int32 i = 0; i < sig.count; ++i)
    {
        if (sig.params[i].bOut)
        {
            // The caller's out argument already holds a live C++ value, which must go before the
            // new one is built in its place.
            detail::destructValue(args[i], sig.params[i].pTypeRef, Repr::Cpp);
            detail::convertValue(args[i], values[i], sig.params[i].pTypeRef, toCpp);
        }
        detail::destructValue(values[i], sig.params[i].pTypeRef, Repr::Binary);
    }
    if (binaryRet)
    {
        // ret is raw storage from call(), so nothing is destroyed there first. The binary result
        // is dropped once it has been converted.
        detail::convertValue(ret, binaryRet, sig.ret, toCpp);
        detail::destructValue(binaryRet, sig.ret, Repr::Binary);
    }
}
} // namespace componentrt::bridge
