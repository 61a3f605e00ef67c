// tamsel::Host: what rule programs ask of the office (spelling, morphology, number words, unit
// conversion, table expressions). tamsel::CheckerHost answers through the office core's spell
// checker and number-text services, caches per language and word for its life and keeps a bounded
// number of compiled morphology patterns. Used only inside a paragraph check, under the
// linguistic lock, on the calling thread.
#pragma once

#include "platform/componentrt/Linguistic2.hpp"

#include <unicode/uversion.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

U_NAMESPACE_BEGIN
class RegexMatcher;
U_NAMESPACE_END

namespace tamsel
{
using com::kelt::varn::lang::Locale;
using rtl::OUString;

struct RuleSet;

class Host
{
public:
    virtual ~Host() = default;
    virtual bool isWordValid(const Locale& locale, const OUString& word) = 0;
    virtual OUString analyzeWord(const Locale& locale, const OUString& word, const OUString& pattern, bool all,
                                 bool affixOnly) = 0;
    virtual OUString convertMeasurement(const OUString& number, const OUString& fromUnit, const OUString& toUnit,
                                        const OUString& suffix, const OUString& decimalSeparator,
                                        const OUString& thousandsSeparator, bool fractions) = 0;
    virtual std::vector<OUString> stemWord(const Locale& locale, const OUString& word) = 0;
    virtual std::vector<OUString> generateWord(const Locale& locale, const OUString& word, const OUString& example) = 0;
    virtual OUString suggestWord(const Locale& locale, const OUString& word) = 0;
    virtual OUString numberText(const OUString& number, const OUString& languageTag) = 0;
    // The compiled expression of a kind 2 table of the current rule set, owned by it; or null.
    virtual icu::RegexMatcher* tableRegex(std::uint32_t table) = 0;
    // Compiles the host's own patterns that the last paragraph put off for want of time; called
    // first in a paragraph, before any rule runs.
    virtual void compilePutOff() = 0;
};

class CheckerHost : public Host
{
public:
    CheckerHost();
    ~CheckerHost() override;

    bool isWordValid(const Locale& locale, const OUString& word) override;
    OUString analyzeWord(const Locale& locale, const OUString& word, const OUString& pattern, bool all,
                         bool affixOnly) override;
    OUString convertMeasurement(const OUString& number, const OUString& fromUnit, const OUString& toUnit,
                                const OUString& suffix, const OUString& decimalSeparator,
                                const OUString& thousandsSeparator, bool fractions) override;
    std::vector<OUString> stemWord(const Locale& locale, const OUString& word) override;
    std::vector<OUString> generateWord(const Locale& locale, const OUString& word, const OUString& example) override;
    OUString suggestWord(const Locale& locale, const OUString& word) override;
    OUString numberText(const OUString& number, const OUString& languageTag) override;
    icu::RegexMatcher* tableRegex(std::uint32_t table) override;
    void compilePutOff() override;

    // Also names the rule set's file in the log of a pattern refused before compiling.
    void setCurrentRuleSet(RuleSet* ruleSet);
    std::size_t patternMatcherCount() const { return m_patternMatchers.size(); }

private:
    using CacheKey = std::pair<OUString, OUString>; // BCP 47 tag, word
    const zvq::uno::Reference<com::kelt::varn::linguistic2::XSpellChecker>& spellChecker();
    std::vector<OUString> spellQuery(const Locale& locale, const OUString& query);
    const std::vector<OUString>& analyses(const Locale& locale, const OUString& word);
    icu::RegexMatcher* patternMatcher(const OUString& pattern);

    RuleSet* m_currentRuleSet = nullptr;
    zvq::uno::Reference<com::kelt::varn::linguistic2::XSpellChecker> m_spellChecker;
    bool m_spellCheckerTried = false;
    std::map<CacheKey, std::vector<OUString>> m_analyses;
    std::map<CacheKey, std::vector<OUString>> m_stems;
    std::map<CacheKey, OUString> m_suggestions;
    zvq::uno::Reference<com::kelt::varn::linguistic2::XNumberText> m_numberText;
    bool m_numberTextTried = false;
    std::map<OUString, std::unique_ptr<icu::RegexMatcher>, std::less<>> m_patternMatchers; // bounded
    std::set<OUString, std::less<>> m_putOffPatterns; // morphology patterns put off; bounded
};
} // namespace tamsel
