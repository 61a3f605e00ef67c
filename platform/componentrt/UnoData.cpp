#include "platform/componentrt/UnoData.hpp"

#include "platform/componentrt/BuiltinOps.hpp"
#include "platform/componentrt/Exceptions.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

using componentrt::detail::BuiltinLayout;
using componentrt::detail::layoutOf;

namespace
{
constexpr sal_Int32 StaticFlag = 0x40000000;
constexpr std::size_t ElementOffset = 16;

uno_Sequence emptySequence{{StaticFlag}, 0};

typelib_TypeDescriptionReference* voidType() { return *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID); }

template <class T> struct PrimitiveOps
{
    static void construct(void* memory, typelib_TypeDescriptionReference*) { new (memory) T(); }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference*)
    {
        new (memory) T(*static_cast<const T*>(source));
    }
    static void destruct(void*, typelib_TypeDescriptionReference*) {}
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference*)
    {
        return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    }
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

struct VoidOps
{
    static void construct(void*, typelib_TypeDescriptionReference*) {}
    static void copy(void*, const void*, typelib_TypeDescriptionReference*) {}
    static bool equals(const void*, const void*, typelib_TypeDescriptionReference*) { return true; }
    static constexpr typelib_ValueOps ops{&construct, &copy, &construct, &equals, nullptr};
};

struct StringOps
{
    static void construct(void* memory, typelib_TypeDescriptionReference*)
    {
        *static_cast<rtl_uString**>(memory) = nullptr;
        rtl_uString_new(static_cast<rtl_uString**>(memory));
    }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference*)
    {
        rtl_uString* str = *static_cast<rtl_uString* const*>(source);
        rtl_uString_acquire(str);
        *static_cast<rtl_uString**>(memory) = str;
    }
    static void destruct(void* value, typelib_TypeDescriptionReference*)
    {
        rtl_uString_release(*static_cast<rtl_uString**>(value));
    }
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference*)
    {
        const rtl_uString* x = *static_cast<rtl_uString* const*>(a);
        const rtl_uString* y = *static_cast<rtl_uString* const*>(b);
        return x->length == y->length
               && std::memcmp(x->buffer, y->buffer, static_cast<std::size_t>(x->length) * sizeof(sal_Unicode)) == 0;
    }
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

struct TypeOps
{
    static void construct(void* memory, typelib_TypeDescriptionReference*)
    {
        *static_cast<typelib_TypeDescriptionReference**>(memory) = voidType();
    }
    static constexpr typelib_ValueOps ops{&construct, &PrimitiveOps<void*>::copy, &PrimitiveOps<void*>::destruct,
                                          &PrimitiveOps<void*>::equals, nullptr};
};

struct AnyOps
{
    static void construct(void* memory, typelib_TypeDescriptionReference*)
    {
        uno_type_any_construct(static_cast<uno_Any*>(memory), nullptr, nullptr, nullptr);
    }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference*)
    {
        auto* any = static_cast<const uno_Any*>(source);
        uno_type_any_construct(static_cast<uno_Any*>(memory), any->pData, any->pType, nullptr);
    }
    static void destruct(void* value, typelib_TypeDescriptionReference*)
    {
        uno_any_destruct(static_cast<uno_Any*>(value), nullptr);
    }
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference*)
    {
        auto* x = static_cast<const uno_Any*>(a);
        auto* y = static_cast<const uno_Any*>(b);
        return uno_type_equalData(x->pData, x->pType, y->pData, y->pType);
    }
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

typelib_TypeDescriptionReference* elementType(typelib_TypeDescriptionReference* sequenceType)
{
    typelib_TypeDescription* desc = sequenceType->pType.load();
    if (!desc || !desc->pElementType)
        throw zvq::uno::RuntimeException(u"unknown element type of " + rtl::OUString(sequenceType->pTypeName));
    return desc->pElementType;
}

struct SequenceOps
{
    static void construct(void* memory, typelib_TypeDescriptionReference*)
    {
        *static_cast<uno_Sequence**>(memory) = &emptySequence;
    }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference*)
    {
        uno_Sequence* seq = *static_cast<uno_Sequence* const*>(source);
        uno_sequence_acquire(seq);
        *static_cast<uno_Sequence**>(memory) = seq;
    }
    static void destruct(void* value, typelib_TypeDescriptionReference* type)
    {
        uno_type_sequence_destroy(*static_cast<uno_Sequence**>(value), type, nullptr);
    }
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference* type)
    {
        const uno_Sequence* x = *static_cast<uno_Sequence* const*>(a);
        const uno_Sequence* y = *static_cast<uno_Sequence* const*>(b);
        if (x == y)
            return true;
        if (x->nElements != y->nElements)
            return false;
        typelib_TypeDescriptionReference* element = elementType(type);
        BuiltinLayout layout = layoutOf(element);
        for (sal_Int32 i = 0; i < x->nElements; ++i)
        {
            std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(layout.size);
            if (!layout.ops->equals(uno_sequence_elements(x) + at, uno_sequence_elements(y) + at, element))
                return false;
        }
        return true;
    }
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

struct InterfaceOps
{
    static zvq::uno::XInterface* at(const void* memory) { return *static_cast<zvq::uno::XInterface* const*>(memory); }
    static void construct(void* memory, typelib_TypeDescriptionReference*)
    {
        *static_cast<zvq::uno::XInterface**>(memory) = nullptr;
    }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference*)
    {
        if (at(source))
            at(source)->acquire();
        *static_cast<zvq::uno::XInterface**>(memory) = at(source);
    }
    static void destruct(void* value, typelib_TypeDescriptionReference*)
    {
        if (at(value))
            at(value)->release();
    }
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference*)
    {
        return zvq::uno::detail::identity(at(a)) == zvq::uno::detail::identity(at(b));
    }
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

template <class T> BuiltinLayout primitive()
{
    return {sizeof(T), alignof(T), &PrimitiveOps<T>::ops};
}

uno_Sequence* allocateSequence(sal_Int32 length, sal_Int32 elementSize)
{
    void* memory = std::malloc(ElementOffset + static_cast<std::size_t>(length) * static_cast<std::size_t>(elementSize));
    if (!memory)
        throw std::bad_alloc();
    auto* seq = static_cast<uno_Sequence*>(memory);
    new (&seq->nRefCount) std::atomic<sal_Int32>(1);
    seq->nElements = length;
    return seq;
}

// A new sequence of "length" elements: the first "copied" copied from source, the rest made new.
uno_Sequence* buildSequence(typelib_TypeDescriptionReference* type, const char* source, sal_Int32 copied,
                            sal_Int32 length)
{
    if (length <= 0)
        return &emptySequence;
    typelib_TypeDescriptionReference* element = elementType(type);
    BuiltinLayout layout = layoutOf(element);
    uno_Sequence* seq = allocateSequence(length, layout.size);
    char* target = uno_sequence_elements(seq);
    for (sal_Int32 i = 0; i < length; ++i)
    {
        std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(layout.size);
        if (source && i < copied)
            layout.ops->copy(target + at, source + at, element);
        else
            layout.ops->construct(target + at, element);
    }
    return seq;
}

void* anyStorage(uno_Any* any, const BuiltinLayout& layout)
{
    if (static_cast<std::size_t>(layout.size) <= sizeof(void*)
        && static_cast<std::size_t>(layout.alignment) <= alignof(void*))
        return &any->pReserved;
    return ::operator new(static_cast<std::size_t>(layout.size), std::align_val_t(layout.alignment));
}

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
    if (isIntegral(to) && isIntegral(from))
        return widthOf(from) <= widthOf(to);
    if (to == typelib_TypeClass_FLOAT)
        return from == typelib_TypeClass_FLOAT || (isIntegral(from) && widthOf(from) <= 2);
    if (to == typelib_TypeClass_DOUBLE)
        return from == typelib_TypeClass_FLOAT || (isIntegral(from) && widthOf(from) <= 4);
    return false;
}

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

void replace(void* dest, typelib_TypeDescriptionReference* destType, const void* source)
{
    BuiltinLayout layout = layoutOf(destType);
    layout.ops->destruct(dest, destType);
    layout.ops->copy(dest, source, destType);
}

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

namespace componentrt::detail
{
BuiltinLayout builtinLayout(typelib_TypeClass typeClass)
{
    switch (typeClass)
    {
        case typelib_TypeClass_VOID: return {0, 1, &VoidOps::ops};
        case typelib_TypeClass_CHAR: return primitive<char16_t>();
        case typelib_TypeClass_BOOLEAN: return primitive<bool>();
        case typelib_TypeClass_BYTE: return primitive<sal_Int8>();
        case typelib_TypeClass_SHORT: return primitive<sal_Int16>();
        case typelib_TypeClass_UNSIGNED_SHORT: return primitive<sal_uInt16>();
        case typelib_TypeClass_LONG: return primitive<sal_Int32>();
        case typelib_TypeClass_UNSIGNED_LONG: return primitive<sal_uInt32>();
        case typelib_TypeClass_HYPER: return primitive<sal_Int64>();
        case typelib_TypeClass_UNSIGNED_HYPER: return primitive<sal_uInt64>();
        case typelib_TypeClass_FLOAT: return primitive<float>();
        case typelib_TypeClass_DOUBLE: return primitive<double>();
        case typelib_TypeClass_STRING: return {sizeof(void*), alignof(void*), &StringOps::ops};
        case typelib_TypeClass_TYPE: return {sizeof(void*), alignof(void*), &TypeOps::ops};
        case typelib_TypeClass_ANY: return {sizeof(uno_Any), alignof(uno_Any), &AnyOps::ops};
        case typelib_TypeClass_SEQUENCE: return {sizeof(void*), alignof(void*), &SequenceOps::ops};
        default: return {sizeof(void*), alignof(void*), &InterfaceOps::ops};
    }
}

BuiltinLayout layoutOf(typelib_TypeDescriptionReference* type)
{
    typelib_TypeClass c = type->eTypeClass;
    if (c <= typelib_TypeClass_ANY || c == typelib_TypeClass_SEQUENCE || c == typelib_TypeClass_INTERFACE)
        return builtinLayout(c);
    typelib_TypeDescription* desc = type->pType.load();
    if (!desc || !desc->pOps)
        throw zvq::uno::RuntimeException(u"type " + rtl::OUString(type->pTypeName) + u" is not described");
    return {desc->nSize, desc->nAlignment, desc->pOps};
}
} // namespace componentrt::detail

extern "C" {

void uno_any_construct(uno_Any* dest, void* source, typelib_TypeDescription* type, uno_AcquireFunc acquire)
{
    typelib_TypeDescriptionReference* ref = nullptr;
    if (type)
        typelib_typedescriptionreference_new(&ref, type->eTypeClass, type->pTypeName);
    uno_type_any_construct(dest, source, ref, acquire);
}

void uno_type_any_construct(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type, uno_AcquireFunc)
{
    if (!type)
        type = voidType();
    BuiltinLayout layout = layoutOf(type);
    dest->pType = type;
    dest->pReserved = nullptr;
    void* memory = anyStorage(dest, layout);
    try
    {
        source ? layout.ops->copy(memory, source, type) : layout.ops->construct(memory, type);
    }
    catch (...)
    {
        if (memory != &dest->pReserved)
            ::operator delete(memory, std::align_val_t(layout.alignment));
        throw;
    }
    dest->pData = memory;
}

void uno_any_destruct(uno_Any* value, uno_ReleaseFunc)
{
    BuiltinLayout layout = layoutOf(value->pType);
    layout.ops->destruct(value->pData, value->pType);
    if (value->pData != &value->pReserved)
        ::operator delete(value->pData, std::align_val_t(layout.alignment));
    value->pType = voidType();
    value->pData = &value->pReserved;
}

void uno_type_any_assign(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type, uno_AcquireFunc,
                         uno_ReleaseFunc)
{
    uno_Any fresh;
    uno_type_any_construct(&fresh, source, type, nullptr);
    uno_any_destruct(dest, nullptr);
    dest->pType = fresh.pType;
    dest->pReserved = fresh.pReserved;
    dest->pData = fresh.pData == &fresh.pReserved ? &dest->pReserved : fresh.pData;
}

sal_Bool uno_type_sequence_construct(uno_Sequence** sequence, typelib_TypeDescriptionReference* type,
                                     void* elements, sal_Int32 length, uno_AcquireFunc)
{
    *sequence = buildSequence(type, static_cast<const char*>(elements), length, length);
    return true;
}

void uno_type_sequence_destroy(uno_Sequence* sequence, typelib_TypeDescriptionReference* type, uno_ReleaseFunc)
{
    if (!sequence || (sequence->nRefCount.load(std::memory_order_relaxed) & StaticFlag))
        return;
    if (sequence->nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (sequence->nElements > 0)
    {
        typelib_TypeDescriptionReference* element = elementType(type);
        BuiltinLayout layout = layoutOf(element);
        for (sal_Int32 i = 0; i < sequence->nElements; ++i)
            layout.ops->destruct(uno_sequence_elements(sequence) + static_cast<std::size_t>(i) * layout.size,
                                 element);
    }
    std::free(sequence);
}

sal_Bool uno_type_sequence_reference2One(uno_Sequence** sequence, typelib_TypeDescriptionReference* type,
                                         uno_AcquireFunc, uno_ReleaseFunc)
{
    uno_Sequence* old = *sequence;
    if (old->nElements == 0 || old->nRefCount.load(std::memory_order_acquire) == 1)
        return true;
    *sequence = buildSequence(type, uno_sequence_elements(old), old->nElements, old->nElements);
    uno_type_sequence_destroy(old, type, nullptr);
    return true;
}

sal_Bool uno_type_sequence_realloc(uno_Sequence** sequence, typelib_TypeDescriptionReference* type, sal_Int32 size,
                                   uno_AcquireFunc, uno_ReleaseFunc)
{
    uno_Sequence* old = *sequence;
    *sequence = buildSequence(type, uno_sequence_elements(old), old->nElements, size);
    uno_type_sequence_destroy(old, type, nullptr);
    return true;
}

void uno_sequence_acquire(uno_Sequence* sequence)
{
    if (!(sequence->nRefCount.load(std::memory_order_relaxed) & StaticFlag))
        sequence->nRefCount.fetch_add(1, std::memory_order_relaxed);
}

uno_Sequence* uno_sequence_empty() { return &emptySequence; }

sal_Bool uno_type_assignData(void* dest, typelib_TypeDescriptionReference* destType, const void* source,
                             typelib_TypeDescriptionReference* sourceType)
{
    if (!dest || !destType || !sourceType)
        return false;
    typelib_TypeClass to = destType->eTypeClass;
    typelib_TypeClass from = sourceType->eTypeClass;
    if (to == typelib_TypeClass_ANY)
    {
        uno_type_any_assign(static_cast<uno_Any*>(dest), const_cast<void*>(source), sourceType, nullptr, nullptr);
        return true;
    }
    if (from == typelib_TypeClass_VOID)
        return false;
    if (to == typelib_TypeClass_INTERFACE && from == typelib_TypeClass_INTERFACE)
    {
        auto* object = *static_cast<zvq::uno::XInterface* const*>(source);
        if (!object || typelib_typedescriptionreference_isAssignableFrom(destType, sourceType))
        {
            replace(dest, destType, source);
            return true;
        }
        zvq::uno::XInterface* found = zvq::uno::detail::queryInterface(object, zvq::uno::Type(destType));
        if (!found)
            return false;
        replace(dest, destType, &found);
        found->release();
        return true;
    }
    if (widens(to, from) && to != from)
    {
        convertNumber(dest, to, source, from);
        return true;
    }
    if (!typelib_typedescriptionreference_isAssignableFrom(destType, sourceType))
        return false;
    if (dest != source)
        replace(dest, destType, source);
    return true;
}

sal_Bool uno_type_equalData(const void* a, typelib_TypeDescriptionReference* aType, const void* b,
                            typelib_TypeDescriptionReference* bType)
{
    if (!typelib_typedescriptionreference_equals(aType, bType))
        return false;
    return layoutOf(aType).ops->equals(a, b, aType);
}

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
