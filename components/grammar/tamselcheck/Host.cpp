/*
 * Answers the questions of rule programs by passing them to the spell checker and number-text
 * services or to compiled ICU matchers, turning service exceptions into empty, false or null
 * answers. Analyses, stems, generated forms and suggestions go through spellQuery; all but the
 * generated forms are then cached by language tag and word. Morphology patterns are compiled and
 * kept by the host, while table expressions are kept in the current rule set, so setCurrentRuleSet
 * has to come before tableRegex. A pattern that the deadline puts off is remembered, and its next
 * attempt runs without regard to the deadline.
 */
#include "components/grammar/tamselcheck/Host.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/MatchText.hpp"
#include "components/grammar/tamselcheck/Measurement.hpp"
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/LanguageTag.hpp"

namespace tamsel
{
namespace linguistic2 = com::kelt::varn::linguistic2;
using zvq::uno::Reference;

namespace
{
OUString tagOf(const Locale& locale) { return LanguageTag(locale).getBcp47(true); }

// Programs may build a new pattern for every word; the compiled ones kept are bounded.
constexpr std::size_t MaxPatternMatchers = 256;

// Words go into XML query texts, so markup characters in them must not end the element.
OUString escaped(const OUString& word)
{
    // One pass over the source units, so the ampersand of an entity just written is not escaped
    // again: "a<b" becomes "a&lt;b".
    std::u16string out;
    for (char16_t unit : word.view())
    {
        switch (unit)
        {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        default: out += unit;
        }
    }
    return OUString(out);
}

template <class I> Reference<I> obtain(const char16_t* name)
{
    try
    {
        return cppu::createService<I>(comphelper::getProcessComponentContext(), name);
    }
    catch (const zvq::uno::Exception&)
    {
        return {};
    }
}

// The analyses in a spell checker answer: each text before a "</a>".
std::vector<OUString> splitAnalyses(std::u16string_view answer)
{
    // Opening tags stay in the pieces and text after the last end tag is dropped:
    // "<a>x</a><a>y</a>z" gives "<a>x" and "<a>y".
    std::vector<OUString> analyses;
    constexpr std::u16string_view End = u"</a>";
    for (std::size_t at = answer.find(End); at != std::u16string_view::npos; at = answer.find(End))
    {
        analyses.emplace_back(answer.substr(0, at));
        answer.remove_prefix(at + End.size());
    }
    return analyses;
}

// The text an affix-only test examines: "\1" and what follows the last stem or part marker.
OUString affixText(const OUString& analysis)
{
    const sal_Int32 stem = analysis.lastIndexOf(u"st:");
    const sal_Int32 part = analysis.lastIndexOf(u"po:");
    if (stem < 0 && part < 0)
        return analysis;
    // A missing marker is -1, so the maximum picks the later one present; both are three units
    // long. In "po:verb st:walk is:past" the markers are at 0 and 8, so the copy starts at 11 and
    // the result is "\1walk is:past".
    const sal_Int32 after = std::max(stem, part) + 3;
    return OUString(u"\\1" + analysis.copy(after)).trim();
}
} // namespace

CheckerHost::CheckerHost() = default;
CheckerHost::~CheckerHost()
{
    // The compile origin is a view of the rule set's url, so it must not stay set after this host.
    // A host without a rule set leaves the thread's origin alone.
    if (m_currentRuleSet)
        setCompileOrigin({});
}

const Reference<linguistic2::XSpellChecker>& CheckerHost::spellChecker()
{
    if (!m_spellCheckerTried)
    {
        // Set before the attempt: a service that could not be created is not asked for again in
        // this host's life.
        m_spellCheckerTried = true;
        m_spellChecker = obtain<linguistic2::XSpellChecker>(u"com.kelt.varn.linguistic2.SpellChecker");
    }
    return m_spellChecker;
}

// The query takes the place of the word in an ordinary spell() call, and the answer comes back as
// its alternatives. No service, no answer and an exception all read as an empty list.
std::vector<OUString> CheckerHost::spellQuery(const Locale& locale, const OUString& query)
{
    const auto& checker = spellChecker();
    if (!checker.is())
        return {};
    try
    {
        Reference<linguistic2::XSpellAlternatives> answer = checker->spell(query, locale, {});
        if (!answer.is())
            return {};
        const auto alternatives = answer->getAlternatives();
        return std::vector<OUString>(alternatives.begin(), alternatives.end());
    }
    catch (const zvq::uno::Exception&)
    {
        return {};
    }
}

bool CheckerHost::isWordValid(const Locale& locale, const OUString& word)
{
    // The call to spellChecker() also fills m_spellChecker, which is used directly below.
    if (word.isEmpty() || !spellChecker().is())
        return false;
    try
    {
        return m_spellChecker->isValid(word, locale, {});
    }
    catch (const zvq::uno::Exception&)
    {
        return false;
    }
}

// The matcher belongs to the cache and a later call may evict it, so the pointer must not be kept
// across calls. Null means refused, not compiling or not yet compiled.
icu::RegexMatcher* CheckerHost::patternMatcher(const OUString& pattern)
{
    // A pattern too long to compile is known by its first units and one more, so that the one
    // refusal kept does not hold a copy of all of it.
    const std::u16string_view key = pattern.view().substr(0, CompileLimits::Length + 1);
    // Overlong patterns with the same beginning share a key, which does no harm as all are
    // refused; the extra unit keeps that key apart from any pattern within the limit.
    auto found = m_patternMatchers.find(key);
    // A null entry is a settled refusal, returned without reading the pattern again.
    if (found != m_patternMatchers.end())
        return found->second.get();
    const auto putOff = m_putOffPatterns.find(key);
    const bool wasPutOff = putOff != m_putOffPatterns.end();
    if (wasPutOff)
        m_putOffPatterns.erase(putOff);
    Settling settling;
    auto matcher = makeMatcher(pattern.view(), 0, &settling, wasPutOff);
    // Kept from compiling by the paragraph's deadline: asked for again in a later paragraph, or
    // compiled first in the next.
    if (settling == Settling::PutOff && m_putOffPatterns.size() < MaxPatternMatchers)
        m_putOffPatterns.emplace(key);
    // An unsettled pattern is not cached as null, or it would count as refused for good.
    if (settling != Settling::Settled)
        return nullptr;
    // Evicts the first pattern in key order, not the oldest, before inserting, so the map never
    // exceeds the bound.
    if (m_patternMatchers.size() >= MaxPatternMatchers)
        m_patternMatchers.erase(m_patternMatchers.begin());
    return m_patternMatchers.emplace(OUString(key), std::move(matcher)).first->second.get();
}

// The reference stays valid while other words are added, since map nodes do not move and entries
// are not erased. Empty answers are cached too, even those that come from a failure.
const std::vector<OUString>& CheckerHost::analyses(const Locale& locale, const OUString& word)
{
    CacheKey key{tagOf(locale), word};
    auto found = m_analyses.find(key);
    if (found != m_analyses.end())
        return found->second;
    auto answer = spellQuery(locale, u"<?xml?><query type='analyze'><word>" + escaped(word) + u"</word></query>");
    std::vector<OUString> analyses = answer.empty() ? std::vector<OUString>() : splitAnalyses(answer.front());
    return m_analyses.emplace(std::move(key), std::move(analyses)).first->second;
}

// Without all, the first analysis that matches gives the result. With all, each must match and the
// last one's match is returned: matches "a" and "b" give "a" without it and "b" with it, and one
// analysis without a match gives an empty text.
OUString CheckerHost::analyzeWord(const Locale& locale, const OUString& word, const OUString& pattern, bool all,
                                  bool affixOnly)
{
    if (word.isEmpty())
        return {};
    icu::RegexMatcher* matcher = patternMatcher(pattern);
    if (!matcher)
        return {};
    OUString result;
    for (const OUString& analysis : analyses(locale, word))
    {
        const OUString examined = affixOnly ? affixText(analysis) : analysis;
        // Fresh for each analysis, because ICU calls do nothing once the status holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        resetOn(*matcher, examined.view());
        if (findNext(*matcher, status))
        {
            result = OUString(toU16(matcher->group(0, status)));
            if (!all)
                return result;
        }
        else if (all)
            return {};
    }
    return result;
}

OUString CheckerHost::convertMeasurement(const OUString& number, const OUString& fromUnit, const OUString& toUnit,
                                         const OUString& suffix, const OUString& decimalSeparator,
                                         const OUString& thousandsSeparator, bool fractions)
{
    // The qualification matters: the bare name would find this member and recurse without end.
    return OUString(tamsel::convertMeasurement(number, fromUnit, toUnit, suffix, decimalSeparator,
                                               thousandsSeparator, fractions));
}

std::vector<OUString> CheckerHost::stemWord(const Locale& locale, const OUString& word)
{
    if (word.isEmpty())
        return {};
    CacheKey key{tagOf(locale), word};
    auto found = m_stems.find(key);
    if (found == m_stems.end())
        found = m_stems
                    .emplace(key, spellQuery(locale, u"<?xml?><query type='stem'><word>" + escaped(word) +
                                                         u"</word></query>"))
                    .first;
    return found->second;
}

// Asks the spell checker on each call: the answer depends on two words, which the one-word cache
// key could not tell apart.
std::vector<OUString> CheckerHost::generateWord(const Locale& locale, const OUString& word, const OUString& example)
{
    if (word.isEmpty())
        return {};
    return spellQuery(locale, u"<?xml?><query type='generate'><word>" + escaped(word) + u"</word><word>" +
                                  escaped(example) + u"</word></query>");
}

OUString CheckerHost::suggestWord(const Locale& locale, const OUString& word)
{
    if (word.isEmpty())
        return {};
    CacheKey key{tagOf(locale), word};
    auto found = m_suggestions.find(key);
    if (found != m_suggestions.end())
        return found->second;
    std::u16string joined;
    bool first = true;
    // Sent as a plain word behind an underscore, not as XML, so it is not escaped. Alternatives
    // "the" and "ten" are joined as "the\nten".
    for (const OUString& alternative : spellQuery(locale, u"_" + word))
    {
        if (!first)
            joined += u'\n';
        joined += alternative.view();
        first = false;
    }
    return m_suggestions.emplace(std::move(key), OUString(joined)).first->second;
}

OUString CheckerHost::numberText(const OUString& number, const OUString& languageTag)
{
    if (!m_numberTextTried)
    {
        m_numberTextTried = true;
        m_numberText = obtain<linguistic2::XNumberText>(u"com.kelt.varn.linguistic2.NumberText");
    }
    if (!m_numberText.is())
        return {};
    try
    {
        return m_numberText->getNumberText(number, LanguageTag::convertToLocale(languageTag, true));
    }
    catch (const zvq::uno::Exception&)
    {
        return {};
    }
}

// Compiles a table's expression on its first request and keeps it in the rule set's slot. Null
// also answers a missing rule set, an index out of range and a table of another kind.
icu::RegexMatcher* CheckerHost::tableRegex(std::uint32_t table)
{
    if (!m_currentRuleSet || table >= m_currentRuleSet->file->tableCount())
        return nullptr;
    auto& slots = m_currentRuleSet->tableExpressions;
    if (slots.empty())
        slots.resize(m_currentRuleSet->file->tableCount());
    TableExpression& slot = slots[table];
    if (!slot.compiled)
    {
        const TableDescriptor descriptor = m_currentRuleSet->file->table(table);
        if (descriptor.kind != Expression)
            return nullptr;
        const auto pattern = patternText(*m_currentRuleSet->file, descriptor.location);
        // Starts as settled for the case that no pattern text is found: makeMatcher is then not
        // called, and the slot stays null for good.
        Settling settling = Settling::Settled;
        slot.matcher = pattern ? makeMatcher(*pattern, descriptor.flags, &settling, slot.putOff) : nullptr;
        // Kept from compiling by the paragraph's deadline: compiled on a later request, or first
        // in the next paragraph.
        slot.compiled = settling == Settling::Settled;
        if (settling == Settling::PutOff)
        {
            // Makes the next attempt pass putOff to makeMatcher, which then ignores the deadline
            // and settles the slot.
            slot.putOff = true;
            m_currentRuleSet->putOffTables.push_back(table);
        }
    }
    return slot.matcher.get();
}

void CheckerHost::compilePutOff()
{
    // A copy, because patternMatcher erases each pattern from the member set while still reading
    // the text passed to it.
    const std::set<OUString, std::less<>> putOff = m_putOffPatterns;
    for (const OUString& pattern : putOff)
        patternMatcher(pattern);
}

void CheckerHost::setCurrentRuleSet(RuleSet* ruleSet)
{
    // Neither the rule set nor its url is copied: both must outlive this setting, or be replaced
    // here by null first. The origin is kept per thread, so this has to run on the checking
    // thread.
    m_currentRuleSet = ruleSet;
    setCompileOrigin(ruleSet ? ruleSet->url.view() : std::u16string_view());
}
} // namespace tamsel
