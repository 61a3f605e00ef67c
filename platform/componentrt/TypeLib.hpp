// Type references and descriptions of the stand-in runtime. Every type name has exactly one
// reference object, which lives as long as the process, so references compare by address.
// A description tells how values of the type are made, copied, compared and destroyed.
#pragma once

#include "platform/componentrt/RtlString.hpp"

#include <atomic>

extern "C" {

enum typelib_TypeClass
{
    typelib_TypeClass_VOID,
    typelib_TypeClass_CHAR,
    typelib_TypeClass_BOOLEAN,
    typelib_TypeClass_BYTE,
    typelib_TypeClass_SHORT,
    typelib_TypeClass_UNSIGNED_SHORT,
    typelib_TypeClass_LONG,
    typelib_TypeClass_UNSIGNED_LONG,
    typelib_TypeClass_HYPER,
    typelib_TypeClass_UNSIGNED_HYPER,
    typelib_TypeClass_FLOAT,
    typelib_TypeClass_DOUBLE,
    typelib_TypeClass_STRING,
    typelib_TypeClass_TYPE,
    typelib_TypeClass_ANY,
    typelib_TypeClass_ENUM,
    typelib_TypeClass_STRUCT,
    typelib_TypeClass_EXCEPTION,
    typelib_TypeClass_SEQUENCE,
    typelib_TypeClass_INTERFACE,
    typelib_TypeClass_INTERFACE_METHOD
};

struct typelib_TypeDescription;
struct typelib_TypeDescriptionReference;

// How values of one type are handled; "raise" throws an exception value as a C++ exception.
struct typelib_ValueOps
{
    void (*construct)(void* memory, typelib_TypeDescriptionReference* type);
    void (*copy)(void* memory, const void* source, typelib_TypeDescriptionReference* type);
    void (*destruct)(void* value, typelib_TypeDescriptionReference* type);
    bool (*equals)(const void* a, const void* b, typelib_TypeDescriptionReference* type);
    void (*raise)(const void* value);
};

struct typelib_TypeDescriptionReference
{
    typelib_TypeClass eTypeClass;
    rtl_uString* pTypeName;
    std::atomic<typelib_TypeDescription*> pType;
};

struct typelib_TypeDescription
{
    typelib_TypeClass eTypeClass;
    rtl_uString* pTypeName;
    sal_Int32 nSize;
    sal_Int32 nAlignment;
    const typelib_ValueOps* pOps;
    sal_Int32 nBaseTypes;
    typelib_TypeDescriptionReference** ppBaseTypes;
    typelib_TypeDescriptionReference* pElementType;
    sal_Int32 nMembers;
    typelib_TypeDescriptionReference** ppMembers;
};
using typelib_InterfaceTypeDescription = typelib_TypeDescription;

COMPONENTRT_PUBLIC typelib_TypeDescriptionReference** typelib_static_type_getByTypeClass(typelib_TypeClass typeClass);
COMPONENTRT_PUBLIC void typelib_static_type_init(typelib_TypeDescriptionReference** ref, typelib_TypeClass typeClass,
                                                 const char* typeName);
COMPONENTRT_PUBLIC void typelib_static_sequence_type_init(typelib_TypeDescriptionReference** ref,
                                                          typelib_TypeDescriptionReference* elementType);
COMPONENTRT_PUBLIC void typelib_typedescriptionreference_new(typelib_TypeDescriptionReference** ref,
                                                             typelib_TypeClass typeClass, rtl_uString* typeName);
COMPONENTRT_PUBLIC void typelib_typedescriptionreference_acquire(typelib_TypeDescriptionReference* ref);
COMPONENTRT_PUBLIC void typelib_typedescriptionreference_release(typelib_TypeDescriptionReference* ref);
COMPONENTRT_PUBLIC sal_Bool typelib_typedescriptionreference_equals(const typelib_TypeDescriptionReference* a,
                                                                    const typelib_TypeDescriptionReference* b);
// True when a value of type "from" may stand where "assignable" is wanted: the same type, or
// for interfaces, structs and exceptions a type derived from it.
COMPONENTRT_PUBLIC sal_Bool typelib_typedescriptionreference_isAssignableFrom(
    typelib_TypeDescriptionReference* assignable, typelib_TypeDescriptionReference* from);
COMPONENTRT_PUBLIC void typelib_typedescriptionreference_getDescription(typelib_TypeDescription** ret,
                                                                       typelib_TypeDescriptionReference* ref);

// Interface descriptions; members are references of class INTERFACE_METHOD named
// "<interface>::<operation>".
COMPONENTRT_PUBLIC void typelib_typedescription_newMIInterface(typelib_InterfaceTypeDescription** ret,
                                                               rtl_uString* typeName, sal_Int32 nBaseTypes,
                                                               typelib_TypeDescriptionReference** ppBaseTypes,
                                                               sal_Int32 nMembers,
                                                               typelib_TypeDescriptionReference** ppMembers);
// Stand-in addition: a value type (enum, struct, exception) whose handling C++ code supplies.
COMPONENTRT_PUBLIC void typelib_typedescription_newValueType(typelib_TypeDescription** ret,
                                                             typelib_TypeClass typeClass, rtl_uString* typeName,
                                                             sal_Int32 size, sal_Int32 alignment,
                                                             const typelib_ValueOps* ops,
                                                             typelib_TypeDescriptionReference* baseType);
// Registers a description under its name; when one is registered already, *desc becomes that one.
COMPONENTRT_PUBLIC void typelib_typedescription_register(typelib_TypeDescription** desc);
COMPONENTRT_PUBLIC void typelib_typedescription_release(typelib_TypeDescription* desc);
}
