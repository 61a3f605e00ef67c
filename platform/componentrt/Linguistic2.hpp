// The office core's proofreading and spelling interfaces and records of
// "com.kelt.varn.linguistic2", operations in slot order.
#pragma once

#include "platform/componentrt/Beans.hpp"

namespace com::kelt::varn::linguistic2
{
using lang::Locale;
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::Type;
using zvq::uno::XInterface;

// ParagraphCheckResult holds a reference to a proofreader, and XProofreader returns that record by
// value. The record must be complete first, so the interface is only named here.
class XProofreader;

// One finding in a checked text; ParagraphCheckResult carries a sequence of them in Errors. The
// numbers start at zero, so a default-made record marks an empty range at the start.
struct COMPONENTRT_PUBLIC SingleProofreadingError
{
    sal_Int32 ErrorStart = 0; // UTF-16 offset into the text
    sal_Int32 ErrorLength = 0;
    sal_Int32 ErrorType = 0;
    OUString RuleIdentifier;
    OUString ShortComment;
    OUString FullComment;
    Sequence<OUString> Suggestions;
    Sequence<beans::PropertyValue> Properties;
    // Equality covers the suggestions and properties too, so two findings at the same place can
    // still differ.
    bool operator==(const SingleProofreadingError&) const = default;
    static const Type& static_type();
};

// What proofreadParagraph returns. Unlike SingleProofreadingError it declares no comparison, so
// results cannot be compared with ==.
struct COMPONENTRT_PUBLIC ParagraphCheckResult
{
    OUString DocumentIdentifier;
    Reference<XInterface> FlatParagraph;
    OUString Text;
    Locale ParagraphLocale;
    // The three sentence positions default to zero, so an implementation has to set them even when
    // it finds no errors.
    sal_Int32 StartOfSentence = 0;
    sal_Int32 EndOfSentence = 0;
    sal_Int32 StartOfNextSentence = 0;
    Sequence<SingleProofreadingError> Errors;
    Sequence<beans::PropertyValue> Properties;
    Reference<XProofreader> Proofreader;
    static const Type& static_type();
};

// Flags of a LinguEvent.
inline constexpr sal_Int16 PROOFREAD_AGAIN = 8;

// Adds flags to the Source inherited from EventObject; listeners receive it through
// notifyLinguEvent.
struct COMPONENTRT_PUBLIC LinguEvent : lang::EventObject
{
    // PROOFREAD_AGAIN is the single bit 8, so it can be combined with other bits; test it with &
    // rather than ==.
    sal_Int16 EventFlags = 0;
    // The defaulted comparison includes the base, so events with equal flags but different sources
    // are unequal.
    bool operator==(const LinguEvent&) const = default;
    static const Type& static_type();
};

// The common base of XProofreader and XSpellChecker, whose implementations must therefore also
// provide these two functions.
class COMPONENTRT_PUBLIC XSupportedLocales : public XInterface
{
public:
    virtual Sequence<Locale> getSupportedLocales() = 0;
    virtual bool supportsLocale(const Locale& locale) = 0;
    static const Type& static_type();

protected:
    ~XSupportedLocales() = default;
};

class COMPONENTRT_PUBLIC XProofreader : public XSupportedLocales
{
public:
    virtual bool actsAsSpellChecker() = 0;
    // The end of the sentence is passed in as a suggestion; the returned record has its own
    // EndOfSentence and StartOfNextSentence.
    virtual ParagraphCheckResult proofreadParagraph(const OUString& documentIdentifier, const OUString& text,
                                                    const Locale& locale, sal_Int32 startOfSentence,
                                                    sal_Int32 suggestedEndOfSentence,
                                                    const Sequence<beans::PropertyValue>& properties) = 0;
    // Takes a rule together with a locale, whereas clearIgnoredRules takes neither and so cannot
    // be limited to one language.
    virtual void ignoreRuleId(const OUString& ruleIdentifier, const Locale& locale) = 0;
    virtual void clearIgnoredRules() = 0;
    static const Type& static_type();

protected:
    ~XProofreader() = default;
};

// An implementation receives both the linguistic events and the disposal notice inherited from
// XEventListener.
class COMPONENTRT_PUBLIC LinguEventListener : public lang::XEventListener
{
public:
    virtual void notifyLinguEvent(const LinguEvent& event) = 0;
    static const Type& static_type();

protected:
    ~LinguEventListener() = default;
};

class COMPONENTRT_PUBLIC XLinguServiceEventBroadcaster : public XInterface
{
public:
    // Both functions take the LinguEventListener type, so a plain XEventListener cannot be
    // registered here. The bool results let an implementation report whether the call took effect.
    virtual bool addLinguListener(const Reference<LinguEventListener>& listener) = 0;
    virtual bool removeLinguListener(const Reference<LinguEventListener>& listener) = 0;
    static const Type& static_type();

protected:
    ~XLinguServiceEventBroadcaster() = default;
};

// The result type of XSpellChecker::spell. That call may return null, so check the reference
// before asking for the alternatives.
class COMPONENTRT_PUBLIC XSpellAlternatives : public XInterface
{
public:
    virtual Sequence<OUString> getAlternatives() = 0;
    static const Type& static_type();

protected:
    ~XSpellAlternatives() = default;
};

class COMPONENTRT_PUBLIC XSpellChecker : public XSupportedLocales
{
public:
    // Properties travel with each call, as in proofreadParagraph.
    virtual bool isValid(const OUString& word, const Locale& locale,
                         const Sequence<beans::PropertyValue>& properties) = 0;
    // The alternatives for a word, or null.
    virtual Reference<XSpellAlternatives> spell(const OUString& word, const Locale& locale,
                                                const Sequence<beans::PropertyValue>& properties) = 0;
    static const Type& static_type();

protected:
    ~XSpellChecker() = default;
};

// Derives directly from XInterface, so it offers no query for supported locales, although
// getNumberText takes one.
class COMPONENTRT_PUBLIC XNumberText : public XInterface
{
public:
    virtual OUString getNumberText(const OUString& text, const Locale& locale) = 0;
    static const Type& static_type();

protected:
    ~XNumberText() = default;
};
} // namespace com::kelt::varn::linguistic2
