#pragma once
// Test-only reader of the "tile:" and "delta:" messages a page receives, as
// the page decodes them: a whole PNG, or a keyframe and the deltas after it,
// or deltas alone onto the picture the page holds. Every byte of the message
// must be read; anything left over or malformed is a failure.

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/test/PngDecode.hpp"
#include "kit/test/DeltaDecoder.hpp"

namespace PageTileDecoder
{
/// The length of the PNG at the start of data (through its IEND chunk), or 0 when it is not one.
inline std::size_t pngLength(const char* data, std::size_t size)
{
    static const unsigned char signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    if (size < 8 || std::memcmp(data, signature, 8) != 0)
        return 0;
    std::size_t pos = 8;
    while (size - pos >= 12)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(data + pos);
        const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (size - pos - 12 < length)
            return 0;
        const bool end = std::memcmp(p + 4, "IEND", 4) == 0;
        pos += 12 + length;
        if (end)
            return pos;
    }
    return 0;
}

/// Applies one message to image (the page's picture of that tile, empty when
/// it holds none); false when the page could not read it whole.
inline bool apply(const std::string& message, int width, int height, DeltaDecoder::Image& image)
{
    const std::size_t newline = message.find('\n');
    if (newline == std::string::npos)
        return false;
    const bool whole = message.starts_with("tile:");
    if (!whole && !message.starts_with("delta:"))
        return false;
    const char* data = message.data() + newline + 1;
    std::size_t size = message.size() - newline - 1;

    if (whole)
    {
        if (const std::size_t png = pngLength(data, size))
        {
            const DecodedPng decoded = decodePng(data, png);
            if (png != size || !decoded.ok || int(decoded.width) != width || int(decoded.height) != height)
                return false;
            image.assign(std::size_t(width) * height, 0);
            std::memcpy(image.data(), decoded.rgba.data(), decoded.rgba.size());
            return true;
        }
    }

    // Frames stored without their one-byte markers: the first of "tile:" is the keyframe.
    bool first = whole;
    if (whole && size == 0)
        return false;
    while (size > 0)
    {
        const std::size_t frame = ZSTD_findFrameCompressedSize(data, size);
        if (ZSTD_isError(frame) || frame > size)
            return false;
        std::vector<char> blob(1, first ? 'Z' : 'D');
        blob.insert(blob.end(), data, data + frame);
        if (!DeltaDecoder::decode(blob, width, height, image))
            return false;
        first = false;
        data += frame;
        size -= frame;
    }
    return !image.empty();
}
} // namespace PageTileDecoder
