/*
 * Tests the directory through its component library, using stack objects that count their
 * references, so each test can check exactly who still holds what. Binding adds one reference, a
 * lookup adds one for as long as its result lives, and replacing, unbinding or destroying the
 * component gives the binding's reference back. Objects in a test body die before the fixture's
 * service does, so a test must unbind them or clear m_service before it ends.
 */
#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ComponentLibrary.hpp"
#include "platform/componentrt/XNamingService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

using namespace zvq::uno;
using com::kelt::varn::lang::XServiceInfo;
using rtl::OUString;

namespace
{
// An object that only counts its references, and may run an action once when the last goes
// (such as a call back into the directory); the test owns it.
class Counted final : public XInterface
{
public:
    Counted() = default;
    explicit Counted(std::function<void()> onLastRelease) : m_onLastRelease(std::move(onLastRelease)) {}
    Any queryInterface(const Type& type) override
    {
        if (!(type == XInterface::static_type()))
            return {};
        // The Any is built from the address of an interface pointer, not from the pointer itself,
        // so a local variable is needed.
        XInterface* self = this;
        return Any(&self, type);
    }
    void acquire() noexcept override { ++count; }
    void release() noexcept override
    {
        // The action is taken out of the member before it runs, so a count that falls to zero
        // again, even during the action, does not start it twice.
        if (--count == 0 && m_onLastRelease)
            std::exchange(m_onLastRelease, {})();
    }
    std::atomic<int> count{0};

private:
    std::function<void()> m_onLastRelease;
};

class NamingServiceTest : public ::testing::Test
{
protected:
    // The service function ignores its arguments; the extra Any shows that passing one does no
    // harm. UNO_QUERY_THROW stops a test at once if the interface is not there.
    NamingServiceTest()
        : m_library(NAMINGSERVICE_LIBRARY),
          m_service(m_library.create("qtoc_NamingService_Impl_get_implementation",
                                     comphelper::getProcessComponentContext(), {Any(sal_Int32(1))}),
                    UNO_QUERY_THROW)
    {
    }

    // Declared before m_service so that the service is released first and the library goes last.
    componentrt::ComponentLibrary m_library;
    Reference<XNamingService> m_service;
};
} // namespace

TEST_F(NamingServiceTest, ServiceInformation)
{
    Reference<XServiceInfo> info(m_service, UNO_QUERY_THROW);
    EXPECT_EQ(info->getImplementationName(), u"zvq.comp.qtoc.NamingService");
    Sequence<OUString> names = info->getSupportedServiceNames();
    ASSERT_EQ(names.getLength(), 1);
    EXPECT_EQ(names[0], u"zvq.uno.NamingService");
    EXPECT_TRUE(info->supportsService(u"zvq.uno.NamingService"));
    EXPECT_FALSE(info->supportsService(u"zvq.uno.namingservice"));
    EXPECT_TRUE(Reference<com::kelt::varn::lang::XTypeProvider>(m_service, UNO_QUERY).is());
}

TEST_F(NamingServiceTest, OnlyTheFactoryIsExported)
{
    EXPECT_NE(m_library.symbol("qtoc_NamingService_Impl_get_implementation"), nullptr);
    EXPECT_EQ(m_library.symbol("_ZTVN4qtoc18NamingService_ImplE"), nullptr); // its vtable stays inside
}

TEST_F(NamingServiceTest, UnboundAndNullBindingsLookUpAsNull)
{
    EXPECT_FALSE(m_service->lookUpObject(u"never").is());
    // Binding null stores an entry, yet a lookup cannot tell it from a name that was never bound.
    m_service->bindObject(u"empty", {});
    EXPECT_FALSE(m_service->lookUpObject(u"empty").is());
    m_service->unbindObject(u"empty");
    m_service->unbindObject(u"never"); // ignored
    EXPECT_FALSE(m_service->lookUpObject(u"never").is());
}

TEST_F(NamingServiceTest, RebindReleasesTheOldObjectAndUnbindTheNew)
{
    Counted first;
    Counted second;
    m_service->bindObject(u"name", &first);
    EXPECT_EQ(first.count, 1);
    {
        Reference<XInterface> found = m_service->lookUpObject(u"name");
        EXPECT_EQ(found.get(), &first);
        EXPECT_EQ(first.count, 2); // the caller's new reference
    }
    m_service->bindObject(u"name", &second);
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(m_service->lookUpObject(u"name").get(), &second);
    m_service->unbindObject(u"other");
    EXPECT_EQ(second.count, 1);
    m_service->unbindObject(u"name");
    EXPECT_EQ(second.count, 0);
    EXPECT_FALSE(m_service->lookUpObject(u"name").is());
}

TEST_F(NamingServiceTest, ReleaseOfAReplacedOrRemovedObjectMayBindAndUnbind)
{
    Counted replacement;
    Counted other;
    // Its last release calls back into the directory. Rebinding "name" below triggers it, which
    // would deadlock if the release ran under the directory's mutex.
    Counted binds([&] { m_service->bindObject(u"bound by release", &other); });
    m_service->bindObject(u"name", &binds);
    m_service->bindObject(u"name", &replacement);
    EXPECT_EQ(m_service->lookUpObject(u"bound by release").get(), &other);
    EXPECT_EQ(m_service->lookUpObject(u"name").get(), &replacement);

    Counted unbinds([&] { m_service->unbindObject(u"bound by release"); });
    m_service->bindObject(u"second", &unbinds);
    m_service->unbindObject(u"second");
    // Unbinding "second" dropped the last reference to unbinds, whose action then removed this
    // other name and with it the one reference to other.
    EXPECT_FALSE(m_service->lookUpObject(u"bound by release").is());
    EXPECT_EQ(other.count, 0);

    // The binding goes first; then the release binds the same name again.
    Counted rebinds([&] { m_service->bindObject(u"third", &other); });
    // If the release ran before the entry was erased, the erase would take away the new binding to
    // other.
    m_service->bindObject(u"third", &rebinds);
    m_service->unbindObject(u"third");
    EXPECT_EQ(m_service->lookUpObject(u"third").get(), &other);

    // The three objects with actions are already released and their actions spent, so nothing
    // calls through m_service while it is being cleared.
    m_service.clear();
    EXPECT_EQ(replacement.count, 0);
    EXPECT_EQ(other.count, 0);
}

TEST_F(NamingServiceTest, NamesAreComparedUnitByUnit)
{
    Counted object;
    m_service->bindObject(u"Name", &object);
    for (const char16_t* other : {u"name", u"Name ", u" Name", u"NAME", u"Nam"})
        EXPECT_FALSE(m_service->lookUpObject(other).is());
    EXPECT_TRUE(m_service->lookUpObject(u"Name").is());
    // The two emoji share their first UTF-16 unit, D83D, and differ only in the second, DE00
    // against DE01, so a comparison that stopped at the first unit would confuse them.
    m_service->bindObject(u"\U0001F600", &object);
    EXPECT_FALSE(m_service->lookUpObject(u"\U0001F601").is());
    // One object under two names is held once for each binding; the lookups have already returned
    // theirs.
    EXPECT_EQ(object.count, 2);
    m_service.clear(); // destroying the component releases every binding
    EXPECT_EQ(object.count, 0);
}

// Which names stay bound depends on how the threads interleave, so the test checks a balance that
// holds for any order instead of a fixed result.
TEST_F(NamingServiceTest, ConcurrentBindsAndLookUps)
{
    Counted objects[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 500; ++i)
                {
                    // Seven names for four threads make them replace and remove each other's
                    // bindings all the time.
                    OUString name = u"n" + OUString::number(i % 7);
                    m_service->bindObject(name, &objects[t]);
                    m_service->lookUpObject(u"n" + OUString::number((i + t) % 7));
                    if (i % 5 == 0)
                        m_service->unbindObject(name);
                }
            });
    for (auto& thread : threads)
        thread.join();
    // Each name still bound accounts for exactly one reference: with five names left, the four
    // counts must add up to 5. A lost release would make the sum larger, a double one smaller.
    int held = 0;
    for (int i = 0; i < 7; ++i)
        held += m_service->lookUpObject(u"n" + OUString::number(i)).is() ? 1 : 0;
    int counted = 0;
    for (const Counted& object : objects)
        counted += object.count;
    EXPECT_EQ(counted, held);
    m_service.clear();
    for (const Counted& object : objects)
        EXPECT_EQ(object.count, 0);
}
