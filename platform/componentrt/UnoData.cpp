/*
 * Implements the C entry points that make, assign, compare, convert and destroy values whose type
 * is known only at run time through a type reference. Values come in a C++ and a binary
 * representation; the entry points turn the caller's callbacks into a Repr, or its mapping into a
 * converter, and hand the work to componentrt::detail. Assignment does more here: it chooses
 * between wrapping in an any, querying an interface, widening a number and plain copying. Where an
 * any or a sequence is replaced, the new value is built before the old one is given up.
 */
#include "platform/componentrt/UnoData.hpp"

#include "platform/componentrt/DataOps.hpp"
#include "platform/componentrt/UnoInterface.hpp"
#include "platform/componentrt/Exceptions.hpp"

#include <type_traits>

using componentrt::detail::Repr;

namespace
{
// Relies on the enum order: CHAR and BOOLEAN come before BYTE, and FLOAT follows UNSIGNED_HYPER,
// so none of them counts as an integer here.
bool isIntegral(typelib_TypeClass c) { return c >= typelib_TypeClass_BYTE && c <= typelib_TypeClass_UNSIGNED_HYPER; }

sal_Int32 widthOf(typelib_TypeClass c)
{
    switch (c)
    {
        case typelib_TypeClass_BYTE: return 1;
        case typelib_TypeClass_SHORT:
        case typelib_TypeClass_UNSIGNED_SHORT: return 2;
        case typelib_TypeClass_LONG:
        case typelib_TypeClass_UNSIGNED_LONG:
        case typelib_TypeClass_FLOAT: return 4;
        default: return 8;
    }
}

// Widening between numbers: integers to integers at least as wide (signed and unsigned of one
// width interchange; bytes are never a target), integers up to 16 bits to float, up to 32 bits
// and float to double.
bool widens(typelib_TypeClass to, typelib_TypeClass from)
{
    if (to == typelib_TypeClass_BYTE)
        return false;
    // Equal widths pass in both directions, so a LONG of -1 may go to UNSIGNED_LONG, where it
    // becomes 4294967295.
    if (isIntegral(to) && isIntegral(from))
        return widthOf(from) <= widthOf(to);
    if (to == typelib_TypeClass_FLOAT)
        return from == typelib_TypeClass_FLOAT || (isIntegral(from) && widthOf(from) <= 2);
    if (to == typelib_TypeClass_DOUBLE)
        return from == typelib_TypeClass_FLOAT || (isIntegral(from) && widthOf(from) <= 4);
    return false;
}

// Keeps the number in two forms because neither carries every source: a double cannot hold all
// 64-bit integers exactly, and an integer drops the fraction of a float. writeNumber picks the
// form that suits the target.
template <class T> void readNumber(const void* source, sal_Int64& whole, double& real)
{
    T value = *static_cast<const T*>(source);
    whole = static_cast<sal_Int64>(value);
    real = static_cast<double>(value);
}

template <class T> void writeNumber(void* dest, sal_Int64 whole, double real)
{
    *static_cast<T*>(dest) = std::is_floating_point_v<T> ? static_cast<T>(real) : static_cast<T>(whole);
}

// Expects a pair that widens accepts. That is why BYTE has no case as a target, and why the
// default cases stand for float as the source and double as the target.
void convertNumber(void* dest, typelib_TypeClass to, const void* source, typelib_TypeClass from)
{
    sal_Int64 whole = 0;
    double real = 0;
    switch (from)
    {
        case typelib_TypeClass_BYTE: readNumber<sal_Int8>(source, whole, real); break;
        case typelib_TypeClass_SHORT: readNumber<sal_Int16>(source, whole, real); break;
        case typelib_TypeClass_UNSIGNED_SHORT: readNumber<sal_uInt16>(source, whole, real); break;
        case typelib_TypeClass_LONG: readNumber<sal_Int32>(source, whole, real); break;
        case typelib_TypeClass_UNSIGNED_LONG: readNumber<sal_uInt32>(source, whole, real); break;
        case typelib_TypeClass_HYPER: readNumber<sal_Int64>(source, whole, real); break;
        case typelib_TypeClass_UNSIGNED_HYPER: readNumber<sal_uInt64>(source, whole, real); break;
        default: readNumber<float>(source, whole, real); break;
    }
    switch (to)
    {
        case typelib_TypeClass_SHORT: writeNumber<sal_Int16>(dest, whole, real); break;
        case typelib_TypeClass_UNSIGNED_SHORT: writeNumber<sal_uInt16>(dest, whole, real); break;
        case typelib_TypeClass_LONG: writeNumber<sal_Int32>(dest, whole, real); break;
        case typelib_TypeClass_UNSIGNED_LONG: writeNumber<sal_uInt32>(dest, whole, real); break;
        case typelib_TypeClass_HYPER: writeNumber<sal_Int64>(dest, whole, real); break;
        case typelib_TypeClass_UNSIGNED_HYPER: writeNumber<sal_uInt64>(dest, whole, real); break;
        case typelib_TypeClass_FLOAT: writeNumber<float>(dest, whole, real); break;
        default: writeNumber<double>(dest, whole, real); break;
    }
}

// The old value is destroyed first because copyValue treats dest as raw memory. The source must
// therefore still be valid once dest's old value is gone.
void replace(void* dest, typelib_TypeDescriptionReference* destType, const void* source, Repr repr)
{
    componentrt::detail::destructValue(dest, destType, repr);
    componentrt::detail::copyValue(dest, source, destType, repr);
}

// The view points into the reference's own name; references live as long as the process, so it
// does not dangle.
std::u16string_view nameOf(typelib_TypeDescriptionReference* type)
{
    return {type->pTypeName->buffer, static_cast<std::size_t>(type->pTypeName->length)};
}

// "<before><type name>!" as a new string.
rtl_uString* typeMessage(std::u16string_view before, typelib_TypeDescriptionReference* type)
{
    std::u16string text(before);
    text.append(nameOf(type)).append(u"!");
    rtl_uString* str = nullptr;
    rtl_uString_newFromStr_WithLength(&str, text.data(), static_cast<sal_Int32>(text.size()));
    return str;
}
} // namespace

extern "C" {

void cpp_acquire(void* object) { static_cast<zvq::uno::XInterface*>(object)->acquire(); }

void cpp_release(void* object) { static_cast<zvq::uno::XInterface*>(object)->release(); }

// The address of this function is also a marker: uno_type_assignData and uno_type_equalData take
// the C++ representation when it is passed as their query. The object must point to its XInterface
// part, as there is no adjustment from void*.
void* cpp_queryInterface(void* object, typelib_TypeDescriptionReference* type)
{
    return zvq::uno::detail::queryInterface(static_cast<zvq::uno::XInterface*>(object), zvq::uno::Type(type));
}

void uno_any_construct(uno_Any* dest, void* source, typelib_TypeDescription* type, uno_AcquireFunc acquire)
{
    typelib_TypeDescriptionReference* ref = nullptr;
    // A null type leaves ref null and is passed on that way. The reference is not released, since
    // it lives as long as the process.
    if (type)
        typelib_typedescriptionreference_new(&ref, type->eTypeClass, type->pTypeName);
    uno_type_any_construct(dest, source, ref, acquire);
}

void uno_type_any_construct(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type,
                            uno_AcquireFunc acquire)
{
    componentrt::detail::anyConstruct(dest, source, type, componentrt::detail::reprOf(acquire));
}

void uno_any_destruct(uno_Any* value, uno_ReleaseFunc release)
{
    componentrt::detail::anyDestruct(value, componentrt::detail::reprOf(nullptr, release));
}

// Builds the new any completely before destroying the old one, so source may lie inside the value
// that dest holds. The fields are then moved over, and fresh is not destroyed because dest now
// owns its contents.
void uno_type_any_assign(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type, uno_AcquireFunc acquire,
                         uno_ReleaseFunc release)
{
    uno_Any fresh;
    componentrt::detail::anyConstruct(&fresh, source, type, componentrt::detail::reprOf(acquire, release));
    componentrt::detail::anyDestruct(dest, componentrt::detail::reprOf(acquire, release));
    dest->pType = fresh.pType;
    dest->pReserved = fresh.pReserved;
    // A value stored inside the any itself has pData pointing at the any's own pReserved. Copying
    // that pointer would leave dest pointing into the local variable, so it is redirected to
    // dest's pReserved.
    dest->pData = fresh.pData == &fresh.pReserved ? &dest->pReserved : fresh.pData;
}

sal_Bool uno_type_sequence_construct(uno_Sequence** sequence, typelib_TypeDescriptionReference* type,
                                     void* elements, sal_Int32 length, uno_AcquireFunc acquire)
{
    *sequence = componentrt::detail::buildSequence(type, static_cast<const char*>(elements), length, length,
                              componentrt::detail::reprOf(acquire));
    return true;
}

void uno_type_sequence_destroy(uno_Sequence* sequence, typelib_TypeDescriptionReference* type,
                               uno_ReleaseFunc release)
{
    componentrt::detail::destroySequence(sequence, type, componentrt::detail::reprOf(nullptr, release));
}

// Gives the caller a sequence it may write to without other holders seeing the change. An empty
// sequence, having no elements to change, and one with a single holder stay as they are; otherwise
// the elements are copied.
sal_Bool uno_type_sequence_reference2One(uno_Sequence** sequence, typelib_TypeDescriptionReference* type,
                                         uno_AcquireFunc acquire, uno_ReleaseFunc release)
{
    uno_Sequence* old = *sequence;
    if (old->nElements == 0 || old->nRefCount.load(std::memory_order_acquire) == 1)
        return true;
    Repr repr = componentrt::detail::reprOf(acquire, release);
    *sequence = componentrt::detail::buildSequence(type, uno_sequence_elements(old), old->nElements, old->nElements, repr);
    componentrt::detail::destroySequence(old, type, repr);
    return true;
}

// Builds a new sequence even if the size is unchanged or there is one holder, so element pointers
// fetched earlier must be fetched again. Going from 3 to 5 elements passes 3 as the source count
// and 5 as the new length.
sal_Bool uno_type_sequence_realloc(uno_Sequence** sequence, typelib_TypeDescriptionReference* type, sal_Int32 size,
                                   uno_AcquireFunc acquire, uno_ReleaseFunc release)
{
    uno_Sequence* old = *sequence;
    Repr repr = componentrt::detail::reprOf(acquire, release);
    *sequence = componentrt::detail::buildSequence(type, uno_sequence_elements(old), old->nElements, size, repr);
    componentrt::detail::destroySequence(old, type, repr);
    return true;
}

// The order of the cases matters: an any accepts every source type, even void, so it is tested
// before void is refused. Whenever the result is false, dest still has its old value.
sal_Bool uno_type_assignData(void* dest, typelib_TypeDescriptionReference* destType, const void* source,
                             typelib_TypeDescriptionReference* sourceType, uno_QueryInterfaceFunc query,
                             uno_AcquireFunc acquire, uno_ReleaseFunc release)
{
    if (!dest || !destType || !sourceType)
        return false;
    Repr repr = query == &cpp_queryInterface ? Repr::Cpp : componentrt::detail::reprOf(acquire, release);
    typelib_TypeClass to = destType->eTypeClass;
    typelib_TypeClass from = sourceType->eTypeClass;
    if (to == typelib_TypeClass_ANY)
    {
        // The callbacks are chosen again from repr, because query alone may have decided it and
        // the caller's own pair need not say the same.
        uno_type_any_assign(static_cast<uno_Any*>(dest), const_cast<void*>(source), sourceType,
                            repr == Repr::Cpp ? &cpp_acquire : nullptr, repr == Repr::Cpp ? &cpp_release : nullptr);
        return true;
    }
    if (from == typelib_TypeClass_VOID)
        return false;
    if (to == typelib_TypeClass_INTERFACE && from == typelib_TypeClass_INTERFACE)
    {
        void* object = *static_cast<void* const*>(source);
        // A null reference fits every interface type, and a derived interface can stand for its
        // base, so neither needs a query.
        if (!object || typelib_typedescriptionreference_isAssignableFrom(destType, sourceType))
        {
            replace(dest, destType, source, repr);
            return true;
        }
        void* found = repr == Repr::Cpp ? cpp_queryInterface(object, destType)
                                        : componentrt::detail::queryBinary(object, destType);
        if (!found)
            return false;
        replace(dest, destType, &found, repr);
        // The query returned a reference of its own and replace acquired another for dest, so the
        // query's one is given back here.
        componentrt::detail::releaseInterface(found, repr);
        return true;
    }
    // Equal types also count as widening, but they are left to the plain copy below. A SHORT of 7
    // assigned to a DOUBLE is written as 7.0 here.
    if (widens(to, from) && to != from)
    {
        convertNumber(dest, to, source, from);
        return true;
    }
    if (!typelib_typedescriptionreference_isAssignableFrom(destType, sourceType))
        return false;
    // Copies by the destination type, so a derived struct gives only its base's members. Assigning
    // a value to itself is skipped, as replace would destroy it before reading it.
    if (dest != source)
        replace(dest, destType, source, repr);
    return true;
}

// Compares without any conversion: a SHORT of 1 and a LONG of 1 are unequal because their types
// differ.
sal_Bool uno_type_equalData(const void* a, typelib_TypeDescriptionReference* aType, const void* b,
                            typelib_TypeDescriptionReference* bType, uno_QueryInterfaceFunc query,
                            uno_ReleaseFunc release)
{
    if (!typelib_typedescriptionreference_equals(aType, bType))
        return false;
    Repr repr = query == &cpp_queryInterface ? Repr::Cpp : componentrt::detail::reprOf(nullptr, release);
    return componentrt::detail::equalValues(a, b, aType, repr);
}

void uno_type_constructData(void* memory, typelib_TypeDescriptionReference* type)
{
    componentrt::detail::constructValue(memory, type, Repr::Binary);
}

// Overwrites dest without destroying a value there, so dest must be raw memory;
// uno_type_assignData is the one for a live value.
void uno_type_copyData(void* dest, void* source, typelib_TypeDescriptionReference* type, uno_AcquireFunc acquire)
{
    componentrt::detail::copyValue(dest, source, type, componentrt::detail::reprOf(acquire));
}

void uno_type_destructData(void* value, typelib_TypeDescriptionReference* type, uno_ReleaseFunc release)
{
    componentrt::detail::destructValue(value, type, componentrt::detail::reprOf(nullptr, release));
}

void uno_copyAndConvertData(void* dest, void* source, typelib_TypeDescription* type, _uno_Mapping* mapping)
{
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_typedescriptionreference_new(&ref, type->eTypeClass, type->pTypeName);
    uno_type_copyAndConvertData(dest, source, ref, mapping);
}

void uno_type_copyAndConvertData(void* dest, void* source, typelib_TypeDescriptionReference* type,
                                 _uno_Mapping* mapping)
{
    componentrt::detail::convertValue(dest, source, type, componentrt::detail::converterOf(mapping));
}

void uno_type_any_constructAndConvert(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type,
                                      _uno_Mapping* mapping)
{
    // A temporary any that only borrows source, so it is not destroyed; a null type is read as
    // void.
    uno_Any from{type ? type : *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID), source, nullptr};
    if (!source)
    {
        componentrt::detail::anyConstruct(dest, nullptr, type, Repr::Binary);
        return;
    }
    componentrt::detail::convertValue(dest, &from, *typelib_static_type_getByTypeClass(typelib_TypeClass_ANY),
                                      componentrt::detail::converterOf(mapping));
}

// For an any holding "string" and a wanted type "long" the text is "Cannot extract an Any(string)
// to long!". The caller owns the returned string and must release it, as with the two messages
// below.
rtl_uString* cppu_Any_extraction_failure_msg(const uno_Any* any, typelib_TypeDescriptionReference* type)
{
    std::u16string before = u"Cannot extract an Any(";
    before.append(nameOf(any->pType)).append(u") to ");
    return typeMessage(before, type);
}

rtl_uString* cppu_unsatisfied_iquery_msg(typelib_TypeDescriptionReference* type)
{
    return typeMessage(u"unsatisfied query for interface of type ", type);
}

rtl_uString* cppu_unsatisfied_iset_msg(typelib_TypeDescriptionReference* type)
{
    return typeMessage(u"cannot set a null reference of type ", type);
}
}
