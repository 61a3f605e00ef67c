/*
 * Compresses a rectangle of 4-byte pixels into a PNG appended to a caller's vector. The public
 * function creates the libpng structures and frees them whatever the result, while writeImage
 * makes the calls that can fail by longjmp. During the write libpng calls back: unpremultiplyRow
 * converts each row for the BGRA and RGBA modes, and writeToSink appends the compressed bytes.
 * Apart from the atomic trace counters, nothing is shared between calls.
 */
#include "common/Png.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <png.h>
#include <sstream>

#include "common/Log.hpp"
#include "common/TraceEvent.hpp"

namespace Png
{
namespace
{
struct Sink
{
    std::vector<char>* output;
};

// Trace-only figures, shared by all encoding threads.
std::atomic<uint64_t> statCalls = 0;
std::atomic<uint64_t> statMicroseconds = 0;
std::atomic<uint64_t> statInputBytes = 0;
std::atomic<uint64_t> statOutputBytes = 0;

// Divides by alpha with rounding, so a must not be 0. For v=64 and a=128 it gives (16320 + 64) /
// 128 = 128; v=200 with a=100 would give 510 and is held at 255.
unsigned char unpremultiply(unsigned v, unsigned a)
{
    // Values above alpha are not valid premultiplied colours; keep them saturated.
    return static_cast<unsigned char>(std::min(255u, (v * 255 + a / 2) / a));
}

template <bool swapRedBlue> void unpremultiplyRow(png_structp, png_row_infop rowInfo, png_bytep data)
{
    for (png_size_t i = 0; i < rowInfo->rowbytes; i += 4)
    {
        png_bytep p = data + i;
        const unsigned a = p[3];
        if (a == 0)
        {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        // At alpha 255 the division would return v unchanged, so opaque pixels skip it but still
        // reach the swap.
        if (a != 255)
        {
            p[0] = unpremultiply(p[0], a);
            p[1] = unpremultiply(p[1], a);
            p[2] = unpremultiply(p[2], a);
        }
        if constexpr (swapRedBlue)
            std::swap(p[0], p[2]);
    }
}

void writeToSink(png_structp png, png_bytep data, png_size_t length)
{
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool grown = true;
    try
    {
        sink->output->insert(sink->output->end(), data, data + length);
    }
    catch (...)
    {
        grown = false;
    }
    // Outside the handler: png_error leaves through longjmp.
    if (!grown)
        png_error(png, "cannot grow PNG output");
}

// Must exist although it does nothing: given a null flush function, libpng would use its own,
// which takes the I/O pointer for a FILE.
void flushSink(png_structp) {}

void rowWritten(png_structp, png_uint_32, int) {}

// Holds no object with a destructor: a libpng error longjmps back into it.
bool writeImage(png_structp png, png_infop info, Sink* sink, const unsigned char* pixmap, std::size_t startX,
                std::size_t startY, int width, int height, int bufferWidth, int mode)
{
    // A later png_error lands here with a nonzero value; the caller then frees the structures and
    // drops the partial output.
    if (setjmp(png_jmpbuf(png)))
        return false;

    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_write_fn(png, sink, writeToSink, flushSink);
    png_set_write_status_fn(png, rowWritten);
    png_write_info(png, info);

    if (mode == TOKIT_TILEMODE_BGRA)
        png_set_write_user_transform_fn(png, unpremultiplyRow<true>);
    else if (mode == TOKIT_TILEMODE_RGBA)
        png_set_write_user_transform_fn(png, unpremultiplyRow<false>);

    for (int y = 0; y < height; ++y)
    {
        // Widened to size_t before multiplying, so large buffers do not overflow int. With
        // bufferWidth 512 and a start of (256, 256), row 0 begins at (256 * 512 + 256) * 4 =
        // 525312.
        const std::size_t offset = ((startY + y) * static_cast<std::size_t>(bufferWidth) + startX) * 4;
        png_write_row(png, const_cast<png_bytep>(pixmap + offset));
    }
    png_write_end(png, info);
    return true;
}

void logStatistics(std::chrono::steady_clock::duration took, std::size_t outputBytes, int width, int height)
{
    const uint64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    const uint64_t inputBytes = static_cast<uint64_t>(width) * height * 4;
    // Each counter is updated atomically but not the four together, so averages may mix in parts
    // of other threads' calls. The count is at least 1 here and can be divided by.
    const uint64_t calls = ++statCalls;
    const uint64_t totalMicros = statMicroseconds += micros;
    const uint64_t totalInput = statInputBytes += inputBytes;
    const uint64_t totalOutput = statOutputBytes += outputBytes;

    std::ostringstream ratio;
    ratio << std::setprecision(2) << (totalInput ? totalOutput * 100.0 / totalInput : 0.0);
    Log::trace("PNG compression took ", micros / 1000.0, "ms", " (", outputBytes, " bytes from ", inputBytes,
               "). Average after ", calls, " calls: ", totalMicros / 1000.0 / calls, "ms, ", totalOutput / calls,
               " bytes, ", ratio.str(), "% compression.");
}
} // namespace

bool encodeSubBufferToPNG(const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width,
                          int height, int bufferWidth, int bufferHeight, std::vector<char>& output, int mode)
{
    ProfileZone zone("encodeSubBufferToPNG");
    const auto start = std::chrono::steady_clock::now();

    if (bufferHeight < height || bufferWidth < width)
        return false;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info)
    {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }

    // Output may already hold data; this mark is where a failure cuts back to and where the size
    // of this image is counted from.
    const std::size_t before = output.size();
    Sink sink{&output};
    const bool written = writeImage(png, info, &sink, pixmap, startX, startY, width, height, bufferWidth, mode);
    png_destroy_write_struct(&png, &info);
    if (!written)
    {
        // A half-written image is worse than none.
        output.resize(before);
        return false;
    }

    if (Log::isLevelEnabled(Log::Level::Trace))
        logStatistics(std::chrono::steady_clock::now() - start, output.size() - before, width, height);
    return true;
}
} // namespace Png
