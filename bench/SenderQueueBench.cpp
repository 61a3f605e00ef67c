// Cost of queueing a client's mixed outgoing messages (tiles, deltas, part
// switches, cursors, progress, text) into its de-duplicating send queue at
// depths of 100, 1,000 and 10,000, against pushing the same messages onto a
// plain std::deque in the same run. The "ratio" counter is queue time over
// deque time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioCompare.hpp"
#include "wsd/SenderQueue.hpp"

namespace
{
using Item = std::shared_ptr<Message>;

Item makeMessage(const std::string& text) { return std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out); }

std::string tile(const char* prefix, int index)
{
    // Every tile of the run has a place of its own, so no tile replaces another.
    return std::string(prefix) + " nviewid=0 part=0 width=256 height=256 tileposx=" + std::to_string((index % 64) * 3840) +
           " tileposy=" + std::to_string((index / 64) * 3840) + " tilewidth=3840 tileheight=3840 wid=" +
           std::to_string(index + 1) + "\nPNG";
}

/// A mix: half tiles, a fifth deltas, the rest part switches, cursors, progress and text.
std::vector<Item> mixedMessages(int count)
{
    std::vector<Item> messages;
    messages.reserve(count);
    for (int i = 0; i < count; ++i)
    {
        switch (i % 10)
        {
            case 0: case 1: case 2: case 3: case 4:
                messages.push_back(makeMessage(tile("tile:", i)));
                break;
            case 5: case 6:
                messages.push_back(makeMessage(tile("delta:", i)));
                break;
            case 7:
                messages.push_back(makeMessage("invalidatecursor: " + std::to_string(i)));
                break;
            case 8:
                messages.push_back(makeMessage(R"(progress: {"id":"setvalue","value":)" + std::to_string(i) + "}"));
                break;
            default:
                messages.push_back(makeMessage(i % 20 == 9 ? "setpart: part=" + std::to_string(i)
                                                           : "statechanged: .uno:Bold=" + std::to_string(i)));
        }
    }
    return messages;
}

void enqueueMixed(benchmark::State& state)
{
    const std::vector<Item> messages = mixedMessages(static_cast<int>(state.range(0)));
    std::chrono::nanoseconds queueTime{0};
    std::chrono::nanoseconds dequeTime{0};
    for (auto _ : state)
    {
        SenderQueue<Item> queue;
        const auto start = std::chrono::steady_clock::now();
        for (const Item& message : messages)
            queue.enqueue(message);
        const auto middle = std::chrono::steady_clock::now();
        std::deque<Item> plain;
        for (const Item& message : messages)
            plain.push_back(message);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain);
        queueTime += middle - start;
        dequeTime += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.counters["ratio"] = static_cast<double>(queueTime.count()) / static_cast<double>(dequeTime.count());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/// Filling a queue with n mixed messages, then the same again (every message
/// replaces its older copy or stays beside it), for n and 10 n: "growth".
void enqueueGrowth(benchmark::State& state)
{
    const std::vector<Item> first = mixedMessages(10 * static_cast<int>(state.range(0)));
    const std::vector<Item> again = mixedMessages(10 * static_cast<int>(state.range(0)));
    Bench::growth(state, static_cast<std::size_t>(state.range(0)),
                  [&](std::size_t n)
                  {
                      SenderQueue<Item> queue;
                      const auto start = Bench::Clock::now();
                      for (std::size_t i = 0; i < n; ++i)
                          queue.enqueue(first[i]);
                      for (std::size_t i = 0; i < n; ++i)
                          queue.enqueue(again[i]);
                      const auto end = Bench::Clock::now();
                      benchmark::DoNotOptimize(queue.getItemCount());
                      return end - start;
                  });
}
} // namespace

BENCHMARK(enqueueGrowth)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(enqueueMixed)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
