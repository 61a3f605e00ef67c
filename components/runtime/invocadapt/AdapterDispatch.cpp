/*
 * Turns calls on an adapter's binary UNO interfaces into calls by name on the receiver behind it.
 * dispatchAdapter answers the first three member positions itself and sends the others to the
 * receiver through callMethod, readAttribute or writeAttribute. Arguments travel as anys, and
 * results come back as anys that constructWithConversion or assignWithConversion turn into the
 * types the caller expects. Errors follow the binary UNO protocol: setting *exception to null
 * means success, while a failure keeps the pointer and constructs an exception in the storage it
 * points to.
 */
#include "components/runtime/invocadapt/InvocationAdapter.hpp"

#include "platform/componentrt/Exceptions.hpp"

#include <vector>

namespace invocadapt
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::RuntimeException;

namespace
{
// The result is borrowed: callers compare it or pass it on, but must not release it.
typelib_TypeDescriptionReference* refOf(const typelib_TypeDescription* desc)
{
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_typedescriptionreference_new(&ref, desc->eTypeClass, desc->pTypeName);
    typelib_typedescriptionreference_release(ref); // references live as long as the process
    return ref;
}

// Two distinct reference objects can describe one type, so differing pointers still need the
// comparison by name.
bool sameType(typelib_TypeDescriptionReference* a, typelib_TypeDescriptionReference* b)
{
    return a == b || OUString(a->pTypeName) == OUString(b->pTypeName);
}

// Whether the interface type or one of its bases is the wanted type.
bool offers(typelib_TypeDescriptionReference* type, typelib_TypeDescriptionReference* wanted)
{
    if (sameType(type, wanted))
        return true;
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, type);
    if (!desc)
        return false;
    bool found = false;
    // Searches the bases depth first and stops at the first hit. The description owns the
    // ppBaseTypes array, so it is released only after the loop.
    for (sal_Int32 i = 0; i < desc->nBaseTypes && !found; ++i)
        found = offers(desc->ppBaseTypes[i], wanted);
    typelib_typedescription_release(desc);
    return found;
}

// True for RuntimeException itself and for types derived from it.
bool isRuntimeException(typelib_TypeDescriptionReference* type)
{
    return typelib_typedescriptionreference_isAssignableFrom(RuntimeException::static_type().getTypeLibType(), type);
}

// Expects an any in the C++ representation, so binary ones go through toNative first. Anything but
// an exception gives an empty message.
OUString messageOf(const Any& exception)
{
    if (exception.getValueTypeClass() != typelib_TypeClass_EXCEPTION)
        return {};
    return static_cast<const zvq::uno::Exception*>(exception.getValue())->Message;
}

// A call by name on the receiver's invocation member; the raised exception, if any, is returned
// in raised (constructed) and the function answers false.
bool callReceiver(uno_Interface* receiver, const typelib_TypeDescription* member, void* ret, void** args,
                  uno_Any& raised)
{
    // The callee sets this pointer to null on success; if it is still set afterwards, raised holds
    // an exception that the caller must destruct.
    uno_Any* exception = &raised;
    receiver->pDispatcher(receiver, member, ret, args, &exception);
    return exception == nullptr;
}

void queryAdapter(AdapterInterface* self, void* ret, void** args, uno_Any** exception)
{
    *exception = nullptr;
    typelib_TypeDescriptionReference* wanted = *static_cast<typelib_TypeDescriptionReference**>(args[0]);
    // The first interface in the list that fits answers, so the order of the requested types
    // decides when several derive from the wanted one.
    for (AdapterInterface& iface : self->m_adapter->m_interfaces)
    {
        if (offers(refOf(iface.m_type), wanted))
        {
            // Constructing the any acquires the interface, so the answer carries a reference of
            // its own.
            uno_Interface* answer = &iface;
            uno_type_any_construct(static_cast<uno_Any*>(ret), &answer, wanted, nullptr);
            return;
        }
    }
    // A void any means that the interface is not offered, which is no error.
    uno_type_any_construct(static_cast<uno_Any*>(ret), nullptr, nullptr, nullptr);
}

void readAttribute(AdapterInterface* self, const typelib_TypeDescription* member, void* ret, uno_Any** exception)
{
    FactoryImpl* factory = self->m_adapter->m_factory;
    rtl_uString* name = member->pMemberName;
    void* args[] = {&name};
    uno_Any value;
    uno_Any raised;
    // On failure value was never constructed, so only raised is destructed on this path.
    if (!callReceiver(self->m_adapter->m_receiver, factory->m_getMember, &value, args, raised))
    {
        factory->translateInvocationError(&raised, exception);
        uno_any_destruct(&raised, nullptr);
        return;
    }
    // A failed conversion still leaves ret constructed. The caller expects no return value next to
    // an exception, so it is destructed here.
    if (factory->constructWithConversion(ret, member->pReturnTypeRef, &value, exception))
        *exception = nullptr;
    else
        uno_type_destructData(ret, member->pReturnTypeRef, nullptr);
    uno_any_destruct(&value, nullptr);
}

void writeAttribute(AdapterInterface* self, const typelib_TypeDescription* member, void** args,
                    uno_Any** exception)
{
    FactoryImpl* factory = self->m_adapter->m_factory;
    rtl_uString* name = member->pMemberName;
    uno_Any value;
    // For an attribute, pReturnTypeRef is the attribute's own type, here the type of the value
    // being set.
    uno_type_any_construct(&value, args[0], member->pReturnTypeRef, nullptr);
    void* callArgs[] = {&name, &value};
    uno_Any raised;
    if (callReceiver(self->m_adapter->m_receiver, factory->m_setMember, nullptr, callArgs, raised))
        *exception = nullptr;
    else
    {
        factory->translateInvocationError(&raised, exception);
        uno_any_destruct(&raised, nullptr);
    }
    uno_any_destruct(&value, nullptr);
}

// What the receiver's invoke member gives back; destroyed on every path.
struct InvokeResult
{
    uno_Any value;
    uno_Sequence* indices = nullptr;
    uno_Sequence* values = nullptr;
    // The receiver constructs the three results only when its call succeeds; until then the
    // destructor must not touch them.
    bool made = false;
    ~InvokeResult()
    {
        if (!made)
            return;
        uno_any_destruct(&value, nullptr);
        uno_type_sequence_destroy(indices, cppu::UnoType<zvq::uno::Sequence<sal_Int16>>::get().getTypeLibType(),
                                  nullptr);
        uno_type_sequence_destroy(values, cppu::UnoType<zvq::uno::Sequence<Any>>::get().getTypeLibType(), nullptr);
    }
};

// The parameter each returned value goes to: every index names an out or in-out parameter once.
bool outTargets(const typelib_TypeDescription* member, const uno_Sequence* indices, sal_Int32 outCount,
                std::vector<sal_Int32>& targets)
{
    const auto* index = reinterpret_cast<const sal_Int16*>(uno_sequence_elements(indices));
    std::vector<bool> taken(static_cast<std::size_t>(member->nParams), false);
    // With parameters (in, out, in-out), the indices {2, 1} give the targets {2, 1}. {0, 1} fails
    // because parameter 0 is not an out parameter, and {1, 1} fails on the repeat, which would
    // construct the same slot twice.
    for (sal_Int32 i = 0; i < outCount; ++i)
    {
        const sal_Int32 at = index[i];
        if (at < 0 || at >= member->nParams || !member->pParams[at].bOut || taken[static_cast<std::size_t>(at)])
            return false;
        taken[static_cast<std::size_t>(at)] = true;
        targets.push_back(at);
    }
    return true;
}

// An in-out argument held a value before the call and still belongs to the caller, so only slots
// that were raw memory are destructed.
void destroyPureOuts(const typelib_TypeDescription* member, void** args, const std::vector<sal_Int32>& written)
{
    for (sal_Int32 at : written)
        if (!member->pParams[at].bIn)
            uno_type_destructData(args[at], member->pParams[at].pTypeRef, nullptr);
}

// Writes the returned out values and then the return value; on a failure nothing written stays.
void writeResults(FactoryImpl* factory, const typelib_TypeDescription* member, void* ret, void** args,
                  InvokeResult& result, const std::vector<sal_Int32>& targets, uno_Any** exception)
{
    auto* values = reinterpret_cast<uno_Any*>(uno_sequence_elements(result.values));
    std::vector<sal_Int32> written;
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
        const typelib_MethodParameter& param = member->pParams[targets[i]];
        // Recorded before the conversion, because a pure out slot is constructed even when its
        // conversion fails. If the second of the targets {1, 2} fails, both are therefore cleaned
        // up.
        written.push_back(targets[i]);
        // An in-out slot already holds a value that must be replaced; a pure out slot is raw
        // memory that must be constructed.
        const bool ok = param.bIn
                            ? factory->assignWithConversion(args[targets[i]], param.pTypeRef, &values[i], exception)
                            : factory->constructWithConversion(args[targets[i]], param.pTypeRef, &values[i], exception);
        if (!ok)
        {
            destroyPureOuts(member, args, written);
            return;
        }
    }
    if (!factory->constructWithConversion(ret, member->pReturnTypeRef, &result.value, exception))
    {
        uno_type_destructData(ret, member->pReturnTypeRef, nullptr);
        destroyPureOuts(member, args, written); // the caller takes no out value from a failed call
        return;
    }
    *exception = nullptr;
}

void callMethod(AdapterInterface* self, const typelib_TypeDescription* member, void* ret, void** args,
                uno_Any** exception)
{
    FactoryImpl* factory = self->m_adapter->m_factory;
    typelib_TypeDescriptionReference* sequenceType = cppu::UnoType<zvq::uno::Sequence<Any>>::get().getTypeLibType();
    uno_Sequence* params = nullptr;
    // Creates one void any per parameter. Pure out parameters stay void but keep their place, so
    // the indices the receiver returns match positions in pParams.
    uno_type_sequence_construct(&params, sequenceType, nullptr, member->nParams, nullptr);
    auto* elements = reinterpret_cast<uno_Any*>(uno_sequence_elements(params));
    sal_Int32 outCount = 0;
    for (sal_Int32 i = 0; i < member->nParams; ++i)
    {
        if (member->pParams[i].bIn)
            uno_type_any_assign(&elements[i], args[i], member->pParams[i].pTypeRef, nullptr, nullptr);
        if (member->pParams[i].bOut)
            ++outCount;
    }
    rtl_uString* name = member->pMemberName;
    InvokeResult result;
    void* callArgs[] = {&name, &params, &result.indices, &result.values};
    uno_Any raised;
    result.made = callReceiver(self->m_adapter->m_receiver, factory->m_invokeMember, &result.value, callArgs, raised);
    // The receiver has returned, so the packed arguments go before the result is looked at; both
    // outcomes need this.
    uno_type_sequence_destroy(params, sequenceType, nullptr);
    if (!result.made)
    {
        factory->translateInvocationError(&raised, exception);
        uno_any_destruct(&raised, nullptr);
        return;
    }
    std::vector<sal_Int32> targets;
    // The counts are compared first, so outTargets cannot read past the end of the index sequence.
    // Nothing has been written to ret or args yet, so a mismatch needs no undoing.
    if (result.indices->nElements != outCount || result.values->nElements != outCount ||
        !outTargets(member, result.indices, outCount, targets))
    {
        factory->raise(exception, u"out params lengths differ after invocation call!");
        return;
    }
    writeResults(factory, member, ret, args, result, targets, exception);
}
} // namespace

void dispatchAdapter(uno_Interface* self, const typelib_TypeDescription* member, void* ret, void* args[],
                     uno_Any** exception)
{
    auto* iface = static_cast<AdapterInterface*>(self);
    // Positions 0 to 2 are XInterface's queryInterface, acquire and release, which concern the
    // adapter and not the receiver.
    switch (member->nPosition)
    {
    case 0: queryAdapter(iface, ret, args, exception); return;
    case 1:
        *exception = nullptr;
        self->acquire(self);
        return;
    case 2:
        *exception = nullptr;
        // This may delete the adapter together with self, so nothing may use either afterwards.
        self->release(self);
        return;
    default: break;
    }
    // Reading and writing an attribute share one member description; only a read supplies storage
    // for a return value.
    if (member->eTypeClass == typelib_TypeClass_INTERFACE_METHOD)
        callMethod(iface, member, ret, args, exception);
    else if (ret)
        readAttribute(iface, member, ret, exception);
    else
        writeAttribute(iface, member, args, exception);
}

// Makes a converted copy; the binary any remains the caller's to destruct.
Any FactoryImpl::toNative(uno_Any* binary)
{
    Any native;
    uno_type_copyAndConvertData(&native, binary, cppu::UnoType<Any>::get().getTypeLibType(), m_uno_to_cxx);
    return native;
}

// Constructs a RuntimeException in the caller's storage and leaves *exception set, which is what
// marks the call as failed.
void FactoryImpl::raise(uno_Any** exception, const OUString& message)
{
    RuntimeException error(message);
    uno_type_any_constructAndConvert(*exception, &error, RuntimeException::static_type().getTypeLibType(),
                                     m_cxx_to_uno);
}

// dest must already hold a constructed value of the given type. On false, *exception has been
// filled; on true it is left untouched, and the outermost caller sets it to null.
bool FactoryImpl::assignWithConversion(void* dest, typelib_TypeDescriptionReference* type, uno_Any* source,
                                       uno_Any** exception)
{
    if (type->eTypeClass == typelib_TypeClass_ANY)
    {
        // The content of source is assigned, not source as a value, so no any ends up inside
        // another.
        uno_type_any_assign(static_cast<uno_Any*>(dest), source->pData, source->pType, nullptr, nullptr);
        return true;
    }
    // Covers equal types and the conversions UNO does implicitly, such as a short into a long. The
    // converter is asked only when this refuses.
    if (uno_type_assignData(dest, type, source->pData, source->pType))
        return true;
    // Binary UNO passes each argument as a pointer to its value. The value of a type argument is
    // itself a pointer, hence &type.
    void* args[] = {source, &type};
    uno_Any converted;
    uno_Any raised;
    uno_Any* slot = &raised;
    m_converter->pDispatcher(m_converter, m_convertMember, &converted, args, &slot);
    if (slot)
    {
        // A RuntimeException may be raised by any UNO method, so it passes through unchanged,
        // already in binary form. Another exception is reduced to its message inside a new
        // RuntimeException.
        if (isRuntimeException(raised.pType))
            uno_type_any_construct(*exception, raised.pData, raised.pType, nullptr);
        else
            raise(exception, u"type coercion failed: " + messageOf(toNative(&raised)));
        uno_any_destruct(&raised, nullptr);
        return false;
    }
    // The converter's answer is an any whose content may still not fit the type, so the second
    // assignment is checked as well.
    const bool assigned = uno_type_assignData(dest, type, converted.pData, converted.pType);
    uno_any_destruct(&converted, nullptr);
    if (!assigned)
        raise(exception, u"type coercion failed: conversion succeeded, but assignment failed?!");
    return assigned;
}

// dest must be raw memory. It is left constructed whether this returns true or false, so a caller
// that sees false has to destruct it.
bool FactoryImpl::constructWithConversion(void* dest, typelib_TypeDescriptionReference* type, uno_Any* source,
                                          uno_Any** exception)
{
    if (type->eTypeClass == typelib_TypeClass_ANY)
    {
        uno_type_any_construct(static_cast<uno_Any*>(dest), source->pData, source->pType, nullptr);
        return true;
    }
    if (sameType(type, source->pType))
    {
        uno_type_copyData(dest, source->pData, type, nullptr);
        return true;
    }
    // assignWithConversion replaces an existing value, so a default one is constructed first; it
    // is what remains if the conversion fails.
    uno_type_constructData(dest, type);
    return assignWithConversion(dest, type, source, exception);
}

// Fills *exception from what the receiver raised. raised itself stays with the caller, who
// destructs it afterwards.
void FactoryImpl::translateInvocationError(uno_Any* raised, uno_Any** exception)
{
    Any native = toNative(raised);
    if (native.getValueTypeClass() != typelib_TypeClass_EXCEPTION)
    {
        raise(exception, u"no exception has been thrown via invocation?!");
        return;
    }
    // The wrapper marks an exception thrown by the invoked member itself. Its content is passed on
    // with its own type, so the adapter's caller sees what a direct call would have raised.
    if (native.getValueTypeName() == u"com.kelt.varn.reflection.InvocationTargetException")
    {
        const auto* wrapper = static_cast<const com::kelt::varn::reflection::InvocationTargetException*>(native.getValue());
        uno_type_any_constructAndConvert(*exception, const_cast<void*>(wrapper->TargetException.getValue()),
                                         wrapper->TargetException.getValueType().getTypeLibType(), m_cxx_to_uno);
        return;
    }
    // Failures of the invocation itself, such as an unknown member name, are not part of the
    // called interface, so just their message survives, in a RuntimeException.
    raise(exception, messageOf(native));
}
} // namespace invocadapt
