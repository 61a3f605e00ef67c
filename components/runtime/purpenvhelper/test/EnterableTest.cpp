/*
 * Checks that the "uno:log" and "uno:unsafe" environments let one thread in at a time and report
 * correctly who is inside. The tests enter and leave either directly through the enterable or
 * through uno_Environment_invoke, and read the state back as a pair of validity flag and reason
 * text. Both environments are fetched anew for each test and released after it.
 */
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/OslThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <unistd.h>

using rtl::OUString;

namespace
{
void runFunction(va_list* pParam) { (*va_arg(*pParam, std::function<void()>*))(); }
void invoke(uno_Environment* env, std::function<void()> body) { uno_Environment_invoke(env, &runFunction, &body); }

std::pair<bool, OUString> validity(uno_Environment* env)
{
    rtl_uString* reason = nullptr;
    bool valid = uno_Environment_isValid(env, &reason);
    OUString text(reason);
    rtl_uString_release(reason);
    return {valid, text};
}

std::pair<bool, OUString> validityElsewhere(uno_Environment* env)
{
    std::pair<bool, OUString> answer;
    // The join comes before the return, so the answer is complete and the captured local is still
    // alive while the thread writes it.
    std::thread([&] { answer = validity(env); }).join();
    return answer;
}

// Whether the thread sleeps in the kernel, as its status in /proc shows.
bool isAsleep(pid_t thread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The state follows the name, which is in parentheses and may hold any character.
    const std::size_t nameEnd = stat.rfind(')');
    // For "12 (a) b) S 1" the last parenthesis is the one after b, and the state letter stands two
    // characters further on. An unreadable or vanished status file gives an empty string and so
    // false.
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'S';
}

// Only the addresses matter: they are the contexts under which the two environments are requested.
int tagEnv, tagUno;

class ExclusiveTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        uno_getEnvironment(&env, OUString::createFromAscii(GetParam()).handle(), &tagEnv);
        uno_getEnvironment(&uno, OUString(u"uno").handle(), &tagUno);
        ASSERT_NE(env, nullptr);
    }
    void TearDown() override
    {
        env->release(env);
        uno->release(uno);
    }
    cppu::Enterable& enterable() { return *cppu::Enterable::of(env); }
    uno_Environment* env = nullptr;
    uno_Environment* uno = nullptr;
};

using Answer = std::pair<bool, OUString>;

TEST_P(ExclusiveTest, CheckValidAnswersByDepthAndThread)
{
    EXPECT_EQ(validity(env), Answer(false, u"not entered"));
    enterable().enter();
    EXPECT_EQ(validity(env), Answer(true, u"OK"));
    EXPECT_EQ(validityElsewhere(env), Answer(false, u"wrong thread"));
    enterable().enter();
    enterable().leave();
    EXPECT_EQ(validity(env), Answer(true, u"OK")); // still inside after the nested pair
    enterable().leave();
    EXPECT_EQ(validity(env), Answer(false, u"not entered"));
}

TEST_P(ExclusiveTest, AnotherThreadWaitsUntilTheThreadInsideLeaves)
{
    enterable().enter();
    std::atomic<pid_t> otherThread{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    bool enteredAfterTheLeave = false;
    std::thread other(
        [&]
        {
            // Published before enter(), because the main thread needs the id to watch this thread
            // while it is blocked.
            otherThread = gettid();
            enterable().enter();
            // The main thread sets left just before its own leave(), so reading true here proves
            // that this entry came after that leave.
            enteredAfterTheLeave = left;
            entered = true;
            enterable().leave();
        });
    // The thread inside leaves only once the other one got in (the fault) or sleeps at the lock.
    while (!entered && !(otherThread != 0 && isAsleep(otherThread)))
        std::this_thread::yield();
    EXPECT_FALSE(entered);
    left = true;
    enterable().leave();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(enteredAfterTheLeave);
}

TEST_P(ExclusiveTest, OutboundCalleeEnteringAgainLeavesTheThreadInside)
{
    Answer during, after;
    invoke(env,
           [&]
           {
               // Calling out to uno from inside env steps out of env for the duration, so the
               // callee's enter and leave form a complete pair of their own and during reads "not
               // entered". Returning must put the thread back inside, which after checks.
               invoke(uno,
                      [&]
                      {
                          enterable().enter();
                          enterable().leave();
                          during = validity(env);
                      });
               after = validity(env);
           });
    EXPECT_EQ(during, Answer(false, u"not entered"));
    EXPECT_EQ(after, Answer(true, u"OK"));
    EXPECT_EQ(validity(env), Answer(false, u"not entered"));
}

INSTANTIATE_TEST_SUITE_P(LogAndUnsafe, ExclusiveTest, ::testing::Values("uno:log", "uno:unsafe"));
} // namespace
