// Tile cache costs for 256 x 256 tiles ('Z' key frames of 5-60 KB, 'D' deltas
// of 0.1-5 KB and lone 'D's), each reported as "ratio" against a reference
// measured in the same run: storing and catching up a history against a
// memcpy of its bytes, lookups against a hash map keyed by 64 bits, notifying
// 1-8 views against one, eviction against a sort of the same wire ids, and
// the accounted size against the heap bytes really taken.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/RatioCompare.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"

namespace
{
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<char>;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// A key frame and count - 1 deltas, every fourth of them a lone 'D'.
std::vector<Bytes> history(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<Bytes> blobs;
    blobs.emplace_back(5 * 1024 + rng() % (55 * 1024), 'k');
    blobs.back()[0] = 'Z';
    for (int i = 1; i < count; ++i)
    {
        blobs.emplace_back(i % 4 == 0 ? 1 : 100 + rng() % (5 * 1024 - 100), 'd');
        blobs.back()[0] = 'D';
    }
    return blobs;
}

TileDesc tileAt(int index, TileWireId wid)
{
    TileDesc desc(0, "0", 0, 256, 256, (index % 256) * 3840, (index / 256) * 3840, 3840, 3840, 1, 0, -1);
    desc.setWireId(wid);
    return desc;
}

using Bench::compare;

void BM_AppendBlob(benchmark::State& state)
{
    const std::vector<Bytes> blobs = history(static_cast<int>(state.range(0)), 1);
    std::size_t total = 0;
    for (const Bytes& b : blobs)
        total += b.size();
    Bytes copy(total);
    compare(
        state,
        [&] {
            TileData data(1, blobs[0].data(), blobs[0].size());
            for (std::size_t i = 1; i < blobs.size(); ++i)
                data.appendBlob(static_cast<TileWireId>(i + 1), blobs[i].data(), blobs[i].size());
            benchmark::DoNotOptimize(data.dataSize());
        },
        [&] {
            Bytes target(total);
            std::size_t at = 0;
            for (const Bytes& b : blobs)
            {
                std::memcpy(target.data() + at, b.data(), b.size());
                at += b.size();
            }
            benchmark::DoNotOptimize(target.data());
        });
}
BENCHMARK(BM_AppendBlob)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseManualTime();

void BM_AppendChangesSince(benchmark::State& state)
{
    const std::vector<Bytes> blobs = history(static_cast<int>(state.range(0)), 2);
    TileData data(1, blobs[0].data(), blobs[0].size());
    for (std::size_t i = 1; i < blobs.size(); ++i)
        data.appendBlob(static_cast<TileWireId>(i + 1), blobs[i].data(), blobs[i].size());
    Bytes source;
    data.appendChangesSince(source, 0);
    Bytes out, copy;
    out.reserve(source.size());
    copy.reserve(source.size());
    compare(
        state,
        [&] {
            out.clear();
            data.appendChangesSince(out, 0);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            copy.resize(source.size());
            std::memcpy(copy.data(), source.data(), source.size());
            benchmark::DoNotOptimize(copy.data());
        });
}
BENCHMARK(BM_AppendChangesSince)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseManualTime();

void BM_LookupTile(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    TileCache cache("file:///bench.odt", std::chrono::system_clock::now());
    cache.setMaxCacheSize(SIZE_MAX);
    std::unordered_map<uint64_t, int> reference;
    const char key[] = "Zk";
    for (int i = 0; i < count; ++i)
    {
        const TileDesc desc = tileAt(i, static_cast<TileWireId>(i + 1));
        cache.saveDataToCache(desc, key, sizeof key);
        reference.emplace((uint64_t(desc.getTilePosX()) << 32) | uint32_t(desc.getTilePosY()), i);
    }
    std::mt19937 rng(3);
    std::vector<TileDesc> probes;
    std::vector<uint64_t> keys;
    for (int i = 0; i < 1000; ++i)
    {
        probes.push_back(tileAt(static_cast<int>(rng() % count), 0));
        keys.push_back((uint64_t(probes.back().getTilePosX()) << 32) | uint32_t(probes.back().getTilePosY()));
    }
    compare(
        state,
        [&] {
            for (const TileDesc& probe : probes)
                benchmark::DoNotOptimize(cache.lookupTile(probe));
        },
        [&] {
            for (const uint64_t k : keys)
                benchmark::DoNotOptimize(reference.find(k));
        });
}
BENCHMARK(BM_LookupTile)->Arg(1000)->Arg(10000)->Arg(50000)->UseManualTime();

/// Copies out what a view lacks, as a client session does.
class CopyingView : public TileSubscriber
{
public:
    const std::string& getSubscriberName() const override { return _name; }
    bool sendTileNow(const TileDesc& tile, const Tile& data) override
    {
        _out.clear();
        data->appendChangesSince(_out, _lastWid);
        _lastWid = tile.getWireId();
        return true;
    }
    bool sendTileText(const std::string&) override { return true; }

private:
    std::string _name = "view";
    Bytes _out;
    TileWireId _lastWid = 0;
};

void BM_SaveTileAndNotify(benchmark::State& state)
{
    constexpr int Tiles = 64;
    const std::vector<Bytes> blobs = history(2, 4);
    std::vector<std::shared_ptr<CopyingView>> views;
    for (int i = 0; i < state.range(0); ++i)
        views.push_back(std::make_shared<CopyingView>());
    TileCache many("file:///bench.odt", std::chrono::system_clock::now());
    TileCache one("file:///bench.odt", std::chrono::system_clock::now());
    for (TileCache* cache : { &many, &one })
        cache->setMaxCacheSize(SIZE_MAX);
    TileWireId wid = 0;
    const auto round = [&](TileCache& cache, std::size_t viewCount) {
        const auto now = Clock::now();
        for (int t = 0; t < Tiles; ++t)
        {
            const TileDesc desc = tileAt(t, ++wid);
            for (std::size_t v = 0; v < viewCount; ++v)
                cache.subscribeToTileRendering(desc, views[v], now);
            // A key frame now and then keeps the history short.
            const Bytes& blob = wid % 8 == 1 ? blobs[0] : blobs[1];
            cache.saveTileAndNotify(desc, blob.data(), blob.size());
        }
    };
    compare(state, [&] { round(many, views.size()); }, [&] { round(one, 1); });
}
BENCHMARK(BM_SaveTileAndNotify)->DenseRange(1, 8)->UseManualTime();

/// Adds tiles of mixed histories until the accounted size reaches target.
void fill(TileCache& cache, TileWireId& wid, const std::vector<std::vector<Bytes>>& histories, std::size_t target)
{
    for (int place = 0; cache.getCacheSize() < target; ++place)
        for (const Bytes& blob : histories[place % histories.size()])
            cache.saveDataToCache(tileAt(place, ++wid), blob.data(), blob.size());
}

void BM_EnsureCacheSize(benchmark::State& state)
{
    std::vector<std::vector<Bytes>> histories;
    for (unsigned i = 0; i < 16; ++i)
        histories.push_back(history(1 + static_cast<int>(i % 8), i));
    TileCache cache("file:///bench.odt", std::chrono::system_clock::now());
    cache.setMaxCacheSize(SIZE_MAX);
    TileWireId wid = 0;
    const std::size_t budget = static_cast<std::size_t>(state.range(0)) * 4 * 1024 * 1024;
    Clock::duration subjectTotal{}, referenceTotal{};
    std::size_t entries = 0;
    for (auto _ : state)
    {
        cache.clear();
        cache.setMaxCacheSize(SIZE_MAX);
        fill(cache, wid, histories, budget);
        entries = cache.getTileCount();
        std::vector<std::pair<TileWireId, std::size_t>> wids;
        for (std::size_t i = 0; i < entries; ++i)
            wids.emplace_back(static_cast<TileWireId>(i * 2654435761u), i);
        const auto t0 = Clock::now();
        cache.setMaxCacheSize(budget);
        const auto t1 = Clock::now();
        std::sort(wids.begin(), wids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(wids.data());
        subjectTotal += t1 - t0;
        referenceTotal += t2 - t1;
        state.SetIterationTime(seconds(t1 - t0));
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["ratio"] = seconds(subjectTotal) / seconds(referenceTotal);
}
BENCHMARK(BM_EnsureCacheSize)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

/// Evictions from a cache of n equal tiles of range(1) bytes until two are
/// left, the budget set to the cache's size each time (each run frees its
/// oldest quarter); "growth" is 10 n over n. Once the tiles' nodes outgrow the
/// processor's caches every removal pays misses that a small cache does not,
/// so the eviction's own cost per item is read from 200 and 2,000 tiles of 16
/// bytes; the larger pairs show what memory adds. "reference_growth" frees an
/// equal set of tiles held in a plain vector, oldest first, in the same run.
void BM_EvictionGrowth(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Bytes keyframe = [&] { Bytes b(static_cast<std::size_t>(state.range(1)), 'k'); b[0] = 'Z'; return b; }();
    TileWireId wid = 0;
    auto evict = [&](std::size_t count)
    {
        TileCache cache("file:///bench.odt", std::chrono::system_clock::now());
        cache.setMaxCacheSize(SIZE_MAX);
        for (std::size_t i = 0; i < count; ++i)
            cache.saveDataToCache(tileAt(static_cast<int>(i), ++wid), keyframe.data(), keyframe.size());
        const auto start = Clock::now();
        while (cache.getTileCount() > 2)
            cache.setMaxCacheSize(cache.getCacheSize());
        return Clock::now() - start;
    };
    auto release = [&](std::size_t count)
    {
        std::vector<std::optional<std::pair<TileDesc, std::shared_ptr<TileData>>>> tiles;
        tiles.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            const TileDesc desc = tileAt(static_cast<int>(i), ++wid);
            tiles.emplace_back(std::in_place, desc, std::make_shared<TileData>(wid, keyframe.data(), keyframe.size()));
        }
        const auto start = Clock::now();
        for (auto& tile : tiles)
            tile.reset();
        return Clock::now() - start;
    };
    Clock::duration small{}, large{}, smallReference{}, largeReference{};
    for (auto _ : state)
    {
        const auto s = evict(n);
        const auto l = evict(10 * n);
        const auto sr = release(n);
        const auto lr = release(10 * n);
        small += s;
        large += l;
        smallReference += sr;
        largeReference += lr;
        state.SetIterationTime(seconds(l));
    }
    state.counters["growth"] = seconds(large) / seconds(small);
    state.counters["reference_growth"] = seconds(largeReference) / seconds(smallReference);
}
BENCHMARK(BM_EvictionGrowth)->Args({ 200, 16 })->Args({ 2000, 16 })->UseManualTime()->Unit(benchmark::kMillisecond);
// Its filling costs far more than the timed eviction: a fixed count keeps the run short.
BENCHMARK(BM_EvictionGrowth)->Args({ 2000, 1000 })->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AccountedSize(benchmark::State& state)
{
    std::vector<std::vector<Bytes>> histories;
    for (unsigned i = 0; i < 16; ++i)
        histories.push_back(history(1 + static_cast<int>(i % 8), i + 100));
    double ratio = 0;
    for (auto _ : state)
    {
        const std::size_t before = mallinfo2().uordblks;
        auto cache = std::make_unique<TileCache>("file:///bench.odt", std::chrono::system_clock::now());
        cache->setMaxCacheSize(SIZE_MAX);
        TileWireId wid = 0;
        fill(*cache, wid, histories, static_cast<std::size_t>(state.range(0)) * 4 * 1024 * 1024);
        const std::size_t real = mallinfo2().uordblks - before;
        ratio = static_cast<double>(cache->getCacheSize()) / static_cast<double>(real);
        state.counters["entries"] = static_cast<double>(cache->getTileCount());
    }
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_AccountedSize)->Arg(1)->Arg(4)->Iterations(3);
} // namespace

BENCHMARK_MAIN();
