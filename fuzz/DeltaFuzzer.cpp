// The delta encoder over painted pixels (the core's output for what clients
// draw): every keyframe and delta it makes decodes, as a client decodes it,
// to exactly the painted tile.

#include <algorithm>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "kit/Delta.hpp"
#include "kit/test/DeltaDecoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    // Widths are even, from 2 to 32, and heights run from 1 to 32: a first byte of 17 gives 2 * (1
    // + 1) = 4.
    const int width = 2 * (1 + data[0] % 16);
    const int height = 1 + data[1] % 32;
    const int mode = data[2] & 1 ? TOKIT_TILEMODE_BGRA : TOKIT_TILEMODE_RGBA;
    // Columns left of the tile in the canvas, 0 to 3, so the encoder must step by bufferWidth and
    // not by the tile's width.
    const int offsetX = (data[2] >> 1) % 4;
    const int bufferWidth = width + offsetX;
    const std::size_t frameBytes = static_cast<std::size_t>(bufferWidth) * height * 4;
    const uint8_t flags = data[3];
    data += 4;
    size -= 4;

    DeltaGenerator generator;
    generator.setSessionCount(1);
    const TileLocation location(0, 0, 3840, 3840, "0", 0, 0, 256, 256);
    DeltaDecoder::Image client;
    std::vector<unsigned char> canvas(frameBytes, 0);
    // The first frame runs even without pixel bytes, on the zeroed canvas.
    for (int frame = 0; frame < 4 && (frame == 0 || size > 0); ++frame)
    {
        const std::size_t take = std::min(size, frameBytes);
        // A short rest overwrites only the start of the canvas; what follows keeps the previous
        // frame's pixels.
        std::copy(data, data + take, canvas.begin());
        data += take;
        size -= take;

        std::vector<char> out;
        // Bits 1 to 3 force frames 1 to 3: flags of 4 force frame 2.
        const bool force = frame == 0 || (flags >> frame) & 1;
        generator.compressOrDelta(canvas.data(), offsetX, 0, width, height, bufferWidth, height, location, out,
                                  frame + 1, force, mode);
        Fuzz::check(!out.empty(), "nothing encoded");
        Fuzz::check(!force || out[0] == 'Z', "forced keyframe is not one");
        // client carries over between frames, since a delta builds on the tile decoded before it.
        Fuzz::check(DeltaDecoder::decode(out, width, height, client), "encoded tile does not decode");
        Fuzz::check(client == DeltaDecoder::expected(canvas.data(), offsetX, 0, width, height, bufferWidth, mode),
                    "decoded tile differs from the painted one");
    }
    return 0;
}
