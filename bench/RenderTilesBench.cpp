// A 16 x 3 tile request through RenderTiles, painted by the stand-in office
// core and encoded on the pool: tiles per second on one thread and on all
// cores, with the painting alone and a plain copy of the same canvas as
// references.
// Needs the stand-in core ("mergedov.dll") built beside the benchmarks.

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/RenderTiles.hpp"
#include "common/ThreadPool.hpp"
#include "common/TileDesc.hpp"
#include "kit/Delta.hpp"
#include "kit/TOKit.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

namespace
{
constexpr int Across = 16;
constexpr int Down = 3;
constexpr int TileCount = Across * Down;
constexpr int TilePixels = 256;
constexpr int TileTwips = 768; // sixteen tiles span the page's width
constexpr std::size_t CanvasBytes = std::size_t(Across) * TilePixels * Down * TilePixels * 4;

std::string officeCoreLibrary()
{
#ifdef OFFICECORE_LIBRARY
    return OFFICECORE_LIBRARY;
#else
    const std::filesystem::path build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    return (build / "platform" / "officecore" / "mergedov.dll").string();
#endif
}

/// The stand-in core with one text document full of lines; made once.
class Core
{
public:
    static Core& get()
    {
        static Core core;
        return core;
    }

    const std::shared_ptr<TOKitDocument>& document() const { return _document; }

private:
    Core()
    {
        _library = dlopen(officeCoreLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!_library)
            throw std::runtime_error(dlerror());
        auto hook = reinterpret_cast<TOKitHook2>(dlsym(_library, "tokit_hook_2"));
        if (!hook)
            throw std::runtime_error("no tokit_hook_2");
        _office.reset(hook("/opt/tarnwick/", "file:///tmp/profile"));

        const std::filesystem::path file = std::filesystem::temp_directory_path() / "render-tiles-bench.odt";
        std::ofstream out(file);
        for (int line = 0; line < 60; ++line)
            out << "Line " << line << ": the quick brown fox jumps over the lazy dog, again and again\n";
        out.close();
        _document.reset(_office->documentLoad(("file://" + file.string()).c_str(), ""));
        std::filesystem::remove(file);
        if (!_document)
            throw std::runtime_error("document did not load");
    }

    void* _library = nullptr;
    std::unique_ptr<TOKit> _office;
    std::shared_ptr<TOKitDocument> _document;
};

ThreadPool& pool(int threads)
{
    static ThreadPool single(1); // the caller runs every job
    static ThreadPool all;
    return threads == 1 ? single : all;
}

enum Encoding
{
    Keyframes, // no previous wire ids
    Deltas,    // previous wire ids; the cursor moves between requests
    Pngs,      // tiles with ids
};

TileCombined request(Encoding encoding, TileWireId oldWid)
{
    std::string xs, ys, oldwids;
    for (int y = 0; y < Down; ++y)
        for (int x = 0; x < Across; ++x)
        {
            const char* comma = xs.empty() ? "" : ",";
            xs.append(comma).append(std::to_string(x * TileTwips));
            ys.append(comma).append(std::to_string(y * TileTwips));
            oldwids.append(comma).append(std::to_string(encoding == Deltas ? oldWid : 0));
        }
    TileCombined tiles(0, "0", 0, TilePixels, TilePixels, xs, ys, TileTwips, TileTwips, "", "", oldwids, "");
    if (encoding == Pngs)
        for (int i = 0; i < TileCount; ++i)
        {
            const TileDesc& tile = tiles.getTiles()[i];
            tiles.getTiles()[i] = TileDesc(0, "0", 0, TilePixels, TilePixels, tile.getTilePosX(), tile.getTilePosY(),
                                           TileTwips, TileTwips, 0, 0, i);
        }
    return tiles;
}

// Arguments: encoding, threads (1, or 0 for all cores).
void BM_RenderTiles(benchmark::State& state)
{
    const auto encoding = static_cast<Encoding>(state.range(0));
    ThreadPool& threads = pool(static_cast<int>(state.range(1)));
    const std::shared_ptr<TOKitDocument>& document = Core::get().document();
    DeltaGenerator deltaGen;
    deltaGen.setSessionCount(1);

    std::size_t bytes = 0;
    const RenderTiles::OutputFunc output = [&bytes](const char*, std::size_t size) { bytes += size; };
    const RenderTiles::ErrorFunc error = [&state](const std::string& text) { state.SkipWithError(text.c_str()); };
    TileWireId oldWid = 1; // any id other than 0 lets the tiles go as deltas
    bool atEnd = false;
    for (auto _ : state)
    {
        if (encoding == Deltas)
        {
            state.PauseTiming();
            document->sendKeyInput(0, 0, atEnd ? StandInKeys::Home : StandInKeys::End); // the cursor moves
            atEnd = !atEnd;
            state.ResumeTiming();
        }
        TileCombined tiles = request(encoding, oldWid);
        bytes = 0;
        if (!RenderTiles::doRender(document, deltaGen, tiles, threads, {}, output, error, 0))
            state.SkipWithError("nothing rendered");
    }
    state.counters["tiles/s"] = benchmark::Counter(TileCount, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads.size();
    state.counters["reply bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CanvasBytes));
}

// The core's share: painting the request's area alone, without encoding.
void BM_PaintCanvas(benchmark::State& state)
{
    const std::shared_ptr<TOKitDocument>& document = Core::get().document();
    std::vector<unsigned char> canvas(CanvasBytes);
    for (auto _ : state)
    {
        std::memset(canvas.data(), 0, canvas.size());
        document->paintPartTile(canvas.data(), canvas.size(), "0", 0, Across * TilePixels, Down * TilePixels, 0, 0,
                                Across * TileTwips, Down * TileTwips, false);
        benchmark::DoNotOptimize(canvas.data());
    }
    state.counters["tiles/s"] = benchmark::Counter(TileCount, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CanvasBytes));
}

// The bandwidth reference: one copy of a canvas as large as the request's.
void BM_MemcpyCanvas(benchmark::State& state)
{
    std::vector<unsigned char> from(CanvasBytes, 0x5A);
    std::vector<unsigned char> to(CanvasBytes);
    for (auto _ : state)
    {
        std::memcpy(to.data(), from.data(), CanvasBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["tiles/s"] = benchmark::Counter(TileCount, benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CanvasBytes));
}
} // namespace

BENCHMARK(BM_RenderTiles)
    ->ArgNames({ "encoding", "threads" })
    ->ArgsProduct({ { Keyframes, Deltas, Pngs }, { 1, 0 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PaintCanvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyCanvas)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
