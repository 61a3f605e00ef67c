/*
 * Carries calls on a binary interface from one environment to another. makeProxy registers the
 * original object in its own environment, from, and a ForwardingProxy for it in the environment of
 * its users, to. Each call passes through dispatchProxy, which converts values containing
 * interfaces into temporaries, enters from to run the target, and converts the results or the
 * exception back. An optional probe is told before and after. Acquire and release maintain the
 * registration in to, and freeProxy undoes what makeProxy set up once that environment drops the
 * proxy.
 */
#include "components/runtime/purpenvhelper/Parts.hpp"

#include "platform/componentrt/Exceptions.hpp"
#include "platform/componentrt/Any.hpp"
#include "platform/componentrt/XInterface.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace purpenv
{
namespace
{
// The acquire and release members of the base interface, handed to the probe.
struct BaseMembers
{
    typelib_TypeDescription* acquire = nullptr;
    typelib_TypeDescription* release = nullptr;
    // If the base interface has no description, both members stay null and the destructor skips
    // them.
    BaseMembers()
    {
        typelib_TypeDescription* base = nullptr;
        typelib_typedescriptionreference_getDescription(&base,
                                                        zvq::uno::XInterface::static_type().getTypeLibType());
        if (!base)
            return;
        typelib_typedescription_complete(&base);
        typelib_typedescriptionreference_getDescription(&acquire, base->ppAllMembers[1]);
        typelib_typedescriptionreference_getDescription(&release, base->ppAllMembers[2]);
        typelib_typedescription_release(base);
    }
    ~BaseMembers()
    {
        if (acquire)
            typelib_typedescription_release(acquire);
        if (release)
            typelib_typedescription_release(release);
    }
};
const BaseMembers baseMembers;

ForwardingProxy* self(uno_Interface* object) { return static_cast<ForwardingProxy*>(object); }

// Declared early because acquireProxy has to name it when it registers the proxy again.
void freeProxy(uno_ExtEnvironment* env, void* object);

// Reports acquire and release as calls without parameters or result, so a probe sees them in the
// same form as dispatched members.
void probeCount(ForwardingProxy* p, bool pre, const typelib_TypeDescription* member)
{
    if (p->probe)
        p->probe(pre, p, p->context, *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID), nullptr, 0,
                 member, nullptr, nullptr, nullptr);
}

void acquireProxy(uno_Interface* object)
{
    ForwardingProxy* p = self(object);
    probeCount(p, true, baseMembers.acquire);
    // From 0 to 1 the proxy had been revoked by releaseProxy, so it is registered again; other
    // acquires only count.
    if (p->count.fetch_add(1) == 0)
    {
        void* registered = p;
        p->to->registerProxyInterface(p->to, &registered, &freeProxy, p->oid, p->type);
    }
    probeCount(p, false, baseMembers.acquire);
}

void releaseProxy(uno_Interface* object)
{
    ForwardingProxy* p = self(object);
    probeCount(p, true, baseMembers.release);
    // Copied before the count drops, because the closing probe call can come after the proxy is
    // gone; from then on p serves only as an address.
    MappingProbe probe = p->probe;
    void* context = p->context;
    uno_Environment* to = &p->to->aBase;
    to->acquire(to); // the proxy may be freed by the revoke below
    if (p->count.fetch_sub(1) == 1)
        p->to->revokeInterface(p->to, p);
    if (probe)
        probe(false, p, context, *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID), nullptr, 0,
              baseMembers.release, nullptr, nullptr, nullptr);
    to->release(to);
}

// Runs inside from. The arguments must be read in the order and with the types that makeProxy
// passes, as a variable argument list checks neither.
void registerInside(va_list* param)
{
    auto* from = va_arg(*param, uno_ExtEnvironment*);
    auto** ppObject = va_arg(*param, void**);
    auto* oid = va_arg(*param, rtl_uString*);
    auto* type = va_arg(*param, typelib_TypeDescription*);
    // This reference belongs to the proxy and is given back in revokeInside. It is taken before
    // registering, which may exchange the pointer for another.
    static_cast<uno_Interface*>(*ppObject)->acquire(static_cast<uno_Interface*>(*ppObject));
    from->registerInterface(from, ppObject, oid, type);
}

void revokeInside(va_list* param)
{
    auto* from = va_arg(*param, uno_ExtEnvironment*);
    auto* object = va_arg(*param, uno_Interface*);
    from->revokeInterface(from, object);
    object->release(object);
}

// Called by the to environment when it drops the proxy. The target is revoked and released inside
// from, while the proxy still holds its reference to that environment; the references from
// makeProxy follow, and the memory goes last.
void freeProxy(uno_ExtEnvironment*, void* object)
{
    ForwardingProxy* p = self(static_cast<uno_Interface*>(object));
    uno_Environment_invoke(&p->from->aBase, &revokeInside, p->from, p->target);
    typelib_typedescription_release(p->type);
    rtl_uString_release(p->oid);
    p->creator->release(p->creator);
    if (p->toToFrom)
        p->toToFrom->release(p->toToFrom);
    p->from->aBase.release(&p->from->aBase);
    p->to->aBase.release(&p->to->aBase);
    delete p;
}

// Destroys a value inside from, because interfaces in it belong to that environment and their
// release has to run there.
void destructInside(va_list* param)
{
    void* value = va_arg(*param, void*);
    auto* type = va_arg(*param, typelib_TypeDescriptionReference*);
    uno_type_destructData(value, type, nullptr);
}

void dispatchInside(va_list* param)
{
    auto* target = va_arg(*param, uno_Interface*);
    auto* member = va_arg(*param, const typelib_TypeDescription*);
    void* ret = va_arg(*param, void*);
    void** args = va_arg(*param, void**);
    auto** exception = va_arg(*param, uno_Any**);
    target->pDispatcher(target, member, ret, args, exception);
}

// A value that must be converted between the environments, in a buffer of its own.
struct Temporary
{
    typelib_TypeDescription* type = nullptr;
    std::vector<std::max_align_t> buffer;
    explicit Temporary(typelib_TypeDescriptionReference* ref)
    {
        typelib_typedescriptionreference_getDescription(&type, ref);
        // The buffer stays empty for types without interfaces, and used() is then false: such a
        // value passes between the environments as it is. The size is rounded up to whole
        // elements: with 16-byte elements, a 24-byte type takes (24 + 15) / 16 = 2.
        if (type && relatesToInterface(type))
            buffer.resize((static_cast<std::size_t>(type->nSize) + sizeof(std::max_align_t) - 1) /
                          sizeof(std::max_align_t));
    }
    // Releases the type description only. A value constructed in the buffer must be destroyed by
    // dispatchProxy first, as this class does not know whether there is one.
    ~Temporary()
    {
        if (type)
            typelib_typedescription_release(type);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    bool used() const { return !buffer.empty(); }
    void* data() { return buffer.data(); }
};

void raiseUnknownMember(ForwardingProxy* p, uno_Any** exception)
{
    // The error is built as a C++ value, so it needs a mapping from mscx to the caller's
    // environment before it can go into the caller's exception.
    zvq::uno::Any error{zvq::uno::RuntimeException(u"unsupported member kind")};
    uno_Mapping* toBinary = nullptr;
    rtl::OUString cpp(u"mscx");
    uno_getMappingByName(&toBinary, cpp.handle(), p->to->aBase.pTypeName, nullptr);
    if (!toBinary)
        return;
    uno_type_any_constructAndConvert(*exception, error.pData, error.pType, toBinary);
    toBinary->release(toBinary);
}

struct Signature
{
    typelib_TypeDescriptionReference* returnType = nullptr;
    typelib_MethodParameter* params = nullptr;
    sal_Int32 count = 0;
    typelib_MethodParameter setter{};
};

// Gives methods and attributes one form. An attribute call with a result buffer is a read, without
// parameters; one with a null ret is a write, with a single in parameter of the attribute's type.
bool signatureOf(const typelib_TypeDescription* member, void* ret, Signature& sig)
{
    if (member->eTypeClass == typelib_TypeClass_INTERFACE_METHOD)
    {
        sig.returnType = member->pReturnTypeRef;
        sig.params = member->pParams;
        sig.count = member->nParams;
        return true;
    }
    if (member->eTypeClass != typelib_TypeClass_INTERFACE_ATTRIBUTE)
        return false;
    if (ret)
        sig.returnType = member->pReturnTypeRef;
    else
    {
        sig.setter = {nullptr, member->pReturnTypeRef, true, false};
        // Points into sig itself, so a Signature must not be copied or moved once it is filled.
        sig.params = &sig.setter;
        sig.count = 1;
    }
    return true;
}

void dispatchProxy(uno_Interface* object, const typelib_TypeDescription* member, void* ret, void* args[],
                   uno_Any** exception)
{
    ForwardingProxy* p = self(object);
    Signature sig;
    if (!signatureOf(member, ret, sig))
        return raiseUnknownMember(p, exception);
    auto* sigMember = member;
    if (p->probe)
        p->probe(true, p, p->context, sig.returnType, sig.params, sig.count, sigMember, ret, args, exception);
    bool hasReturn = sig.returnType && sig.returnType->eTypeClass != typelib_TypeClass_VOID;
    std::optional<Temporary> result;
    if (hasReturn)
        result.emplace(sig.returnType);
    // The callee writes to the caller's memory directly unless the result contains interfaces and
    // must be converted first.
    void* retBuffer = result && result->used() ? result->data() : ret;
    std::vector<std::unique_ptr<Temporary>> temps(static_cast<std::size_t>(sig.count));
    // Starts with the caller's own pointers; only arguments that need conversion are redirected to
    // a temporary below.
    std::vector<void*> calleeArgs(args, args + sig.count);
    for (sal_Int32 i = 0; i < sig.count; ++i)
    {
        auto temp = std::make_unique<Temporary>(sig.params[i].pTypeRef);
        if (!temp->used())
            continue;
        // A pure out parameter has no value yet, so its buffer is handed over unconstructed for
        // the callee to fill.
        if (sig.params[i].bIn)
            uno_copyAndConvertData(temp->data(), args[i], temp->type, p->toToFrom);
        calleeArgs[static_cast<std::size_t>(i)] = temp->data();
        temps[static_cast<std::size_t>(i)] = std::move(temp);
    }
    uno_Any local;
    uno_Any* localException = &local;
    uno_Environment* from = &p->from->aBase;
    // The argument order here must match dispatchInside. Conversions stay outside this call; only
    // the target's own work runs in from.
    uno_Environment_invoke(from, &dispatchInside, p->target, member, retBuffer, calleeArgs.data(), &localException);
    if (localException)
    {
        // After an exception the out values were not produced, so only temporaries with an in
        // value hold something to destroy.
        for (sal_Int32 i = 0; i < sig.count; ++i)
            if (temps[static_cast<std::size_t>(i)] && sig.params[i].bIn)
                uno_Environment_invoke(from, &destructInside, temps[static_cast<std::size_t>(i)]->data(),
                                       sig.params[i].pTypeRef);
        uno_type_any_constructAndConvert(*exception, localException->pData, localException->pType, p->creator);
        uno_any_destruct(localException, nullptr);
    }
    else
    {
        for (sal_Int32 i = 0; i < sig.count; ++i)
        {
            Temporary* temp = temps[static_cast<std::size_t>(i)].get();
            if (!temp)
                continue;
            if (sig.params[i].bOut)
            {
                // An in-out argument still holds the caller's old value, which is destroyed before
                // the new one is constructed over it. A pure out argument is raw memory and must
                // not be destroyed.
                if (sig.params[i].bIn)
                    uno_type_destructData(args[i], sig.params[i].pTypeRef, nullptr);
                uno_type_copyAndConvertData(args[i], temp->data(), sig.params[i].pTypeRef, p->creator);
            }
            // Done once the value is copied out, and for in parameters too, since the temporary
            // holds its own converted copy.
            uno_Environment_invoke(from, &destructInside, temp->data(), sig.params[i].pTypeRef);
        }
        if (retBuffer != ret)
        {
            uno_type_copyAndConvertData(ret, retBuffer, sig.returnType, p->creator);
            uno_Environment_invoke(from, &destructInside, retBuffer, sig.returnType);
        }
        *exception = nullptr;
    }
    if (p->probe)
        p->probe(false, p, p->context, sig.returnType, sig.params, sig.count, sigMember, ret, args, exception);
}
} // namespace

uno_Interface* makeProxy(Mapping* mapping, uno_Interface* object, rtl_uString* oid, typelib_TypeDescription* type)
{
    auto* p = new ForwardingProxy;
    p->to = mapping->to->pExtEnv;
    p->from = mapping->from->pExtEnv;
    mapping->to->acquire(mapping->to);
    mapping->from->acquire(mapping->from);
    uno_getMapping(&p->toToFrom, mapping->to, mapping->from, nullptr);
    // The mapping is kept because dispatchProxy converts results and exceptions with it; toToFrom
    // serves the opposite direction, for arguments.
    mapping->acquire(mapping);
    p->creator = mapping;
    typelib_typedescription_acquire(type);
    p->type = type;
    if (!type->bComplete.load(std::memory_order_acquire))
        typelib_typedescription_complete(&p->type);
    rtl_uString_acquire(oid);
    p->oid = oid;
    p->probe = mapping->probe;
    p->context = mapping->context;
    void* registered = object;
    uno_Environment_invoke(mapping->from, &registerInside, p->from, &registered, oid, p->type);
    // Reads the pointer back, since registration may have replaced it with the interface already
    // registered for this identifier and type.
    p->target = static_cast<uno_Interface*>(registered);
    p->acquire = &acquireProxy;
    p->release = &releaseProxy;
    p->pDispatcher = &dispatchProxy;
    void* result = p;
    // The function pointers are set before this step, because registering makes the proxy
    // reachable by others. The environment may return a different, existing proxy in result, so
    // the caller gets that pointer and not p.
    p->to->registerProxyInterface(p->to, &result, &freeProxy, oid, p->type);
    return static_cast<uno_Interface*>(result);
}
} // namespace purpenv
