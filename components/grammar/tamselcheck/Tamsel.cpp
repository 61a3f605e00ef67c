/*
 * Answers the office's proofreading calls by running the rule set of a paragraph's locale over the
 * text and returning the errors found. The call for the start of a paragraph checks all of it at
 * once, and calls for later sentences return no errors. Rule sets are opened by the first check or
 * display name request that needs them, and ignored rule identifiers are handed to each check. A
 * configuration change first rereads the options and then notifies the registered listeners.
 */
#include "components/grammar/tamselcheck/Tamsel.hpp"

#include "components/grammar/tamselcheck/CheckLog.hpp"
#include "components/grammar/tamselcheck/Matching.hpp"

#include "components/grammar/ProofreadAgain.hpp"

#include "platform/componentrt/Linguistic.hpp"

#include <algorithm>
#include <mutex>
#include <string>

namespace tamsel
{
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::XInterface;

namespace
{
using LinguLock = osl::Guard<osl::Mutex>;

// Identical: both empty, or the same object behind the base interface.
bool identical(const Reference<linguistic2::LinguEventListener>& a,
               const Reference<linguistic2::LinguEventListener>& b)
{
    // With at least one side empty, the two are identical only if both are.
    if (!a.is() || !b.is())
        return a.is() == b.is();
    try
    {
        // One object can be reached through several interface pointers with different addresses;
        // only the pointers queried for the base interface can be compared for identity.
        return Reference<XInterface>(a, zvq::uno::UNO_QUERY).get() == Reference<XInterface>(b, zvq::uno::UNO_QUERY).get();
    }
    catch (const zvq::uno::RuntimeException&)
    {
        // An object that fails the query counts as different, so it can neither block a
        // registration nor be removed by this comparison.
        return false;
    }
}

// Once for a paragraph whose check a reading of the clock cut short, or whose time passed the
// deadline all the same (in a last step that no reading followed).
void logPastDeadline(const RuleSet& ruleSet, sal_Int32 length, Deadline& deadline)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Taken before the clock is read once more below, so the wording of the message tells what
    // happened during the check and not what this last reading found.
    const bool cut = deadline.cut();
    deadline.passed();
    // A check that used exactly its allowance is logged as well: 500 ms of 500 ms is not less, so
    // it is reported as "took".
    if (!cut && deadline.elapsed() < deadline.allowed())
        return;
    const std::string file(rtl::OUStringToOString(ruleSet.url, RTL_TEXTENCODING_UTF8).view());
    logWarning("paragraph of " + std::to_string(length) + " units " + (cut ? "cut short after " : "took ") +
               std::to_string(duration_cast<milliseconds>(deadline.elapsed()).count()) + " ms of " +
               std::to_string(duration_cast<milliseconds>(deadline.allowed()).count()) + " ms: rule file " + file);
}
} // namespace

Tamsel::Tamsel() = default;

Tamsel::~Tamsel() = default;

Sequence<Locale> Tamsel::getSupportedLocales()
{
    LinguLock lock(linguistic::GetLinguMutex());
    return m_ruleSets.locales();
}

bool Tamsel::supportsLocale(const Locale& locale)
{
    LinguLock lock(linguistic::GetLinguMutex());
    return m_ruleSets.supports(locale);
}

bool Tamsel::actsAsSpellChecker() { return false; }

linguistic2::ParagraphCheckResult
Tamsel::proofreadParagraph(const OUString& documentIdentifier, const OUString& text, const Locale& locale,
                           sal_Int32 startOfSentence, sal_Int32 suggestedEndOfSentence,
                           const Sequence<com::kelt::varn::beans::PropertyValue>&)
{
    // Held for the whole check, so option rereads, changes to the ignored rules and other
    // paragraphs on other threads wait until it ends.
    LinguLock lock(linguistic::GetLinguMutex());
    linguistic2::ParagraphCheckResult result;
    result.DocumentIdentifier = documentIdentifier;
    result.Text = text;
    result.ParagraphLocale = locale;
    result.StartOfSentence = startOfSentence;
    result.EndOfSentence = suggestedEndOfSentence;
    result.StartOfNextSentence = suggestedEndOfSentence;
    result.Proofreader = this;
    // A later start keeps the suggested sentence end and an empty error list, since the call with
    // start 0 has already covered those sentences.
    if (startOfSentence == 0)
        checkWhole(result, text, locale);
    return result;
}

void Tamsel::checkWhole(linguistic2::ParagraphCheckResult& result, const OUString& text, const Locale& locale)
{
    // Reports the paragraph as one sentence, even where no rules exist or the text is empty. For
    // 120 units and a suggested end of 40, both positions become 120, so the caller has nothing
    // left to ask for.
    result.EndOfSentence = result.StartOfNextSentence = text.getLength();
    // Must come before the deadline is made below, so that opening a rule file and reading its
    // options do not use up the paragraph's time.
    RuleSet* ruleSet = m_ruleSets.ruleSetFor(locale, self());
    if (!ruleSet || text.isEmpty())
        return;
    CheckContext context;
    context.deadline = Deadline(m_paragraphTime, m_clock);
    context.file = ruleSet->file.get();
    context.locale = locale;
    // A view, not a copy: text has to outlive the context, which it does as the caller's argument.
    context.text = text.view();
    context.options = &ruleSet->optionBits;
    context.host = this;
    setCurrentRuleSet(ruleSet);
    std::vector<linguistic2::SingleProofreadingError> errors;
    try
    {
        errors = findErrors(*ruleSet, context, m_ignoredRules);
    }
    catch (...)
    {
        // The host must not keep the rule set of a check that has ended, so it is reset on this
        // path as well as on the normal one.
        setCurrentRuleSet(nullptr);
        throw;
    }
    setCurrentRuleSet(nullptr);
    logPastDeadline(*ruleSet, text.getLength(), context.deadline);
    result.Errors = Sequence<linguistic2::SingleProofreadingError>(errors.data(), static_cast<sal_Int32>(errors.size()));
}

void Tamsel::setParagraphTime(std::chrono::milliseconds time, Deadline::Now clock)
{
    LinguLock lock(linguistic::GetLinguMutex());
    // Takes effect with the next paragraph, as each check builds its deadline from these two
    // members.
    m_paragraphTime = time;
    m_clock = clock;
}

void Tamsel::ignoreRuleId(const OUString& ruleIdentifier, const Locale&)
{
    LinguLock lock(linguistic::GetLinguMutex());
    // The locale is not used: an ignored identifier is skipped in every language until
    // clearIgnoredRules.
    m_ignoredRules.insert(ruleIdentifier);
}

void Tamsel::clearIgnoredRules()
{
    LinguLock lock(linguistic::GetLinguMutex());
    m_ignoredRules.clear();
}

bool Tamsel::addLinguListener(const Reference<linguistic2::LinguEventListener>& listener)
{
    LinguLock lock(linguistic::GetLinguMutex());
    if (!listener.is())
        return false;
    // A listener is held once at most, so a single removal is enough to drop it.
    for (const auto& known : m_listeners)
        if (identical(known, listener))
            return false;
    m_listeners.push_back(listener);
    return true;
}

bool Tamsel::removeLinguListener(const Reference<linguistic2::LinguEventListener>& listener)
{
    LinguLock lock(linguistic::GetLinguMutex());
    auto found = std::find_if(m_listeners.begin(), m_listeners.end(),
                              [&](const auto& known) { return identical(known, listener); });
    if (found == m_listeners.end())
        return false;
    m_listeners.erase(found);
    return true;
}

OUString Tamsel::getDisplayName(const Locale& locale)
{
    LinguLock lock(linguistic::GetLinguMutex());
    // Asking for the name opens and configures the rule file if no check has done so yet; without
    // rules for the locale the general name is given.
    RuleSet* ruleSet = m_ruleSets.ruleSetFor(locale, self());
    return ruleSet ? ruleSet->file->displayName() : OUString(u"Tamsel");
}

OUString Tamsel::getImplementationName() { return u"zvq.lingu.Tamsel"; }

bool Tamsel::supportsService(const OUString& serviceName) { return cppu::supportsService(this, serviceName); }

Sequence<OUString> Tamsel::getSupportedServiceNames() { return {u"com.kelt.varn.linguistic2.Proofreader"}; }

void Tamsel::optionsChanged()
{
    {
        LinguLock lock(linguistic::GetLinguMutex());
        // The new bits are in place before the listeners are told, so a paragraph checked again in
        // response already follows the changed options.
        m_ruleSets.rereadOptions(self());
    }
    proofreadAgain();
}

void Tamsel::proofreadAgain() { grammarcheck::broadcastProofreadAgain(self(), m_listeners); }
} // namespace tamsel

extern "C" __attribute__((visibility("default"))) zvq::uno::XInterface*
lingucomponent_Tamsel_get_implementation(zvq::uno::XComponentContext*, const zvq::uno::Sequence<zvq::uno::Any>&)
{
    auto* checker = new tamsel::Tamsel;
    // The caller receives a raw pointer that carries this one reference and has to release it.
    checker->acquire();
    // The cast names one base, because XInterface is inherited through several interfaces and a
    // direct conversion would be ambiguous.
    return static_cast<cppu::OWeakObject*>(checker);
}
