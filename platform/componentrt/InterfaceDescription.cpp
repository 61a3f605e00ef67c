/*
 * Builds type descriptions at run time from plain lists of members and fields and registers the
 * interfaces and their members with the type library. describeInterface numbers an interface's own
 * members after those of its bases, describes each of them, and then ties bases and members
 * together. describeFields adds the member list to a type that already has a description.
 */
#include "platform/componentrt/InterfaceDescription.hpp"

#include "platform/componentrt/OslMutex.hpp"

#include <algorithm>
#include <string>

namespace cppu::detail
{
namespace
{
// Joins the two names, so that member "run" of "XJob" becomes "XJob::run".
rtl::OUString memberName(const char* iface, const char* member)
{
    return rtl::OUString::createFromAscii((std::string(iface) + "::" + member).c_str());
}

// Counts each inherited member once, however many bases bring it in: two bases with 5 members
// each, 3 of them shared, give 7. The bases must be described already, since one without a
// description adds nothing and the positions that follow would be too low.
sal_Int32 baseMemberCount(const std::vector<zvq::uno::Type>& bases)
{
    std::vector<typelib_TypeDescriptionReference*> seen;
    for (const zvq::uno::Type& base : bases)
        if (typelib_TypeDescription* desc = base.getTypeLibType()->pType.load())
            for (sal_Int32 i = 0; i < desc->nAllMembers; ++i)
                if (std::find(seen.begin(), seen.end(), desc->ppAllMembers[i]) == seen.end())
                    seen.push_back(desc->ppAllMembers[i]);
    return static_cast<sal_Int32>(seen.size());
}

typelib_TypeDescriptionReference* describeMember(const char* iface, const MemberSpec& spec, sal_Int32 position)
{
    rtl::OUString name = memberName(iface, spec.name);
    typelib_TypeDescription* desc = nullptr;
    if (spec.attribute)
        typelib_typedescription_newInterfaceAttribute(&desc, position, name.handle(), spec.type.getTypeLibType(),
                                                      spec.readOnly);
    else
    {
        // The parameters hold bare handles into these strings, so the names are completed first
        // and must live until the method has been created.
        std::vector<rtl::OUString> names;
        std::vector<typelib_MethodParameter> params;
        for (const ParameterSpec& p : spec.parameters)
            names.push_back(rtl::OUString::createFromAscii(p.name));
        for (std::size_t i = 0; i < spec.parameters.size(); ++i)
            params.push_back({names[i].handle(), spec.parameters[i].type.getTypeLibType(), spec.parameters[i].in,
                              spec.parameters[i].out});
        std::vector<typelib_TypeDescriptionReference*> exceptions;
        for (const zvq::uno::Type& e : spec.exceptions)
            exceptions.push_back(e.getTypeLibType());
        typelib_typedescription_newInterfaceMethod(&desc, position, name.handle(), spec.type.getTypeLibType(),
                                                   static_cast<sal_Int32>(params.size()), params.data(),
                                                   static_cast<sal_Int32>(exceptions.size()), exceptions.data());
    }
    typelib_typedescription_register(&desc);
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_typedescriptionreference_new(&ref, desc->eTypeClass, name.handle());
    return ref;
}
} // namespace

zvq::uno::Type describeInterface(const char* name, const std::vector<zvq::uno::Type>& bases,
                                 const std::vector<MemberSpec>& members)
{
    // Held from the check to the registration, so that two threads cannot both find the interface
    // undescribed and build it twice.
    osl::MutexGuard guard(*osl::Mutex::getGlobalMutex());
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_static_type_init(&ref, typelib_TypeClass_INTERFACE, name);
    // A description is already there, so a repeated call returns the same type and ignores the
    // bases and members passed.
    if (ref->pType.load())
        return zvq::uno::Type(ref);
    // Own members continue the numbering of the bases: with 7 inherited members the first gets
    // position 7, the next 8. The order of the list is therefore part of the interface.
    sal_Int32 position = baseMemberCount(bases);
    std::vector<typelib_TypeDescriptionReference*> refs;
    for (const MemberSpec& member : members)
        refs.push_back(describeMember(name, member, position++));
    std::vector<typelib_TypeDescriptionReference*> baseRefs;
    for (const zvq::uno::Type& base : bases)
        baseRefs.push_back(base.getTypeLibType());
    typelib_InterfaceTypeDescription* desc = nullptr;
    typelib_typedescription_newMIInterface(&desc, ref->pTypeName, static_cast<sal_Int32>(baseRefs.size()),
                                           baseRefs.data(), static_cast<sal_Int32>(refs.size()), refs.data());
    typelib_typedescription_register(&desc);
    return zvq::uno::Type(ref);
}

// Does nothing for a type without a description or with member names already set, so only the
// first successful call counts.
void describeFields(const zvq::uno::Type& type, const std::vector<FieldSpec>& fields)
{
    typelib_TypeDescription* desc = type.getTypeLibType()->pType.load();
    if (!desc || desc->ppMemberNames)
        return;
    // The arrays run in parallel: index i in each of them belongs to the same field.
    std::vector<typelib_TypeDescriptionReference*> types;
    std::vector<rtl::OUString> names;
    std::vector<rtl_uString*> handles;
    std::vector<sal_Int32> offsets;
    for (const FieldSpec& field : fields)
    {
        types.push_back(field.type.getTypeLibType());
        names.push_back(rtl::OUString::createFromAscii(field.name));
        offsets.push_back(field.offset);
    }
    // Handles are taken in a second loop, when the vector of names no longer grows; the names must
    // outlive the call below.
    for (const rtl::OUString& n : names)
        handles.push_back(n.handle());
    typelib_typedescription_setMembers(desc, static_cast<sal_Int32>(fields.size()), types.data(), handles.data(),
                                       offsets.data());
}
} // namespace cppu::detail
