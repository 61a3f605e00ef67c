// A view's tile bookkeeping, each reported as "ratio" against a reference
// measured in the same run: an invalidation of a whole view of 8 x 5 tiles
// with frozen panes (regions, grid, duplicates, cache lookups, the combined
// request to the broker) against building the TileCombined of the same
// tiles; and the acknowledgement of 200 tiles on the fly from their "wids"
// text against removing the same 200 known ids from a plain list.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/BrokerView.hpp"
#include "bench/RatioCompare.hpp"
#include "common/Message.hpp"
#include "common/StringVector.hpp"
#include "common/TileDesc.hpp"
#include "net/Socket.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"

namespace
{
using Clock = std::chrono::steady_clock;

using Bench::View;

using Bench::compare;

void BM_InvalidateFullView(benchmark::State& state)
{
    View view;
    view.page("setclientpart part=0");
    view.page("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    view.page("clientvisiblearea x=0 y=0 width=30719 height=19199 splitx=3840 splity=3840");
    const std::string message = "invalidatetiles: part=0 x=0 y=0 width=30719 height=19199 wid=7";
    std::vector<TileDesc> tiles;
    for (int row = 0; row < 5; ++row)
        for (int column = 0; column < 8; ++column)
            tiles.emplace_back(0, "0", 0, 256, 256, column * 3840, row * 3840, 3840, 3840, -1, 0, -1);
    compare(
        state, [&] { view.session->handleTileInvalidation(message, view.broker); },
        [&] { benchmark::DoNotOptimize(TileCombined::create(tiles)); });
}
BENCHMARK(BM_InvalidateFullView)->UseManualTime();

void BM_AcknowledgeTilesOnFly(benchmark::State& state)
{
    constexpr int Count = 200;
    View view;
    std::vector<std::shared_ptr<Message>> messages;
    std::string wids;
    for (int i = 1; i <= Count; ++i)
    {
        const std::string text = "tile: nviewid=0 part=0 width=256 height=256 tileposx=" + std::to_string(i * 3840)
                                 + " tileposy=0 tilewidth=3840 tileheight=3840 ver=1 wid=" + std::to_string(i)
                                 + "\nZ";
        messages.push_back(std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out));
        wids += (i > 1 ? "," : "") + std::to_string(i);
    }
    std::vector<std::pair<TileWireId, Clock::time_point>> plain;
    compare(
        state,
        [&]
        {
            for (const auto& message : messages)
                view.session->enqueueSendMessage(message);
            plain = view.session->getTilesOnFly();
        },
        [&] { view.session->acknowledgeTiles(wids); },
        [&]
        {
            for (TileWireId wid = 1; wid <= Count; ++wid)
            {
                const auto it = std::find_if(plain.begin(), plain.end(),
                                             [wid](const auto& entry) { return entry.first == wid; });
                if (it != plain.end())
                    plain.erase(it);
            }
            benchmark::DoNotOptimize(plain.data());
        });
    if (!view.session->getTilesOnFly().empty())
        state.SkipWithError("tiles left on the fly");
}
BENCHMARK(BM_AcknowledgeTilesOnFly)->UseManualTime();
} // namespace

BENCHMARK_MAIN();
