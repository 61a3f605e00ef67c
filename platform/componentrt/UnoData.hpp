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

// The acquire and release functions are accepted for form and not called: interfaces count
// their references through their own operations.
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
                                                const void* source, typelib_TypeDescriptionReference* sourceType);
COMPONENTRT_PUBLIC sal_Bool uno_type_equalData(const void* a, typelib_TypeDescriptionReference* aType,
                                               const void* b, typelib_TypeDescriptionReference* bType);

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
