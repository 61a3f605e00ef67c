#include "platform/componentrt/Enterable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using rtl::OUString;

namespace
{
void runFunction(va_list* pParam) { (*va_arg(*pParam, std::function<void()>*))(); }
void invoke(uno_Environment* env, std::function<void()> body) { uno_Environment_invoke(env, &runFunction, &body); }

int tag;

// Three threads get and release one purpose environment, so that its last release keeps
// meeting another thread's lookup. Every environment handed out must be alive and keep its
// enterable: one from outside answers "not entered" or "wrong thread", never the "OK" of an
// environment without one, and a call into "uno:affine" runs on its inner thread.
class EnvironmentLifetimeTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(EnvironmentLifetimeTest, LookupsRacingTheLastReleaseGetALiveEnvironment)
{
    const OUString name = OUString::createFromAscii(GetParam());
    const bool affine = name == u"uno:affine";
    std::atomic<int> missing{0}, withoutEnterable{0}, onWrongThread{0};
    auto rounds = [&]
    {
        for (int round = 0; round < 20000; ++round)
        {
            uno_Environment* env = nullptr;
            uno_getEnvironment(&env, name.handle(), &tag);
            if (!env)
            {
                ++missing;
                continue;
            }
            rtl_uString* reason = nullptr;
            if (uno_Environment_isValid(env, &reason))
                ++withoutEnterable;
            rtl_uString_release(reason);
            if (round % 64 == 0)
            {
                std::thread::id ranOn;
                invoke(env, [&] { ranOn = std::this_thread::get_id(); });
                if ((ranOn != std::this_thread::get_id()) != affine)
                    ++onWrongThread;
            }
            env->release(env);
        }
    };
    std::thread first(rounds), second(rounds);
    rounds();
    first.join();
    second.join();
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(withoutEnterable, 0);
    EXPECT_EQ(onWrongThread, 0);
}

INSTANTIATE_TEST_SUITE_P(Purposes, EnvironmentLifetimeTest, ::testing::Values("uno:log", "uno:unsafe", "uno:affine"),
                         [](const auto& info) { return std::string(info.param).substr(4); });
} // namespace
