// ChildSession's slide rendering for slide shows: "getslide" renders one
// slide layer by layer through the core, encodes the layers in parallel on
// the process-wide thread pool and sends them in rendering order, then
// "sliderenderingcomplete: ".

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <zstd.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/SpookyHash.hpp"
#include "common/StringVector.hpp"
#include "common/ThreadPool.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/SlideCompressor.hpp"
#include "kit/Watermark.hpp"

namespace
{
// Both halves of the pixel hash start from this value, so changing it changes the checksum of
// every bitmap layer.
constexpr uint64_t ChecksumSeed = 1073741789;
/// The largest layer: as many pixels as the largest window, 4096 a side (64 MiB of buffer).
constexpr uint64_t MaxSlideLayerPixels = uint64_t{ 4096 } * 4096;

/// token is "<name>=<number>": the number read as std::stoi does (throws on no number).
bool readStoi(const StringVector& tokens, std::size_t index, const std::string& name, int& value)
{
    // The '=' is part of the comparison, so a longer name that merely starts with this one does
    // not match. On a mismatch value keeps what the caller put there, which is how defaults and
    // the zero checks in renderSlide work.
    const std::string prefix = name + '=';
    const std::string_view token = tokens.view(index);
    if (token.substr(0, prefix.size()) != prefix)
        return false;
    value = std::stoi(std::string(token.substr(prefix.size())));
    return true;
}

// Flags are positional: a token that is absent, or has another name at this index, leaves the
// caller's default. A number above 0 sets the flag, while 0 or a negative number clears it.
void readFlag(const StringVector& tokens, std::size_t index, const std::string& name, bool& flag)
{
    int value = 0;
    if (tokens.size() > index && readStoi(tokens, index, name, value))
        flag = value > 0;
}

/// Ends the core's slide rendering however the handler leaves.
class SlideRenderingGuard
{
public:
    explicit SlideRenderingGuard(std::shared_ptr<TOKitDocument> document)
        : _document(std::move(document))
    {
    }
    // A destructor is noexcept by default, so an exception leaving it would terminate the process;
    // hence it is caught and logged here.
    ~SlideRenderingGuard()
    {
        try
        {
            _document->endSlideRendering();
        }
        catch (const std::exception& exc)
        {
            Log::error("Ending the slide rendering failed: ", exc.what());
        }
    }
    // A copy would end the same rendering a second time.
    SlideRenderingGuard(const SlideRenderingGuard&) = delete;
    SlideRenderingGuard& operator=(const SlideRenderingGuard&) = delete;

private:
    std::shared_ptr<TOKitDocument> _document;
};

// Only the first occurrence is replaced, and text without the placeholder stays as it is.
void replaceFirst(std::string& text, const std::string& placeholder, const std::string& value)
{
    const std::size_t at = text.find(placeholder);
    if (at != std::string::npos)
        text.replace(at, placeholder.size(), value);
}

/// The watermark of a layer as the kit's thread fetched it: pool jobs call nothing of the core.
struct LayerWatermark
{
    // Borrowed, never freed here, so the pixmap has to stay valid until the layer's job has run.
    // Null means there is nothing to blend.
    const Watermark::Pixmap* pixmap = nullptr;
    bool everyPixel = false;
};

/// The mark's size in a grid of 4 columns by 3 rows over a layer.
int markWidthOf(int width) { return static_cast<int>(width / 4 * 0.8); }
// The integer division comes first and the product is cut: 768 gives 256, then 204.8, so 204.
// Below 6 pixels of height (8 of width) the result is 0 and fetchWatermark returns no mark.
int markHeightOf(int height) { return static_cast<int>(height / 3 * 0.8); }

/// Fetches the mark for a layer of that size; nothing to draw without a watermark or document.
LayerWatermark fetchWatermark(const std::shared_ptr<Watermark>& watermark, int width, int height)
{
    LayerWatermark mark;
    if (!watermark || markWidthOf(width) <= 0 || markHeightOf(height) <= 0)
        return mark;
    mark.pixmap = watermark->getPixmap(markWidthOf(width), markHeightOf(height));
    if (mark.pixmap)
        mark.everyPixel = watermark->documentType() == Watermark::Spreadsheet;
    return mark;
}

/// The watermark over a layer, in a grid of 4 columns by 3 rows.
void blendWatermark(const LayerWatermark& mark, std::vector<unsigned char>& layer, int width, int height)
{
    if (layer.empty() || !mark.pixmap)
        return;
    const int cellWidth = width / 4;
    const int cellHeight = height / 3;
    // Centres the mark in its cell. For a layer 1024 wide the cell is 256 and the mark 204, so the
    // offset is (256 - 204) / 2 = 26 and the columns start at 26, 282, 538 and 794.
    const int offsetX = (cellWidth - std::min(cellWidth, markWidthOf(width))) / 2;
    const int offsetY = (cellHeight - std::min(cellHeight, markHeightOf(height))) / 2;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
        {
            const int x0 = offsetX + column * cellWidth;
            const int y0 = offsetY + row * cellHeight;
            if (y0 >= height || x0 >= width)
                continue;
            Watermark::blend(*mark.pixmap, x0, y0, layer.data(), width, height, mark.everyPixel, true);
        }
}

/// Premultiplied B, G, R, A to straight R, G, B, A, in place.
void unpremultiplyBgra(std::vector<unsigned char>& pixels)
{
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
    {
        unsigned char* p = &pixels[i];
        const unsigned alpha = p[3];
        // Opaque pixels need only the swap of red and blue. Alpha 0 has to be kept from the
        // division below, and its colours become 0.
        if (alpha == 255)
            std::swap(p[0], p[2]);
        else if (alpha == 0)
            p[0] = p[1] = p[2] = 0;
        else
        {
            // Adding alpha / 2 rounds to nearest: with alpha 128, a colour of 64 gives (16320 +
            // 64) / 128 = 128. A premultiplied colour is at most alpha, so the result stays within
            // 255.
            const auto straight = [alpha](unsigned c) { return static_cast<unsigned char>((c * 255 + alpha / 2) / alpha); };
            // Blue is saved because the next line overwrites its byte with red.
            const unsigned char blue = p[0];
            p[0] = straight(p[2]);
            p[1] = straight(p[1]);
            p[2] = straight(blue);
        }
    }
}

/// Compresses the pixels after the header already in output; empties output on failure.
void appendCompressed(std::vector<char>& output, std::size_t headerSize, const std::vector<unsigned char>& pixels)
{
    std::size_t bound = ZSTD_compressBound(pixels.size());
    // With a capacity of 0 ZSTD_compress fails too, so an oversized input ends in the same error
    // branch as any other failure.
    if (ZSTD_isError(bound))
        bound = 0;
    output.resize(headerSize + bound);
    // The buffer is first grown to the worst case, then cut to the real size after success.
    // Negative levels such as -3 favour speed over compression ratio.
    const std::size_t size = ZSTD_compress(output.data() + headerSize, bound, pixels.data(), pixels.size(), -3);
    if (ZSTD_isError(size))
    {
        output.clear();
        Log::error("Failed to compress slidelayer of size ", pixels.size(), " with ", ZSTD_getErrorName(size));
        return;
    }
    output.resize(headerSize + size);
    Log::trace("Compressed slidelayer of size ", pixels.size(), " to size ", size);
}

/// Turns one rendered layer into its "slidelayer: " or "zstdslidelayer: " message.
struct SlideLayerJob
{
    // Read on a pool thread, and only for viewId; the session must outlive the job.
    const ChildSession* session;
    // Copies of the job share this one buffer, and the const call operator can still change the
    // pixels through the pointer.
    std::shared_ptr<std::vector<unsigned char>> pixels;
    std::string layerJson;
    std::string cacheKey;
    bool compressed;
    bool isBitmap;
    uint32_t width;
    uint32_t height;
    TOKitTileMode tileMode;
    LayerWatermark watermark;

    // Blends and converts the pixels in place, so a job must run only once: a second run would
    // draw the watermark over already changed pixels.
    void operator()(std::vector<char>& output) const
    {
        Poco::JSON::Object::Ptr object = JsonUtil::parseObject(layerJson);
        object->set("cacheKey", cacheKey);
        object->set("isCompressed", compressed);
        std::string json = JsonUtil::objectToString(object);

        // A layer that is not a bitmap is JSON alone: no newline, no pixels, and its buffer is
        // dropped unused.
        if (!isBitmap)
        {
            append(output, "slidelayer: " + json);
            return;
        }

        // The order matters: the watermark goes in before the hash, so the checksum covers the
        // pixels with the mark, while the conversion to straight RGBA comes after it and does not
        // affect it.
        blendWatermark(watermark, *pixels, static_cast<int>(width), static_cast<int>(height));

        uint64_t hash1 = ChecksumSeed;
        uint64_t hash2 = ChecksumSeed;
        SpookyHash::hash128(pixels->data(), pixels->size(), &hash1, &hash2);
        // Only the first half of the hash is used. Adding the view id makes equal pixels in two
        // views give different checksums.
        const uint64_t checksum = hash1 + static_cast<uint64_t>(session->viewId);
        replaceFirst(json, "%IMAGECHECKSUM%", std::to_string(checksum));
        replaceFirst(json, "%IMAGETYPE%", "zstd");

        // The placeholders were replaced in the text, so it is parsed again before the bitmap's
        // size is added.
        object = JsonUtil::parseObject(json);
        object->set("width", width);
        object->set("height", height);
        // The newline ends the JSON header; the compressed pixels follow it directly. The log in
        // renderSlide also relies on it to find the end of the text.
        append(output, "zstdslidelayer: " + JsonUtil::objectToString(object) + '\n');

        if (tileMode == TOKIT_TILEMODE_BGRA)
            unpremultiplyBgra(*pixels);
        appendCompressed(output, output.size(), *pixels);
    }

    static void append(std::vector<char>& output, const std::string& text)
    {
        output.insert(output.end(), text.begin(), text.end());
    }
};
} // namespace

bool ChildSession::renderSlide(const StringVector& tokens)
{
    // Sends the error first and then the failed completion, so a malformed request also gets its
    // closing "sliderenderingcomplete: ".
    const auto syntaxError = [this, &tokens]()
    {
        sendTextFrameAndLogError("error: cmd=getslide kind=syntax");
        sendSlideRenderFailure(tokens);
        return false;
    };
    if (tokens.size() < 5)
        return syntaxError();

    const std::shared_ptr<TOKitDocument> document = getDocManager()->getQVKitDocument();
    std::string hash;
    (void)Protocol::getTokenString(tokens.view(1), "hash", hash);
    std::string part;
    int partIndex = -1;
    if (Protocol::getTokenString(tokens.view(2), "part", part) && !part.empty())
        partIndex = document->getPartIndex(part.c_str(), 0);
    int width = 0;
    int height = 0;
    readStoi(tokens, 3, "width", width);
    readStoi(tokens, 4, "height", height);
    // A field that is missing or misnamed still has its starting value (0, -1 or empty), so this
    // one test catches them all.
    if (width == 0 || height == 0 || partIndex < 0 || hash.empty())
        return syntaxError();

    bool renderBackground = true;
    bool renderMasterPage = true;
    double devicePixelRatio = 1.0;
    bool compressedLayers = false;
    readFlag(tokens, 5, "renderBackground", renderBackground);
    readFlag(tokens, 6, "renderMasterPage", renderMasterPage);
    // 17 is the length of "devicePixelRatio=". Like std::stoi in the other fields, std::stod
    // throws on text without a number; all of this parsing comes before beginSlideRendering, so a
    // throw leaves no rendering open.
    if (tokens.size() > 7 && tokens.startsWith(7, "devicePixelRatio="))
        devicePixelRatio = std::stod(std::string(tokens.view(7).substr(17)));
    readFlag(tokens, 8, "compressedLayers", compressedLayers);

    unsigned bitmapWidth = 0;
    unsigned bitmapHeight = 0;
    // On success the core fills in the bitmap size, which is used for every layer instead of the
    // requested width and height. On failure the guard does not exist yet, so endSlideRendering is
    // not called.
    if (!document->beginSlideRendering(hash.c_str(), partIndex, width, height, renderBackground, renderMasterPage,
                                       bitmapWidth, bitmapHeight))
    {
        sendSlideRenderFailure(tokens);
        return false;
    }

    {
        // Declared before the compressor, so it is destroyed after it: the rendering ends only
        // once the compressor and its jobs are gone. The block closes before the success message,
        // so that is sent after the rendering has ended.
        const SlideRenderingGuard ending(document);
        SlideCompressor compressor(ThreadPool::global());
        bool isLast = false;
        do
        {
            // Rendering stays sequential on this thread and only queues the encoding. Nothing is
            // sent until the last layer is rendered, so a failure here means the client gets no
            // layers, just the failed completion.
            if (!renderNextSlideLayer(compressor, bitmapWidth, bitmapHeight, devicePixelRatio, isLast,
                                      tokens.spanText(1, std::string::npos), compressedLayers))
            {
                sendSlideRenderFailure(tokens);
                return false;
            }
        } while (!isLast);

        compressor.compress(
            [this](const std::vector<char>& message)
            {
                // Only the text header is logged, since compressed bytes follow the newline. A
                // message without one is logged whole.
                const auto lineEnd = std::find(message.begin(), message.end(), '\n');
                Log::trace("Sending response (", message.size(), " bytes) for: ", std::string(message.begin(), lineEnd));
                sendBinaryFrame(message.data(), static_cast<int>(message.size()));
            });
    }

    sendTextFrame("sliderenderingcomplete: {\"status\": \"success\"}");
    return true;
}

// Returns false only for a layer that is too large, leaving isLast untouched. The limit is on the
// product, not on each side: 8192 x 2048 passes, 4097 x 4096 does not.
bool ChildSession::renderNextSlideLayer(SlideCompressor& compressor, uint32_t width, uint32_t height,
                                        double devicePixelRatio, bool& isLast, const std::string& cacheKey,
                                        bool compressedLayers)
{
    // Two 32-bit sides multiply without overflow in 64 bits.
    if (static_cast<uint64_t>(width) * height > MaxSlideLayerPixels)
    {
        Log::error(getLogPrefix(), "Refusing a slide layer of ", width, 'x', height, " pixels: too large");
        return false;
    }

    // Each layer gets its own zeroed buffer of 4 bytes per pixel, because the queued job keeps it
    // while the next layer is rendered.
    auto pixels = std::make_shared<std::vector<unsigned char>>(static_cast<uint64_t>(width) * height * 4, 0);
    const std::shared_ptr<TOKitDocument> document = getDocManager()->getQVKitDocument();
    bool isBitmap = false;
    std::string layerJson;
    isLast = document->renderSlideLayer(pixels->data(), pixels->size(), devicePixelRatio, isBitmap, layerJson);
    // Without JSON there is no message to build, but this is no failure: isLast is already set, so
    // the loop goes on or stops correctly.
    if (layerJson.empty())
        return true;

    LayerWatermark mark;
    if (isBitmap)
        mark = fetchWatermark(watermark, static_cast<int>(width), static_cast<int>(height));
    // The tile mode is read here, like the watermark, so that the job holds all it needs from the
    // core. The buffer and the JSON are moved into the job and must not be used afterwards.
    compressor.pushWork(SlideLayerJob{ this, std::move(pixels), std::move(layerJson), cacheKey, compressedLayers,
                                       isBitmap, width, height, document->tileMode(), mark });
    return true;
}

bool ChildSession::sendSlideRenderFailure(const StringVector&)
{
    return sendTextFrame("sliderenderingcomplete: {\"status\": \"fail\"}");
}
