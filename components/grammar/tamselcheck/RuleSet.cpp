/*
 * Finds the rule files in the installation's folder, maps the language tags they serve to file
 * URLs, and opens a file as a rule set when a locale first needs it. The lookups by locale run the
 * scan themselves, so callers need no set order. Rule sets are kept by URL, and their option bits
 * are filled in two passes: the file's defaults, then the user's configuration. The first read of
 * options opens the configuration and registers a listener; its change events go to the owner,
 * which has the options of every rule set held here read again.
 */
#include "components/grammar/tamselcheck/RuleSet.hpp"

#include "components/grammar/tamselcheck/IcuRegex.hpp"
#include "components/grammar/tamselcheck/PatternReader.hpp"

#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/Bootstrap.hpp"
#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/OslFile.hpp"
#include "platform/componentrt/TOKit.hpp"

namespace tamsel
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::UNO_QUERY;
using zvq::uno::XInterface;
namespace container = com::kelt::varn::container;
namespace util = com::kelt::varn::util;

namespace
{
constexpr char16_t NodePath[] = u"/org.quenor.Office.Linguistic/GrammarChecking/SentenceChecking";

// The length test must come first: a shorter name would give a negative start, which substr takes
// as a huge position and throws. For the 8 units of "de-a.tmr" the view starts at 4 and yields
// ".tmr"; ".TMR" passes too, as ASCII case is ignored.
bool isRuleFileName(const OUString& name)
{
    return name.getLength() > 3 && OUString(name.view().substr(name.getLength() - 4)).equalsIgnoreAsciiCase(u".tmr");
}

// The name and URL of a directory item, empty where not known.
std::pair<OUString, OUString> itemNames(oslDirectoryItem item, bool& ok)
{
    oslFileStatus status{sizeof(oslFileStatus), 0, osl_File_Type_Unknown, 0, nullptr, nullptr};
    ok = osl_getFileStatus(item, &status, osl_FileStatus_Mask_FileName | osl_FileStatus_Mask_FileURL) ==
         osl_File_E_None;
    OUString name = ok && (status.uValidFields & osl_FileStatus_Mask_FileName) && status.ustrFileName
                        ? OUString(status.ustrFileName)
                        : OUString();
    OUString url = ok && (status.uValidFields & osl_FileStatus_Mask_FileURL) && status.ustrFileURL
                       ? OUString(status.ustrFileURL)
                       : OUString();
    // Each OUString above holds a reference of its own, so those that the status call handed over
    // are given up here; the null start values tell which were filled.
    if (status.ustrFileName)
        rtl_uString_release(status.ustrFileName);
    if (status.ustrFileURL)
        rtl_uString_release(status.ustrFileURL);
    return {name, url};
}
} // namespace

std::optional<std::u16string> patternText(const RuleFile& file, std::uint32_t offset)
{
    auto text = file.poolString(offset, CompileLimits::Length);
    // Tests whether there is a text at all, not whether it is empty: an empty pattern is returned
    // as a present, empty string.
    if (!text)
        refuseLongPattern(file.poolStringStart(offset, 61));
    return text;
}

// Once the weak reference is cleared, a later change event finds no owner and does nothing.
void ConfigurationListener::onSourceDisposed(const com::kelt::varn::lang::EventObject&) { m_owner.clear(); }

void ConfigurationListener::onChangesOccurred(const util::ChangesEvent&)
{
    // The strong reference keeps the component alive until optionsChanged returns. If the
    // component is already gone, the pointer is null and so is the result of the cast.
    Reference<XInterface> owner = m_owner.get();
    if (auto* options = dynamic_cast<OptionsOwner*>(owner.get()))
        options->optionsChanged();
}

RuleSets::~RuleSets()
{
    if (!m_listener.is())
        return;
    // An exception that left a destructor would end the process, so a failure to deregister is
    // dropped.
    try
    {
        Reference<util::XChangesNotifier> notifier(m_configuration, UNO_QUERY);
        if (notifier.is())
            notifier->removeChangesListener(m_listener);
    }
    catch (const zvq::uno::Exception&)
    {
    }
}

const zvq::uno::Sequence<Locale>& RuleSets::locales()
{
    if (!m_scanned)
        scan();
    return m_locales;
}

bool RuleSets::supports(const Locale& locale)
{
    if (!m_scanned)
        scan();
    // The match is on the whole tag, with no fallback: a file that lists only "de" does not serve
    // "de-AT".
    return m_tagFiles.count(LanguageTag::convertToBcp47(locale, false)) != 0;
}

void RuleSets::scan()
{
    // Set before the folder is read, so a folder that cannot be opened is not tried again by this
    // object and its locales stay empty.
    m_scanned = true;
    OUString folder(u"$BRAND_BASE_DIR/share/tamsel");
    rtl_uString* expanded = folder.handle();
    // The expansion swaps the string behind the pointer and releases the old one, so the pointer
    // needs a reference besides the one that folder holds.
    rtl_uString_acquire(expanded);
    rtl_bootstrap_expandMacros(&expanded);
    folder = OUString(expanded);
    rtl_uString_release(expanded);

    oslDirectory directory = nullptr;
    if (osl_openDirectory(folder.handle(), &directory) != osl_File_E_None)
    {
        m_locales = {};
        return;
    }
    oslDirectoryItem item = nullptr;
    while (osl_getNextDirectoryItem(directory, &item, 0) == osl_File_E_None)
    {
        bool ok = false;
        auto [name, url] = itemNames(item, ok);
        osl_releaseDirectoryItem(item);
        if (!ok || !isRuleFileName(name))
            continue;
        // The file is opened here just for its tags; ruleSetFor opens it again when a locale needs
        // its rules.
        if (auto file = RuleFile::open(url))
            addTags(*file, url);
    }
    osl_closeDirectory(directory);
}

void RuleSets::addTags(const RuleFile& file, const OUString& url)
{
    for (const OUString& tag : file.languages())
    {
        // The first file to list a tag keeps it. If one file lists "de" and a later one "de" and
        // "fr", "de" stays with the first and "fr" goes to the second.
        if (!comphelper::TOKit::isAllowlistedLanguage(tag) || m_tagFiles.count(tag))
            continue;
        m_tagFiles.emplace(tag, url);
        const sal_Int32 count = m_locales.getLength();
        m_locales.realloc(count + 1);
        m_locales.getArray()[count] = LanguageTag::convertToLocale(tag, true);
    }
}

RuleSet* RuleSets::ruleSetFor(const Locale& locale, XInterface* owner)
{
    if (!m_scanned)
        scan();
    auto tag = m_tagFiles.find(LanguageTag::convertToBcp47(locale, false));
    if (tag == m_tagFiles.end())
        return nullptr;
    // The key is the URL, not the tag, so the languages of one file share its compiled patterns
    // and option bits.
    if (auto known = m_ruleSets.find(tag->second); known != m_ruleSets.end())
        return &known->second;
    auto file = RuleFile::open(tag->second);
    // A failed open is not remembered; the next request for the locale tries again.
    if (!file)
        return nullptr;
    // Before any paragraph's deadline starts.
    prepareNames();
    RuleSet ruleSet;
    ruleSet.file = std::move(file);
    ruleSet.url = tag->second;
    ruleSet.patterns.resize(ruleSet.file->ruleCount());
    // Map nodes do not move when others are added, so the pointer returned here outlasts later
    // insertions.
    RuleSet& made = m_ruleSets.emplace(tag->second, std::move(ruleSet)).first->second;
    readOptions(made, owner);
    return &made;
}

void RuleSets::rereadOptions(XInterface* owner)
{
    for (auto& entry : m_ruleSets)
        readOptions(entry.second, owner);
}

void RuleSets::readOptions(RuleSet& ruleSet, XInterface* owner)
{
    const RuleFile& file = *ruleSet.file;
    // Starting again from the defaults matters on a reread: an option that has since gone from the
    // configuration falls back to its default instead of keeping its last value.
    ruleSet.optionBits.assign(file.optionCount(), false);
    for (std::uint32_t i = 0; i < file.optionCount(); ++i)
        ruleSet.optionBits[i] = file.option(i).defaultValue != 0;
    // Once open, the access object is reused by later reads; after a failure the next read tries
    // again.
    if (!m_configuration.is())
        openConfiguration(owner);
    if (m_configuration.is())
        applyConfiguration(ruleSet);
}

void RuleSets::openConfiguration(XInterface* owner)
{
    try
    {
        auto provider = com::kelt::varn::configuration::theDefaultProvider::get(comphelper::getProcessComponentContext());
        com::kelt::varn::beans::NamedValue path{u"nodepath", Any(OUString(NodePath))};
        Reference<container::XNameAccess> access(
            provider->createInstanceWithArguments(u"com.kelt.varn.configuration.ConfigurationAccess", {Any(path)}),
            UNO_QUERY);
        m_configuration = access;
        Reference<util::XChangesNotifier> notifier(access, UNO_QUERY);
        if (notifier.is())
        {
            // The listener holds its owner weakly, so being registered with the configuration does
            // not keep the component alive.
            m_listener = new ConfigurationListener(Reference<XInterface>(owner));
            notifier->addChangesListener(m_listener);
        }
    }
    catch (const zvq::uno::Exception&)
    {
        m_configuration.clear();
    }
}

void RuleSets::applyConfiguration(RuleSet& ruleSet)
{
    const RuleFile& file = *ruleSet.file;
    // An exception partway keeps the bits already set and leaves the remaining options at their
    // defaults.
    try
    {
        if (!m_configuration->hasByName(file.configurationName()))
            return;
        Reference<container::XNameAccess> module(m_configuration->getByName(file.configurationName()), UNO_QUERY);
        if (!module.is())
            return;
        for (std::uint32_t i = 0; i < file.optionCount(); ++i)
        {
            const OUString name = file.optionName(i);
            bool value = false;
            // A value of another type, or an empty one, leaves the default: with a default of 1, a
            // configured false clears the bit, while a string or a missing name leaves it set.
            if (module->hasByName(name) && module->getByName(name).getValueTypeClass() == typelib_TypeClass_BOOLEAN &&
                (module->getByName(name) >>= value))
                ruleSet.optionBits[i] = value;
        }
    }
    catch (const zvq::uno::Exception&)
    {
    }
}
} // namespace tamsel
