#include "components/runtime/test/support/EndingWatch.hpp"
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/OslThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>

using rtl::OUString;

namespace
{
using purposetest::EndingWatch;
using purposetest::invoke;
using purposetest::OnceLatch;
using purposetest::runFunction;
using purposetest::self;

void callOut(cppu::Enterable& enterable, std::function<void()> body)
{
    struct Call
    {
        static void through(cppu::Enterable& e, uno_EnvCallee* callee, ...)
        {
            va_list args;
            va_start(args, callee);
            e.dispatchOutside(callee, &args);
            va_end(args);
        }
    };
    Call::through(enterable, &runFunction, &body);
}

using Answer = std::pair<bool, OUString>;

Answer validity(uno_Environment* env)
{
    rtl_uString* reason = nullptr;
    bool valid = uno_Environment_isValid(env, &reason);
    OUString text(reason);
    rtl_uString_release(reason);
    return {valid, text};
}

std::string nameOf(oslThreadIdentifier id) { return componentrt::threadName(id); }

// Notes when the thread that touched it ends.
struct EndWatch
{
    std::atomic<bool>* ended = nullptr;
    ~EndWatch()
    {
        if (ended)
            *ended = true;
    }
};
thread_local EndWatch endWatch;

uno_Environment* affine(void* context)
{
    uno_Environment* env = nullptr;
    uno_getEnvironment(&env, OUString(u"uno:affine").handle(), context);
    return env;
}

// Runs body on a thread of its own. One that has not finished within the bound is taken for a
// deadlock, which would hang every later test too: the process ends with a failure.
void finishesOrFails(const char* what, const std::function<void()>& body)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner(
        [&]
        {
            body();
            done.set_value();
        });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        std::fprintf(stderr, "FAILED: %s did not finish within 30 s (deadlock)\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
}

class AffineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env = affine(this);
        uno_getEnvironment(&uno, OUString(u"uno").handle(), this);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override
    {
        EndingWatch::stop();
        if (env)
            env->release(env);
        uno->release(uno);
    }
    uno_Environment* env = nullptr;
    uno_Environment* uno = nullptr;
};

TEST_F(AffineTest, ConcurrentCallersAreSerialisedOnTheInnerThread)
{
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    oslThreadIdentifier ran[2]{};
    auto call = [&](int i)
    {
        invoke(env,
               [&, i]
               {
                   most = std::max(most.load(), ++inside);
                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                   ran[i] = self();
                   --inside;
               });
    };
    std::thread first(call, 0);
    std::thread second(call, 1);
    first.join();
    second.join();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(ran[0], ran[1]);
    EXPECT_EQ(nameOf(ran[0]), "UNO AffineBridge InnerThread");
}

TEST_F(AffineTest, OutboundCallOfAnInboundCallRunsOnTheCallingThread)
{
    oslThreadIdentifier inner = 0, outbound = 0;
    bool done = false;
    invoke(env,
           [&]
           {
               inner = self();
               invoke(uno, [&] { outbound = self(); });
               done = true;
           });
    EXPECT_TRUE(done);
    EXPECT_NE(inner, self());
    EXPECT_EQ(outbound, self());
}

TEST_F(AffineTest, NestedInboundCallOfAnOutboundCallReturnsToTheInnerThread)
{
    oslThreadIdentifier first = 0, nested = 0;
    invoke(env,
           [&]
           {
               first = self();
               invoke(uno, [&] { invoke(env, [&] { nested = self(); }); });
           });
    EXPECT_EQ(first, nested);
}

TEST_F(AffineTest, OutboundCallWithNobodyWaitingRunsOnAShortLivedOuterThread)
{
    cppu::Enterable& bridge = *cppu::Enterable::of(env);
    bridge.enter(); // no inner thread yet: this thread stands for it
    oslThreadIdentifier first = 0, second = 0;
    callOut(bridge, [&] { first = self(); });
    callOut(bridge, [&] { second = self(); });
    bridge.leave();
    EXPECT_EQ(nameOf(first), "UNO AffineBridge OuterThread");
    EXPECT_NE(first, self());
    EXPECT_NE(first, second); // the first outer thread ended after its one call
}

TEST_F(AffineTest, CheckValidAnswersNotEnteredOkAndWrongThread)
{
    EXPECT_EQ(validity(env), Answer(false, u"not entered"));
    Answer inside;
    invoke(env, [&] { inside = validity(env); });
    EXPECT_EQ(inside, Answer(true, u"OK"));
    EXPECT_EQ(validity(env), Answer(false, u"wrong thread")); // the inner thread stays entered
}

TEST_F(AffineTest, ReleaseFromOutsideJoinsTheInnerThread)
{
    std::atomic<bool> ended{false};
    invoke(env, [&] { endWatch.ended = &ended; });
    env->release(env);
    env = nullptr;
    EXPECT_TRUE(ended);
}

TEST_F(AffineTest, ReleaseOnTheInnerThreadEndsItDetached)
{
    std::atomic<bool> ended{false};
    uno_Environment* own = env;
    env = nullptr;
    invoke(own,
           [&]
           {
               endWatch.ended = &ended;
               own->release(own);
           });
    for (int i = 0; i < 500 && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended);
    uno_Environment* again = affine(this); // a fresh environment works
    ASSERT_NE(again, nullptr);
    oslThreadIdentifier ran = 0;
    invoke(again, [&] { ran = self(); });
    EXPECT_EQ(nameOf(ran), "UNO AffineBridge InnerThread");
    again->release(again);
}

// What the call still running on the inner thread does with the environments once the last
// reference is gone; each needs the listing of environments.
struct NeedsListing
{
    const char* name;
    void (*act)(uno_Environment* uno);
    bool dropsReference; // to uno, taken for it beforehand
};

void lookUp(uno_Environment*)
{
    uno_Environment* other = nullptr;
    uno_getEnvironment(&other, OUString(u"uno").handle(), nullptr);
    EXPECT_NE(other, nullptr);
    if (other)
        other->release(other);
}

void release(uno_Environment* uno) { uno->release(uno); }

class AffineLastReleaseTest : public AffineTest, public ::testing::WithParamInterface<NeedsListing>
{
};

// A call into the environment releases its caller's reference, and another thread drops the last
// other one while the call goes on to use the environments. The call keeps the environment: it
// ends once the call has returned, on the calling thread, joining the inner thread.
TEST_P(AffineLastReleaseTest, EndsAfterTheCallThatStillNeedsTheEnvironments)
{
    uno_Environment* own = env;
    env = nullptr;
    own->acquire(own); // the other thread's reference
    if (GetParam().dropsReference)
        uno->acquire(uno);
    std::latch callerReleased(1);
    OnceLatch dropped; // its release returned, or it reached the end
    EndingWatch::watch(own, &dropped);
    std::atomic<bool> innerEnded{false}, endedWithTheCall{false};
    oslThreadIdentifier caller = 0;
    std::thread dropper(
        [&]
        {
            callerReleased.wait();
            own->release(own);
            dropped.open();
        });
    finishesOrFails("a last release during a call that still needs the environments",
                    [&]
                    {
                        caller = self();
                        invoke(own,
                               [&]
                               {
                                   endWatch.ended = &innerEnded;
                                   own->release(own); // the caller's, inside the call
                                   callerReleased.count_down();
                                   dropped.latch.wait();
                                   GetParam().act(uno);
                                   EndingWatch::callDone = true;
                               });
                        endedWithTheCall = innerEnded.load();
                        dropper.join();
                    });
    EXPECT_EQ(EndingWatch::ends, 1);
    EXPECT_EQ(EndingWatch::thread, caller);
    EXPECT_TRUE(EndingWatch::callOver);
    EXPECT_TRUE(endedWithTheCall); // joined before the call returned
}

INSTANTIATE_TEST_SUITE_P(Calls, AffineLastReleaseTest,
                         ::testing::Values(NeedsListing{"LooksUpAnEnvironment", &lookUp, false},
                                           NeedsListing{"ReleasesAnEnvironment", &release, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whose reference the thread serving the inner thread's outbound call gives up there, the last.
struct ServingRelease
{
    const char* name;
    bool anotherHolders; // else the caller's own
};

class AffineServingReleaseTest : public AffineTest, public ::testing::WithParamInterface<ServingRelease>
{
};

// The calling thread serves the inner thread's outbound call and there gives up the last
// reference. The end must wait for the call: it runs on the calling thread once the call has
// returned and joins the inner thread, which by then serves nothing.
TEST_P(AffineServingReleaseTest, ALastReleaseWhileServingAnOutboundCallEndsAfterTheCall)
{
    uno_Environment* own = env;
    env = nullptr;
    uno_Environment* last = own;
    if (GetParam().anotherHolders)
        own->acquire(own); // another holder's, handed to the caller to give up
    EndingWatch::watch(own);
    std::atomic<bool> innerEnded{false}, endedWithTheCall{false};
    oslThreadIdentifier caller = 0, served = 0;
    finishesOrFails("a last release while serving an outbound call",
                    [&]
                    {
                        caller = self();
                        invoke(own,
                               [&]
                               {
                                   endWatch.ended = &innerEnded;
                                   if (GetParam().anotherHolders)
                                       own->release(own); // the caller's, on the inner thread
                                   invoke(uno,
                                          [&]
                                          {
                                              served = self();
                                              last->release(last);
                                          });
                                   EndingWatch::callDone = true;
                               });
                        endedWithTheCall = innerEnded.load();
                    });
    EXPECT_EQ(served, caller);
    EXPECT_EQ(EndingWatch::ends, 1);
    EXPECT_EQ(EndingWatch::thread, caller);
    EXPECT_TRUE(EndingWatch::callOver);
    EXPECT_TRUE(endedWithTheCall);
}

INSTANTIATE_TEST_SUITE_P(Calls, AffineServingReleaseTest,
                         ::testing::Values(ServingRelease{"CallersOwn", false}, ServingRelease{"AnotherHolders", true}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
