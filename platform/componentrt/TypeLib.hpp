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
    typelib_TypeClass_INTERFACE_METHOD,
    typelib_TypeClass_INTERFACE_ATTRIBUTE
};

struct typelib_TypeDescription;
struct typelib_TypeDescriptionReference;

// One parameter of an interface method; in-out parameters have both flags.
struct _typelib_MethodParameter
{
    rtl_uString* pName;
    typelib_TypeDescriptionReference* pTypeRef;
    sal_Bool bIn;
    sal_Bool bOut;
};
using typelib_MethodParameter = _typelib_MethodParameter;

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
    typelib_TypeDescriptionReference** ppMembers; // interface: own members; struct: member types

    // Interfaces: every member, the bases' first, in position order (0-2 are the base
    // interface's query, acquire and release).
    sal_Int32 nAllMembers;
    typelib_TypeDescriptionReference** ppAllMembers;
    // Structs and exceptions described member by member (the base's members first); without
    // them a value is handled through pOps only.
    rtl_uString** ppMemberNames;
    sal_Int32* pMemberOffsets;
    // Interface members: the absolute position, the interface and the name after "::".
    sal_Int32 nPosition;
    typelib_TypeDescriptionReference* pInterface;
    rtl_uString* pMemberName;
    // Methods: return type, parameters and declared exceptions; attributes: their type.
    typelib_TypeDescriptionReference* pReturnTypeRef;
    sal_Int32 nParams;
    typelib_MethodParameter* pParams;
    sal_Int32 nExceptions;
    typelib_TypeDescriptionReference** ppExceptions;
    sal_Bool bReadOnly;
    // Interfaces: every member has its description. Only ever false to true, and read and set by
    // any thread.
    std::atomic<sal_Bool> bComplete;
};
using _typelib_TypeDescription = typelib_TypeDescription;
using _typelib_TypeDescriptionReference = typelib_TypeDescriptionReference;
using typelib_InterfaceTypeDescription = typelib_TypeDescription;
using typelib_InterfaceMemberTypeDescription = typelib_TypeDescription;
using typelib_InterfaceMethodTypeDescription = typelib_TypeDescription;
using typelib_InterfaceAttributeTypeDescription = typelib_TypeDescription;
using typelib_CompoundTypeDescription = typelib_TypeDescription;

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
// A method named "<interface>::<name>" at an absolute position of its interface.
COMPONENTRT_PUBLIC void typelib_typedescription_newInterfaceMethod(
    typelib_InterfaceMethodTypeDescription** ret, sal_Int32 position, rtl_uString* typeName,
    typelib_TypeDescriptionReference* returnType, sal_Int32 nParams, const typelib_MethodParameter* params,
    sal_Int32 nExceptions, typelib_TypeDescriptionReference** ppExceptions);
COMPONENTRT_PUBLIC void typelib_typedescription_newInterfaceAttribute(
    typelib_InterfaceAttributeTypeDescription** ret, sal_Int32 position, rtl_uString* typeName,
    typelib_TypeDescriptionReference* attributeType, sal_Bool readOnly);
// Stand-in addition: names and offsets of a struct's or exception's members (the base's
// first), so that binary values of it can be handled member by member.
COMPONENTRT_PUBLIC void typelib_typedescription_setMembers(typelib_TypeDescription* desc, sal_Int32 nMembers,
                                                           typelib_TypeDescriptionReference** ppTypes,
                                                           rtl_uString** ppNames, const sal_Int32* pOffsets);
// Registers a description under its name; when one is registered already, *desc becomes that one.
COMPONENTRT_PUBLIC void typelib_typedescription_register(typelib_TypeDescription** desc);
COMPONENTRT_PUBLIC void typelib_typedescription_acquire(typelib_TypeDescription* desc);
COMPONENTRT_PUBLIC void typelib_typedescription_release(typelib_TypeDescription* desc);
// The registered description of a name, or null.
COMPONENTRT_PUBLIC void typelib_typedescription_getByName(typelib_TypeDescription** ret, rtl_uString* name);
// True when the description and, for an interface, every member has its full description.
COMPONENTRT_PUBLIC sal_Bool typelib_typedescription_complete(typelib_TypeDescription** desc);
}
