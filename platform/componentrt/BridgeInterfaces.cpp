// The bridge's hand-written halves of the base interfaces: XInterface, XAdapter, XWeak and
// XAggregation.
#include "platform/componentrt/Bridge.hpp"

#include "platform/componentrt/DataOps.hpp"

namespace componentrt::bridge
{
namespace
{
using zvq::uno::Reference;
using zvq::uno::XInterface;

// XInterface has just the three base members, which the stub handles itself, so any member that
// arrives here is unknown.
void noMembers(XInterface*, const typelib_TypeDescription* member, void*, void**) { unknownMember(member); }

class AdapterProxy : public CppProxy<zvq::uno::XAdapter>
{
public:
    // Positions 0 to 2 are queryInterface, acquire and release, so an interface's own first member
    // is 3.
    Reference<XInterface> queryAdapted() override { return call<Reference<XInterface>>(3); }
};

void callAdapter(XInterface* object, const typelib_TypeDescription* member, void* ret, void**)
{
    // unknownMember throws, so the cast and the call below run for position 3 alone.
    if (member->nPosition != 3)
        unknownMember(member);
    result(ret, static_cast<zvq::uno::XAdapter*>(object)->queryAdapted());
}

class WeakProxy : public CppProxy<zvq::uno::XWeak>
{
public:
    // The reference is returned as a C++ value; invoke has already mapped the binary adapter
    // behind it to a C++ interface.
    Reference<zvq::uno::XAdapter> queryAdapter() override { return call<Reference<zvq::uno::XAdapter>>(3); }
};

void callWeak(XInterface* object, const typelib_TypeDescription* member, void* ret, void**)
{
    if (member->nPosition != 3)
        unknownMember(member);
    result(ret, static_cast<zvq::uno::XWeak*>(object)->queryAdapter());
}

class AggregationProxy : public CppProxy<zvq::uno::XAggregation>
{
public:
    // With a void result, call() passes a null ret, and the delegator is converted to a binary
    // interface on the way.
    void setDelegator(const Reference<XInterface>& delegator) override { call<void>(3, delegator); }
    zvq::uno::Any queryAggregation(const zvq::uno::Type& type) override { return call<zvq::uno::Any>(4, type); }
};

// The arguments are already C++ values built by the stub. setDelegator leaves ret untouched
// because a void member has no storage for a result.
void callAggregation(XInterface* object, const typelib_TypeDescription* member, void* ret, void** args)
{
    auto* aggregation = static_cast<zvq::uno::XAggregation*>(object);
    switch (member->nPosition)
    {
        case 3: aggregation->setDelegator(arg<Reference<XInterface>>(args, 0)); break;
        case 4: result(ret, aggregation->queryAggregation(arg<zvq::uno::Type>(args, 0))); break;
        // Needs no break, as unknownMember does not return.
        default: unknownMember(member);
    }
}
} // namespace

void registerScriptInterfaces();

// Run once, at the first bridge lookup. Each entry joins a proxy factory with the call function
// for the same interface; a mismatched pair would cast the object to the wrong class.
void registerBuiltinInterfaces()
{
    registerScriptInterfaces();
    // The plain template is enough here, since it already implements the three base members.
    registerInterface(XInterface::static_type(), {&makeProxy<CppProxy<XInterface>>, &noMembers});
    registerInterface(zvq::uno::XAdapter::static_type(), {&makeProxy<AdapterProxy>, &callAdapter});
    registerInterface(zvq::uno::XWeak::static_type(), {&makeProxy<WeakProxy>, &callWeak});
    registerInterface(zvq::uno::XAggregation::static_type(), {&makeProxy<AggregationProxy>, &callAggregation});
}
} // namespace componentrt::bridge

namespace componentrt::detail
{
// Sends queryInterface to a binary object and returns the interface found, acquired for the
// caller, or null if the object raised an exception or does not offer the type.
void* queryBinary(void* object, typelib_TypeDescriptionReference* type)
{
    auto* target = static_cast<uno_Interface*>(object);
    typelib_TypeDescription* iface = zvq::uno::XInterface::static_type().getTypeLibType()->pType.load();
    const typelib_TypeDescription* query = iface->ppAllMembers[0]->pType.load();
    uno_Any answer;
    uno_Any exception;
    uno_Any* raised = &exception;
    // A dispatch argument is the address of the value, so the type reference is passed by its own
    // address.
    void* args[] = {&type};
    target->pDispatcher(target, query, &answer, args, &raised);
    // On an exception the answer was not built, so just the exception is destroyed.
    if (raised)
    {
        uno_any_destruct(&exception, nullptr);
        return nullptr;
    }
    void* found = nullptr;
    // An answer that holds no interface, such as a void any, means that the type is not supported.
    if (answer.pType->eTypeClass == typelib_TypeClass_INTERFACE)
    {
        found = *static_cast<void**>(answer.pData);
        // Acquired before the any is destroyed, because that drops the any's own reference.
        acquireInterface(found, Repr::Binary);
    }
    uno_any_destruct(&answer, nullptr);
    return found;
}
} // namespace componentrt::detail
