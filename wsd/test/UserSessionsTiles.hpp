#pragma once
// A page's tiles in the seeded user sessions (wsd/test/UserSessionsTest.cpp):
// each tile message read as the page reads it (key frames and deltas applied
// to the picture it holds, PNGs decoded), the picture it holds at each place
// kept for comparison with what the core paints. Used by one thread.

#include <png.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/test/DeltaDecoder.hpp"

namespace usersessions
{
/// The fields of a tile message's first line, by name; lists stay text.
inline std::map<std::string, std::string> fieldsOf(const std::string& head)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(head);
    std::string token;
    while (in >> token)
        if (const std::size_t equal = token.find('='); equal != std::string::npos)
            fields[token.substr(0, equal)] = token.substr(equal + 1);
    return fields;
}

inline std::vector<std::string> listOf(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ','))
        items.push_back(item);
    return items;
}

/// A PNG read whole with libpng, as the page's image element reads it: its pixels in R, G, B, A
/// order, not premultiplied; empty when it does not decode to width x height or bytes follow its end.
inline std::optional<DeltaDecoder::Image> decodePng(std::string_view bytes, int width, int height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    if (static_cast<int>(image.width) != width || static_cast<int>(image.height) != height)
    {
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return std::nullopt;
    // Its chunks up to IEND, which must end the bytes: a page would not see what follows.
    std::size_t at = 8;
    bool ended = false;
    while (!ended && bytes.size() >= at + 12)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (bytes.size() - at - 12 < length)
            return std::nullopt;
        ended = bytes.substr(at + 4, 4) == "IEND";
        at += 12 + length;
    }
    if (!ended || at != bytes.size())
        return std::nullopt;
    DeltaDecoder::Image decoded(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < decoded.size(); ++i)
        decoded[i] = DeltaDecoder::readPixel(&pixels[i * 4]);
    return decoded;
}

/// A painted picture (R, G, B, A, premultiplied) as its PNG holds it: not premultiplied, and a
/// transparent pixel black, as the encoder writes it.
inline DeltaDecoder::Image asPng(const DeltaDecoder::Image& painted)
{
    DeltaDecoder::Image out(painted.size());
    for (std::size_t i = 0; i < painted.size(); ++i)
    {
        unsigned char p[4];
        std::memcpy(p, &painted[i], 4);
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c)
            p[c] = a == 0 ? 0 : a == 255 ? p[c] : static_cast<unsigned char>(std::min(255u, (p[c] * 255u + a / 2) / a));
        out[i] = DeltaDecoder::readPixel(p);
    }
    return out;
}

/// Decompresses one or more zstd frames one after another, as a page does.
inline bool decompressFrames(std::string_view bytes, std::vector<unsigned char>& out)
{
    ZSTD_DStream* stream = ZSTD_createDStream();
    ZSTD_inBuffer in{ bytes.data(), bytes.size(), 0 };
    std::vector<unsigned char> chunk(ZSTD_DStreamOutSize());
    std::size_t status = 0;
    while (in.pos < in.size)
    {
        ZSTD_outBuffer o{ chunk.data(), chunk.size(), 0 };
        status = ZSTD_decompressStream(stream, &o, &in);
        if (ZSTD_isError(status))
            break;
        out.insert(out.end(), chunk.data(), chunk.data() + o.pos);
    }
    ZSTD_freeDStream(stream);
    return !ZSTD_isError(status) && status == 0 && in.pos == in.size;
}

/// What a page knows of its tiles: the picture it holds at each place, keyed as the server keys
/// them, decoded as the page decodes them (a key frame and the deltas behind it, or deltas
/// against the picture it holds, or a PNG, whose pixels it keeps apart).
class PageTiles
{
public:
    using Image = DeltaDecoder::Image;

    /// Reads one tile message whole; an error names what could not be read.
    std::string take(const std::string& message)
    {
        const std::size_t newline = message.find('\n');
        if (newline == std::string::npos)
            return "a tile message without its picture: " + message.substr(0, 120);
        const std::string head = message.substr(0, newline);
        const std::string_view body = std::string_view(message).substr(newline + 1);
        auto fields = fieldsOf(head);
        const bool combined = head.starts_with("tilecombine:");
        const bool delta = head.starts_with("delta:");
        const std::vector<std::string> xs = listOf(fields["tileposx"]);
        const std::vector<std::string> ys = listOf(fields["tileposy"]);
        const std::vector<std::string> sizes = listOf(fields["imgsize"]);
        const int width = std::atoi(fields["width"].c_str());
        const int height = std::atoi(fields["height"].c_str());
        if (xs.size() != ys.size() || (combined && sizes.size() != xs.size()) || width <= 0 || height <= 0 ||
            width > 4096 || height > 4096)
            return "a tile message whose fields do not agree: " + head;
        std::size_t at = 0;
        for (std::size_t i = 0; i < xs.size(); ++i)
        {
            const std::size_t size = combined ? std::strtoull(sizes[i].c_str(), nullptr, 10) : body.size() - at;
            if (body.size() - at < size)
                return "a tile message shorter than its sizes: " + head;
            const std::string key = fields["part"] + ':' + xs[i] + ',' + ys[i] + ':' + fields["tilewidth"] + 'x' +
                                    fields["tileheight"] + ':' + fields["width"] + 'x' + fields["height"] +
                                    (fields.count("id") ? ":id" + fields["id"] : "");
            const std::string fault = takeOne(key, body.substr(at, size), width, height, delta);
            if (!fault.empty())
                return fault + " (" + head + ')';
            at += size;
        }
        if (at != body.size())
            return "a tile message with bytes after its pictures: " + head;
        return std::string();
    }

    /// A picture the page holds: its pixels, and whether a PNG brought them (not premultiplied).
    struct Picture
    {
        Image pixels;
        bool png = false;
    };

    /// The pictures held, by key: "<part>:<x>,<y>:<twip width>x<twip height>:<pixel width>x<pixel height>".
    const std::map<std::string, Picture>& pictures() const { return _pictures; }

private:
    std::string takeOne(const std::string& key, std::string_view bytes, int width, int height, bool isDelta)
    {
        if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x89)
        {
            std::optional<Image> decoded = decodePng(bytes, width, height);
            if (!decoded)
                return "a PNG at " + key + " that does not decode whole to its size";
            _pictures[key] = Picture{ std::move(*decoded), true };
            return std::string();
        }
        if (!bytes.empty() && bytes[0] == 'Z')
            return keyframe(key, bytes.substr(1), width, height);
        if (!bytes.empty() && bytes[0] == 'D')
        {
            bytes.remove_prefix(1);
            isDelta = true;
        }
        if (!isDelta)
        {
            if (bytes.empty())
                return "a tile at " + key + " without a picture";
            return keyframe(key, bytes, width, height);
        }
        const auto held = _pictures.find(key);
        if (held == _pictures.end() || held->second.png)
            return "a delta at " + key + " for a picture the page does not hold";
        if (bytes.empty())
            return std::string();
        std::vector<unsigned char> data;
        if (!decompressFrames(bytes, data))
            return "a delta at " + key + " that does not decompress";
        std::size_t pos = 0;
        return applyDeltas(key, data, pos, width, height, held->second.pixels);
    }

    std::string keyframe(const std::string& key, std::string_view bytes, int width, int height)
    {
        std::vector<unsigned char> data;
        if (!decompressFrames(bytes, data))
            return "a key frame at " + key + " that does not decompress";
        Image image(static_cast<std::size_t>(width) * height, 0);
        std::size_t pos = 0;
        for (int y = 0; y < height; ++y)
            if (!DeltaDecoder::unpackRow(data, pos, width, &image[static_cast<std::size_t>(y) * width]))
                return "a key frame at " + key + " whose rows run out";
        const std::string fault = applyDeltas(key, data, pos, width, height, image);
        if (fault.empty())
            _pictures[key] = Picture{ std::move(image), false };
        return fault;
    }

    /// Applies the deltas from pos to the end, each against the picture the one before made.
    static std::string applyDeltas(const std::string& key, const std::vector<unsigned char>& data, std::size_t pos,
                                   int width, int height, Image& image)
    {
        while (pos < data.size())
        {
            const Image previous = image;
            for (;;)
            {
                if (pos >= data.size())
                    return "a delta at " + key + " without its end";
                const unsigned char command = data[pos++];
                if (command == 't')
                    break;
                if (data.size() - pos < 3)
                    return "a delta at " + key + " cut short";
                const int a = data[pos], b = data[pos + 1], c = data[pos + 2];
                pos += 3;
                if (command == 'c')
                {
                    if (b + a > height || c + a > height)
                        return "a delta at " + key + " copying rows outside the tile";
                    std::copy_n(&previous[static_cast<std::size_t>(b) * width], static_cast<std::size_t>(a) * width,
                                &image[static_cast<std::size_t>(c) * width]);
                }
                else if (command == 'd')
                {
                    if (a >= height || b + c > width || data.size() - pos < static_cast<std::size_t>(c) * 4)
                        return "a delta at " + key + " setting pixels outside the tile";
                    for (int i = 0; i < c; ++i)
                        image[static_cast<std::size_t>(a) * width + b + i] = DeltaDecoder::readPixel(&data[pos + 4 * i]);
                    pos += static_cast<std::size_t>(c) * 4;
                }
                else
                    return "a delta at " + key + " with an unknown command";
            }
        }
        return std::string();
    }

    std::map<std::string, Picture> _pictures;
};
} // namespace usersessions
