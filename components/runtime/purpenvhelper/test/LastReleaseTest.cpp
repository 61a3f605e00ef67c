#include "components/runtime/test/support/EndingWatch.hpp"
#include "platform/componentrt/Enterable.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

using rtl::OUString;

namespace
{
using purposetest::EndingWatch;
using purposetest::invoke;
using purposetest::OnceLatch;
using purposetest::self;

int tag;

uno_Environment* purpose(const char* name)
{
    uno_Environment* env = nullptr;
    uno_getEnvironment(&env, OUString::createFromAscii(name).handle(), &tag);
    return env;
}

struct LastRelease
{
    const char* name;
    const char* purpose;
    bool byAnotherHolder; // else the caller's own reference goes inside the call
};

class LastReleaseTest : public ::testing::TestWithParam<LastRelease>
{
protected:
    void TearDown() override { EndingWatch::stop(); }
};

// The callee gives up the caller's reference, and in one case another thread then gives up the
// last other one. The environment must stay usable to the end of the call and end once, on the
// calling thread, after the call has left it.
TEST_P(LastReleaseTest, AReleaseInsideACallEndsTheEnvironmentAfterTheCall)
{
    const LastRelease& c = GetParam();
    uno_Environment* env = purpose(c.purpose);
    ASSERT_NE(env, nullptr);
    OnceLatch dropped; // by the dropper: its release returned, or it reached the end
    std::latch letGo(1), callReturned(1);
    EndingWatch::watch(env, &dropped, &callReturned);
    std::thread dropper;
    if (c.byAnotherHolder)
    {
        env->acquire(env); // the dropper's
        dropper = std::thread(
            [&]
            {
                EndingWatch::heldHere = true;
                letGo.wait();
                env->release(env);
                dropped.open();
            });
    }
    std::pair<bool, OUString> inside;
    uno_Environment* current = nullptr;
    invoke(env,
           [&]
           {
               env->release(env); // the caller's
               if (c.byAnotherHolder)
               {
                   letGo.count_down();
                   dropped.latch.wait();
               }
               rtl_uString* reason = nullptr;
               bool valid = uno_Environment_isValid(env, &reason);
               inside = {valid, OUString(reason)};
               rtl_uString_release(reason);
               uno_getCurrentEnvironment(&current); // takes and gives back a reference inside
               if (current)
                   current->release(current);
               EndingWatch::callDone = true;
           });
    callReturned.count_down();
    if (dropper.joinable())
        dropper.join();
    EXPECT_EQ(inside, std::make_pair(true, OUString(u"OK")));
    EXPECT_EQ(current, env);
    EXPECT_EQ(EndingWatch::ends, 1);
    EXPECT_EQ(EndingWatch::thread, self());
    EXPECT_TRUE(EndingWatch::callOver);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LastReleaseTest,
    ::testing::Values(LastRelease{"LogCallersOwn", "uno:log", false}, LastRelease{"LogAnotherHolders", "uno:log", true},
                      LastRelease{"UnsafeCallersOwn", "uno:unsafe", false},
                      LastRelease{"UnsafeAnotherHolders", "uno:unsafe", true},
                      LastRelease{"AffineCallersOwn", "uno:affine", false},
                      LastRelease{"AffineAnotherHolders", "uno:affine", true}),
    [](const auto& info) { return std::string(info.param.name); });

class LateAcquireTest : public ::testing::TestWithParam<const char*>
{
protected:
    void TearDown() override { EndingWatch::stop(); }
};

// A caller without a reference acquires and releases the environment while its last release is
// about to end it (held there): that is reported, and the environment still ends only once; a
// lookup meanwhile gets a fresh one.
TEST_P(LateAcquireTest, AnAcquireAfterTheLastReleaseEndsNothingAgain)
{
    uno_Environment* env = purpose(GetParam());
    ASSERT_NE(env, nullptr);
    OnceLatch atEnd;
    std::latch goOn(1);
    EndingWatch::watch(env, &atEnd, &goOn);
    std::thread last(
        [&]
        {
            EndingWatch::heldHere = true;
            env->release(env);
        });
    atEnd.latch.wait();
    ::testing::internal::CaptureStderr();
    env->acquire(env);
    env->release(env);
    std::string reported = ::testing::internal::GetCapturedStderr();
    uno_Environment* fresh = purpose(GetParam());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, env);
    bool ran = false;
    invoke(fresh, [&] { ran = true; });
    EXPECT_TRUE(ran);
    fresh->release(fresh);
    goOn.count_down();
    last.join();
    EXPECT_EQ(EndingWatch::ends, 1);
    EXPECT_NE(reported.find("caller error"), std::string::npos) << reported;
}

INSTANTIATE_TEST_SUITE_P(Purposes, LateAcquireTest, ::testing::Values("uno:log", "uno:unsafe", "uno:affine"),
                         [](const auto& info) { return std::string(info.param).substr(4); });
} // namespace
