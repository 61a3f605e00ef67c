/*
 * Keeps the process-wide registry of types, one reference for each name, each with an optional
 * description of size, bases and members. A type is first looked up by name, which creates its
 * reference, then described with one of the new functions, and finally published with
 * typelib_typedescription_register. Simple types and sequences skip the last two steps, as the
 * lookup describes them itself. References and descriptions are never freed, so pointers to them
 * may be kept and compared freely. The mutex guards the map alone; a description is reached
 * through an atomic pointer in its reference.
 */
#include "platform/componentrt/TypeLib.hpp"

#include "platform/componentrt/BuiltinOps.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
using componentrt::detail::builtinLayout;

struct Registry
{
    // Guards types; held with no other lock.
    std::mutex mutex;
    // Keyed by the name alone, so two types of different classes cannot share a name.
    std::unordered_map<std::u16string, typelib_TypeDescriptionReference*> types;
};

Registry& registry()
{
    static Registry* instance = new Registry; // types outlive every static destructor
    return *instance;
}

// Makes a new string from the view; the caller takes over its one reference.
rtl_uString* newName(std::u16string_view name)
{
    rtl_uString* str = nullptr;
    rtl_uString_newFromStr_WithLength(&str, name.data(), static_cast<sal_Int32>(name.size()));
    return str;
}

// The classes whose size, alignment and operations come from builtinLayout. The comparison relies
// on the enum listing the simple classes first, up to ANY.
bool isSimple(typelib_TypeClass typeClass)
{
    return typeClass <= typelib_TypeClass_ANY || typeClass == typelib_TypeClass_SEQUENCE
           || typeClass == typelib_TypeClass_INTERFACE;
}

// Starts a description with all other fields zero. For classes that are not simple, size and
// operations stay unset until the caller fills them in.
typelib_TypeDescription* newDescription(typelib_TypeClass typeClass, rtl_uString* name)
{
    auto* desc = new typelib_TypeDescription{};
    desc->eTypeClass = typeClass;
    desc->pTypeName = name;
    // The description keeps the name, so it takes a reference beside the caller's.
    rtl_uString_acquire(name);
    if (isSimple(typeClass))
    {
        auto layout = builtinLayout(typeClass);
        desc->nSize = layout.size;
        desc->nAlignment = layout.alignment;
        desc->pOps = layout.ops;
    }
    return desc;
}

// Finds or makes the one reference of a name; simple types and sequences of known element
// types get their description at once.
typelib_TypeDescriptionReference* lookupLocked(Registry& reg, typelib_TypeClass typeClass, std::u16string_view name)
{
    // Adds a null slot when the name is new, so one search serves both finding and inserting.
    auto& slot = reg.types[std::u16string(name)];
    if (slot)
        return slot;
    // A new reference has no description. For interfaces, structs and the like, pType stays null
    // until typelib_typedescription_register sets it.
    slot = new typelib_TypeDescriptionReference{typeClass, newName(name), {nullptr}};
    if (typeClass <= typelib_TypeClass_ANY)
        slot->pType = newDescription(typeClass, slot->pTypeName);
    if (typeClass == typelib_TypeClass_SEQUENCE && name.starts_with(u"[]"))
    {
        // The name after the "[]" is the element type: "[]long" gives "long" and "[][]long" gives
        // "[]long". This uses find, not operator[], so an unknown element adds no entry and leaves
        // pElementType null.
        auto element = reg.types.find(std::u16string(name.substr(2)));
        typelib_TypeDescription* desc = newDescription(typeClass, slot->pTypeName);
        desc->pElementType = element == reg.types.end() ? nullptr : element->second;
        slot->pType = desc;
    }
    return slot;
}

// Takes the registry's mutex, which is not recursive, so code that already holds it has to use
// lookupLocked.
typelib_TypeDescriptionReference* lookup(typelib_TypeClass typeClass, std::u16string_view name)
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return lookupLocked(reg, typeClass, name);
}

// Copies the array because the caller's may be temporary. At least one slot is allocated, so the
// result is a valid pointer even for a count of 0.
typelib_TypeDescriptionReference** copyRefs(typelib_TypeDescriptionReference* const* refs, sal_Int32 count)
{
    auto** copy = new typelib_TypeDescriptionReference*[count > 0 ? count : 1];
    for (sal_Int32 i = 0; i < count; ++i)
        copy[i] = refs[i];
    return copy;
}

// A member of "<interface>::<name>"; the interface's reference is made when it is not known yet.
typelib_TypeDescription* newMember(typelib_TypeClass typeClass, sal_Int32 position, rtl_uString* typeName)
{
    typelib_TypeDescription* desc = newDescription(typeClass, typeName);
    desc->nPosition = position;
    std::u16string_view full(typeName->buffer, static_cast<std::size_t>(typeName->length));
    // Splits at the first "::": "a.XFoo::bar" gives the interface "a.XFoo" and the member "bar".
    // Without one, the whole name serves as both.
    std::size_t colons = full.find(u"::");
    std::u16string_view iface = colons == full.npos ? full : full.substr(0, colons);
    // The interface usually gets its description after its members, so only its reference is
    // needed here.
    desc->pInterface = lookup(typelib_TypeClass_INTERFACE, iface);
    desc->pMemberName = newName(colons == full.npos ? full : full.substr(colons + 2));
    return desc;
}

// Indexed by type class, so the order must match the enum from VOID to ANY.
constexpr const char16_t* simpleNames[] = {u"void",  u"char",           u"boolean", u"byte",   u"short",
                                           u"unsigned short", u"long",  u"unsigned long", u"hyper",
                                           u"unsigned hyper", u"float", u"double",  u"string", u"type",
                                           u"any"};

// A view into the reference's own string; it stays valid because references are never freed.
std::u16string_view nameOf(const typelib_TypeDescriptionReference* ref)
{
    return {ref->pTypeName->buffer, static_cast<std::size_t>(ref->pTypeName->length)};
}
} // namespace

extern "C" {

typelib_TypeDescriptionReference** typelib_static_type_getByTypeClass(typelib_TypeClass typeClass)
{
    // Callers receive the address of a slot, so the array is static. call_once fills it completely
    // before the first return, also when several threads arrive together.
    static typelib_TypeDescriptionReference* simple[typelib_TypeClass_ANY + 1] = {};
    static std::once_flag once;
    std::call_once(once, []
                   {
                       for (int i = 0; i <= typelib_TypeClass_ANY; ++i)
                           simple[i] = lookup(static_cast<typelib_TypeClass>(i), simpleNames[i]);
                   });
    // A class beyond ANY has no slot here and gets the one for void.
    return typeClass <= typelib_TypeClass_ANY ? &simple[typeClass] : &simple[0];
}

void typelib_static_type_init(typelib_TypeDescriptionReference** ref, typelib_TypeClass typeClass,
                              const char* typeName)
{
    // A reference that is already set is kept, so callers can hold it in a static variable and
    // call this each time.
    if (*ref)
        return;
    std::u16string name;
    // Widens byte by byte, which is right for ASCII names; the cast keeps a byte from 0x80 up from
    // being sign-extended.
    for (const char* c = typeName; *c; ++c)
        name.push_back(static_cast<unsigned char>(*c));
    *ref = lookup(typeClass, name);
}

void typelib_static_sequence_type_init(typelib_TypeDescriptionReference** ref,
                                       typelib_TypeDescriptionReference* elementType)
{
    if (*ref)
        return;
    // Forms the name that lookupLocked takes apart again: the element "long" gives "[]long".
    std::u16string name = u"[]";
    name.append(nameOf(elementType));
    *ref = lookup(typelib_TypeClass_SEQUENCE, name);
}

void typelib_typedescriptionreference_new(typelib_TypeDescriptionReference** ref, typelib_TypeClass typeClass,
                                          rtl_uString* typeName)
{
    *ref = lookup(typeClass, {typeName->buffer, static_cast<std::size_t>(typeName->length)});
}

// Nothing is counted: references live as long as the process. The same holds for the release below
// and for the description functions.
void typelib_typedescriptionreference_acquire(typelib_TypeDescriptionReference*) {}

void typelib_typedescriptionreference_release(typelib_TypeDescriptionReference*) {}

sal_Bool typelib_typedescriptionreference_equals(const typelib_TypeDescriptionReference* a,
                                                 const typelib_TypeDescriptionReference* b)
{
    // The pointers settle it for references from the registry; class and name are compared for any
    // others.
    return a == b || (a && b && a->eTypeClass == b->eTypeClass && nameOf(a) == nameOf(b));
}

// Tries the cheap answers first, equality and the root interface, and then climbs the base types
// of "from" recursively. A null on either side gives false.
sal_Bool typelib_typedescriptionreference_isAssignableFrom(typelib_TypeDescriptionReference* assignable,
                                                           typelib_TypeDescriptionReference* from)
{
    if (!assignable || !from)
        return false;
    if (typelib_typedescriptionreference_equals(assignable, from))
        return true;
    // Every interface derives from XInterface, so this needs no description and also holds for
    // interfaces that have not been described yet.
    if (assignable->eTypeClass == typelib_TypeClass_INTERFACE && nameOf(assignable) == u"zvq.uno.XInterface"
        && from->eTypeClass == typelib_TypeClass_INTERFACE)
        return true;
    typelib_TypeDescription* desc = from->pType.load();
    // Without a description the bases are unknown, so the answer is false. Types of different
    // classes are never assignable, for example a struct and an exception.
    if (!desc || assignable->eTypeClass != from->eTypeClass)
        return false;
    // Depth first through all bases: if C derives from B and B from A, asking for A from C visits
    // B and finds A there.
    for (sal_Int32 i = 0; i < desc->nBaseTypes; ++i)
        if (typelib_typedescriptionreference_isAssignableFrom(assignable, desc->ppBaseTypes[i]))
            return true;
    return false;
}

// Gives null for a null reference or a type not yet described; the description is not built here.
void typelib_typedescriptionreference_getDescription(typelib_TypeDescription** ret,
                                                     typelib_TypeDescriptionReference* ref)
{
    *ret = ref ? ref->pType.load() : nullptr;
}

void typelib_typedescription_newMIInterface(typelib_InterfaceTypeDescription** ret, rtl_uString* typeName,
                                            sal_Int32 nBaseTypes, typelib_TypeDescriptionReference** ppBaseTypes,
                                            sal_Int32 nMembers, typelib_TypeDescriptionReference** ppMembers)
{
    // Not visible to lookups until typelib_typedescription_register is called with it.
    typelib_TypeDescription* desc = newDescription(typelib_TypeClass_INTERFACE, typeName);
    desc->nBaseTypes = nBaseTypes;
    desc->ppBaseTypes = copyRefs(ppBaseTypes, nBaseTypes);
    desc->nMembers = nMembers;
    desc->ppMembers = copyRefs(ppMembers, nMembers);
    // The flattened member list: inherited members in base order, each once, then the interface's
    // own. Bases with members 1 2 3 and 1 2 3 4 and an own member 5 give 1 2 3 4 5.
    std::vector<typelib_TypeDescriptionReference*> all;
    // Reads each base's finished list, so bases must be registered first; one without a
    // description contributes no members.
    for (sal_Int32 i = 0; i < nBaseTypes; ++i)
        if (typelib_TypeDescription* base = ppBaseTypes[i]->pType.load())
            for (sal_Int32 m = 0; m < base->nAllMembers; ++m)
                if (std::find(all.begin(), all.end(), base->ppAllMembers[m]) == all.end())
                    all.push_back(base->ppAllMembers[m]);
    all.insert(all.end(), ppMembers, ppMembers + nMembers);
    desc->nAllMembers = static_cast<sal_Int32>(all.size());
    desc->ppAllMembers = copyRefs(all.data(), desc->nAllMembers);
    *ret = desc;
}

void typelib_typedescription_newInterfaceMethod(typelib_InterfaceMethodTypeDescription** ret, sal_Int32 position,
                                                rtl_uString* typeName, typelib_TypeDescriptionReference* returnType,
                                                sal_Int32 nParams, const typelib_MethodParameter* params,
                                                sal_Int32 nExceptions,
                                                typelib_TypeDescriptionReference** ppExceptions)
{
    typelib_TypeDescription* desc = newMember(typelib_TypeClass_INTERFACE_METHOD, position, typeName);
    // A null return type stands for void.
    desc->pReturnTypeRef = returnType ? returnType : *typelib_static_type_getByTypeClass(typelib_TypeClass_VOID);
    desc->nParams = nParams;
    desc->pParams = new typelib_MethodParameter[nParams > 0 ? nParams : 1];
    for (sal_Int32 i = 0; i < nParams; ++i)
    {
        desc->pParams[i] = params[i];
        // The struct copy above duplicates only the name's pointer, so the name needs a reference
        // of its own.
        rtl_uString_acquire(params[i].pName);
    }
    desc->nExceptions = nExceptions;
    desc->ppExceptions = copyRefs(ppExceptions, nExceptions);
    *ret = desc;
}

void typelib_typedescription_newInterfaceAttribute(typelib_InterfaceAttributeTypeDescription** ret,
                                                   sal_Int32 position, rtl_uString* typeName,
                                                   typelib_TypeDescriptionReference* attributeType, sal_Bool readOnly)
{
    typelib_TypeDescription* desc = newMember(typelib_TypeClass_INTERFACE_ATTRIBUTE, position, typeName);
    // An attribute has no return type, so the field holds the attribute's type.
    desc->pReturnTypeRef = attributeType;
    desc->bReadOnly = readOnly;
    *ret = desc;
}

// Fills three parallel arrays, so index i gives the type, name and offset of the same member. The
// input arrays are copied and the names acquired, so the caller may drop its own.
void typelib_typedescription_setMembers(typelib_TypeDescription* desc, sal_Int32 nMembers,
                                        typelib_TypeDescriptionReference** ppTypes, rtl_uString** ppNames,
                                        const sal_Int32* pOffsets)
{
    desc->nMembers = nMembers;
    desc->ppMembers = copyRefs(ppTypes, nMembers);
    desc->ppMemberNames = new rtl_uString*[nMembers > 0 ? nMembers : 1];
    desc->pMemberOffsets = new sal_Int32[nMembers > 0 ? nMembers : 1];
    for (sal_Int32 i = 0; i < nMembers; ++i)
    {
        desc->ppMemberNames[i] = ppNames[i];
        rtl_uString_acquire(ppNames[i]);
        desc->pMemberOffsets[i] = pOffsets[i];
    }
}

void typelib_typedescription_newValueType(typelib_TypeDescription** ret, typelib_TypeClass typeClass,
                                          rtl_uString* typeName, sal_Int32 size, sal_Int32 alignment,
                                          const typelib_ValueOps* ops, typelib_TypeDescriptionReference* baseType)
{
    typelib_TypeDescription* desc = newDescription(typeClass, typeName);
    desc->nSize = size;
    desc->nAlignment = alignment;
    desc->pOps = ops;
    // Zero without a base, so loops over the bases never reach the null stored in the array below.
    desc->nBaseTypes = baseType ? 1 : 0;
    desc->ppBaseTypes = new typelib_TypeDescriptionReference* [1] { baseType };
    *ret = desc;
}

void typelib_typedescription_register(typelib_TypeDescription** desc)
{
    typelib_TypeDescriptionReference* ref = lookup((*desc)->eTypeClass, {(*desc)->pTypeName->buffer,
                                                   static_cast<std::size_t>((*desc)->pTypeName->length)});
    // Succeeds only while the reference has no description, so of several threads registering the
    // same type just one sets it.
    typelib_TypeDescription* expected = nullptr;
    // On failure, compare_exchange stores the present description in expected, and the caller's
    // pointer is switched to it. Callers should therefore go on with *desc, not with a copy saved
    // earlier.
    if (!ref->pType.compare_exchange_strong(expected, *desc))
        *desc = expected; // the first registration wins; the other one is kept, never freed
}

void typelib_typedescription_acquire(typelib_TypeDescription*) {}

void typelib_typedescription_release(typelib_TypeDescription*) {}

// Only searches and never adds a name. An unknown name and a known one without a description both
// give null.
void typelib_typedescription_getByName(typelib_TypeDescription** ret, rtl_uString* name)
{
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto found = reg.types.find(std::u16string(name->buffer, static_cast<std::size_t>(name->length)));
    *ret = found == reg.types.end() ? nullptr : found->second->pType.load();
}

// Tells whether an interface can be used in full, that is, whether all its members, inherited ones
// included, have descriptions. Nothing is built here, so false can turn into true once the missing
// members are registered.
sal_Bool typelib_typedescription_complete(typelib_TypeDescription** desc)
{
    if (!*desc)
        return false;
    // Other classes count as complete at once. For an interface a successful check is remembered
    // in bComplete, so later calls skip the loop.
    if ((*desc)->eTypeClass != typelib_TypeClass_INTERFACE || (*desc)->bComplete.load(std::memory_order_acquire))
        return true;
    for (sal_Int32 i = 0; i < (*desc)->nAllMembers; ++i)
        if (!(*desc)->ppAllMembers[i]->pType.load())
            return false;
    (*desc)->bComplete.store(true, std::memory_order_release);
    return true;
}
}
