// Cost of queueing core callbacks while many invalidations wait, of filling
// a queue with invalidations, of merging typed text, and of popping combined
// tile requests from queues of growing size. Targets: filling 4,000 invalidations within 4.5x of
// 1,000; popping 16,000 tiles within 5x of 4,000.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/RatioCompare.hpp"
#include "kit/KitQueue.hpp"
#include "kit/TilePrioritizer.hpp"

namespace
{
class FlatPrioritizer : public TilePrioritizer
{
public:
    Priority getTilePriority(const TileDesc& tile) const override
    {
        return tile.getTilePosY() < 8 * 3840 ? Priority::Visible : Priority::SamePart;
    }
    std::optional<uint64_t> getPriorityStamp() const override { return 0; } // priorities never change
    ViewInactivity getViewInactivity() const override { return { { 0, 0.0f } }; }
    CanonicalViewId resolveCanonicalViewId(CanonicalViewId id) const override { return id; }
};

std::string invalidation(int index)
{
    // Scattered rectangles that neither cover nor touch one another.
    const int x = (index % 50) * 1000;
    const int y = (index / 50) * 1000;
    return std::to_string(x) + ", " + std::to_string(y) + ", 500, 500, 0";
}

void putCallbackWithQueuedInvalidations(benchmark::State& state)
{
    const int queued = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        FlatPrioritizer prioritizer;
        KitQueue queue(prioritizer);
        for (int i = 0; i < queued; ++i)
            queue.putCallback(0, KIT_CALLBACK_INVALIDATE_TILES, invalidation(i));
        state.ResumeTiming();

        queue.putCallback(0, KIT_CALLBACK_INVALIDATE_TILES, "400, 400, 200, 200, 0");
        queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");
        queue.putCallback(0, KIT_CALLBACK_CURSOR_VISIBLE, "true");
        benchmark::DoNotOptimize(queue.callbackSize());
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(putCallbackWithQueuedInvalidations)->Arg(100)->Arg(1000);

// Fills an empty queue with scattered invalidations that never merge.
void fillWithInvalidations(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::vector<std::string> payloads;
    for (int i = 0; i < count; ++i)
        payloads.push_back(invalidation(i));
    for (auto _ : state)
    {
        FlatPrioritizer prioritizer;
        KitQueue queue(prioritizer);
        for (const std::string& payload : payloads)
            queue.putCallback(0, KIT_CALLBACK_INVALIDATE_TILES, payload);
        benchmark::DoNotOptimize(queue.callbackSize());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(fillWithInvalidations)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

/// Callback i of every kind that elides by key, of n views' worth; a second
/// round with the same keys replaces each queued one from the queue's middle.
void putEveryKind(KitQueue& queue, int i, int round)
{
    const std::string value = std::to_string(round);
    const std::string view = std::to_string(i);
    switch (i % 6)
    {
        case 0:
            queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Command" + view + "=" + value);
            break;
        case 1:
            queue.putCallback(i, KIT_CALLBACK_CURSOR_VISIBLE, value);
            break;
        case 2:
            queue.putCallback(i, KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR, "{\"viewId\":\"" + view + "\"}");
            break;
        case 3:
            queue.putCallback(0, KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "{\"viewId\":\"" + view + "\",\"r\":" + value + "}");
            break;
        case 4:
            queue.putCallback(i, KIT_CALLBACK_CELL_CURSOR, value);
            break;
        default:
            queue.putCallback(0, KIT_CALLBACK_INVALIDATE_TILES, invalidation(i));
    }
}

// Puts of every callback kind into a queue n deep, twice over: "growth" is 10 n over n.
void putCallbacksGrowth(benchmark::State& state)
{
    Bench::growth(state, static_cast<std::size_t>(state.range(0)),
                  [](std::size_t n)
                  {
                      FlatPrioritizer prioritizer;
                      KitQueue queue(prioritizer);
                      const auto start = Bench::Clock::now();
                      for (int round = 0; round < 2; ++round)
                          for (int i = 0; i < static_cast<int>(n); ++i)
                              putEveryKind(queue, i, round);
                      const auto end = Bench::Clock::now();
                      benchmark::DoNotOptimize(queue.callbackSize());
                      return end - start;
                  });
}
BENCHMARK(putCallbacksGrowth)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

/// Puts count lines of typing into a queue where 200 lines of other views wait: one
/// typing view, or two that type in turn ("views" is 1 or 2). Nothing of a view stands
/// between its own text inputs, so each merges. Reference: as many lines that never merge.
void mergeTypedText(benchmark::State& state)
{
    constexpr int Count = 1000;
    const int views = static_cast<int>(state.range(0));
    std::vector<std::string> typed;
    std::vector<std::string> plain;
    for (int i = 0; i < Count; ++i)
    {
        const std::string session = "child-" + std::to_string(1 + i % views);
        typed.push_back(session + " textinput id=0 text=" + std::string(1, char('a' + i % 26)));
        plain.push_back(session + " uno .uno:Bold");
    }
    const auto fill = [](const std::vector<std::string>& lines)
    {
        FlatPrioritizer prioritizer;
        KitQueue queue(prioritizer);
        for (int i = 0; i < 200; ++i)
            queue.put("child-" + std::to_string(10 + i % 5) + " mouse type=move x=" + std::to_string(i) + " y=0");
        for (const std::string& line : lines)
            queue.put(line);
        benchmark::DoNotOptimize(queue.size());
    };
    Bench::compare(state, [&] { fill(typed); }, [&] { fill(plain); });
}
BENCHMARK(mergeTypedText)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::string tileRow(int row, int columns)
{
    std::string xs;
    std::string ys;
    for (int column = 0; column < columns; ++column)
    {
        if (column > 0)
        {
            xs += ',';
            ys += ',';
        }
        xs += std::to_string(column * 3840);
        ys += std::to_string(row * 3840);
    }
    return "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=" + xs + " tileposy=" + ys
           + " tilewidth=3840 tileheight=3840";
}

void popTileQueueOfAThousandTiles(benchmark::State& state)
{
    std::vector<std::string> rows;
    for (int row = 0; row < 32; ++row)
        rows.push_back(tileRow(row, 32)); // 1,024 tiles

    int64_t pops = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        FlatPrioritizer prioritizer;
        KitQueue queue(prioritizer);
        for (const std::string& row : rows)
            queue.put(row);
        state.ResumeTiming();

        TilePrioritizer::Priority priority;
        while (queue.hasTiles())
        {
            benchmark::DoNotOptimize(queue.popTileQueue(priority));
            ++pops;
        }
    }
    state.counters["pops"] = benchmark::Counter(double(pops), benchmark::Counter::kIsRate);
}
BENCHMARK(popTileQueueOfAThousandTiles);

// Pops every tile of a queue of rows of 50 tiles; the argument is the tile count.
void popAllTiles(benchmark::State& state)
{
    const int tiles = static_cast<int>(state.range(0));
    std::vector<std::string> rows;
    for (int row = 0; row < tiles / 50; ++row)
        rows.push_back(tileRow(row, 50));

    for (auto _ : state)
    {
        state.PauseTiming();
        FlatPrioritizer prioritizer;
        KitQueue queue(prioritizer);
        for (const std::string& row : rows)
            queue.put(row);
        state.ResumeTiming();

        TilePrioritizer::Priority priority;
        while (queue.hasTiles())
            benchmark::DoNotOptimize(queue.popTileQueue(priority));
    }
    state.SetItemsProcessed(state.iterations() * tiles);
}
BENCHMARK(popAllTiles)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
