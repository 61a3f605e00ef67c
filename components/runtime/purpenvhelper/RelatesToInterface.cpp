/*
 * Decides whether values of a type can carry an interface, by descending through sequence
 * elements, base types and members until an ANY or INTERFACE turns up.
 */
#include "components/runtime/purpenvhelper/Parts.hpp"

namespace purpenv
{
namespace
{
bool relates(typelib_TypeDescriptionReference* ref)
{
    typelib_TypeDescription* type = nullptr;
    typelib_typedescriptionreference_getDescription(&type, ref);
    // Without a full description only the class stored in the reference can be judged, so a struct
    // or sequence that cannot be resolved counts as unrelated.
    if (!type)
        return ref->eTypeClass == typelib_TypeClass_ANY || ref->eTypeClass == typelib_TypeClass_INTERFACE;
    bool answer = relatesToInterface(type);
    typelib_typedescription_release(type);
    return answer;
}
} // namespace

bool relatesToInterface(typelib_TypeDescription* type)
{
    switch (type->eTypeClass)
    {
    case typelib_TypeClass_ANY:
    case typelib_TypeClass_INTERFACE:
        return true;
    case typelib_TypeClass_SEQUENCE:
        return relates(type->pElementType);
    case typelib_TypeClass_STRUCT:
    case typelib_TypeClass_EXCEPTION:
        for (sal_Int32 i = 0; i < type->nBaseTypes; ++i)
            if (relates(type->ppBaseTypes[i]))
                return true;
        for (sal_Int32 i = 0; i < type->nMembers; ++i)
            if (relates(type->ppMembers[i]))
                return true;
        return false;
    default:
        return false;
    }
}
} // namespace purpenv
