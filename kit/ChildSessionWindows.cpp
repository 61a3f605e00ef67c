// Windows of the core (dialogs): painting one as a PNG image, or answering
// " nopng" for an image the client was sent recently, and resizing one.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Log.hpp"
#include "common/Png.hpp"
#include "common/Protocol.hpp"
#include "common/SpookyHash.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"

namespace
{
// Bounds the list of hashes per session; the images themselves are not kept.
constexpr std::size_t MaxPixmapCache = 100;
// At four bytes a pixel, the largest buffer renderWindow allocates is 4096 * 4096 * 4 = 67108864
// bytes.
constexpr int MaxWindowSide = 4096;
// Must stay the same while hashes are cached, or equal pixels would no longer be recognised.
constexpr uint64_t PixmapHashSeed = 1073741789;

/// The text as a 32-bit strtoul reads it; throws as stoul does.
unsigned toWindowId(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // At least one digit has to follow the blanks and the optional sign, so "", "-" and "abc" all
    // throw.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        throw std::invalid_argument("invalid stoul argument");

    const auto [value, status] = Util::parseUInt32(text, i);
    if (status == Util::ParseOutOfRange)
        throw std::out_of_range("stoul argument out of range");
    // A minus sign wraps around instead of failing: "-1" gives 4294967295.
    return negative ? 0u - value : value;
}

// A missing id means window 0, but an id that is present and not a number throws.
unsigned windowIdOf(const StringVector& tokens) { return tokens.size() >= 2 ? toWindowId(tokens[1]) : 0; }

double toDouble(const std::string& text)
{
    // Rethrows with fixed texts, since the wording of the exceptions from std::stod is up to the
    // library.
    try
    {
        return std::stod(text);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("invalid stod argument");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("stod argument out of range");
    }
}

/// The comma-separated fields of a value, each read like atoi.
std::vector<int> numberFields(const std::string& value)
{
    // The number of fields is not judged here: "10,20,300,200" gives four entries, and the callers
    // compare the size with what they need.
    const StringVector fields = StringVector::tokenize(value, ',');
    std::vector<int> numbers;
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        std::size_t pos = 0;
        numbers.push_back(Util::parseInt32(fields.view(i), pos).first);
    }
    return numbers;
}

// The defaults are painted when the client names no rectangle, sends "undefined" or gives other
// than four fields.
struct PaintArea
{
    int x = 0;
    int y = 0;
    int width = 800;
    int height = 600;
};

/// The hash of the painted pixels, row by row, told apart per view.
uint64_t pixmapHash(const std::vector<unsigned char>& pixels, int width, int height, int viewId)
{
    SpookyHash hash;
    hash.init(PixmapHashSeed, PixmapHashSeed);
    // Four bytes a pixel with no padding between rows, matching the buffer renderWindow allocates.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (int row = 0; row < height; ++row)
        hash.update(pixels.data() + row * rowBytes, rowBytes);
    uint64_t first = 0;
    uint64_t second = 0;
    hash.final(&first, &second);
    // The same pixels in views 1 and 2 get hashes that differ by one. The sum may wrap, which is
    // harmless for an unsigned value.
    return first + static_cast<uint64_t>(static_cast<int64_t>(viewId));
}

/// Moves a cached hash to the front; false when it is not cached.
bool touchCachedPixmap(std::vector<uint64_t>& cache, uint64_t hash)
{
    // The list is ordered by last use, newest first, and short enough for a linear search.
    const auto it = std::find(cache.begin(), cache.end(), hash);
    if (it == cache.end())
        return false;
    if (it != cache.begin())
    {
        Log::debug("Erasing found entry");
        // Erasing invalidates the iterator, so the insertion starts from a fresh begin(). Touching
        // 9 in 7, 8, 9 leaves 9, 7, 8.
        cache.erase(it);
        cache.insert(cache.begin(), hash);
    }
    return true;
}

// Expects a hash that is not in the list yet, as after touchCachedPixmap returned false; otherwise
// it would be stored twice. When the list is full, the entry unused for longest makes room.
void addCachedPixmap(std::vector<uint64_t>& cache, uint64_t hash)
{
    if (cache.size() >= MaxPixmapCache)
    {
        Log::debug("Popping last entry");
        cache.pop_back();
    }
    cache.insert(cache.begin(), hash);
}
} // namespace

// The window is painted on every request, because the cache is keyed by the painted pixels. A hit
// therefore saves the encoding and the transfer, not the painting.
bool ChildSession::renderWindow(const StringVector& tokens)
{
    const unsigned windowId = windowIdOf(tokens);

    PaintArea area;
    std::string rectangle;
    const bool hasRectangle = tokens.size() >= 3 && Protocol::getTokenString(tokens.view(2), "rectangle", rectangle);
    if (hasRectangle && rectangle != "undefined")
    {
        const std::vector<int> fields = numberFields(rectangle);
        // With any other number of fields the default area stays in place.
        if (fields.size() == 4)
            area = PaintArea{ fields[0], fields[1], fields[2], fields[3] };
    }
    else
        Log::warn(getName(), ": windowpaint command doesn't specify a rectangle= attribute.");

    double dpiScale = 1.0;
    std::string dpiScaleText;
    if (tokens.size() >= 4 && Protocol::getTokenString(tokens.view(3), "dpiscale", dpiScaleText))
    {
        dpiScale = toDouble(dpiScaleText);
        // Zero, negative and tiny scales fall back to 1.
        if (dpiScale < 0.001)
            dpiScale = 1.0;
    }

    const int width = area.width;
    const int height = area.height;
    // Checked before the sizes are used for the allocation. A rejected request is only logged: the
    // client gets no reply, and the handler still returns true.
    if (width < 1 || width > MaxWindowSide || height < 1 || height > MaxWindowSide)
    {
        Log::warn(getName(), ": paintwindow: rejecting invalid dimensions ", width, 'x', height);
        return true;
    }

    const std::shared_ptr<TOKitDocument> document = relayDocument();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4, 0);
    const auto start = std::chrono::steady_clock::now();
    document->paintWindow(windowId, pixels.data(), area.x, area.y, width, height, dpiScale, viewId);
    if (Log::isLevelEnabled(Log::Level::Trace))
    {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Pixels per millisecond divided by 1000 are megapixels per second: 800x600 in 10 ms gives
        // 48. A paint under one millisecond reports 0 instead of dividing by zero.
        const double megaPixelsPerSecond = ms == 0 ? 0 : double(width) * height / (double(ms) * 1000);
        Log::trace(getName(), ": paintWindow for ", windowId, ", ", width, 'x', height, '@', area.x, ',', area.y,
                   " at ", dpiScale, "x rendered in ", ms, " ms (", megaPixelsPerSecond, " MP/s).");
    }

    const uint64_t hash = pixmapHash(pixels, width, height, viewId);
    const bool cached = touchCachedPixmap(pixmapCache, hash);
    Log::debug(getName(), ": Pixmap hash: ", hash,
               cached ? " in cache, not encoding to PNG" : " NOT in cache, doing PNG",
               ", cache size now:", pixmapCache.size());

    std::string header = "windowpaint: id=" + std::to_string(windowId) + " width=" + std::to_string(width)
                         + " height=" + std::to_string(height);
    // Echoed as received, even where the default area was painted instead.
    if (!rectangle.empty())
        header += " rectangle=" + rectangle;
    // Both kinds of reply carry the hash, so that the client can match a " nopng" to an image it
    // got earlier.
    header += " hash=" + std::to_string(hash);

    if (cached)
    {
        Log::debug(getName(), ": Pixmap cache size now:", pixmapCache.size());
        sendTextFrame(header + " nopng");
        return true;
    }

    header += '\n';
    // The PNG goes into the vector that already holds the header line, so one binary frame carries
    // both.
    std::vector<char> output(header.begin(), header.end());
    if (!Png::encodeSubBufferToPNG(pixels.data(), 0, 0, width, height, width, height, output, document->tileMode()))
    {
        // Not cached: a later " nopng" must never name an image the client lacks.
        Log::error(getName(), ": Failed to encode into PNG.");
        return false;
    }

    addCachedPixmap(pixmapCache, hash);
    Log::debug(getName(), ": Pixmap cache size now:", pixmapCache.size());
    Log::trace(getName(), ": Sending response (", output.size(), " bytes) for: ", header);
    sendBinaryFrame(output.data(), static_cast<int>(output.size()));
    return true;
}

bool ChildSession::resizeWindow(const StringVector& tokens)
{
    const unsigned windowId = windowIdOf(tokens);
    const std::shared_ptr<TOKitDocument> document = documentInView();

    std::string size;
    // A missing size and one without exactly two fields, such as "800", end in the same warning.
    // The client gets no error frame for either.
    if (tokens.size() >= 3 && Protocol::getTokenString(tokens.view(2), "size", size))
    {
        const std::vector<int> fields = numberFields(size);
        if (fields.size() == 2)
        {
            document->resizeCoreWindow(windowId, fields[0], fields[1]);
            return true;
        }
    }

    Log::warn(getName(), ": resizewindow command doesn't specify sensible size= attribute.");
    return true;
}
