/*
 * Checks how environments are found, entered, mapped and ended. The InvokeTest fixture puts a
 * Recorder into each of two environments, invoke() carries a std::function through the varargs
 * call, and the recorders and bodies append to one shared trace, whose order the tests compare.
 * Lookups hand out counted references, so the tests balance them with release. The last test stops
 * an environment halfway through its end with two latches, which makes the overlap of two threads
 * repeatable.
 */
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/Mapping.hpp"
#include "platform/componentrt/XInterface.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using rtl::OUString;

namespace
{
// Gives the caller a reference to release, or null for a name that cannot be resolved. The context
// is part of the identity: one name with two contexts gives two environments.
uno_Environment* getEnvironment(const char16_t* name, void* context = nullptr)
{
    uno_Environment* env = nullptr;
    uno_getEnvironment(&env, OUString(name).handle(), context);
    return env;
}

// Shared by both recorders and the test bodies without a lock, which holds only while everything
// runs on one thread.
std::vector<std::string> trace;

// Records how threads come in and go out; calls run on the calling thread.
class Recorder final : public cppu::Enterable
{
public:
    explicit Recorder(std::string name) : m_name(std::move(name)) {}
    void enter() override { trace.push_back(m_name + ":enter"); }
    void leave() override { trace.push_back(m_name + ":leave"); }
    // Brackets the callee with the inherited m_enter and m_leave, which end up in enter() and
    // leave() above. One call into A therefore records "A:into", "A:enter", the callee's own
    // entry, then "A:leave".
    void dispatchInside(uno_EnvCallee* callee, va_list* pParam) override
    {
        trace.push_back(m_name + ":into");
        m_enter(static_cast<uno_Enterable*>(this));
        callee(pParam);
        m_leave(static_cast<uno_Enterable*>(this));
    }
    // Records no leave and enter around the callee, so in a nested trace "A:out" is followed
    // directly by B's entries, and "A:leave" comes only when the outer call ends.
    void dispatchOutside(uno_EnvCallee* callee, va_list* pParam) override
    {
        trace.push_back(m_name + ":out");
        callee(pParam);
    }
    // The fixed text lets a test tell that the answer came from the recorder.
    bool checkValid(OUString* reason) override
    {
        *reason = u"recorded";
        return true;
    }

private:
    std::string m_name;
};

// The type named in va_arg must match what invoke() passes, a pointer to std::function<void()>; a
// mismatch is undefined behaviour.
void runFunction(va_list* pParam) { (*va_arg(*pParam, std::function<void()>*))(); }

// Passes the address of its own parameter, which is good only because the body has run by the time
// the call returns.
void invoke(uno_Environment* env, std::function<void()> body) { uno_Environment_invoke(env, &runFunction, &body); }

uno_Environment* currentEnvironment()
{
    uno_Environment* env = nullptr;
    uno_getCurrentEnvironment(&env);
    // The reference is given back at once, so the result serves only for comparing pointers; the
    // tests hold references of their own.
    if (env)
        env->release(env);
    return env;
}

// Two environments of their own (distinct contexts) with recording enterables.
class InvokeTest : public ::testing::Test
{
protected:
    // The trace is a global that outlives each fixture object, so entries of an earlier test must
    // go first.
    void SetUp() override
    {
        trace.clear();
        a->pReserved = static_cast<cppu::Enterable*>(&recordA);
        b->pReserved = static_cast<cppu::Enterable*>(&recordB);
    }
    // The recorders die with the fixture, so they are taken out before the references are given
    // up; an environment must not keep a pointer to a dead recorder.
    void TearDown() override
    {
        a->pReserved = nullptr;
        b->pReserved = nullptr;
        a->release(a);
        b->release(b);
    }
    // Only the addresses of the tags matter: as contexts they make a and b differ although both
    // are named "uno".
    int tagA = 0;
    int tagB = 0;
    uno_Environment* a = getEnvironment(u"uno", &tagA);
    uno_Environment* b = getEnvironment(u"uno", &tagB);
    Recorder recordA{"A"};
    Recorder recordB{"B"};
};

TEST_F(InvokeTest, FromOutsideGoesThroughCallInto)
{
    invoke(a, [&]
           {
               trace.push_back("callee");
               EXPECT_EQ(currentEnvironment(), a);
           });
    EXPECT_EQ(trace, (std::vector<std::string>{"A:into", "A:enter", "callee", "A:leave"}));
    EXPECT_EQ(currentEnvironment(), nullptr);
}

// The inner call to a adds just "again", since the thread is already in a. The call to b first
// leaves through "A:out" and then enters B, and afterwards a is current again.
TEST_F(InvokeTest, FromInsideRunsDirectlyAndIntoAnotherGoesOutFirst)
{
    invoke(a, [&]
           {
               invoke(a, [] { trace.push_back("again"); });
               invoke(b, [&]
                      {
                          trace.push_back("in b");
                          EXPECT_EQ(currentEnvironment(), b);
                      });
               EXPECT_EQ(currentEnvironment(), a);
           });
    EXPECT_EQ(trace, (std::vector<std::string>{"A:into", "A:enter", "again", "A:out", "B:into", "B:enter", "in b",
                                               "B:leave", "A:leave"}));
}

TEST_F(InvokeTest, PlainEnvironmentsRunDirectly)
{
    // Without a context and a recorder this environment has nothing to enter, so the body runs and
    // the trace stays empty.
    uno_Environment* uno = getEnvironment(u"uno");
    bool ran = false;
    invoke(uno, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(trace.empty());
    rtl_uString* reason = nullptr;
    EXPECT_TRUE(uno_Environment_isValid(a, &reason));
    EXPECT_EQ(OUString(reason), u"recorded");
    rtl_uString_release(reason);
    uno->release(uno);
}

TEST(EnvironmentTest, SameNameAndContextGiveTheSameEnvironment)
{
    uno_Environment* first = getEnvironment(u"uno");
    uno_Environment* second = getEnvironment(u"uno");
    int tag = 0;
    uno_Environment* own = getEnvironment(u"uno", &tag);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, own);
    EXPECT_EQ(OUString(first->pTypeName), u"uno");
    EXPECT_EQ(first->pExtEnv, reinterpret_cast<uno_ExtEnvironment*>(first));
    // first and second are one pointer but two references, so it is released twice.
    for (uno_Environment* env : {first, second, own})
        env->release(env);
    EXPECT_EQ(getEnvironment(u"unknown"), nullptr);
}

TEST(EnvironmentTest, PurposeEnvironmentsComeFromTheirLibrary)
{
    uno_Environment* test = getEnvironment(u"uno:test");
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(OUString(test->pTypeName), u"uno:test");
    EXPECT_NE(cppu::Enterable::of(test), nullptr);
    rtl_uString* reason = nullptr;
    EXPECT_TRUE(uno_Environment_isValid(test, &reason));
    EXPECT_EQ(OUString(reason), u"test environment");
    rtl_uString_release(reason);
    uno_Environment* again = getEnvironment(u"uno:test");
    EXPECT_EQ(again, test);
    again->release(again);
    uno_Environment* uno = getEnvironment(u"uno");
    uno_Mapping* mapping = nullptr;
    uno_getMapping(&mapping, uno, test, nullptr);
    ASSERT_NE(mapping, nullptr); // made by the library's uno_ext_getMapping
    uno_Mapping* byName = nullptr;
    // The lookup by name finds the mapping made above, yet it counts as a second reference and
    // needs its own release.
    uno_getMappingByName(&byName, OUString(u"uno").handle(), OUString(u"uno:test").handle(), nullptr);
    EXPECT_EQ(byName, mapping);
    byName->release(byName);
    mapping->release(mapping);
    uno->release(uno);
    test->release(test);
    // A purpose with no library, one with path parts and an empty one all give null, so there is
    // nothing to release.
    EXPECT_EQ(getEnvironment(u"uno:missing"), nullptr);
    EXPECT_EQ(getEnvironment(u"uno:../test"), nullptr);
    EXPECT_EQ(getEnvironment(u"uno:"), nullptr);
}

// A proxy whose free function holds the thread that frees it until let go.
struct HeldProxy
{
    // The order matters: count, announce, then wait. Waiting before the announcement would leave
    // both threads blocked.
    static void free(uno_ExtEnvironment*, void*)
    {
        ++frees;
        freeing->count_down();
        goOn->wait();
    }
    static inline std::atomic<int> frees{0};
    // Both latches live on the test's stack, so these pointers must be set before the release and
    // not used after the join.
    static inline std::latch* freeing = nullptr;
    static inline std::latch* goOn = nullptr;
};

// The last release ends the environment, held while it frees a proxy still registered there; a
// caller without a reference acquires and releases it meanwhile. That is reported, and the
// environment still ends only once.
TEST(EnvironmentTest, AnAcquireAfterTheLastReleaseEndsNothingAgain)
{
    int tag = 0;
    uno_Environment* env = getEnvironment(u"uno", &tag);
    ASSERT_NE(env, nullptr);
    std::latch freeing(1), goOn(1);
    HeldProxy::frees = 0;
    HeldProxy::freeing = &freeing;
    HeldProxy::goOn = &goOn;
    int object = 0;
    void* proxy = &object;
    typelib_TypeDescription* type = zvq::uno::XInterface::static_type().getTypeLibType()->pType.load();
    env->pExtEnv->registerProxyInterface(env->pExtEnv, &proxy, &HeldProxy::free, OUString(u"held").handle(), type);
    // env holds a single reference, so this release is the last one and runs into HeldProxy::free.
    std::thread last([&] { env->release(env); });
    // Past this point the count has already dropped to zero; an earlier acquire would be an
    // ordinary one.
    freeing.wait();
    ::testing::internal::CaptureStderr();
    env->acquire(env);
    env->release(env);
    std::string reported = ::testing::internal::GetCapturedStderr();
    // Let go only after the acquire and release above, because the environment may be gone once
    // the other thread continues.
    goOn.count_down();
    last.join();
    EXPECT_EQ(HeldProxy::frees, 1);
    EXPECT_NE(reported.find("caller error"), std::string::npos) << reported;
}
} // namespace
