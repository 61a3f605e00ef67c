#pragma once
// Benchmark helper: times a subject and a reference in turn in every
// iteration and reports the subject's time with their "ratio".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

namespace Bench
{
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// prepare runs untimed before each pair; the subject's time is the iteration's (UseManualTime).
template <typename Prepare, typename Subject, typename Reference>
void compare(benchmark::State& state, Prepare prepare, Subject subject, Reference reference)
{
    Clock::duration subjectTotal{}, referenceTotal{};
    for (auto _ : state)
    {
        prepare();
        const auto t0 = Clock::now();
        subject();
        const auto t1 = Clock::now();
        reference();
        const auto t2 = Clock::now();
        subjectTotal += t1 - t0;
        referenceTotal += t2 - t1;
        state.SetIterationTime(seconds(t1 - t0));
    }
    state.counters["ratio"] = seconds(subjectTotal) / seconds(referenceTotal);
}

template <typename Subject, typename Reference>
void compare(benchmark::State& state, Subject subject, Reference reference)
{
    compare(state, [] {}, subject, reference);
}
} // namespace Bench

namespace Bench
{
/// Runs timed(n) and timed(10 n) in turn in every iteration; timed does its
/// own set-up and returns the time of the work alone. Reports "growth": the
/// time of 10 n over the time of n (10 means a cost per item independent of n).
template <typename Timed> void growth(benchmark::State& state, std::size_t n, Timed timed)
{
    Clock::duration smallTotal{}, largeTotal{};
    for (auto _ : state)
    {
        const Clock::duration small = timed(n);
        const Clock::duration large = timed(10 * n);
        smallTotal += small;
        largeTotal += large;
        state.SetIterationTime(seconds(large));
    }
    state.counters["growth"] = seconds(largeTotal) / seconds(smallTotal);
}
} // namespace Bench
