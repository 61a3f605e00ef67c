/*
 * Supplies the runtime types of the records and interfaces declared in Linguistic2.hpp. Each is
 * made on the first call of its static_type and kept in a function-local static, whose
 * initialisation the language guards against concurrent calls. Derived types name their base's
 * type, which is therefore made before them, and list only the operations they add.
 */
#include "platform/componentrt/Linguistic2.hpp"

#include "platform/componentrt/ValueType.hpp"

namespace com::kelt::varn::linguistic2
{
using cppu::detail::interfaceType;
using cppu::detail::valueType;

const Type& SingleProofreadingError::static_type()
{
    // Making the type needs no instance; the struct is given as a template argument and the name
    // as text.
    static const Type type = valueType<SingleProofreadingError>(typelib_TypeClass_STRUCT,
                                                                "com.kelt.varn.linguistic2.SingleProofreadingError");
    return type;
}

const Type& ParagraphCheckResult::static_type()
{
    static const Type type =
        valueType<ParagraphCheckResult>(typelib_TypeClass_STRUCT, "com.kelt.varn.linguistic2.ParagraphCheckResult");
    return type;
}

const Type& LinguEvent::static_type()
{
    // The third argument names the base record. It has to match the C++ base of LinguEvent, from
    // which Source is inherited.
    static const Type type = valueType<LinguEvent>(typelib_TypeClass_STRUCT, "com.kelt.varn.linguistic2.LinguEvent",
                                                   &lang::EventObject::static_type());
    return type;
}

const Type& XSupportedLocales::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.linguistic2.XSupportedLocales", XInterface::static_type(),
                                           {"getSupportedLocales", "supportsLocale"});
    return type;
}

const Type& XProofreader::static_type()
{
    // The base is XSupportedLocales, not XInterface, so getSupportedLocales and supportsLocale are
    // left out of the list. The four names keep the order of the virtual functions in the class.
    static const Type type =
        interfaceType("com.kelt.varn.linguistic2.XProofreader", XSupportedLocales::static_type(),
                      {"actsAsSpellChecker", "proofreadParagraph", "ignoreRuleId", "clearIgnoredRules"});
    return type;
}

const Type& LinguEventListener::static_type()
{
    // The base comes from the lang namespace and already names onSourceDisposed.
    static const Type type = interfaceType("com.kelt.varn.linguistic2.LinguEventListener",
                                           lang::XEventListener::static_type(), {"notifyLinguEvent"});
    return type;
}

const Type& XLinguServiceEventBroadcaster::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.linguistic2.XLinguServiceEventBroadcaster",
                                           XInterface::static_type(), {"addLinguListener", "removeLinguListener"});
    return type;
}

const Type& XSpellAlternatives::static_type()
{
    static const Type type = interfaceType("com.kelt.varn.linguistic2.XSpellAlternatives", XInterface::static_type(),
                                           {"getAlternatives"});
    return type;
}

const Type& XSpellChecker::static_type()
{
    // Shares its base type with XProofreader, so both refer to the one XSupportedLocales type
    // object.
    static const Type type = interfaceType("com.kelt.varn.linguistic2.XSpellChecker", XSupportedLocales::static_type(),
                                           {"isValid", "spell"});
    return type;
}

const Type& XNumberText::static_type()
{
    // A single operation still goes in as a braced list, the form interfaceType takes for all the
    // interfaces here.
    static const Type type =
        interfaceType("com.kelt.varn.linguistic2.XNumberText", XInterface::static_type(), {"getNumberText"});
    return type;
}
} // namespace com::kelt::varn::linguistic2
