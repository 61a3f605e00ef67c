// The C functions over values of any type: anys, sequences, assignment with widening and
// interface queries, and the runtime's failure messages.
#pragma once

#include "platform/componentrt/TypeLib.hpp"

extern "C" {

struct uno_Any
{
    typelib_TypeDescriptionReference* pType;
    void* pData;
    void* pReserved; // small values live here
};

// Elements follow the header at offset 16.
struct uno_Sequence
{
    std::atomic<sal_Int32> nRefCount;
    sal_Int32 nElements;
};

using uno_AcquireFunc = void (*)(void*);
using uno_ReleaseFunc = void (*)(void*);

// Interfaces inside values come in two forms. Binary values (the "uno" environment and purpose
// environments) hold uno_Interface records; C++ values hold zvq::uno::XInterface objects. The
// acquire and release arguments tell which: cpp_acquire / cpp_release (or cpp_queryInterface)
// for C++ values, null for binary ones.
COMPONENTRT_PUBLIC void cpp_acquire(void* object);
COMPONENTRT_PUBLIC void cpp_release(void* object);
COMPONENTRT_PUBLIC void* cpp_queryInterface(void* object, typelib_TypeDescriptionReference* type);
using uno_QueryInterfaceFunc = void* (*)(void*, typelib_TypeDescriptionReference*);

COMPONENTRT_PUBLIC void uno_any_construct(uno_Any* dest, void* source, typelib_TypeDescription* type,
                                          uno_AcquireFunc acquire);
COMPONENTRT_PUBLIC void uno_type_any_construct(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type,
                                               uno_AcquireFunc acquire);
COMPONENTRT_PUBLIC void uno_any_destruct(uno_Any* value, uno_ReleaseFunc release);
COMPONENTRT_PUBLIC void uno_type_any_assign(uno_Any* dest, void* source, typelib_TypeDescriptionReference* type,
                                            uno_AcquireFunc acquire, uno_ReleaseFunc release);

// Null elements default-construct them. Throws std::bad_alloc when memory runs out.
COMPONENTRT_PUBLIC sal_Bool uno_type_sequence_construct(uno_Sequence** sequence,
                                                        typelib_TypeDescriptionReference* type, void* elements,
                                                        sal_Int32 length, uno_AcquireFunc acquire);
COMPONENTRT_PUBLIC void uno_type_sequence_destroy(uno_Sequence* sequence, typelib_TypeDescriptionReference* type,
                                                  uno_ReleaseFunc release);
COMPONENTRT_PUBLIC sal_Bool uno_type_sequence_reference2One(uno_Sequence** sequence,
                                                            typelib_TypeDescriptionReference* type,
                                                            uno_AcquireFunc acquire, uno_ReleaseFunc release);
COMPONENTRT_PUBLIC sal_Bool uno_type_sequence_realloc(uno_Sequence** sequence, typelib_TypeDescriptionReference* type,
                                                      sal_Int32 size, uno_AcquireFunc acquire,
                                                      uno_ReleaseFunc release);
COMPONENTRT_PUBLIC void uno_sequence_acquire(uno_Sequence* sequence);
COMPONENTRT_PUBLIC uno_Sequence* uno_sequence_empty();

// Copies source into dest when the types allow it: equal or derived types, integer and floating
// widening, or an interface that answers the query for the wanted one.
COMPONENTRT_PUBLIC sal_Bool uno_type_assignData(void* dest, typelib_TypeDescriptionReference* destType,
                                                const void* source, typelib_TypeDescriptionReference* sourceType,
                                                uno_QueryInterfaceFunc query = nullptr,
                                                uno_AcquireFunc acquire = nullptr,
                                                uno_ReleaseFunc release = nullptr);
COMPONENTRT_PUBLIC sal_Bool uno_type_equalData(const void* a, typelib_TypeDescriptionReference* aType,
                                               const void* b, typelib_TypeDescriptionReference* bType,
                                               uno_QueryInterfaceFunc query = nullptr,
                                               uno_ReleaseFunc release = nullptr);

// Values in place: default-made, copied, destroyed.
COMPONENTRT_PUBLIC void uno_type_constructData(void* memory, typelib_TypeDescriptionReference* type);
COMPONENTRT_PUBLIC void uno_type_copyData(void* dest, void* source, typelib_TypeDescriptionReference* type,
                                          uno_AcquireFunc acquire);
COMPONENTRT_PUBLIC void uno_type_destructData(void* value, typelib_TypeDescriptionReference* type,
                                              uno_ReleaseFunc release);

// Copies a value from a mapping's source environment into its target environment, mapping every
// interface inside it (in structs, exceptions, sequences and anys) through the mapping.
struct _uno_Mapping;
COMPONENTRT_PUBLIC void uno_copyAndConvertData(void* dest, void* source, typelib_TypeDescription* type,
                                               _uno_Mapping* mapping);
COMPONENTRT_PUBLIC void uno_type_copyAndConvertData(void* dest, void* source, typelib_TypeDescriptionReference* type,
                                                    _uno_Mapping* mapping);
COMPONENTRT_PUBLIC void uno_type_any_constructAndConvert(uno_Any* dest, void* source,
                                                         typelib_TypeDescriptionReference* type,
                                                         _uno_Mapping* mapping);

// New strings with one reference for the caller.
COMPONENTRT_PUBLIC rtl_uString* cppu_Any_extraction_failure_msg(const uno_Any* any,
                                                                typelib_TypeDescriptionReference* type);
COMPONENTRT_PUBLIC rtl_uString* cppu_unsatisfied_iquery_msg(typelib_TypeDescriptionReference* type);
COMPONENTRT_PUBLIC rtl_uString* cppu_unsatisfied_iset_msg(typelib_TypeDescriptionReference* type);
}

inline char* uno_sequence_elements(uno_Sequence* sequence) { return reinterpret_cast<char*>(sequence) + 16; }
inline const char* uno_sequence_elements(const uno_Sequence* sequence)
{
    return reinterpret_cast<const char*>(sequence) + 16;
}
