// Test helper for the purpose environments' tests: a call into an environment with a body, and a
// watch on one environment's end (through the runtime's ending hook) that records how often, on
// which thread and whether the call was over, and can hold the thread that reaches it. Header only;
// one watch per process at a time, set and stopped on the test's thread.
#pragma once

#include "platform/componentrt/Environment.hpp"
#include "platform/componentrt/OslThread.hpp"

#include <atomic>
#include <cstdarg>
#include <functional>
#include <latch>

namespace purposetest
{
inline void runFunction(va_list* pParam) { (*va_arg(*pParam, std::function<void()>*))(); }

/// Runs body inside env, as a call into it.
inline void invoke(uno_Environment* env, std::function<void()> body)
{
    uno_Environment_invoke(env, &runFunction, &body);
}

inline oslThreadIdentifier self() { return osl_getThreadIdentifier(nullptr); }

/// Counts down a latch once, whichever of its openers comes first.
struct OnceLatch
{
    void open()
    {
        if (!opened.exchange(true))
            latch.count_down();
    }
    std::atomic<bool> opened{false};
    std::latch latch{1};
};

/// Records each end of the watched environment: how many, on which thread, and whether the test
/// had set callDone by then. The thread that reaches the end opens the reached latch; one marked
/// heldHere is then held until holdUntil opens.
struct EndingWatch
{
    static void watch(uno_Environment* env, OnceLatch* reachedLatch = nullptr, std::latch* holdUntil = nullptr)
    {
        watched = env;
        ends = 0;
        thread = 0;
        callDone = false;
        callOver = false;
        reached = reachedLatch;
        hold = holdUntil;
        componentrt::setPurposeEndingHook(&EndingWatch::reach);
    }
    static void stop() { componentrt::setPurposeEndingHook(nullptr); }

    static inline std::atomic<int> ends{0};
    static inline std::atomic<oslThreadIdentifier> thread{0};
    static inline std::atomic<bool> callDone{false};
    static inline std::atomic<bool> callOver{false};
    static inline thread_local bool heldHere = false;

private:
    static void reach(uno_Environment* env)
    {
        if (env != watched)
            return;
        ++ends;
        thread = self();
        callOver = callDone.load();
        if (reached)
            reached->open();
        if (heldHere && hold)
            hold->wait();
    }

    static inline uno_Environment* watched = nullptr;
    static inline OnceLatch* reached = nullptr;
    static inline std::latch* hold = nullptr;
};
} // namespace purposetest
