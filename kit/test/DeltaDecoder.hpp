#pragma once
// Test-only reader of keyframes ('Z') and deltas ('D') as a client decodes
// them: it rebuilds R, G, B, A pixels and refuses anything malformed.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <zstd.h>

namespace DeltaDecoder
{
/// Pixels in R, G, B, A byte order, row after row.
using Image = std::vector<uint32_t>;

/// Decompresses one zstd frame without relying on a content size.
inline bool decompress(const char* data, std::size_t size, std::vector<unsigned char>& out)
{
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_inBuffer in{data, size, 0};
    std::vector<unsigned char> chunk(ZSTD_DStreamOutSize());
    std::size_t status = 1;
    while (in.pos < in.size && status != 0)
    {
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        status = ZSTD_decompressStream(stream, &o, &in);
        if (ZSTD_isError(status))
            break;
        out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
    }
    ZSTD_freeDStream(stream);
    return status == 0 && in.pos == in.size;
}

inline uint32_t readPixel(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

/// The expected pixels of a painted rectangle, turned into R, G, B, A order.
inline Image expected(const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width, int height,
                      int bufferWidth, int mode)
{
    Image image;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            unsigned char p[4];
            std::memcpy(p, pixmap + ((startY + y) * bufferWidth + startX + x) * 4, 4);
            if (mode == 1)
                std::swap(p[0], p[2]);
            image.push_back(readPixel(p));
        }
    return image;
}

/// Unpacks one packed row at pos; false when the bytes run out.
inline bool unpackRow(const std::vector<unsigned char>& data, std::size_t& pos, int width, uint32_t* row)
{
    if (data.size() - pos < 34)
        return false;
    const std::size_t count = data[pos] | (data[pos + 1] << 8);
    const unsigned char* mask = &data[pos + 2];
    pos += 34;
    if (data.size() - pos < count * 4)
        return false;
    uint32_t previous = 0;
    std::size_t used = 0;
    for (int x = 0; x < width; ++x)
    {
        if (!((mask[x / 8] >> (x % 8)) & 1))
        {
            if (used == count)
                return false;
            previous = readPixel(&data[pos + 4 * used++]);
        }
        row[x] = previous;
    }
    pos += count * 4;
    return used == count;
}

inline bool decodeKeyframe(const std::vector<char>& blob, int width, int height, Image& image)
{
    std::vector<unsigned char> data;
    if (blob.empty() || blob[0] != 'Z' || !decompress(blob.data() + 1, blob.size() - 1, data))
        return false;
    image.assign(static_cast<std::size_t>(width) * height, 0);
    std::size_t pos = 0;
    for (int y = 0; y < height; ++y)
        if (!unpackRow(data, pos, width, &image[y * width]))
            return false;
    return pos == data.size();
}

/// Applies a delta to image, the previous picture of the place.
inline bool applyDelta(const std::vector<char>& blob, int width, int height, Image& image)
{
    if (blob.empty() || blob[0] != 'D' || image.size() != static_cast<std::size_t>(width) * height)
        return false;
    if (blob.size() == 1)
        return true;
    std::vector<unsigned char> data;
    if (!decompress(blob.data() + 1, blob.size() - 1, data))
        return false;

    const Image previous = image;
    std::size_t pos = 0;
    while (pos < data.size())
    {
        const unsigned char command = data[pos++];
        if (command == 't')
            return pos == data.size();
        if (data.size() - pos < 3)
            return false;
        const int a = data[pos], b = data[pos + 1], c = data[pos + 2];
        pos += 3;
        if (command == 'c')
        {
            // count a, source b, destination c
            if (b + a > height || c + a > height)
                return false;
            std::memcpy(&image[c * width], &previous[b * width], static_cast<std::size_t>(a) * width * 4);
        }
        else if (command == 'd')
        {
            // row a, first column b, count c
            if (a >= height || b + c > width || data.size() - pos < static_cast<std::size_t>(c) * 4)
                return false;
            for (int i = 0; i < c; ++i)
                image[a * width + b + i] = readPixel(&data[pos + 4 * i]);
            pos += static_cast<std::size_t>(c) * 4;
        }
        else
            return false;
    }
    return false; // no 't'
}

/// Decodes a keyframe into image, or applies a delta to it.
inline bool decode(const std::vector<char>& blob, int width, int height, Image& image)
{
    if (!blob.empty() && blob[0] == 'Z')
        return decodeKeyframe(blob, width, height, image);
    return applyDelta(blob, width, height, image);
}
} // namespace DeltaDecoder
