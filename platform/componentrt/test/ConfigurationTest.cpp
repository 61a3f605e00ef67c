/*
 * Exercises the configuration through its two ways in: the wrapper with full key paths, and name
 * access nodes opened from the provider. It covers initial values, lookups, change notification,
 * failed commits and the error when no provider is registered. The configuration is shared by the
 * whole process, so the fixture resets it after each test. Writes go through a batch, and
 * listeners on nodes append what they hear to a log owned by the test.
 */
#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/Configuration.hpp"
#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/OslThread.hpp"
#include "platform/componentrt/StandInContext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zvq::uno;
using com::kelt::varn::container::NoSuchElementException;
using com::kelt::varn::container::XNameAccess;
using com::kelt::varn::util::ChangesEvent;
using com::kelt::varn::util::XChangesListener;
using com::kelt::varn::util::XChangesNotifier;
using comphelper::ConfigurationChanges;
using comphelper::detail::ConfigurationWrapper;
using rtl::OUString;

namespace
{
// Common prefix without a trailing slash; each use adds its own.
constexpr char16_t Checking[] = u"/org.quenor.Office.Linguistic/GrammarChecking";

// One notification as a listener received it: who heard it, on which thread, and the paths of the
// changes.
struct Heard
{
    std::string who;
    oslThreadIdentifier thread;
    std::vector<OUString> accessors;
};

// Keeps the log by reference, so no commit may reach a recorder once that vector is gone.
class Recorder final : public cppu::WeakImplHelper<XChangesListener>
{
public:
    Recorder(std::string name, std::vector<Heard>& log, bool throws = false)
        : m_name(std::move(name)), m_log(log), m_throws(throws)
    {
    }
    void onChangesOccurred(const ChangesEvent& event) override
    {
        Heard heard{m_name, osl::Thread::getCurrentIdentifier(), {}};
        for (const auto& change : event.Changes)
            heard.accessors.push_back(change.Accessor.get<OUString>());
        // Logged before the throw, so that a failing listener still shows up in the order.
        m_log.push_back(heard);
        if (m_throws)
            throw RuntimeException(u"listener fails");
    }
    void onSourceDisposed(const com::kelt::varn::lang::EventObject&) override {}

private:
    std::string m_name;
    std::vector<Heard>& m_log;
    bool m_throws;
};

// Opens a node for reading. The path travels as a named value inside an Any, and the throwing
// query means the caller never gets an empty reference. An unknown path ends in an exception.
Reference<XNameAccess> openNode(std::u16string_view path)
{
    auto provider = com::kelt::varn::configuration::theDefaultProvider::get(comphelper::getProcessComponentContext());
    com::kelt::varn::beans::NamedValue nodePath{u"nodepath", Any(OUString(path))};
    return Reference<XNameAccess>(
        provider->createInstanceWithArguments(u"com.kelt.varn.configuration.ConfigurationAccess", {Any(nodePath)}),
        UNO_QUERY_THROW);
}

// Puts all changes into one batch, so they take effect and are announced together. If setting a
// value throws, the commit is not reached.
void commit(std::initializer_list<std::pair<std::u16string, Any>> changes)
{
    auto batch = ConfigurationChanges::create();
    for (const auto& change : changes)
        ConfigurationWrapper::get().setPropertyValue(batch, change.first, change.second);
    batch->commit();
}

class ConfigurationTest : public ::testing::Test
{
protected:
    // Runs after each test, even a failed one, so later tests start from the initial values.
    ~ConfigurationTest() override { componentrt::resetConfiguration(); }
};
} // namespace

TEST_F(ConfigurationTest, SchemaDefinesTheKeysReadersNeed)
{
    const ConfigurationWrapper& config = ConfigurationWrapper::get();
    const std::u16string grammalecte = std::u16string(Checking) + u"/Grammalecte/";
    const std::u16string duden = std::u16string(Checking) + u"/Duden/";
    EXPECT_TRUE(config.getPropertyValue(grammalecte + u"SSLCertVerify").get<bool>());
    EXPECT_TRUE(config.getPropertyValue(duden + u"SSLCertVerify").get<bool>());
    EXPECT_FALSE(config.getPropertyValue(grammalecte + u"IsEnabled").get<bool>());
    // A key can exist without a value: reading it gives an empty Any, whereas a key the schema
    // lacks throws, as the last check shows.
    EXPECT_FALSE(config.getPropertyValue(grammalecte + u"BaseURL").hasValue());
    EXPECT_FALSE(config.getPropertyValue(duden + u"ApiKey").hasValue());
    // From here on just the type of the value is checked, not its content.
    EXPECT_TRUE(config.getPropertyValue(grammalecte + u"Options/mc").has<bool>());
    EXPECT_TRUE(config.getPropertyValue(duden + u"Style/GenderInclusive").has<bool>());
    EXPECT_TRUE(config.getPropertyValue(duden + u"Dictionaries").has<Sequence<OUString>>());
    EXPECT_TRUE(config.getPropertyValue(duden + u"MessageLevel").has<sal_Int32>());
    EXPECT_THROW(config.getPropertyValue(grammalecte + u"Options/nothing"), NoSuchElementException);
}

TEST_F(ConfigurationTest, NodesAreReadThroughNameAccess)
{
    Reference<XNameAccess> node = openNode(std::u16string(Checking) + u"/Grammalecte");
    EXPECT_TRUE(node->hasByName(u"Options"));
    // Names are case-sensitive.
    EXPECT_FALSE(node->hasByName(u"options"));
    // An inner node is delivered as an Any that holds an interface, so it has to be queried.
    Reference<XNameAccess> options(node->getByName(u"Options"), UNO_QUERY);
    ASSERT_TRUE(options.is());
    EXPECT_EQ(options->getElementNames().getLength(), 35);
    EXPECT_TRUE(options->getByName(u"typo").get<bool>());
    EXPECT_THROW(node->getByName(u"Missing"), NoSuchElementException);
    EXPECT_TRUE(Reference<XChangesNotifier>(node, UNO_QUERY).is());
    EXPECT_THROW(openNode(u"/org.quenor.Office.Linguistic/Nowhere"), NoSuchElementException);
}

// Listeners sit on the changed node, on its parent and on a sibling. One commit must reach the
// changed node first, then the parent, and leave out the sibling.
TEST_F(ConfigurationTest, CommitNotifiesTheNodeAndItsAncestorsInOrder)
{
    std::vector<Heard> log;
    Reference<XNameAccess> sentence = openNode(std::u16string(Checking) + u"/SentenceChecking");
    Reference<XNameAccess> checking = openNode(Checking);
    Reference<XNameAccess> duden = openNode(std::u16string(Checking) + u"/Duden");
    Reference<XChangesListener> first(new Recorder("sentence 1", log, true));
    Reference<XChangesListener> second(new Recorder("sentence 2", log));
    Reference<XChangesListener> removed(new Recorder("removed", log));
    Reference<XChangesNotifier>(checking, UNO_QUERY_THROW)->addChangesListener(new Recorder("checking", log));
    Reference<XChangesNotifier>(duden, UNO_QUERY_THROW)->addChangesListener(new Recorder("duden", log));
    Reference<XChangesNotifier> notifier(sentence, UNO_QUERY_THROW);
    notifier->addChangesListener(first);
    // Added between the other two, so its removal must not disturb their order.
    notifier->addChangesListener(removed);
    notifier->addChangesListener(second);
    notifier->removeChangesListener(removed);

    // Two changes in one commit must arrive as one event per listener, not two.
    commit({{std::u16string(Checking) + u"/SentenceChecking/Module/optionA", Any(false)},
            {std::u16string(Checking) + u"/SentenceChecking/Module/optionB", Any(OUString(u"text"))}});

    // Three entries: two on the sentence node and one on its parent. The Duden listener is on a
    // sibling, and the removed one is no longer asked.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].who, "sentence 1");
    EXPECT_EQ(log[1].who, "sentence 2"); // the first one threw
    EXPECT_EQ(log[2].who, "checking");
    // Notification happens on the committing thread, so the log needs no lock.
    for (const Heard& heard : log)
        EXPECT_EQ(heard.thread, osl::Thread::getCurrentIdentifier());
    // Accessors are relative to the node the listener sits on: "Module/optionA" here, and the same
    // change seen from the parent starts with "SentenceChecking/".
    EXPECT_EQ(log[0].accessors, (std::vector<OUString>{u"Module/optionA", u"Module/optionB"}));
    EXPECT_EQ(log[2].accessors[0], u"SentenceChecking/Module/optionA");

    // The node was opened before the commit and must still deliver the new values.
    Reference<XNameAccess> module(sentence->getByName(u"Module"), UNO_QUERY_THROW);
    EXPECT_FALSE(module->getByName(u"optionA").get<bool>());
    EXPECT_EQ(module->getByName(u"optionB").get<OUString>(), u"text");
}

TEST_F(ConfigurationTest, FailedCommitChangesNothing)
{
    const std::u16string enabled = std::u16string(Checking) + u"/Duden/IsEnabled";
    // The first change is valid and the second names an unknown key, so the valid one must not be
    // applied either.
    EXPECT_THROW(commit({{enabled, Any(true)}, {std::u16string(Checking) + u"/Duden/Unknown", Any(true)}}),
                 NoSuchElementException);
    EXPECT_FALSE(ConfigurationWrapper::get().getPropertyValue(enabled).get<bool>());
    commit({{enabled, Any()}}); // unsetting a key is a test's choice
    EXPECT_FALSE(ConfigurationWrapper::get().getPropertyValue(enabled).hasValue());
    // Resetting brings back a value even for a key that was emptied.
    componentrt::resetConfiguration();
    EXPECT_TRUE(ConfigurationWrapper::get().getPropertyValue(enabled).has<bool>());
}

TEST_F(ConfigurationTest, MissingProviderGivesTheDeploymentText)
{
    // Uses a context of its own, so taking the provider out does not affect the one the other
    // tests rely on.
    Reference<XComponentContext> context = componentrt::StandInContext::create();
    componentrt::StandInContext::from(context)->removeValue(
        u"/singletons/com.kelt.varn.configuration.theDefaultProvider");
    try
    {
        // A missing singleton must throw instead of returning an empty reference, and the message
        // names both the singleton and the expected interface.
        com::kelt::varn::configuration::theDefaultProvider::get(context);
        FAIL() << "no exception";
    }
    catch (const DeploymentException& e)
    {
        EXPECT_EQ(e.Message, u"component context fails to supply singleton "
                             u"com.kelt.varn.configuration.theDefaultProvider of type "
                             u"com.kelt.varn.lang.XMultiServiceFactory");
    }
}
