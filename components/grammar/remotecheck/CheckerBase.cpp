/*
 * Turns one paragraph into a list of proofreading errors by asking a server through the derived
 * checker's hooks. proofreadParagraph builds the request, answerFor takes the list from the cache
 * or from sendRequest and parseResponse, and ignored rules are removed last, so cached lists stay
 * unfiltered. Shared state is read and written in short locked blocks, with the lock given up
 * before the HTTP post. The configuration node is opened on first use, which also registers a
 * listener; a change there resets locales, back-off and cache, then asks for a new check.
 */
#include "components/grammar/remotecheck/CheckerBase.hpp"

#include "components/grammar/remotecheck/ConfigurationListener.hpp"

#include "components/grammar/ProofreadAgain.hpp"

#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/LanguageTag.hpp"
#include "platform/componentrt/Linguistic.hpp"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>

namespace lingucomponent::remote
{
namespace
{
using LinguLock = osl::Guard<osl::Mutex>;
using com::kelt::varn::util::XChangesNotifier;
using zvq::uno::XInterface;

sal_Int64 steadyNanoseconds()
{
    // A steady clock does not jump when the system time is set, so the back-off is neither cut
    // short nor stretched.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The object behind a listener, as its base interface.
XInterface* identityOf(const Reference<linguistic2::LinguEventListener>& listener)
{
    // One object can be reached through several interface pointers with different addresses.
    // Querying for the base interface gives the same pointer for the same object, so these results
    // can be compared.
    return Reference<XInterface>(listener, zvq::uno::UNO_QUERY).get();
}

void addProperty(linguistic2::SingleProofreadingError& error, const OUString& name, const zvq::uno::Any& value)
{
    // The sequence is rebuilt through a vector to grow by one; properties already on the record
    // keep their order and the new one comes last.
    std::vector<PropertyValue> properties(error.Properties.begin(), error.Properties.end());
    properties.push_back(PropertyValue{name, 0, value, com::kelt::varn::beans::PropertyState::DIRECT_VALUE});
    error.Properties = Sequence<PropertyValue>(properties.data(), static_cast<sal_Int32>(properties.size()));
}
} // namespace

CheckerBase::CheckerBase(OUString configurationPath)
    : m_configurationPath(std::move(configurationPath)), m_clock(steadyNanoseconds)
{
}

CheckerBase::~CheckerBase()
{
    // The listener exists only if the node was opened and could notify, so a checker that was
    // never used has nothing to undo.
    if (!m_configurationListener.is())
        return;
    // An exception that left a destructor would end the process, so a failure to unregister stops
    // here.
    try
    {
        Reference<XChangesNotifier> notifier(m_configurationAccess, zvq::uno::UNO_QUERY);
        if (notifier.is())
            notifier->removeChangesListener(m_configurationListener);
    }
    catch (const zvq::uno::Exception&)
    {
        // the node went first: nothing left to unregister from
    }
}

void CheckerBase::onConfigurationChanged() {}

void CheckerBase::setClock(Clock clock)
{
    LinguLock lock(linguistic::GetLinguMutex());
    m_clock = std::move(clock);
}

void CheckerBase::ensureConfigurationAccess()
{
    if (m_configurationOpened)
        return;
    // Set before the attempt, so a node that cannot be opened is tried once and not again on each
    // paragraph.
    m_configurationOpened = true;
    try
    {
        auto provider =
            com::kelt::varn::configuration::theDefaultProvider::get(comphelper::getProcessComponentContext());
        const com::kelt::varn::beans::NamedValue nodePath{u"nodepath", zvq::uno::Any(m_configurationPath)};
        m_configurationAccess.set(provider->createInstanceWithArguments(
                                      u"com.kelt.varn.configuration.ConfigurationAccess", {zvq::uno::Any(nodePath)}),
                                  zvq::uno::UNO_QUERY);
        Reference<XChangesNotifier> notifier(m_configurationAccess, zvq::uno::UNO_QUERY);
        if (notifier.is())
        {
            // The listener gets the checker as a plain interface and keeps only a weak reference.
            // The member here is needed to name the same listener again when the destructor
            // removes it.
            m_configurationListener = new ConfigurationListener(self());
            notifier->addChangesListener(m_configurationListener);
        }
    }
    catch (const zvq::uno::Exception&)
    {
        // no node: the checker works on without hearing of changes
    }
}

Sequence<Locale> CheckerBase::getSupportedLocales()
{
    LinguLock lock(linguistic::GetLinguMutex());
    ensureConfigurationAccess();
    // An empty list counts as not built yet, so a checker without configured tags asks its hook
    // again on each call. Once there is a locale, the list stays until the configuration changes.
    if (m_supportedLocales.getLength() == 0)
    {
        std::vector<Locale> locales;
        for (const OUString& tag : getLocaleTags())
            locales.push_back(LanguageTag::convertToLocale(tag, false));
        m_supportedLocales = Sequence<Locale>(locales.data(), static_cast<sal_Int32>(locales.size()));
    }
    return m_supportedLocales;
}

bool CheckerBase::supportsLocale(const Locale& locale)
{
    if (!isServiceEnabled())
        return false;
    // The comparison is on the whole locale, variant included: fr-BE does not match a locale that
    // differs only in its variant.
    const auto locales = getSupportedLocales();
    return std::find(locales.begin(), locales.end(), locale) != locales.end();
}

bool CheckerBase::actsAsSpellChecker() { return false; }

linguistic2::ParagraphCheckResult
CheckerBase::proofreadParagraph(const OUString& documentIdentifier, const OUString& text, const Locale& locale,
                                sal_Int32 startOfSentence, sal_Int32 suggestedEndOfSentence,
                                const Sequence<PropertyValue>&)
{
    linguistic2::ParagraphCheckResult result;
    result.DocumentIdentifier = documentIdentifier;
    result.Text = text;
    result.ParagraphLocale = locale;
    result.StartOfSentence = startOfSentence;
    // The default answer: no errors and the caller's own sentence end. The early return below
    // hands it back as it is.
    result.EndOfSentence = result.StartOfNextSentence = suggestedEndOfSentence;
    result.Proofreader = this;
    // The call for start 0 covers the whole paragraph, so a later start has nothing left to check.
    // With start 5 and suggested end 7 the result ends at 7 and no request is made.
    if (text.isEmpty() || startOfSentence != 0)
        return result;
    // From here on the whole paragraph counts as done, even if the checker is disabled or the
    // server fails, so the caller moves past it. A text of 12 units gives 12 for both ends.
    result.EndOfSentence = result.StartOfNextSentence = text.getLength();
    {
        LinguLock lock(linguistic::GetLinguMutex());
        // Opened here too, so that a checker whose locales were never asked for still hears of
        // configuration changes.
        ensureConfigurationAccess();
    }
    if (!isServiceEnabled())
        return result;
    const auto request = buildRequest(text, locale);
    if (!request)
        return result;
    ErrorList errors = answerFor(*request, text, locale);
    {
        LinguLock lock(linguistic::GetLinguMutex());
        // Filtering after the cache lookup lets a newly ignored rule take effect on cached
        // paragraphs, and lets a cleared one come back without another request.
        std::erase_if(errors, [&](const auto& error) { return m_ignoredRules.count(error.RuleIdentifier) != 0; });
    }
    result.Errors = Sequence<linguistic2::SingleProofreadingError>(errors.data(), static_cast<sal_Int32>(errors.size()));
    return result;
}

// The cached list for the request's body, or the parsed answer of the server, cached.
ErrorList CheckerBase::answerFor(const linguistic::http::Request& request, const OUString& text, const Locale& locale)
{
    {
        LinguLock lock(linguistic::GetLinguMutex());
        if (auto cached = m_cache.find(request.body))
            return std::move(*cached);
    }
    // The lock is released by now, so a slow server does not block other threads. Two threads that
    // miss on the same body both ask, and the later store replaces the earlier list.
    const auto response = sendRequest(request);
    // A failure is returned as no errors and is not stored, so the same text is asked about again
    // next time.
    if (!response.success || response.status != 200 || response.body.isEmpty())
        return {};
    ErrorList errors = parseResponse(response.body, text, locale);
    LinguLock lock(linguistic::GetLinguMutex());
    // The cache gets a copy, because the caller filters the returned list.
    m_cache.store(request.body, errors);
    return errors;
}

linguistic::http::Response CheckerBase::sendRequest(const linguistic::http::Request& request)
{
    {
        LinguLock lock(linguistic::GetLinguMutex());
        // The deadline starts at 0, which lets the first request through. After a failure at 5 s
        // it is 35 s: a request just before that is skipped, one at exactly 35 s is sent. A
        // skipped request returns here and does not move the deadline.
        if (m_clock() < m_backOffDeadline)
        {
            linguistic::http::Response skipped;
            skipped.error = "not asked: the server did not answer a moment ago";
            return skipped;
        }
    }
    auto response = linguistic::http::post(request);
    // Status 0 means that no HTTP status came back. A server that answers with an error such as
    // 503 is alive and sets no back-off.
    if (!response.success && response.status == 0)
    {
        LinguLock lock(linguistic::GetLinguMutex());
        m_backOffDeadline = m_clock() + BackOffNanoseconds;
    }
    return response;
}

void CheckerBase::ignoreRuleId(const OUString& ruleIdentifier, const Locale&)
{
    LinguLock lock(linguistic::GetLinguMutex());
    // Errors may carry an empty rule id; ignoring that id would hide all of them at once, so it is
    // not taken.
    if (!ruleIdentifier.isEmpty())
        m_ignoredRules.insert(ruleIdentifier);
}

void CheckerBase::clearIgnoredRules()
{
    LinguLock lock(linguistic::GetLinguMutex());
    m_ignoredRules.clear();
}

bool CheckerBase::addLinguListener(const Reference<linguistic2::LinguEventListener>& listener)
{
    LinguLock lock(linguistic::GetLinguMutex());
    if (!listener.is())
        return false;
    // Duplicates are found by object identity, so a listener added through another interface is
    // refused and is not called twice.
    XInterface* identity = identityOf(listener);
    if (std::any_of(m_listeners.begin(), m_listeners.end(),
                    [&](const auto& known) { return identityOf(known) == identity; }))
        return false;
    m_listeners.push_back(listener);
    return true;
}

bool CheckerBase::removeLinguListener(const Reference<linguistic2::LinguEventListener>& listener)
{
    LinguLock lock(linguistic::GetLinguMutex());
    if (!listener.is())
        return false;
    XInterface* identity = identityOf(listener);
    auto found = std::find_if(m_listeners.begin(), m_listeners.end(),
                              [&](const auto& known) { return identityOf(known) == identity; });
    if (found == m_listeners.end())
        return false;
    m_listeners.erase(found);
    return true;
}

bool CheckerBase::supportsService(const OUString& serviceName) { return cppu::supportsService(this, serviceName); }

Sequence<OUString> CheckerBase::getSupportedServiceNames() { return {u"com.kelt.varn.linguistic2.Proofreader"}; }

Sequence<PropertyValue> CheckerBase::getPropertyValues()
{
    if (isServiceEnabled())
        return getServiceProperties();
    return {PropertyValue{u"IsReachable", 0, zvq::uno::Any(false), com::kelt::varn::beans::PropertyState::DIRECT_VALUE}};
}

void CheckerBase::setPropertyValues(const Sequence<PropertyValue>&) {}

// Settings decide the locales, the server and the answers, so what was derived from them is
// dropped under one lock. Ignored rules are kept. The broadcast follows after the lock is
// released, when a new check already finds the reset state.
void CheckerBase::handleConfigurationChange()
{
    {
        LinguLock lock(linguistic::GetLinguMutex());
        m_supportedLocales = {};
        // New settings may name another server, so it is asked at once and the rest of the
        // back-off is dropped.
        m_backOffDeadline = 0;
        // The hook runs with the linguistic mutex held, so an override should be short and make no
        // HTTP request.
        onConfigurationChanged();
        m_cache.clear();
    }
    broadcastProofreadAgain();
}

void CheckerBase::broadcastProofreadAgain() { grammarcheck::broadcastProofreadAgain(self(), m_listeners); }

void CheckerBase::setLineColor(linguistic2::SingleProofreadingError& error, sal_Int32 colour)
{
    addProperty(error, u"LineColor", zvq::uno::Any(colour));
}

void CheckerBase::setFullCommentURL(linguistic2::SingleProofreadingError& error, const OUString& url)
{
    addProperty(error, u"FullCommentURL", zvq::uno::Any(url));
}

void CheckerBase::fillSuggestions(linguistic2::SingleProofreadingError& error, const boost::property_tree::ptree& node,
                                  std::optional<std::string_view> member)
{
    constexpr std::size_t MaxSuggestions = 10;
    std::vector<OUString> suggestions;
    for (const auto& child : node)
    {
        if (suggestions.size() == MaxSuggestions)
            break;
        // The member is a property tree path, in which a dot goes one level down: "item.name"
        // reads name inside item. A child without it gives an empty suggestion that still counts
        // towards the ten.
        const std::string value =
            member ? child.second.get<std::string>(std::string(*member), std::string()) : child.second.data();
        suggestions.push_back(OUString::fromUtf8(value));
    }
    // Replaces earlier suggestions, so an empty node leaves the record with none.
    error.Suggestions = Sequence<OUString>(suggestions.data(), static_cast<sal_Int32>(suggestions.size()));
}
} // namespace lingucomponent::remote
