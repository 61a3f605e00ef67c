// Encoding cost of one 256 x 256 tile: PNG, keyframe and deltas, with a plain
// copy of the same pixels and a comparison of two images as the memory
// bandwidth references. Targets: an unchanged tile's delta within 2x the
// comparison, a small edit and a one-row scroll within 4x.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/Png.hpp"
#include "kit/Delta.hpp"

namespace
{
constexpr int Size = 256;
// Four bytes a pixel, 262,144 bytes in all. Every image here is exactly this long, and the copies
// and comparisons below rely on it.
constexpr std::size_t TileBytes = Size * Size * 4;

using Pixels = std::vector<unsigned char>;

// Does no bounds check: x and y must both lie in 0 to 255. Pixel (100, 120), for example, starts
// at byte (120 * 256 + 100) * 4 = 123,280.
void put(Pixels& p, int x, int y, unsigned char r, unsigned char g, unsigned char b)
{
    unsigned char* at = &p[(static_cast<std::size_t>(y) * Size + x) * 4];
    at[0] = b; // painted as B, G, R, A
    at[1] = g;
    at[2] = r;
    at[3] = 255;
}

// Lines of dark glyph-like strokes on white, as a text page paints.
Pixels textLike()
{
    Pixels p(TileBytes);
    // The fixed seed paints the same page on every call, so sizes and times can be compared
    // between benchmarks and runs.
    std::mt19937 rng(42);
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x)
        {
            const int line = y % 18;
            // Each 18-row line has ink on rows 4 to 14, and every fifth 7-pixel cell is a gap (x =
            // 28 to 34 is the first). The random draw stands last so that it is made only inside
            // strokes; reordering the conditions would change the picture.
            const bool ink = line >= 4 && line <= 14 && (x / 7) % 5 != 4 && rng() % 3 == 0;
            const unsigned char v = ink ? static_cast<unsigned char>(30 + rng() % 60) : 255;
            put(p, x, y, v, v, v);
        }
    return p;
}

// Smooth colour gradients with grain, as a photograph paints.
Pixels photoLike()
{
    Pixels p(TileBytes);
    std::mt19937 rng(7);
    for (int y = 0; y < Size; ++y)
        for (int x = 0; x < Size; ++x)
        {
            const auto channel = [&](double phase) {
                const double v = 128 + 100 * std::sin(x / 23.0 + phase) * std::cos(y / 31.0 - phase);
                // The cast to int comes before the subtraction because the generator's result is
                // unsigned, and a draw of 3 less 8 would wrap to a huge number. The grain is thus
                // -8 to 8.
                return static_cast<unsigned char>(std::clamp(v + static_cast<int>(rng() % 17) - 8, 0.0, 255.0));
            };
            put(p, x, y, channel(0), channel(1), channel(2));
        }
    return p;
}

// Takes its image by value, so the caller's stays as it was and can serve as the other half of the
// pair.
Pixels withSmallEdit(Pixels p)
{
    for (int x = 100; x < 108; ++x)
        put(p, x, 120, 200, 0, 0);
    return p;
}

Pixels scrolledByOneRow(const Pixels& p)
{
    Pixels s(TileBytes);
    // Rows 1 to 255 move up to rows 0 to 254, leaving the last row to be filled.
    std::memcpy(s.data(), p.data() + Size * 4, TileBytes - Size * 4);
    // The new row runs from yellow to white. The text image is pure grey, so no row of it can
    // equal this one.
    for (int x = 0; x < Size; ++x)
        put(s, x, Size - 1, 255, 255, static_cast<unsigned char>(x));
    return s;
}

void pngEncode(benchmark::State& state, const Pixels& pixels)
{
    std::vector<char> out;
    for (auto _ : state)
    {
        out.clear();
        if (!Png::encodeSubBufferToPNG(pixels.data(), 0, 0, Size, Size, Size, Size, out, TOKIT_TILEMODE_BGRA))
            state.SkipWithError("PNG encoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TileBytes));
}

// The image is painted before the timed loop starts, and the temporary lives until pngEncode
// returns.
void BM_PngEncodeText(benchmark::State& state) { pngEncode(state, textLike()); }
void BM_PngEncodePhoto(benchmark::State& state) { pngEncode(state, photoLike()); }

void keyframe(benchmark::State& state, const Pixels& pixels)
{
    DeltaGenerator generator;
    generator.setSessionCount(1);
    const TileLocation place(0, 0, 3840, 3840, "0", 1000, 0, 256, 256);
    std::vector<char> out;
    TileWireId wid = 0;
    for (auto _ : state)
    {
        out.clear();
        // Passes true where delta() passes false, with the same pixels and place each time and
        // only the wire id rising.
        generator.compressOrDelta(pixels.data(), 0, 0, Size, Size, Size, Size, place, out, ++wid, true,
                                  TOKIT_TILEMODE_BGRA);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TileBytes));
}

void BM_KeyframeText(benchmark::State& state) { keyframe(state, textLike()); }
void BM_KeyframePhoto(benchmark::State& state) { keyframe(state, photoLike()); }

// Each iteration encodes the other image of the pair against the one before.
void delta(benchmark::State& state, const Pixels& first, const Pixels& second)
{
    DeltaGenerator generator;
    generator.setSessionCount(1);
    const TileLocation place(0, 0, 3840, 3840, "0", 1000, 0, 256, 256);
    std::vector<char> out;
    TileWireId wid = 1;
    // Gives the generator a first image, outside the timing, so that the first iteration already
    // has something to be compared with.
    generator.compressOrDelta(first.data(), 0, 0, Size, Size, Size, Size, place, out, wid, false,
                              TOKIT_TILEMODE_BGRA);
    bool flip = true;
    for (auto _ : state)
    {
        out.clear();
        // Without the alternation, every iteration after the first would encode an image equal to
        // the one before and measure the unchanged case.
        const Pixels& next = flip ? second : first;
        generator.compressOrDelta(next.data(), 0, 0, Size, Size, Size, Size, place, out, ++wid, false,
                                  TOKIT_TILEMODE_BGRA);
        // The emptiness test must come first, as out[0] needs at least one byte. An unchanged tile
        // has to yield a 'D' too.
        if (out.empty() || out[0] != 'D')
            state.SkipWithError("no delta made");
        benchmark::DoNotOptimize(out.data());
        flip = !flip;
    }
    // Size of the last output only: the second image's delta after an odd number of iterations,
    // the first's after an even number.
    state.counters["bytes"] = static_cast<double>(out.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TileBytes));
}

void BM_DeltaUnchanged(benchmark::State& state)
{
    const Pixels text = textLike();
    delta(state, text, text);
}

void BM_DeltaSmallEdit(benchmark::State& state)
{
    const Pixels text = textLike();
    delta(state, text, withSmallEdit(text));
}

void BM_DeltaScrollOneRow(benchmark::State& state)
{
    const Pixels text = textLike();
    // The alternation makes the content move up one row and then back down, so both directions are
    // in the average.
    delta(state, text, scrolledByOneRow(text));
}

// Every row changed and none found again: the delta costs about a keyframe.
void BM_DeltaPhotoAllRowsChanged(benchmark::State& state)
{
    const Pixels photo = photoLike();
    Pixels shifted(TileBytes);
    // Adds one modulo 256 to every byte, alpha included, which goes from 255 to 0.
    for (std::size_t i = 0; i < TileBytes; ++i)
        shifted[i] = static_cast<unsigned char>(photo[i] + 1);
    delta(state, photo, shifted);
}

// What telling two identical images apart from different ones costs at least.
void BM_MemcmpTiles(benchmark::State& state)
{
    const Pixels a = textLike();
    // A separate buffer, so that two tiles' worth of memory is really read; being equal, they must
    // be compared to the last byte.
    const Pixels b = a;
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), TileBytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TileBytes));
}

void BM_MemcpyTile(benchmark::State& state)
{
    const Pixels from = photoLike();
    Pixels to(TileBytes);
    for (auto _ : state)
    {
        std::memcpy(to.data(), from.data(), TileBytes);
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as read, so the repeated memcpy can't be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(TileBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TileBytes));
}
} // namespace

BENCHMARK(BM_PngEncodeText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PngEncodePhoto)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyframeText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyframePhoto)->Unit(benchmark::kMicrosecond);
// Same unit as BM_MemcmpTiles, so the targets can be checked by dividing one reported time by the
// other.
BENCHMARK(BM_DeltaUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaSmallEdit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaScrollOneRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaPhotoAllRowsChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpTiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyTile)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
