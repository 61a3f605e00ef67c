#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ImplHelper.hpp"
#include "platform/componentrt/StandInContext.hpp"

#include <gtest/gtest.h>

using namespace zvq::uno;
using com::kelt::varn::lang::XEventListener;
using com::kelt::varn::lang::XMultiServiceFactory;
using com::kelt::varn::lang::XServiceInfo;
using com::kelt::varn::lang::XTypeProvider;
using rtl::OUString;

namespace
{
// A minimal component: it implements one interface itself, while the helper base supplies
// reference counting, queries and the type list.
class Listener final : public cppu::WeakImplHelper<XEventListener>
{
public:
    void onSourceDisposed(const com::kelt::varn::lang::EventObject&) override {}
};

// Runs the call and returns the message of the exception it throws. If nothing is thrown, the
// fixed text makes the comparison in the test fail visibly. Exceptions that do not derive from
// Exception pass through to the test framework.
template <class Call> OUString messageOf(Call call)
{
    try
    {
        call();
    }
    catch (const Exception& e)
    {
        return e.Message;
    }
    return u"no exception";
}
} // namespace

TEST(ReferenceTest, ThrowingQueryNamesTheType)
{
    // The cast chooses the XInterface base that is reached through OWeakObject.
    Reference<XInterface> object(static_cast<cppu::OWeakObject*>(new Listener));
    EXPECT_TRUE(Reference<XEventListener>(object, UNO_QUERY).is());
    EXPECT_FALSE(Reference<XServiceInfo>(object, UNO_QUERY).is());
    EXPECT_EQ(messageOf([&] { Reference<XServiceInfo>(object, UNO_QUERY_THROW); }),
              u"unsatisfied query for interface of type com.kelt.varn.lang.XServiceInfo!");
    try
    {
        Reference<XServiceInfo>(object, UNO_QUERY_THROW);
    }
    catch (const RuntimeException& e)
    {
        // The exception carries the object that was queried, so a handler can tell which one
        // lacked the interface.
        EXPECT_TRUE(e.Context == object);
    }
}

TEST(ReferenceTest, IdentityAndTypesComeFromOneTable)
{
    Reference<XEventListener> listener(new Listener);
    Reference<XTypeProvider> provider(listener, UNO_QUERY);
    ASSERT_TRUE(provider.is());
    // The two references have different interface types, yet they compare equal because they
    // belong to one object. The last check of this test shows the reverse: two Listener objects of
    // the same class are unequal.
    EXPECT_TRUE(provider == listener);
    Sequence<Type> types = provider->getTypes();
    // The implemented interface comes first and the type provider from the helper base second. The
    // length is asserted because the lines below index into the sequence.
    ASSERT_EQ(types.getLength(), 2);
    EXPECT_EQ(types[0].getTypeName(), u"com.kelt.varn.lang.XEventListener");
    EXPECT_EQ(types[1].getTypeName(), u"com.kelt.varn.lang.XTypeProvider");
    EXPECT_FALSE(provider->getImplementationId().hasElements());
    EXPECT_FALSE(listener == Reference<XEventListener>(new Listener));
}

TEST(ReferenceTest, InterfaceDescriptionsNameTheirOperations)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, XServiceInfo::static_type().getTypeLibType());
    ASSERT_NE(desc, nullptr);
    // The count covers the interface's own three operations, not those inherited from XInterface.
    // It also guards the index used on the next line.
    ASSERT_EQ(desc->nMembers, 3);
    EXPECT_EQ(OUString(desc->ppMembers[1]->pTypeName), u"com.kelt.varn.lang.XServiceInfo::supportsService");
    // Assignability runs from derived to base: an XServiceInfo can stand where an XInterface is
    // wanted, but not the other way round.
    EXPECT_TRUE(XInterface::static_type().isAssignableFrom(XServiceInfo::static_type()));
    EXPECT_FALSE(XServiceInfo::static_type().isAssignableFrom(XInterface::static_type()));
}

TEST(ReferenceTest, MissingServicesAndSingletonsGiveDeploymentException)
{
    Reference<XComponentContext> context = componentrt::StandInContext::create();
    // Gives access to the concrete class behind the reference, which is needed to register
    // services on it.
    componentrt::StandInContext* standIn = componentrt::StandInContext::from(context);
    EXPECT_EQ(messageOf([&] { cppu::getSingleton<XMultiServiceFactory>(context, u"test.theNothing"); }),
              u"component context fails to supply singleton test.theNothing of type "
              u"com.kelt.varn.lang.XMultiServiceFactory");
    EXPECT_EQ(messageOf([&] { cppu::createService<XServiceInfo>(context, u"test.Missing"); }),
              u"component context fails to supply service test.Missing of type com.kelt.varn.lang.XServiceInfo");

    // A checked exception from a factory is wrapped: the caller gets the usual "fails to supply"
    // message with the original text, here "bad", appended after a colon.
    standIn->registerService(u"test.Throws", [](const auto&, const auto&) -> Reference<XInterface>
                             { throw com::kelt::varn::lang::IllegalArgumentException(u"bad", {}, 0); });
    EXPECT_EQ(messageOf([&] { cppu::createService<XServiceInfo>(context, u"test.Throws"); }),
              u"component context fails to supply service test.Throws of type "
              u"com.kelt.varn.lang.XServiceInfo: bad");
    // A RuntimeException is not wrapped, so its message arrives unchanged.
    standIn->registerService(u"test.Runtime", [](const auto&, const auto&) -> Reference<XInterface>
                             { throw RuntimeException(u"as is"); });
    EXPECT_EQ(messageOf([&] { cppu::createService<XServiceInfo>(context, u"test.Runtime"); }), u"as is");

    // Here the factory succeeds, but its object has just the listener interface. Asking for
    // another interface therefore fails with the same exception type as a missing service.
    standIn->registerService(u"test.Listener", [](const auto&, const auto&)
                             { return Reference<XInterface>(static_cast<cppu::OWeakObject*>(new Listener)); });
    EXPECT_TRUE(cppu::createService<XEventListener>(context, u"test.Listener").is());
    EXPECT_THROW(cppu::createService<XServiceInfo>(context, u"test.Listener"), DeploymentException);
    try
    {
        cppu::createService<XServiceInfo>(context, u"test.Missing");
    }
    catch (const DeploymentException& e)
    {
        EXPECT_TRUE(e.Context == context);
    }
}

TEST(ReferenceTest, ProcessContextIsSettable)
{
    Reference<XComponentContext> mine = componentrt::StandInContext::create();
    comphelper::setProcessComponentContext(mine);
    EXPECT_TRUE(comphelper::getProcessComponentContext() == mine);
    // After an empty reference is set, the getter still returns a usable context, and it is no
    // longer the one set above.
    comphelper::setProcessComponentContext({});
    EXPECT_TRUE(comphelper::getProcessComponentContext().is());
    EXPECT_FALSE(comphelper::getProcessComponentContext() == mine);
}
