// A 16 x 3 tile request through RenderTiles, painted by the stand-in office
// core and encoded on the pool: tiles per second on one thread and on all
// cores, with the painting alone, the encoding alone and a plain copy of the
// same canvas as references. BM_RequestShares times a request, its painting
// and its encoding side by side: what is left (buffers, replies) should stay
// within 10% of the request. BM_EncodeTiles on all cores against one thread
// gives the encoding's scaling.
// Needs the stand-in core ("mergedov.dll") built beside the benchmarks.

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/RenderTiles.hpp"
#include "common/Png.hpp"
#include "common/ThreadPool.hpp"
#include "common/TileDesc.hpp"
#include "kit/Delta.hpp"
#include "kit/RenderBuffers.hpp"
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
    RenderBuffers buffers; // kept from request to request, as a document does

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
        if (!RenderTiles::doRender(document, deltaGen, tiles, threads, {}, output, error, 0, &buffers))
            state.SkipWithError("nothing rendered");
    }
    state.counters["tiles/s"] = benchmark::Counter(TileCount, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads.size();
    state.counters["reply bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CanvasBytes));
}

/// The request's canvas as the core paints it, with the cursor at the start
/// or at the end of the text.
std::vector<unsigned char> painted(bool cursorAtEnd)
{
    const std::shared_ptr<TOKitDocument>& document = Core::get().document();
    document->sendKeyInput(0, 0, cursorAtEnd ? StandInKeys::End : StandInKeys::Home);
    std::vector<unsigned char> canvas(CanvasBytes);
    document->paintPartTile(canvas.data(), canvas.size(), "0", 0, Across * TilePixels, Down * TilePixels, 0, 0,
                            Across * TileTwips, Down * TileTwips, false);
    return canvas;
}

/// Encodes the 48 tiles of canvas on threads as RenderTiles does, each into
/// its own tile-sized buffer.
void encodeAll(ThreadPool& threads, DeltaGenerator& deltaGen, Encoding encoding, const unsigned char* canvas,
               TileWireId& wid)
{
    constexpr int Width = Across * TilePixels;
    constexpr int Height = Down * TilePixels;
    for (int i = 0; i < TileCount; ++i)
    {
        const int x = i % Across * TilePixels;
        const int y = i / Across * TilePixels;
        const TileWireId tileWid = ++wid;
        threads.pushWork([&deltaGen, encoding, canvas, x, y, i, tileWid] {
            std::vector<char> image;
            image.reserve(TilePixels * TilePixels * 4);
            if (encoding == Pngs)
                Png::encodeSubBufferToPNG(canvas, x, y, TilePixels, TilePixels, Width, Height, image,
                                          TOKIT_TILEMODE_BGRA);
            else
                deltaGen.compressOrDelta(canvas, x, y, TilePixels, TilePixels, Width, Height,
                                         TileLocation(i % Across * TileTwips, i / Across * TileTwips, TileTwips, TileTwips,
                                                      "0", 0, 0, TilePixels, TilePixels),
                                         image, tileWid, encoding == Keyframes, TOKIT_TILEMODE_BGRA);
            benchmark::DoNotOptimize(image.data());
        });
    }
    threads.run();
}

// The encoding alone, of two painted canvases in turn (the cursor moved).
// Arguments: encoding, threads (1, or 0 for all cores).
void BM_EncodeTiles(benchmark::State& state)
{
    const auto encoding = static_cast<Encoding>(state.range(0));
    ThreadPool& threads = pool(static_cast<int>(state.range(1)));
    const std::vector<unsigned char> canvases[2] = { painted(false), painted(true) };
    DeltaGenerator deltaGen;
    deltaGen.setSessionCount(1);
    TileWireId wid = 0;
    encodeAll(threads, deltaGen, encoding, canvases[1].data(), wid);
    std::size_t turn = 0;
    for (auto _ : state)
        encodeAll(threads, deltaGen, encoding, canvases[turn++ % 2].data(), wid);
    state.counters["tiles/s"] = benchmark::Counter(TileCount, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads.size();
}

/// CPU time of the calling thread: at one thread every job runs there, and
/// other processes' load does not count.
struct ThreadCpuClock
{
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadCpuClock, duration>;
    static time_point now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};

// One request on one thread, then its painting and its encoding alone, each
// timed in thread CPU time; the counters give each share of the request in
// percent. Argument: encoding.
void BM_RequestShares(benchmark::State& state)
{
    using Clock = ThreadCpuClock;
    const auto encoding = static_cast<Encoding>(state.range(0));
    ThreadPool& threads = pool(1);
    const std::shared_ptr<TOKitDocument>& document = Core::get().document();
    DeltaGenerator requestDeltas, encodeDeltas;
    requestDeltas.setSessionCount(1);
    encodeDeltas.setSessionCount(1);
    RenderBuffers buffers;
    std::vector<unsigned char> canvas(CanvasBytes);
    const RenderTiles::OutputFunc output = [](const char*, std::size_t) {};
    const RenderTiles::ErrorFunc error = [&state](const std::string& text) { state.SkipWithError(text.c_str()); };

    Clock::duration requesting{}, paint{}, encode{};
    TileWireId wid = 1u << 30; // apart from the wire ids that the requests take
    bool atEnd = false;
    for (auto _ : state)
    {
        document->sendKeyInput(0, 0, atEnd ? StandInKeys::Home : StandInKeys::End);
        atEnd = !atEnd;

        const auto start = Clock::now();
        TileCombined tiles = request(encoding, 1);
        if (!RenderTiles::doRender(document, requestDeltas, tiles, threads, {}, output, error, 0, &buffers))
            state.SkipWithError("nothing rendered");
        const auto requested = Clock::now();
        std::memset(canvas.data(), 0, canvas.size());
        document->paintPartTile(canvas.data(), canvas.size(), "0", 0, Across * TilePixels, Down * TilePixels, 0, 0,
                                Across * TileTwips, Down * TileTwips, false);
        const auto paintedAt = Clock::now();
        encodeAll(threads, encodeDeltas, encoding, canvas.data(), wid);
        const auto encoded = Clock::now();

        requesting += requested - start;
        paint += paintedAt - requested;
        encode += encoded - paintedAt;
    }
    const double total = static_cast<double>(requesting.count());
    state.counters["paint%"] = 100.0 * static_cast<double>(paint.count()) / total;
    state.counters["encode%"] = 100.0 * static_cast<double>(encode.count()) / total;
    state.counters["rest%"] = 100.0 * (total - static_cast<double>(paint.count() + encode.count())) / total;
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
BENCHMARK(BM_EncodeTiles)
    ->ArgNames({ "encoding", "threads" })
    ->ArgsProduct({ { Keyframes, Deltas, Pngs }, { 1, 0 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RequestShares)
    ->ArgNames({ "encoding" })
    ->Arg(Keyframes)
    ->Arg(Deltas)
    ->Arg(Pngs)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_PaintCanvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyCanvas)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
