// The cost of one page's tile request against its tile count, on the threads
// every view of a document shares, each reported as "growth": the time of a
// request of 10 n tiles over that of n tiles in the same run (10 is linear).
// The broker thread's handling of a "tilecombine" (parsing, the duplicate
// check, cache lookups, subscriptions and the render request), the kit's
// queueing of the render request, and the acknowledgement of the tiles sent.
// Target: growth within 10 x 1.5 for each; quadratic work shows as about 100.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/BrokerView.hpp"
#include "bench/RatioCompare.hpp"
#include "common/Message.hpp"
#include "common/StringVector.hpp"
#include "kit/KitQueue.hpp"
#include "kit/TilePrioritizer.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
using Clock = std::chrono::steady_clock;

using Bench::View;

class FlatPrioritizer : public TilePrioritizer
{
public:
    Priority getTilePriority(const TileDesc&) const override { return Priority::SamePart; }
    std::optional<uint64_t> getPriorityStamp() const override { return 0; }
    ViewInactivity getViewInactivity() const override { return { { 0, 0.0f } }; }
    CanonicalViewId resolveCanonicalViewId(CanonicalViewId id) const override { return id; }
};

/// A "tilecombine" of n tiles at distinct places, listed bottom row first as no sort would like.
std::string tileCombine(std::size_t n)
{
    std::string xs, ys;
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::size_t at = n - 1 - i;
        xs += (i ? "," : "") + std::to_string(at % 100 * 3840);
        ys += (i ? "," : "") + std::to_string(at / 100 * 3840);
    }
    return "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=" + xs + " tileposy=" + ys
           + " tilewidth=3840 tileheight=3840";
}

void BM_TileCombineOnTheBrokerThread(benchmark::State& state)
{
    Bench::growth(state, static_cast<std::size_t>(state.range(0)), [](std::size_t n) {
        View view;
        const std::string line = tileCombine(n);
        const StringVector tokens = StringVector::tokenize(line, ' ');
        const auto start = Clock::now();
        view.session->sendCombinedTiles(line.data(), static_cast<int>(line.size()), tokens, view.broker);
        return Clock::now() - start;
    });
}
// 4000 tiles is within what one request is served.
BENCHMARK(BM_TileCombineOnTheBrokerThread)->Arg(400)->UseManualTime();

void BM_TileCombineIntoTheKitQueue(benchmark::State& state)
{
    Bench::growth(state, static_cast<std::size_t>(state.range(0)), [](std::size_t n) {
        FlatPrioritizer prioritizer;
        KitQueue queue(prioritizer);
        queue.put(tileCombine(n / 2)); // some already waiting
        const std::string line = tileCombine(n);
        const auto start = Clock::now();
        queue.put(line);
        const Clock::duration took = Clock::now() - start;
        benchmark::DoNotOptimize(queue.getTileQueue(0).size());
        return took;
    });
}
BENCHMARK(BM_TileCombineIntoTheKitQueue)->Arg(8000)->UseManualTime();

void BM_AcknowledgeTiles(benchmark::State& state)
{
    Bench::growth(state, static_cast<std::size_t>(state.range(0)), [](std::size_t n) {
        View view;
        std::string wids;
        for (std::size_t i = 1; i <= n; ++i)
        {
            const std::string text = "tile: nviewid=0 part=0 width=256 height=256 tileposx="
                                     + std::to_string(i * 3840)
                                     + " tileposy=0 tilewidth=3840 tileheight=3840 ver=1 wid=" + std::to_string(i)
                                     + "\nZ";
            view.session->enqueueSendMessage(std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out));
            wids += (i > 1 ? "," : "") + std::to_string(n + 1 - i); // newest first
        }
        const auto start = Clock::now();
        view.session->acknowledgeTiles(wids);
        const Clock::duration took = Clock::now() - start;
        benchmark::DoNotOptimize(view.session->getTilesOnFly().size());
        return took;
    });
}
BENCHMARK(BM_AcknowledgeTiles)->Arg(1000)->UseManualTime();
} // namespace

BENCHMARK_MAIN();
