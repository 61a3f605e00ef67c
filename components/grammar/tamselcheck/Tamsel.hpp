// tamsel::Tamsel: the rule-based proofreader component. The office core creates it through the
// factory export and calls it from any thread; every operation that touches its state holds the
// process-wide linguistic lock, and event listeners are called outside it.
#pragma once

#include "components/grammar/tamselcheck/Host.hpp"
#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/Linguistic2.hpp"

#include <chrono>
#include <set>
#include <vector>

namespace tamsel
{
namespace linguistic2 = com::kelt::varn::linguistic2;

class Tamsel final
    : public cppu::WeakImplHelper<linguistic2::XProofreader, linguistic2::XLinguServiceEventBroadcaster,
                                  com::kelt::varn::lang::XServiceDisplayName, com::kelt::varn::lang::XServiceInfo>,
      public CheckerHost,
      public OptionsOwner
{
public:
    Tamsel();
    ~Tamsel() override;

    zvq::uno::Sequence<Locale> getSupportedLocales() override;
    bool supportsLocale(const Locale& locale) override;
    bool actsAsSpellChecker() override;
    linguistic2::ParagraphCheckResult
    proofreadParagraph(const OUString& documentIdentifier, const OUString& text, const Locale& locale,
                       sal_Int32 startOfSentence, sal_Int32 suggestedEndOfSentence,
                       const zvq::uno::Sequence<com::kelt::varn::beans::PropertyValue>& properties) override;
    void ignoreRuleId(const OUString& ruleIdentifier, const Locale& locale) override;
    void clearIgnoredRules() override;

    bool addLinguListener(const zvq::uno::Reference<linguistic2::LinguEventListener>& listener) override;
    bool removeLinguListener(const zvq::uno::Reference<linguistic2::LinguEventListener>& listener) override;

    OUString getDisplayName(const Locale& locale) override;

    OUString getImplementationName() override;
    bool supportsService(const OUString& serviceName) override;
    zvq::uno::Sequence<OUString> getSupportedServiceNames() override;

    void optionsChanged() override;

    // How long one paragraph's check may take, on the clock given (tests step their own); one cut
    // short reports the errors found so far.
    void setParagraphTime(std::chrono::milliseconds time, Deadline::Now clock = &Deadline::Clock::now);

private:
    void checkWhole(linguistic2::ParagraphCheckResult& result, const OUString& text, const Locale& locale);
    void proofreadAgain();
    zvq::uno::XInterface* self() { return static_cast<cppu::OWeakObject*>(this); }

    RuleSets m_ruleSets;
    std::vector<zvq::uno::Reference<linguistic2::LinguEventListener>> m_listeners;
    std::set<OUString, std::less<>> m_ignoredRules;
    std::chrono::milliseconds m_paragraphTime = Deadline::DefaultTime;
    Deadline::Now m_clock = &Deadline::Clock::now;
};
} // namespace tamsel
