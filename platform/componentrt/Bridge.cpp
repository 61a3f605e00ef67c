#include "platform/componentrt/Bridge.hpp"

#include "platform/componentrt/BuiltinOps.hpp"
#include "platform/componentrt/EnvironmentRegistry.hpp"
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
struct BridgeMapping : uno_Mapping
{
    std::atomic<sal_Int32> count{1};
    uno_Environment* cpp;
    uno_Environment* uno;
    bool toUno;
};

uno_Environment* from(BridgeMapping* m) { return m->toUno ? m->cpp : m->uno; }
uno_Environment* to(BridgeMapping* m) { return m->toUno ? m->uno : m->cpp; }

struct Bridges
{
    std::mutex mutex;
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
    std::call_once(builtins, &registerBuiltinInterfaces);
    Bridges& all = bridges();
    std::lock_guard lock(all.mutex);
    auto found = all.byName.find(text(type->pTypeName));
    return found == all.byName.end() ? nullptr : &found->second; // entries are never removed
}

void* mapThrough(void* context, void* object, typelib_TypeDescriptionReference* type)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, type);
    if (!desc)
        return nullptr;
    auto* mapping = static_cast<uno_Mapping*>(context);
    void* out = nullptr;
    mapping->mapInterface(mapping, &out, object, desc);
    return out;
}

Converter converter(uno_Mapping* mapping)
{
    bool toUno = static_cast<BridgeMapping*>(mapping)->toUno;
    return {toUno ? Repr::Cpp : Repr::Binary, toUno ? Repr::Binary : Repr::Cpp, &mapThrough, mapping};
}

typelib_TypeDescriptionReference* anyType() { return *typelib_static_type_getByTypeClass(typelib_TypeClass_ANY); }

// A member's signature; an attribute read has no parameters, a write one in-parameter.
struct Signature
{
    typelib_TypeDescriptionReference* ret = nullptr;
    sal_Int32 count = 0;
    const typelib_MethodParameter* params = nullptr;
    typelib_MethodParameter setter{};
};

bool signatureOf(const typelib_TypeDescription* member, bool read, Signature& sig)
{
    if (member->eTypeClass == typelib_TypeClass_INTERFACE_METHOD)
    {
        sig.ret = member->pReturnTypeRef;
        sig.count = member->nParams;
        sig.params = member->pParams;
        return true;
    }
    if (member->eTypeClass != typelib_TypeClass_INTERFACE_ATTRIBUTE)
        return false;
    if (read)
        sig.ret = member->pReturnTypeRef;
    else
    {
        sig.ret = *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID);
        sig.setter = {member->pMemberName, member->pReturnTypeRef, true, false};
        sig.count = 1;
        sig.params = &sig.setter;
    }
    return true;
}

bool returns(const Signature& sig) { return sig.ret && sig.ret->eTypeClass != typelib_TypeClass_VOID; }

// Storage for the converted arguments of one call: on the stack when small.
class Arena
{
public:
    void* take(sal_Int32 size)
    {
        std::size_t rounded = (static_cast<std::size_t>(size) + 15) & ~std::size_t(15);
        if (m_used + rounded <= sizeof m_stack)
        {
            void* at = m_stack + m_used;
            m_used += rounded;
            return at;
        }
        m_heap.emplace_back(new std::max_align_t[rounded / sizeof(std::max_align_t) + 1]);
        return m_heap.back().get();
    }

private:
    alignas(16) unsigned char m_stack[512];
    std::size_t m_used = 0;
    std::vector<std::unique_ptr<std::max_align_t[]>> m_heap;
};

sal_Int32 sizeOf(typelib_TypeDescriptionReference* type) { return detail::layoutOf(type).size; }

void raiseRuntime(const rtl::OUString& message, uno_Any* slot, const Converter& toUno)
{
    zvq::uno::Any error{zvq::uno::RuntimeException(message)};
    detail::convertValue(slot, &error, anyType(), toUno);
}

// The binary face of a C++ object for one interface type; registered in "uno".
struct UnoStub : uno_Interface
{
    std::atomic<sal_Int32> count{1};
    zvq::uno::XInterface* object = nullptr;
    typelib_TypeDescription* type = nullptr;
    rtl_uString* oid = nullptr;
    const InterfaceBridge* calls = nullptr;
    BridgeMapping* toUno = nullptr;
    uno_Mapping* toCpp = nullptr;
};

void freeStub(uno_ExtEnvironment*, void* proxy);

void acquireStub(uno_Interface* self)
{
    auto* stub = static_cast<UnoStub*>(self);
    if (stub->count.fetch_add(1, std::memory_order_relaxed) != 0)
        return;
    uno_ExtEnvironment* uno = stub->toUno->uno->pExtEnv;
    void* again = stub;
    uno->registerProxyInterface(uno, &again, &freeStub, stub->oid, stub->type);
}

void releaseStub(uno_Interface* self)
{
    auto* stub = static_cast<UnoStub*>(self);
    if (stub->count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    uno_ExtEnvironment* uno = stub->toUno->uno->pExtEnv;
    uno->revokeInterface(uno, stub);
}

void freeStub(uno_ExtEnvironment*, void* proxy)
{
    auto* stub = static_cast<UnoStub*>(proxy);
    uno_ExtEnvironment* cpp = stub->toUno->cpp->pExtEnv;
    cpp->revokeInterface(cpp, stub->object);
    stub->object->release();
    rtl_uString_release(stub->oid);
    stub->toUno->release(stub->toUno);
    stub->toCpp->release(stub->toCpp);
    delete stub;
}

// The C++ values of one call made on a stub; destroyed on every path.
class CppArguments
{
public:
    CppArguments(const Signature& sig, void** args, const Converter& toCpp) : m_sig(sig), m_values(sig.count)
    {
        for (sal_Int32 i = 0; i < sig.count; ++i)
        {
            typelib_TypeDescriptionReference* type = sig.params[i].pTypeRef;
            m_values[i] = m_arena.take(sizeOf(type));
            if (sig.params[i].bIn)
                detail::convertValue(m_values[i], args[i], type, toCpp);
            else
                detail::constructValue(m_values[i], type, Repr::Cpp);
            ++m_made;
        }
        if (returns(sig))
            m_ret = m_arena.take(sizeOf(sig.ret));
    }
    ~CppArguments()
    {
        for (sal_Int32 i = 0; i < m_made; ++i)
            detail::destructValue(m_values[i], m_sig.params[i].pTypeRef, Repr::Cpp);
        if (m_retMade)
            detail::destructValue(m_ret, m_sig.ret, Repr::Cpp);
    }
    CppArguments(const CppArguments&) = delete;
    CppArguments& operator=(const CppArguments&) = delete;

    void** values() { return m_values.data(); }
    void* ret() { return m_ret; }
    void returned() { m_retMade = m_ret != nullptr; }

    // Writes the out values and the return value back as binary values.
    void writeBack(void* ret, void** args, const Converter& toUno)
    {
        for (sal_Int32 i = 0; i < m_sig.count; ++i)
        {
            if (!m_sig.params[i].bOut)
                continue;
            if (m_sig.params[i].bIn)
                detail::destructValue(args[i], m_sig.params[i].pTypeRef, Repr::Binary);
            detail::convertValue(args[i], m_values[i], m_sig.params[i].pTypeRef, toUno);
        }
        if (m_retMade && ret)
            detail::convertValue(ret, m_ret, m_sig.ret, toUno);
    }

private:
    const Signature& m_sig;
    Arena m_arena;
    std::vector<void*> m_values;
    sal_Int32 m_made = 0;
    void* m_ret = nullptr;
    bool m_retMade = false;
};

void callObject(UnoStub* stub, const typelib_TypeDescription* member, void* ret, void** args, const Converter& toCpp,
                const Converter& toUno)
{
    Signature sig;
    if (!signatureOf(member, ret != nullptr, sig))
        unknownMember(member);
    CppArguments values(sig, args, toCpp);
    stub->calls->call(stub->object, member, values.ret(), values.values());
    values.returned();
    values.writeBack(ret, args, toUno);
}

void dispatchStub(uno_Interface* self, const typelib_TypeDescription* member, void* ret, void** args,
                  uno_Any** exception)
{
    auto* stub = static_cast<UnoStub*>(self);
    Converter toUno = converter(stub->toUno);
    Converter toCpp = converter(stub->toCpp);
    try
    {
        switch (member->nPosition)
        {
            case 0:
            {
                zvq::uno::Type type(*static_cast<typelib_TypeDescriptionReference**>(args[0]));
                zvq::uno::Any answer = stub->object->queryInterface(type);
                detail::convertValue(ret, &answer, anyType(), toUno);
                break;
            }
            case 1: acquireStub(stub); break;
            case 2: releaseStub(stub); break;
            default: callObject(stub, member, ret, args, toCpp, toUno); break;
        }
        *exception = nullptr;
    }
    catch (const zvq::uno::Exception&)
    {
        zvq::uno::Any caught = cppu::getCaughtException();
        detail::convertValue(*exception, &caught, anyType(), toUno);
    }
    catch (const std::exception& e)
    {
        raiseRuntime(rtl::OUString::createFromAscii(e.what()), *exception, toUno);
    }
    catch (...)
    {
        raiseRuntime(u"unknown C++ exception", *exception, toUno);
    }
}

void* makeStub(BridgeMapping* mapping, void* object, typelib_TypeDescription* type, rtl_uString* oid,
               const InterfaceBridge* calls)
{
    auto* stub = new UnoStub;
    stub->acquire = &acquireStub;
    stub->release = &releaseStub;
    stub->pDispatcher = &dispatchStub;
    uno_ExtEnvironment* cpp = mapping->cpp->pExtEnv;
    static_cast<zvq::uno::XInterface*>(object)->acquire();
    cpp->registerInterface(cpp, &object, oid, type);
    stub->object = static_cast<zvq::uno::XInterface*>(object);
    stub->type = type;
    stub->oid = oid;
    rtl_uString_acquire(oid);
    stub->calls = calls;
    stub->toUno = mapping;
    mapping->acquire(mapping);
    uno_getMapping(&stub->toCpp, mapping->uno, mapping->cpp, nullptr);
    void* registered = stub;
    uno_ExtEnvironment* uno = mapping->uno->pExtEnv;
    uno->registerProxyInterface(uno, &registered, &freeStub, oid, type);
    return registered;
}
} // namespace

// Sets up and tears down the core of a C++ proxy.
struct ProxyAccess
{
    static void freeProxy(uno_ExtEnvironment*, void* proxy)
    {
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
        core->m_target = static_cast<uno_Interface*>(registeredTarget);
        core->m_type = type;
        core->m_oid = oid;
        rtl_uString_acquire(oid);
        core->m_toCpp = mapping;
        mapping->acquire(mapping);
        uno_getMapping(&core->m_toUno, mapping->cpp, mapping->uno, nullptr);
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
    if (mapping->count.fetch_add(1, std::memory_order_relaxed) != 0)
        return;
    uno_Mapping* again = mapping;
    uno_registerMapping(&again, &freeMapping, from(mapping), to(mapping), nullptr);
}

void releaseMapping(uno_Mapping* m)
{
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
    all.byName.emplace(text(type.getTypeLibType()->pTypeName), bridge);
}

void unknownMember(const typelib_TypeDescription* member)
{
    throw zvq::uno::RuntimeException(u"no such member: " + rtl::OUString(member->pTypeName));
}

ProxyCore::~ProxyCore() = default;

void ProxyCore::acquireCore() noexcept
{
    if (m_count.fetch_add(1, std::memory_order_relaxed) == 0)
        ProxyAccess::registerAgain(this);
}

void ProxyCore::releaseCore() noexcept
{
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ProxyAccess::revoke(this);
}

zvq::uno::Any ProxyCore::queryCore(const zvq::uno::Type& type)
{
    if (text(type.getTypeLibType()->pTypeName) == text(m_type->pTypeName))
    {
        zvq::uno::XInterface* me = self();
        return zvq::uno::Any(&me, type);
    }
    return call<zvq::uno::Any>(0, type);
}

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
    std::vector<void*> values(static_cast<std::size_t>(sig.count) + 1);
    for (sal_Int32 i = 0; i < sig.count; ++i)
    {
        values[i] = arena.take(sizeOf(sig.params[i].pTypeRef));
        if (sig.params[i].bIn)
            detail::convertValue(values[i], args[i], sig.params[i].pTypeRef, toUno);
    }
    void* binaryRet = returns(sig) ? arena.take(sizeOf(sig.ret)) : nullptr;
    uno_Any exception;
    uno_Any* raised = &exception;
    m_target->pDispatcher(m_target, member, binaryRet, values.data(), &raised);
    if (raised)
    {
        for (sal_Int32 i = 0; i < sig.count; ++i)
            if (sig.params[i].bIn)
                detail::destructValue(values[i], sig.params[i].pTypeRef, Repr::Binary);
        zvq::uno::Any thrown;
        uno_any_destruct(&thrown, &cpp_release);
        detail::convertValue(&thrown, &exception, anyType(), toCpp);
        uno_any_destruct(&exception, nullptr);
        cppu::throwException(thrown);
    }
    for (sal_Int32 i = 0; i < sig.count; ++i)
    {
        if (sig.params[i].bOut)
        {
            detail::destructValue(args[i], sig.params[i].pTypeRef, Repr::Cpp);
            detail::convertValue(args[i], values[i], sig.params[i].pTypeRef, toCpp);
        }
        detail::destructValue(values[i], sig.params[i].pTypeRef, Repr::Binary);
    }
    if (binaryRet)
    {
        detail::convertValue(ret, binaryRet, sig.ret, toCpp);
        detail::destructValue(binaryRet, sig.ret, Repr::Binary);
    }
}
} // namespace componentrt::bridge
