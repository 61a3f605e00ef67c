// Cost of running a call inside a purpose environment: "uno:affine" hands each call to its inner
// thread (compared with a bare mutex-and-condition hand-off to a waiting thread); "uno:log" and
// "uno:unsafe" enter on the calling thread (compared with calling directly).
#include "platform/componentrt/Enterable.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
int calls = 0;
void work(va_list*) { benchmark::DoNotOptimize(++calls); }

uno_Environment* environment(const char16_t* name)
{
    uno_Environment* env = nullptr;
    uno_getEnvironment(&env, rtl::OUString(name).handle(), nullptr);
    return env;
}

void invokeIn(benchmark::State& state, const char16_t* name)
{
    uno_Environment* env = environment(name);
    if (!env)
    {
        state.SkipWithError("environment missing");
        return;
    }
    for (auto _ : state)
        uno_Environment_invoke(env, &work);
    env->release(env);
}

void BM_Affine(benchmark::State& state) { invokeIn(state, u"uno:affine"); }
void BM_Log(benchmark::State& state) { invokeIn(state, u"uno:log"); }
void BM_Unsafe(benchmark::State& state) { invokeIn(state, u"uno:unsafe"); }

void BM_Direct(benchmark::State& state)
{
    for (auto _ : state)
        work(nullptr);
}

// A waiting thread that runs one posted call at a time.
void BM_HandOff(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable signal;
    bool posted = false, done = false, stop = false;
    std::thread worker(
        [&]
        {
            std::unique_lock lock(mutex);
            for (;;)
            {
                signal.wait(lock, [&] { return posted || stop; });
                if (stop)
                    return;
                posted = false;
                work(nullptr);
                done = true;
                signal.notify_all();
            }
        });
    for (auto _ : state)
    {
        std::unique_lock lock(mutex);
        posted = true;
        signal.notify_all();
        signal.wait(lock, [&] { return done; });
        done = false;
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    signal.notify_all();
    worker.join();
}
} // namespace

BENCHMARK(BM_Affine);
BENCHMARK(BM_HandOff);
BENCHMARK(BM_Log);
BENCHMARK(BM_Unsafe);
BENCHMARK(BM_Direct);
BENCHMARK_MAIN();
