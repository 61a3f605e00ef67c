// The binary side of the bridge: stubs that turn binary dispatches into C++ calls. No C++
// exception leaves a dispatch: each becomes the exception any.
#include "platform/componentrt/BridgeParts.hpp"

#include "platform/componentrt/Exceptions.hpp"

namespace componentrt::bridge
{
namespace
{
// The slot is raw storage, and the error is built there as a binary any for the caller to destroy.
void raiseRuntime(const rtl::OUString& message, uno_Any* slot, const Converter& toUno)
{
    zvq::uno::Any error{zvq::uno::RuntimeException(message)};
    detail::convertValue(slot, &error, anyType(), toUno);
}

// The binary face of a C++ object for one interface type; registered in "uno".
struct UnoStub : uno_Interface
{
    // The initial count belongs to whoever receives the stub from makeStub.
    std::atomic<sal_Int32> count{1};
    zvq::uno::XInterface* object = nullptr;
    typelib_TypeDescription* type = nullptr;
    rtl_uString* oid = nullptr;
    const InterfaceBridge* calls = nullptr;
    // The mapping that made the stub; it also leads to both environments. toCpp is its reverse and
    // converts incoming arguments.
    BridgeMapping* toUno = nullptr;
    uno_Mapping* toCpp = nullptr;
};

void freeStub(uno_ExtEnvironment*, void* proxy);

void acquireStub(uno_Interface* self)
{
    auto* stub = static_cast<UnoStub*>(self);
    // As with proxies, a previous count of 0 means that the stub had been revoked and must be
    // registered again.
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
    // The stub is not deleted here; the environment calls freeStub for that.
    uno->revokeInterface(uno, stub);
}

// Gives back what makeStub took. The object is revoked while the stub still holds a reference to
// it, and the mapping is released after its environment has been used.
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
            // A pure out parameter has no incoming value to convert, so the C++ function gets a
            // default-made one to assign to.
            if (sig.params[i].bIn)
                detail::convertValue(m_values[i], args[i], type, toCpp);
            else
                detail::constructValue(m_values[i], type, Repr::Cpp);
            ++m_made;
        }
        // Raw storage until the call returns; a void member leaves m_ret null.
        if (returns(sig))
            m_ret = m_arena.take(sizeOf(sig.ret));
    }
    ~CppArguments()
    {
        for (sal_Int32 i = 0; i < m_made; ++i)
            detail::destructValue(m_values[i], m_sig.params[i].pTypeRef, Repr::Cpp);
        // If the object threw, no result was built in the storage and it must not be destroyed.
        if (m_retMade)
            detail::destructValue(m_ret, m_sig.ret, Repr::Cpp);
    }
    CppArguments(const CppArguments&) = delete;
    CppArguments& operator=(const CppArguments&) = delete;

    void** values() { return m_values.data(); }
    void* ret() { return m_ret; }
    // Marks the result as built; the null check keeps a void call unmarked.
    void returned() { m_retMade = m_ret != nullptr; }

    // Writes the out values and the return value back as binary values.
    void writeBack(void* ret, void** args, const Converter& toUno)
    {
        for (sal_Int32 i = 0; i < m_sig.count; ++i)
        {
            if (!m_sig.params[i].bOut)
                continue;
            // An in-out argument still holds the caller's binary value, which is destroyed before
            // its replacement is built. A pure out argument is raw storage.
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
    // For an attribute, a null ret selects the write signature with one in parameter; methods use
    // their own parameter list either way.
    if (!signatureOf(member, ret != nullptr, sig))
        unknownMember(member);
    CppArguments values(sig, args, toCpp);
    stub->calls->call(stub->object, member, values.ret(), values.values());
    // Comes after the call, so an exception leaves the result unmarked, and before writeBack,
    // which skips an unmarked result.
    values.returned();
    values.writeBack(ret, args, toUno);
}

// Entry point for binary callers. On success *exception is set to null; on failure the any it
// points to is built and the pointer stays set, which is how ProxyCore::invoke and queryBinary
// tell the two apart.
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
                // args[0] is the address of a type reference, matching what queryBinary passes.
                zvq::uno::Type type(*static_cast<typelib_TypeDescriptionReference**>(args[0]));
                zvq::uno::Any answer = stub->object->queryInterface(type);
                // ret is raw storage; an interface inside the answer is mapped to a binary one
                // along with the any.
                detail::convertValue(ret, &answer, anyType(), toUno);
                break;
            }
            case 1: acquireStub(stub); break;
            // This may free the stub, so nothing after it in the dispatch touches the stub.
            case 2: releaseStub(stub); break;
            default: callObject(stub, member, ret, args, toCpp, toUno); break;
        }
        *exception = nullptr;
    }
    catch (const zvq::uno::Exception&)
    {
        // Fetches the exception with its actual type, so a derived exception is not cut down to
        // the base named in the catch.
        zvq::uno::Any caught = cppu::getCaughtException();
        detail::convertValue(*exception, &caught, anyType(), toUno);
    }
    catch (const std::exception& e)
    {
        // A standard exception has no UNO type, so just its text survives, inside a
        // RuntimeException.
        raiseRuntime(rtl::OUString::createFromAscii(e.what()), *exception, toUno);
    }
    catch (...)
    {
        raiseRuntime(u"unknown C++ exception", *exception, toUno);
    }
}

} // namespace

// Builds the stub, takes references on the object, identifier and mapping, and registers both
// sides. The returned pointer is read back after registration, as the environment may exchange it.
void* makeStub(BridgeMapping* mapping, void* object, typelib_TypeDescription* type, rtl_uString* oid,
               const InterfaceBridge* calls)
{
    auto* stub = new UnoStub;
    stub->acquire = &acquireStub;
    stub->release = &releaseStub;
    stub->pDispatcher = &dispatchStub;
    uno_ExtEnvironment* cpp = mapping->cpp->pExtEnv;
    // The stub's own reference, taken before the object is registered and dropped in freeStub.
    static_cast<zvq::uno::XInterface*>(object)->acquire();
    cpp->registerInterface(cpp, &object, oid, type);
    // Stored after registration because registerInterface receives the pointer by address and may
    // change it.
    stub->object = static_cast<zvq::uno::XInterface*>(object);
    stub->type = type;
    stub->oid = oid;
    rtl_uString_acquire(oid);
    stub->calls = calls;
    stub->toUno = mapping;
    mapping->acquire(mapping);
    // Looks up the mapping from "uno" to "mscx", the opposite of the one that is making this stub.
    uno_getMapping(&stub->toCpp, mapping->uno, mapping->cpp, nullptr);
    void* registered = stub;
    uno_ExtEnvironment* uno = mapping->uno->pExtEnv;
    uno->registerProxyInterface(uno, &registered, &freeStub, oid, type);
    return registered;
}
} // namespace componentrt::bridge
