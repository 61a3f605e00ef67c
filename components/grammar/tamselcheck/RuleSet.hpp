// The rule sets of the checker: the folder scan that learns the served language tags, one
// RuleSet per opened rule file with its option bits and compiled expressions, and the
// configuration listener that re-reads options. tamsel::RuleSets is owned by the component and
// used under the linguistic lock; the listener is called on the configuration's thread.
#pragma once

#include "components/grammar/tamselcheck/RuleFile.hpp"

#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/WeakReference.hpp"

#include <unicode/regex.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamsel
{
using com::kelt::varn::lang::Locale;

struct PatternEntry
{
    std::unique_ptr<icu::RegexMatcher> matcher; // null until compiled, or when it did not compile
    rtl::OUString identifier; // the pattern text, shared by every error of the rule
    bool compiled = false;
    bool putOff = false; // the time left was short of its estimate: compiled first in the next paragraph
};

// A kind 2 table's expression, compiled on first request; one that does not compile, or that a
// compile limit refuses, is not compiled again.
struct TableExpression
{
    std::unique_ptr<icu::RegexMatcher> matcher;
    bool compiled = false;
    bool putOff = false; // as PatternEntry's
};

struct RuleSet
{
    std::shared_ptr<RuleFile> file;
    rtl::OUString url; // of the file, for the log
    std::vector<bool> optionBits;
    std::vector<PatternEntry> patterns;
    std::vector<TableExpression> tableExpressions;
    // Rules and tables whose patterns were put off (Settling::PutOff), by index: each is compiled
    // first in the rule set's next paragraph.
    std::vector<std::uint32_t> putOffRules;
    std::vector<std::uint32_t> putOffTables;
    // The texts of compiled rule patterns by pool offset: rules that name one pooled string share
    // one identifier. A refused pattern keeps none.
    std::map<std::uint32_t, rtl::OUString> identifiers;
};

// The text of the pattern at a pool offset, or nothing when it is longer than a compile may take,
// which its bytes tell before it is decoded; such a pattern is logged as refused.
std::optional<std::u16string> patternText(const RuleFile& file, std::uint32_t offset);

// What the configuration listener calls on the component that made it.
class OptionsOwner
{
public:
    virtual void optionsChanged() = 0;

protected:
    ~OptionsOwner() = default;
};

class ConfigurationListener final : public cppu::WeakImplHelper<com::kelt::varn::util::XChangesListener>
{
public:
    explicit ConfigurationListener(const zvq::uno::Reference<zvq::uno::XInterface>& owner) : m_owner(owner) {}
    void onSourceDisposed(const com::kelt::varn::lang::EventObject& source) override;
    void onChangesOccurred(const com::kelt::varn::util::ChangesEvent& event) override;

private:
    zvq::uno::WeakReferenceHelper m_owner;
};

class RuleSets
{
public:
    ~RuleSets();
    // Scans the folder on first use.
    const zvq::uno::Sequence<Locale>& locales();
    bool supports(const Locale& locale);
    // Opens and configures the file on first use; null for a locale without rules. The owner is
    // the component that the configuration listener reports to.
    RuleSet* ruleSetFor(const Locale& locale, zvq::uno::XInterface* owner);
    void rereadOptions(zvq::uno::XInterface* owner);

private:
    void scan();
    void addTags(const RuleFile& file, const rtl::OUString& url);
    void readOptions(RuleSet& ruleSet, zvq::uno::XInterface* owner);
    void openConfiguration(zvq::uno::XInterface* owner);
    void applyConfiguration(RuleSet& ruleSet);

    bool m_scanned = false;
    std::map<rtl::OUString, rtl::OUString, std::less<>> m_tagFiles;
    zvq::uno::Sequence<Locale> m_locales;
    std::map<rtl::OUString, RuleSet, std::less<>> m_ruleSets;
    zvq::uno::Reference<com::kelt::varn::container::XNameAccess> m_configuration;
    zvq::uno::Reference<com::kelt::varn::util::XChangesListener> m_listener;
};
} // namespace tamsel
