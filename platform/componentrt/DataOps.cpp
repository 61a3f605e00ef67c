/*
 * Constructs, copies, destroys, compares and converts values whose type is known only at run time
 * through a type description. Each value operation switches on the type class, handles strings,
 * types, anys, sequences and interfaces itself, and leaves the rest to a member loop or to the
 * operation table found by layoutOf(). Anys, sequences and described compounds recurse into the
 * values they hold. Repr tells whether interface pointers inside a value are C++ objects or binary
 * uno_Interface structs, so a value must be destroyed with the same Repr it was built with.
 * Zero-length sequences share one static object that is left out of reference counting.
 */
#include "platform/componentrt/DataOps.hpp"

#include "platform/componentrt/BuiltinOps.hpp"
#include "platform/componentrt/Exceptions.hpp"
#include "platform/componentrt/UnoInterface.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

using componentrt::detail::BuiltinLayout;
using componentrt::detail::layoutOf;
using componentrt::detail::Repr;

namespace
{
// Bit 30 of the reference count marks a sequence that is neither counted nor freed. Ordinary
// counts have to stay below this value, or they would be taken for static ones.
constexpr sal_Int32 StaticFlag = 0x40000000;
// Bytes from the start of a sequence block to its first element. It must agree with the address
// uno_sequence_elements() computes, because the allocation size is based on it.
constexpr std::size_t ElementOffset = 16;

// Stands for every zero-length sequence made here, whatever its element type. The flag in its
// count makes acquire and destroy leave it alone, so it can be shared between threads without
// being written.
uno_Sequence emptySequence{{StaticFlag}, 0};

// The pointer is borrowed; type references are stored and copied in this code without being
// counted.
typelib_TypeDescriptionReference* voidType() { return *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID); }

// Operations for types that own nothing. T() sets the value to zero or false, and destruction has
// nothing to do.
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
        // For float and double this is the language's own comparison: NaN differs from itself, and
        // 0.0 equals -0.0.
        return *static_cast<const T*>(a) == *static_cast<const T*>(b);
    }
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

// A void value has no bytes, so nothing is read or written, and two void values are equal.
struct VoidOps
{
    static void construct(void*, typelib_TypeDescriptionReference*) {}
    static void copy(void*, const void*, typelib_TypeDescriptionReference*) {}
    static bool equals(const void*, const void*, typelib_TypeDescriptionReference*) { return true; }
    // construct also fills the destruct slot, as both have the same signature and do nothing.
    static constexpr typelib_ValueOps ops{&construct, &copy, &construct, &equals, nullptr};
};

// C++ handling of the built-in types that hold references: strings, anys, sequences, interfaces.
struct CppOps
{
    static void construct(void* memory, typelib_TypeDescriptionReference* type)
    {
        componentrt::detail::constructValue(memory, type, Repr::Cpp);
    }
    static void copy(void* memory, const void* source, typelib_TypeDescriptionReference* type)
    {
        componentrt::detail::copyValue(memory, source, type, Repr::Cpp);
    }
    static void destruct(void* value, typelib_TypeDescriptionReference* type)
    {
        componentrt::detail::destructValue(value, type, Repr::Cpp);
    }
    static bool equals(const void* a, const void* b, typelib_TypeDescriptionReference* type)
    {
        return componentrt::detail::equalValues(a, b, type, Repr::Cpp);
    }
    // The table's functions have no Repr parameter, so these adapters fix it to Cpp. The functions
    // they call handle these type classes in their own switch before they would look up a table,
    // which keeps the two from calling each other endlessly.
    static constexpr typelib_ValueOps ops{&construct, &copy, &destruct, &equals, nullptr};
};

// Fails with a RuntimeException when the sequence type has no description or no element type,
// since element sizes cannot be known without it.
typelib_TypeDescriptionReference* elementType(typelib_TypeDescriptionReference* sequenceType)
{
    typelib_TypeDescription* desc = sequenceType->pType.load();
    if (!desc || !desc->pElementType)
        throw zvq::uno::RuntimeException(u"unknown element type of " + rtl::OUString(sequenceType->pTypeName));
    return desc->pElementType;
}

// Both factors are widened before multiplying. With 200,000,000 elements of 16 bytes the offset is
// 3,200,000,000, which a sal_Int32 product could not hold.
std::size_t offsetAt(sal_Int32 index, sal_Int32 size)
{
    return static_cast<std::size_t>(index) * static_cast<std::size_t>(size);
}

template <class T> BuiltinLayout primitive()
{
    return {sizeof(T), alignof(T), &PrimitiveOps<T>::ops};
}

// Returns a block with a count of one, owned by the caller, whose elements are still raw memory
// and must be constructed before use. Three elements of 8 bytes need 16 + 24 = 40 bytes. The
// length must not be negative, as it is widened to an unsigned size.
uno_Sequence* allocateSequence(sal_Int32 length, sal_Int32 elementSize)
{
    void* memory = std::malloc(ElementOffset + static_cast<std::size_t>(length) * static_cast<std::size_t>(elementSize));
    if (!memory)
        throw std::bad_alloc();
    auto* seq = static_cast<uno_Sequence*>(memory);
    // malloc() creates no objects, so the atomic counter has to be constructed in place.
    new (&seq->nRefCount) std::atomic<sal_Int32>(1);
    seq->nElements = length;
    return seq;
}

// Picks where an any keeps its value. What fits a pointer in size and alignment goes into
// pReserved; on a 64-bit platform that holds a sal_Int32 or an interface pointer, while a 16-byte
// struct goes to the heap. Heap storage comes from the aligned operator new and has to be returned
// with the matching aligned delete.
void* anyStorage(uno_Any* any, const BuiltinLayout& layout)
{
    if (static_cast<std::size_t>(layout.size) <= sizeof(void*)
        && static_cast<std::size_t>(layout.alignment) <= alignof(void*))
        return &any->pReserved;
    return ::operator new(static_cast<std::size_t>(layout.size), std::align_val_t(layout.alignment));
}
} // namespace

namespace componentrt::detail
{
BuiltinLayout builtinLayout(typelib_TypeClass typeClass)
{
    switch (typeClass)
    {
        // Size 0 and alignment 1 make a void value fit inside the any, so it needs no heap
        // storage.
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
        case typelib_TypeClass_STRING:
        case typelib_TypeClass_SEQUENCE:
        case typelib_TypeClass_INTERFACE: return {sizeof(void*), alignof(void*), &CppOps::ops};
        case typelib_TypeClass_TYPE: return {sizeof(void*), alignof(void*), &CppOps::ops};
        case typelib_TypeClass_ANY: return {sizeof(uno_Any), alignof(uno_Any), &CppOps::ops};
        // Classes not listed get an empty layout instead of an error, which is why layoutOf()
        // sends them to their type description.
        default: return {0, 1, &VoidOps::ops};
    }
}

BuiltinLayout layoutOf(typelib_TypeDescriptionReference* type)
{
    typelib_TypeClass c = type->eTypeClass;
    // Relies on the order of the type class enumeration: the simple classes come no later than
    // ANY, while sequence and interface have to be named separately.
    if (c <= typelib_TypeClass_ANY || c == typelib_TypeClass_SEQUENCE || c == typelib_TypeClass_INTERFACE)
        return builtinLayout(c);
    typelib_TypeDescription* desc = type->pType.load();
    // Without operations in its description a value could be neither sized nor handled, so this
    // throws rather than guess.
    if (!desc || !desc->pOps)
        throw zvq::uno::RuntimeException(u"type " + rtl::OUString(type->pTypeName) + u" is not described");
    return {desc->nSize, desc->nAlignment, desc->pOps};
}
} // namespace componentrt::detail

// The value engine: every built-in type by class, value types through their description.
namespace componentrt::detail
{
// A new sequence of "length" elements: the first "copied" copied from source, the rest made new.
uno_Sequence* buildSequence(typelib_TypeDescriptionReference* type, const char* source, sal_Int32 copied,
                            sal_Int32 length, Repr repr)
{
    // Negative lengths are treated like zero, and nothing is allocated.
    if (length <= 0)
        return &emptySequence;
    typelib_TypeDescriptionReference* element = elementType(type);
    BuiltinLayout layout = layoutOf(element);
    uno_Sequence* seq = allocateSequence(length, layout.size);
    char* target = uno_sequence_elements(seq);
    for (sal_Int32 i = 0; i < length; ++i)
    {
        // With copied = 2 and length = 5, elements 0 and 1 are copied and 2 to 4 get default
        // values. With copied = 5 and length = 2, the loop ends after two copies. A null source
        // makes every element new.
        if (source && i < copied)
            componentrt::detail::copyValue(target + offsetAt(i, layout.size), source + offsetAt(i, layout.size),
                                           element, repr);
        else
            componentrt::detail::constructValue(target + offsetAt(i, layout.size), element, repr);
    }
    return seq;
}

// Gives up one reference and frees the block with its elements when it was the last. Null and
// static sequences are ignored.
void destroySequence(uno_Sequence* sequence, typelib_TypeDescriptionReference* type, Repr repr)
{
    if (!sequence || (sequence->nRefCount.load(std::memory_order_relaxed) & StaticFlag))
        return;
    // fetch_sub() returns the count before the decrement, so 1 means this was the last owner. The
    // acquire and release ordering makes other threads' earlier use of the elements complete
    // before they are destroyed.
    if (sequence->nRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The type is consulted only when there are elements to destroy.
    if (sequence->nElements > 0)
    {
        typelib_TypeDescriptionReference* element = elementType(type);
        BuiltinLayout layout = layoutOf(element);
        for (sal_Int32 i = 0; i < sequence->nElements; ++i)
            componentrt::detail::destructValue(uno_sequence_elements(sequence) + offsetAt(i, layout.size), element,
                                               repr);
    }
    std::free(sequence);
}

// Expects raw memory in dest; a value already there would not be released. A null type gives a
// void any, and a null source gives the type's default value.
void anyConstruct(uno_Any* dest, const void* source, typelib_TypeDescriptionReference* type, Repr repr)
{
    if (!type)
        type = voidType();
    BuiltinLayout layout = layoutOf(type);
    dest->pType = type;
    dest->pReserved = nullptr;
    // Comes after pReserved is cleared, because the value may be built in that very field. pData
    // then points into the any itself, so such an any cannot be moved by copying its bytes.
    void* memory = anyStorage(dest, layout);
    try
    {
        source ? copyValue(memory, source, type, repr) : constructValue(memory, type, repr);
    }
    catch (...)
    {
        // Only heap storage needs freeing. After the rethrow dest holds no value and must not be
        // destructed.
        if (memory != &dest->pReserved)
            ::operator delete(memory, std::align_val_t(layout.alignment));
        throw;
    }
    dest->pData = memory;
}

// Destroys the held value first, then its storage, using the layout of the type still recorded in
// the any.
void anyDestruct(uno_Any* value, Repr repr)
{
    BuiltinLayout layout = layoutOf(value->pType);
    destructValue(value->pData, value->pType, repr);
    if (value->pData != &value->pReserved)
        ::operator delete(value->pData, std::align_val_t(layout.alignment));
    // Leaves a valid void any behind, so destructing it again does nothing.
    value->pType = voidType();
    value->pData = &value->pReserved;
}

namespace
{
// Chooses between two ways to treat a compound. In C++ form it returns null and the caller uses
// the type's own operations; in binary form it returns the description, so the caller goes member
// by member and passes the Repr on to nested interfaces. Types without a member table also use
// their operations.
typelib_TypeDescription* memberwise(typelib_TypeDescriptionReference* type, Repr repr)
{
    if (repr != Repr::Binary)
        return nullptr;
    typelib_TypeDescription* desc = type->pType.load();
    return desc && desc->ppMemberNames ? desc : nullptr;
}

bool isValueType(typelib_TypeClass c)
{
    return c == typelib_TypeClass_ENUM || c == typelib_TypeClass_STRUCT || c == typelib_TypeClass_EXCEPTION;
}

// Offsets in the description are in bytes, hence the char pointer.
char* memberAt(void* value, const typelib_TypeDescription* desc, sal_Int32 i)
{
    return static_cast<char*>(value) + desc->pMemberOffsets[i];
}

const char* memberAt(const void* value, const typelib_TypeDescription* desc, sal_Int32 i)
{
    return static_cast<const char*>(value) + desc->pMemberOffsets[i];
}

// Null stays null without asking the converter. The mapped pointer is stored without an extra
// acquire, so it has to carry the reference that destroying the converted value will release.
void* mapInterface(const void* source, typelib_TypeDescriptionReference* type, const Converter& converter)
{
    void* object = *static_cast<void* const*>(source);
    return object ? converter.map(converter.context, object, type) : nullptr;
}

// Builds a separate sequence even if the elements hold no interfaces, and leaves the source and
// its count untouched. Only an empty source is answered with the shared object.
uno_Sequence* convertSequence(const uno_Sequence* source, typelib_TypeDescriptionReference* type,
                              const Converter& converter)
{
    if (source->nElements == 0)
        return &emptySequence;
    typelib_TypeDescriptionReference* element = elementType(type);
    BuiltinLayout layout = layoutOf(element);
    uno_Sequence* seq = allocateSequence(source->nElements, layout.size);
    for (sal_Int32 i = 0; i < source->nElements; ++i)
        convertValue(uno_sequence_elements(seq) + offsetAt(i, layout.size),
                     uno_sequence_elements(source) + offsetAt(i, layout.size), element, converter);
    return seq;
}

void convertCompound(void* dest, const void* source, typelib_TypeDescriptionReference* type,
                     const Converter& converter)
{
    typelib_TypeDescription* desc = type->pType.load();
    if (!desc || !desc->ppMemberNames)
    {
        copyValue(dest, source, type, Repr::Cpp); // holds no interface: both forms are alike
        return;
    }
    // A C++ object has to be constructed as a whole first, since an exception, for example, has a
    // vtable pointer that no member loop would set. The binary form is plain memory, so zeroing is
    // enough and also gives the padding a defined content.
    if (converter.to == Repr::Cpp)
        desc->pOps->construct(dest, type);
    else
        std::memset(dest, 0, static_cast<std::size_t>(desc->nSize));
    for (sal_Int32 i = 0; i < desc->nMembers; ++i)
    {
        // convertValue() writes into raw memory, so the default member made by construct() is
        // destroyed first; otherwise what it owns would leak.
        if (converter.to == Repr::Cpp)
            destructValue(memberAt(dest, desc, i), desc->ppMembers[i], Repr::Cpp);
        convertValue(memberAt(dest, desc, i), memberAt(source, desc, i), desc->ppMembers[i], converter);
    }
}
} // namespace

// The C++ form uses a virtual call, the binary form a function pointer that takes the object as
// its argument. The pointer must be exactly the XInterface or uno_Interface address, because a
// cast from void* cannot adjust it.
void acquireInterface(void* object, Repr repr)
{
    if (!object)
        return;
    if (repr == Repr::Cpp)
        static_cast<zvq::uno::XInterface*>(object)->acquire();
    else
        static_cast<uno_Interface*>(object)->acquire(static_cast<uno_Interface*>(object));
}

void releaseInterface(void* object, Repr repr)
{
    if (!object)
        return;
    if (repr == Repr::Cpp)
        static_cast<zvq::uno::XInterface*>(object)->release();
    else
        static_cast<uno_Interface*>(object)->release(static_cast<uno_Interface*>(object));
}

// Treats memory as raw and gives it the type's default value: an empty string or sequence, a void
// type or any, a null interface.
void constructValue(void* memory, typelib_TypeDescriptionReference* type, Repr repr)
{
    switch (type->eTypeClass)
    {
        case typelib_TypeClass_STRING:
            *static_cast<rtl_uString**>(memory) = nullptr;
            // The slot is passed in and out, so it is set to null beforehand; raw memory there
            // could be mistaken for an old string to release.
            rtl_uString_new(static_cast<rtl_uString**>(memory));
            return;
        case typelib_TypeClass_TYPE: *static_cast<typelib_TypeDescriptionReference**>(memory) = voidType(); return;
        case typelib_TypeClass_ANY: anyConstruct(static_cast<uno_Any*>(memory), nullptr, nullptr, repr); return;
        case typelib_TypeClass_SEQUENCE: *static_cast<uno_Sequence**>(memory) = &emptySequence; return;
        case typelib_TypeClass_INTERFACE: *static_cast<void**>(memory) = nullptr; return;
        default: break;
    }
    if (typelib_TypeDescription* desc = memberwise(type, repr))
    {
        // Clears the padding between members before each of them is constructed.
        std::memset(memory, 0, static_cast<std::size_t>(desc->nSize));
        for (sal_Int32 i = 0; i < desc->nMembers; ++i)
            constructValue(memberAt(memory, desc, i), desc->ppMembers[i], repr);
        return;
    }
    layoutOf(type).ops->construct(memory, type);
}

// Builds a copy in raw memory. Strings and sequences share their buffer and only raise its count,
// so a buffer with several owners must not be changed in place. An any gets its own storage, and a
// compound is copied through its members or its operations.
void copyValue(void* memory, const void* source, typelib_TypeDescriptionReference* type, Repr repr)
{
    switch (type->eTypeClass)
    {
        case typelib_TypeClass_STRING:
            rtl_uString_acquire(*static_cast<rtl_uString* const*>(source));
            *static_cast<rtl_uString**>(memory) = *static_cast<rtl_uString* const*>(source);
            return;
        case typelib_TypeClass_TYPE:
            *static_cast<void**>(memory) = *static_cast<void* const*>(source);
            return;
        case typelib_TypeClass_ANY:
        {
            auto* any = static_cast<const uno_Any*>(source);
            anyConstruct(static_cast<uno_Any*>(memory), any->pData, any->pType, repr);
            return;
        }
        case typelib_TypeClass_SEQUENCE:
            // Repr plays no part here, as sharing the block leaves its elements untouched; the
            // copy has to be destroyed with the Repr of the source.
            uno_sequence_acquire(*static_cast<uno_Sequence* const*>(source));
            *static_cast<uno_Sequence**>(memory) = *static_cast<uno_Sequence* const*>(source);
            return;
        case typelib_TypeClass_INTERFACE:
            acquireInterface(*static_cast<void* const*>(source), repr);
            *static_cast<void**>(memory) = *static_cast<void* const*>(source);
            return;
        default: break;
    }
    if (typelib_TypeDescription* desc = memberwise(type, repr))
    {
        std::memset(memory, 0, static_cast<std::size_t>(desc->nSize));
        for (sal_Int32 i = 0; i < desc->nMembers; ++i)
            copyValue(memberAt(memory, desc, i), memberAt(source, desc, i), desc->ppMembers[i], repr);
        return;
    }
    layoutOf(type).ops->copy(memory, source, type);
}

// Ends the value but does not free the memory it lies in, which belongs to the caller.
void destructValue(void* value, typelib_TypeDescriptionReference* type, Repr repr)
{
    switch (type->eTypeClass)
    {
        case typelib_TypeClass_STRING: rtl_uString_release(*static_cast<rtl_uString**>(value)); return;
        case typelib_TypeClass_TYPE: return;
        case typelib_TypeClass_ANY: anyDestruct(static_cast<uno_Any*>(value), repr); return;
        case typelib_TypeClass_SEQUENCE: destroySequence(*static_cast<uno_Sequence**>(value), type, repr); return;
        case typelib_TypeClass_INTERFACE: releaseInterface(*static_cast<void**>(value), repr); return;
        default: break;
    }
    if (typelib_TypeDescription* desc = memberwise(type, repr))
    {
        for (sal_Int32 i = 0; i < desc->nMembers; ++i)
            destructValue(memberAt(value, desc, i), desc->ppMembers[i], repr);
        return;
    }
    layoutOf(type).ops->destruct(value, type);
}

// Both values must have the given type and the same Repr. The first difference ends the
// comparison.
bool equalValues(const void* a, const void* b, typelib_TypeDescriptionReference* type, Repr repr)
{
    switch (type->eTypeClass)
    {
        case typelib_TypeClass_STRING:
        {
            const rtl_uString* x = *static_cast<rtl_uString* const*>(a);
            const rtl_uString* y = *static_cast<rtl_uString* const*>(b);
            // The lengths are compared first so that memcmp() stays inside both buffers. A length
            // of 5 means 10 bytes, since a code unit has two.
            return x->length == y->length
                   && std::memcmp(x->buffer, y->buffer, offsetAt(x->length, sizeof(sal_Unicode))) == 0;
        }
        case typelib_TypeClass_TYPE:
            return typelib_typedescriptionreference_equals(*static_cast<typelib_TypeDescriptionReference* const*>(a),
                                                           *static_cast<typelib_TypeDescriptionReference* const*>(b));
        case typelib_TypeClass_ANY:
        {
            auto* x = static_cast<const uno_Any*>(a);
            auto* y = static_cast<const uno_Any*>(b);
            // The types have to match before the contents are compared, because both are read as
            // x's type. A sal_Int16 5 and a sal_Int32 5 are therefore unequal.
            return typelib_typedescriptionreference_equals(x->pType, y->pType)
                   && equalValues(x->pData, y->pData, x->pType, repr);
        }
        case typelib_TypeClass_SEQUENCE:
        {
            const uno_Sequence* x = *static_cast<uno_Sequence* const*>(a);
            const uno_Sequence* y = *static_cast<uno_Sequence* const*>(b);
            // Catches shared copies and two empty sequences without visiting elements. A sequence
            // of doubles with a NaN thus equals its own shared copy, though not a separately built
            // one.
            if (x == y)
                return true;
            if (x->nElements != y->nElements)
                return false;
            typelib_TypeDescriptionReference* element = elementType(type);
            sal_Int32 size = layoutOf(element).size;
            for (sal_Int32 i = 0; i < x->nElements; ++i)
                if (!equalValues(uno_sequence_elements(x) + offsetAt(i, size), uno_sequence_elements(y) + offsetAt(i, size),
                                 element, repr))
                    return false;
            return true;
        }
        case typelib_TypeClass_INTERFACE:
        {
            void* x = *static_cast<void* const*>(a);
            void* y = *static_cast<void* const*>(b);
            // Binary interfaces are equal only if the pointers are. In C++ form one object can be
            // reached through different interface pointers, so unequal pointers are compared again
            // by object identity.
            if (repr == Repr::Binary || x == y)
                return x == y;
            return zvq::uno::detail::identity(static_cast<zvq::uno::XInterface*>(x))
                   == zvq::uno::detail::identity(static_cast<zvq::uno::XInterface*>(y));
        }
        default: break;
    }
    if (typelib_TypeDescription* desc = memberwise(type, repr))
    {
        for (sal_Int32 i = 0; i < desc->nMembers; ++i)
            if (!equalValues(memberAt(a, desc, i), memberAt(b, desc, i), desc->ppMembers[i], repr))
                return false;
        return true;
    }
    return layoutOf(type).ops->equals(a, b, type);
}

// Builds in raw memory at dest a value of the same type in the form that converter.to names,
// leaving the source as it is. Interfaces are mapped, while anys, sequences and compounds are
// rebuilt so that interfaces nested in them are reached.
void convertValue(void* dest, const void* source, typelib_TypeDescriptionReference* type, const Converter& converter)
{
    switch (type->eTypeClass)
    {
        case typelib_TypeClass_ANY:
        {
            auto* from = static_cast<const uno_Any*>(source);
            auto* to = static_cast<uno_Any*>(dest);
            // One layout serves source and target, as a type has the same size and alignment in
            // both forms.
            BuiltinLayout layout = layoutOf(from->pType);
            to->pType = from->pType;
            to->pReserved = nullptr;
            void* memory = anyStorage(to, layout);
            try
            {
                convertValue(memory, from->pData, from->pType, converter);
            }
            catch (...)
            {
                if (memory != &to->pReserved)
                    ::operator delete(memory, std::align_val_t(layout.alignment));
                throw;
            }
            // Set only once the conversion has succeeded; on failure the handler above has already
            // returned any heap storage.
            to->pData = memory;
            return;
        }
        case typelib_TypeClass_SEQUENCE:
            *static_cast<uno_Sequence**>(dest) = convertSequence(*static_cast<uno_Sequence* const*>(source), type,
                                                                 converter);
            return;
        case typelib_TypeClass_INTERFACE: *static_cast<void**>(dest) = mapInterface(source, type, converter); return;
        default: break;
    }
    // Enums hold no interfaces, so they are copied like strings and numbers. Repr::Cpp fits both
    // directions there, because those values look the same in either form.
    if (isValueType(type->eTypeClass) && type->eTypeClass != typelib_TypeClass_ENUM)
        convertCompound(dest, source, type, converter);
    else
        copyValue(dest, source, type, Repr::Cpp);
}
} // namespace componentrt::detail
extern "C" {

// The sequence must not be null, unlike in destroySequence(). Relaxed ordering is enough for the
// increment, because the caller already holds a reference that keeps the block alive.
void uno_sequence_acquire(uno_Sequence* sequence)
{
    if (!(sequence->nRefCount.load(std::memory_order_relaxed) & StaticFlag))
        sequence->nRefCount.fetch_add(1, std::memory_order_relaxed);
}

// The result needs no acquire, and passing it to destroySequence() has no effect.
uno_Sequence* uno_sequence_empty() { return &emptySequence; }
}
