// The keys the components read, with their defaults. Unset string keys hold void.
#include "platform/componentrt/ConfigurationTree.hpp"

namespace componentrt::detail
{
namespace
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Sequence;

// Walks down from root by name. The map's operator[] makes a missing child on the way and reuses
// an existing one, so a second path with the same prefix extends the same branch. An empty path
// gives back root itself. A misspelt name therefore adds a new node rather than failing.
ConfigNode& nodeAt(ConfigNode& root, std::initializer_list<const char16_t*> path)
{
    ConfigNode* node = &root;
    for (const char16_t* name : path)
        node = &node->children[OUString(name)];
    return *node;
}

// Stores one boolean under several keys of a node. A key that is already there is overwritten, so
// the later call wins.
void setFlags(ConfigNode& node, std::initializer_list<const char16_t*> names, bool value)
{
    for (const char16_t* name : names)
        node.values[OUString(name)] = Any(value);
}

void addGrammalecte(ConfigNode& checking)
{
    ConfigNode& node = checking.children[OUString(u"Grammalecte")];
    node.values[OUString(u"BaseURL")] = Any();
    setFlags(node, {u"IsEnabled"}, false);
    setFlags(node, {u"SSLCertVerify"}, true);
    setFlags(node.children[OUString(u"Options")],
             {u"typo", u"apos", u"eepi", u"esp",  u"tab",  u"nbsp", u"unit", u"tu",   u"maj",
              u"minis", u"num", u"nf",  u"virg", u"poncfin", u"ocr", u"chim", u"liga", u"mapos",
              u"conf", u"loc",  u"gn",  u"infi", u"conj", u"ppas", u"imp",  u"inte", u"vmode",
              u"bs",   u"pleo", u"eleu", u"neg", u"redon1", u"redon2", u"date", u"mc"},
             true);
}

void addDuden(ConfigNode& checking)
{
    ConfigNode& node = checking.children[OUString(u"Duden")];
    node.values[OUString(u"BaseURL")] = Any();
    node.values[OUString(u"ApiKey")] = Any();
    setFlags(node, {u"IsEnabled"}, false);
    setFlags(node, {u"SSLCertVerify"}, true);
    // The cast fixes the type held in the any as sal_Int32, which matters because values of
    // different integer types in an any do not compare equal.
    node.values[OUString(u"SpellcheckingLevel")] = Any(sal_Int32(3));
    node.values[OUString(u"OrthographyStandard")] = Any(OUString());
    node.values[OUString(u"MessageLevel")] = Any(sal_Int32(3));
    node.values[OUString(u"PropertySets")] = Any(Sequence<OUString>());
    node.values[OUString(u"Dictionaries")] = Any(Sequence<OUString>());
    setFlags(node.children[OUString(u"Style")],
             {u"Foreign", u"Old", u"Regional", u"Colloquial", u"Fillers", u"Offensive", u"GenderInclusive",
              u"Complexity"},
             false);
}

// Locales configured per implementation in a set: "<set>/<implementation>/Locales".
void addServiceManager(ConfigNode& linguistic)
{
    // Creates both nodes on the first call and keeps a reference to the inner one for the entries
    // below.
    ConfigNode& checkers = nodeAt(linguistic, {u"ServiceManager", u"GrammarCheckers"});
    checkers.extensible = true;
    checkers.children[OUString(u"zvq.lingu.Grammalecte")].values[OUString(u"Locales")] =
        Any(Sequence<OUString>{u"fr-FR"});
    checkers.children[OUString(u"zvq.lingu.Duden")].values[OUString(u"Locales")] =
        Any(Sequence<OUString>{u"de-DE", u"de-AT", u"de-CH"});
    // Has to run after the implementations above are inserted, since it marks only the children
    // present at that moment. The flag on the set does not pass down to them.
    for (auto& entry : checkers.children)
        entry.second.extensible = true;
}
} // namespace

// The references to linguistic and checking stay valid while siblings are added, because std::map
// does not move its nodes on insertion. They refer into the local root, so they must not outlive
// this function.
ConfigNode buildSchema()
{
    ConfigNode root;
    ConfigNode& linguistic = nodeAt(root, {u"org.quenor.Office.Linguistic"});
    ConfigNode& checking = nodeAt(linguistic, {u"GrammarChecking"});
    // Created empty: the schema has no defaults here, and the flag lets a commit add the groups.
    nodeAt(checking, {u"SentenceChecking"}).extensible = true; // one group per rule module
    addGrammalecte(checking);
    addDuden(checking);
    addServiceManager(linguistic);
    nodeAt(root, {u"org.quenor.Office.Common", u"Filter", u"Graphic", u"Import", u"PCD"})
        .values[OUString(u"Resolution")] = Any(sal_Int32(2));
    return root;
}
} // namespace componentrt::detail
