// The row level of the delta encoder: run-length rows, their packed network
// form and the 'd' spans between two rows.

#include "kit/Delta.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/Log.hpp"

namespace
{
// Four 64-bit mask words give one bit to each of 256 pixels. The stack arrays below have this size
// too, and nothing here checks width against it, so callers must keep to it.
constexpr int MaxRowWidth = 256;
// A span's length travels in a single byte, so it has to stay below 256.
constexpr std::size_t SpanMax = 254;

// Writes a painted pixel in R, G, B, A order.
void writeRGBA(unsigned char* out, uint32_t pixel, int mode)
{
    std::memcpy(out, &pixel, 4);
    // Only the first and third bytes trade places; the second and the alpha byte are the same in
    // both orders.
    if (mode == TOKIT_TILEMODE_BGRA)
        std::swap(out[0], out[2]);
}

// One line of a trace hex dump: width bytes in hex, then as characters.
std::string hexDumpLine(const unsigned char* data, std::size_t size, std::size_t offset, std::size_t width)
{
    std::string line;
    char hex[4];
    for (std::size_t i = 0; i < width; ++i)
    {
        if (i && i % 8 == 0)
            line += ' ';
        if (offset + i < size)
        {
            std::snprintf(hex, sizeof hex, "%.2X ", data[offset + i]);
            line += hex;
        }
        else
            line += "   ";
    }
    line += " | ";
    for (std::size_t i = 0; i < width; ++i)
    {
        if (offset + i >= size)
            line += ' ';
        else
            line += std::isprint(data[offset + i]) ? static_cast<char>(data[offset + i]) : '.';
    }
    return line;
}

std::string hexDump(const unsigned char* data, std::size_t size)
{
    std::string dump;
    for (std::size_t offset = 0; offset < size; offset += 32)
        dump += '\n' + hexDumpLine(data, size, offset, 32);
    return dump;
}

/// The run-length form of width pixels: sets mask, fills stored, returns the stored count.
std::size_t runLength(const uint32_t* pixels, int width, std::array<uint64_t, 4>& mask, uint32_t* stored)
{
    std::size_t count = 0;
    // Starting from 0 makes leading zero pixels count as repeats, so an all-zero row stores
    // nothing. For pixels 0, 0, A, A, B the mask gets bits 0, 1 and 3 (value 11), stored holds A,
    // B and the count is 2.
    uint32_t previous = 0;
    mask = {};
    for (int x = 0; x < width; ++x)
    {
        const uint32_t pixel = pixels[x];
        mask[x / 64] |= uint64_t(pixel == previous) << (x % 64);
        // The write is unconditional, but count advances only for a pixel that differs, so a
        // repeat is overwritten by the next one. That is why stored needs room for width entries,
        // even when few are kept.
        stored[count] = pixel;
        count += pixel != previous;
        previous = pixel;
    }
    return count;
}

std::size_t writePacked(unsigned char* out, std::size_t count, const std::array<uint64_t, 4>& mask,
                        const uint32_t* stored, int mode)
{
    // The count can reach 256, which needs two bytes: it is sent as 0, 1.
    out[0] = static_cast<unsigned char>(count & 0xff);
    out[1] = static_cast<unsigned char>(count >> 8);
    // Shifting writes the low byte first whatever the host's byte order.
    for (std::size_t word = 0; word < 4; ++word)
        for (std::size_t byte = 0; byte < 8; ++byte)
            out[2 + word * 8 + byte] = static_cast<unsigned char>(mask[word] >> (8 * byte));
    for (std::size_t i = 0; i < count; ++i)
        writeRGBA(out + 34 + 4 * i, stored[i], mode);

    // The header is 2 count bytes and 32 mask bytes; a full row of 256 stored pixels takes 34 +
    // 1024 = 1058 bytes.
    const std::size_t size = 34 + 4 * count;
    // The level is tested first because the hex dump would otherwise be built for every row.
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("packed row of size ", size, " bytes ", hexDump(out, size));
    return size;
}
} // namespace

DeltaGenerator::DeltaBitmapRow::DeltaBitmapRow(const uint32_t* pixels, int width)
{
    uint32_t stored[MaxRowWidth];
    _storedCount = runLength(pixels, width, _repeatMask, stored);
    // A row with no stored pixels keeps a null _pixels, which the other methods have to allow for.
    if (_storedCount)
    {
        _pixels = std::make_unique<uint32_t[]>(_storedCount);
        std::memcpy(_pixels.get(), stored, _storedCount * 4);
    }
}

bool DeltaGenerator::DeltaBitmapRow::operator==(const DeltaBitmapRow& other) const
{
    // Width needs no test of its own: for rows built from pixels, it equals the stored count plus
    // the number of mask bits set.
    return _storedCount == other._storedCount && _repeatMask == other._repeatMask &&
           (_storedCount == 0 || std::memcmp(_pixels.get(), other._pixels.get(), _storedCount * 4) == 0);
}

void DeltaGenerator::DeltaBitmapRow::unpack(uint32_t* pixels, int width) const
{
    // Must match the starting value in runLength, or leading zero pixels would come back wrong.
    uint32_t previous = 0;
    std::size_t next = 0;
    for (int x = 0; x < width; ++x)
    {
        const bool repeated = (_repeatMask[x / 64] >> (x % 64)) & 1;
        // The bound matters for a default-made row, whose mask is clear though it stores nothing:
        // it unpacks to zeros.
        if (!repeated && next < _storedCount)
            previous = _pixels[next++];
        pixels[x] = previous;
    }
}

std::size_t DeltaGenerator::DeltaBitmapRow::packForNetwork(unsigned char* out, int mode) const
{
    return writePacked(out, _storedCount, _repeatMask, _pixels.get(), mode);
}

std::size_t DeltaGenerator::DeltaBitmapRow::packPixels(const uint32_t* pixels, int width, unsigned char* out,
                                                       int mode)
{
    std::array<uint64_t, 4> mask;
    uint32_t stored[MaxRowWidth];
    const std::size_t count = runLength(pixels, width, mask, stored);
    return writePacked(out, count, mask, stored, mode);
}

void DeltaGenerator::DeltaBitmapRow::diffRowTo(const DeltaBitmapRow& newRow, int width, int y,
                                               std::vector<char>& output, int mode) const
{
    uint32_t before[MaxRowWidth];
    uint32_t after[MaxRowWidth];
    unpack(before, width);
    newRow.unpack(after, width);
    diffPixels(before, after, width, y, output, mode);
}

void DeltaGenerator::DeltaBitmapRow::diffPixels(const uint32_t* before, const uint32_t* after, int width, int y,
                                                std::vector<char>& output, int mode)
{
    int x = 0;
    while (x < width)
    {
        if (before[x] == after[x])
        {
            ++x;
            continue;
        }
        // A span takes at least three pixels (fewer only at the row's end) and at most 254.
        const int x0 = x;
        std::size_t length = 0;
        // Equal pixels inside the first three are sent along. If only pixel 5 of a wide row
        // differs, the span covers 5 to 7; if all 256 differ, spans of 254 and 2 result.
        while (x < width && length < SpanMax && !(length >= 3 && before[x] == after[x]))
        {
            ++length;
            ++x;
        }
        const std::size_t at = output.size();
        output.resize(at + 4 + 4 * length);
        output[at] = 'd';
        // Row and column are at most 255 here, so each fits a byte, to be read back as unsigned.
        output[at + 1] = static_cast<char>(y);
        output[at + 2] = static_cast<char>(x0);
        output[at + 3] = static_cast<char>(length);
        for (std::size_t i = 0; i < length; ++i)
            writeRGBA(reinterpret_cast<unsigned char*>(output.data() + at + 4 + 4 * i), after[x0 + i], mode);
        Log::trace("row ", y, " different ", length, "pixels");
    }
}
