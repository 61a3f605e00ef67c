// lingucomponent::remote::CheckerBase: the proofreader part shared by the checkers that ask a
// remote server. It checks whole paragraphs, caches the last answers, stops asking a silent
// server for a while, drops ignored rules and tells listeners to proofread again when the
// checker's configuration node changes. The derived checker supplies six hooks. Created by a
// component factory and called from any thread: members are touched only under the office
// core's linguistic mutex, which is never held during an HTTP exchange.
#pragma once

#include "components/grammar/remotecheck/ResultCache.hpp"

#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/LinguisticHttp.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string_view>

namespace lingucomponent::remote
{
namespace linguistic2 = com::kelt::varn::linguistic2;
using com::kelt::varn::beans::PropertyValue;
using com::kelt::varn::lang::Locale;
using rtl::OUString;
using zvq::uno::Reference;
using zvq::uno::Sequence;

class CheckerBase : public cppu::WeakImplHelper<linguistic2::XProofreader, linguistic2::XLinguServiceEventBroadcaster,
                                                com::kelt::varn::lang::XServiceDisplayName,
                                                com::kelt::varn::lang::XServiceInfo,
                                                com::kelt::varn::beans::XPropertyAccess>
{
public:
    // Nanoseconds of a monotonic clock.
    using Clock = std::function<sal_Int64()>;
    static constexpr sal_Int64 BackOffNanoseconds = 30'000'000'000;

    explicit CheckerBase(OUString configurationPath);
    ~CheckerBase() override;

    // The hooks, in slot order.
    virtual bool isServiceEnabled() = 0;
    virtual std::vector<OUString> getLocaleTags() = 0;
    virtual std::optional<linguistic::http::Request> buildRequest(const OUString& text, const Locale& locale) = 0;
    virtual ErrorList parseResponse(const rtl::OString& body, const OUString& text, const Locale& locale) = 0;
    virtual Sequence<PropertyValue> getServiceProperties() = 0;
    virtual void onConfigurationChanged();

    Sequence<Locale> getSupportedLocales() override;
    bool supportsLocale(const Locale& locale) override;
    bool actsAsSpellChecker() override;
    linguistic2::ParagraphCheckResult proofreadParagraph(const OUString& documentIdentifier, const OUString& text,
                                                         const Locale& locale, sal_Int32 startOfSentence,
                                                         sal_Int32 suggestedEndOfSentence,
                                                         const Sequence<PropertyValue>& properties) override;
    void ignoreRuleId(const OUString& ruleIdentifier, const Locale& locale) override;
    void clearIgnoredRules() override;

    bool addLinguListener(const Reference<linguistic2::LinguEventListener>& listener) override;
    bool removeLinguListener(const Reference<linguistic2::LinguEventListener>& listener) override;

    bool supportsService(const OUString& serviceName) override;
    Sequence<OUString> getSupportedServiceNames() override;

    Sequence<PropertyValue> getPropertyValues() override;
    void setPropertyValues(const Sequence<PropertyValue>& values) override;

    // Called by the configuration listener: forgets what depends on the settings and asks the
    // listeners to proofread again.
    void handleConfigurationChange();

    // For tests: replaces the monotonic clock of the back-off.
    void setClock(Clock clock);

protected:
    linguistic::http::Response sendRequest(const linguistic::http::Request& request);

    static void setLineColor(linguistic2::SingleProofreadingError& error, sal_Int32 colour);
    static void setFullCommentURL(linguistic2::SingleProofreadingError& error, const OUString& url);
    // Up to ten suggestions from the node's children: each child's own value, or its member of
    // that name ("" where it has none).
    static void fillSuggestions(linguistic2::SingleProofreadingError& error, const boost::property_tree::ptree& node,
                                std::optional<std::string_view> member = std::nullopt);

private:
    void ensureConfigurationAccess();
    void broadcastProofreadAgain();
    ErrorList answerFor(const linguistic::http::Request& request, const OUString& text, const Locale& locale);
    zvq::uno::XInterface* self() { return static_cast<cppu::OWeakObject*>(this); }

    const OUString m_configurationPath;
    bool m_configurationOpened = false;
    Reference<com::kelt::varn::container::XNameAccess> m_configurationAccess;
    Reference<com::kelt::varn::util::XChangesListener> m_configurationListener;
    Sequence<Locale> m_supportedLocales;
    ResultCache m_cache;
    std::set<OUString, std::less<>> m_ignoredRules;
    std::vector<Reference<linguistic2::LinguEventListener>> m_listeners;
    sal_Int64 m_backOffDeadline = 0;
    Clock m_clock;
};
} // namespace lingucomponent::remote
