// Internal to the runtime library: what the bridge's C++ proxies and binary stubs share.
#pragma once

#include "platform/componentrt/Bridge.hpp"
#include "platform/componentrt/BuiltinOps.hpp"
#include "platform/componentrt/EnvironmentRegistry.hpp"

#include <memory>
#include <vector>

namespace componentrt::bridge
{
using componentrt::detail::Converter;
using componentrt::detail::Repr;

// One direction between a C++ environment and a binary one.
struct BridgeMapping : uno_Mapping
{
    std::atomic<sal_Int32> count{1};
    uno_Environment* cpp;
    uno_Environment* uno;
    bool toUno;
};

inline uno_Environment* from(BridgeMapping* m) { return m->toUno ? m->cpp : m->uno; }
inline uno_Environment* to(BridgeMapping* m) { return m->toUno ? m->uno : m->cpp; }

// The mapping's own mapInterface behind a converter.
void* mapThrough(void* context, void* object, typelib_TypeDescriptionReference* type);

inline Converter converter(uno_Mapping* mapping)
{
    bool toUno = static_cast<BridgeMapping*>(mapping)->toUno;
    return {toUno ? Repr::Cpp : Repr::Binary, toUno ? Repr::Binary : Repr::Cpp, &mapThrough, mapping};
}

inline typelib_TypeDescriptionReference* anyType()
{
    return *typelib_static_type_getByTypeClass(typelib_TypeClass_ANY);
}

// A member's signature; an attribute read has no parameters, a write one in-parameter.
struct Signature
{
    typelib_TypeDescriptionReference* ret = nullptr;
    sal_Int32 count = 0;
    const typelib_MethodParameter* params = nullptr;
    typelib_MethodParameter setter{};
};

inline bool signatureOf(const typelib_TypeDescription* member, bool read, Signature& sig)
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

inline bool returns(const Signature& sig) { return sig.ret && sig.ret->eTypeClass != typelib_TypeClass_VOID; }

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

inline sal_Int32 sizeOf(typelib_TypeDescriptionReference* type) { return detail::layoutOf(type).size; }

// The binary stub of a C++ object for one interface type, registered in "uno" (acquired).
void* makeStub(BridgeMapping* mapping, void* object, typelib_TypeDescription* type, rtl_uString* oid,
               const InterfaceBridge* calls);
} // namespace componentrt::bridge
