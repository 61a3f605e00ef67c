// Queued callbacks per second into a running poll, and the latency from
// queuing one callback on an idle poll to seeing it run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "net/SocketPoll.hpp"

namespace
{
// Spins until counter reaches value, and returns at once if it already has. There is no timeout,
// so a callback that never ran would hang the benchmark.
void waitUntil(const std::atomic<int64_t>& counter, int64_t value)
{
    // The acquire load pairs with the release increment in the callbacks.
    while (counter.load(std::memory_order_acquire) < value)
        std::this_thread::yield();
}

void BM_QueuedCallbacks(benchmark::State& state)
{
    const int64_t batch = state.range(0);
    SocketPoll poll("bench_callbacks");
    poll.startThread();
    std::atomic<int64_t> ran{0};
    int64_t queued = 0;
    for (auto _ : state)
    {
        for (int64_t i = 0; i < batch; ++i)
            poll.addCallback([&ran] { ran.fetch_add(1, std::memory_order_release); });
        queued += batch;
        // ran is not reset between iterations, so the target is the running total: with a batch of
        // 100, the third iteration waits for 300. Waiting here puts running the batch, not just
        // queuing it, into the measured time.
        waitUntil(ran, queued);
    }
    poll.joinThread();
    state.SetItemsProcessed(queued);
}

void BM_WakeupLatency(benchmark::State& state)
{
    SocketPoll poll("bench_wakeup");
    poll.startThread();
    std::atomic<int64_t> ran{0};
    int64_t queued = 0;
    for (auto _ : state)
    {
        poll.addCallback([&ran] { ran.fetch_add(1, std::memory_order_release); });
        waitUntil(ran, ++queued);
    }
    poll.joinThread();
    state.SetItemsProcessed(queued);
}
} // namespace

BENCHMARK(BM_QueuedCallbacks)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
// The callbacks run on the poll's thread, so wall time is measured, not the caller's processor
// time.
BENCHMARK(BM_WakeupLatency)->UseRealTime();

BENCHMARK_MAIN();
