#include "kit/Delta.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <zstd.h>
#include <zstd_errors.h>

#include "common/Log.hpp"

namespace
{
constexpr int MaxTileSize = 256;
constexpr int PackedRowCapacity = 34 + 4 * MaxTileSize;
constexpr int ZstdLevel = -3;
constexpr std::size_t EntriesPerSession = 96;

bool withinTileLimits(int width, int height) { return width >= 1 && width <= MaxTileSize && height >= 1 && height <= MaxTileSize; }

/// A cheap 64-bit fingerprint of one row (even width): four running sums and
/// sums of sums, so that order counts; equal hashes are confirmed by the bytes.
uint64_t hashRow(const unsigned char* bytes, int width)
{
    uint64_t a[4] = { 0, 0, 0, 0 };
    uint64_t b[4] = { 0, 0, 0, 0 };
    const std::size_t words = static_cast<std::size_t>(width) / 2;
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4)
        for (int k = 0; k < 4; ++k)
        {
            uint64_t word;
            std::memcpy(&word, bytes + 8 * (i + k), 8);
            a[k] += word;
            b[k] += a[k];
        }
    for (; i < words; ++i)
    {
        uint64_t word;
        std::memcpy(&word, bytes + 8 * i, 8);
        a[0] += word;
        b[0] += a[0];
    }
    uint64_t hash = 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(width);
    for (int k = 0; k < 4; ++k)
        hash = (hash ^ a[k] ^ (b[k] << 1)) * 0xff51afd7ed558ccdULL + (hash >> 29);
    return hash ^ (hash >> 32);
}

/// Rows of the previous image by hash: the rows a moved row may come from.
class RowIndex
{
public:
    explicit RowIndex(const DeltaGenerator::DeltaData& image)
        : _image(image)
    {
        _heads.fill(-1);
        for (int y = image._height - 1; y >= 0; --y)
        {
            const std::size_t bucket = image.rowHash(y) & (Buckets - 1);
            _next[y] = _heads[bucket];
            _heads[bucket] = static_cast<int16_t>(y);
        }
    }

    /// The row equal to row y of image that the cyclic search from start
    /// meets first, or -1.
    int find(const DeltaGenerator::DeltaData& image, int y, int start) const
    {
        const int height = _image._height;
        int best = -1;
        int bestDistance = height;
        for (int g = _heads[image.rowHash(y) & (Buckets - 1)]; g >= 0; g = _next[g])
        {
            const int distance = ((g - start) % height + height) % height;
            if (distance < bestDistance && image.sameRow(y, _image, g))
            {
                best = g;
                bestDistance = distance;
            }
        }
        return best;
    }

private:
    static constexpr std::size_t Buckets = 512;
    const DeltaGenerator::DeltaData& _image;
    std::array<int16_t, Buckets> _heads;
    std::array<int16_t, MaxTileSize> _next;
};

/// Appends a 'c' command, or lengthens the last one when row y continues it.
void appendCopy(std::vector<char>& commands, std::ptrdiff_t& lastCopy, int match, int y, int height)
{
    if (lastCopy >= 0)
    {
        const int count = static_cast<unsigned char>(commands[lastCopy + 1]);
        const int source = static_cast<unsigned char>(commands[lastCopy + 2]);
        const int destination = static_cast<unsigned char>(commands[lastCopy + 3]);
        if (match == source + count && y == destination + count && source + count + 1 < height)
        {
            commands[lastCopy + 1] = static_cast<char>(count + 1);
            return;
        }
    }
    lastCopy = static_cast<std::ptrdiff_t>(commands.size());
    commands.push_back('c');
    commands.push_back(1);
    commands.push_back(static_cast<char>(match));
    commands.push_back(static_cast<char>(y));
}
} // namespace

std::size_t TileLocation::hash() const
{
    uint64_t partHash = 0xcbf29ce484222325ULL;
    for (unsigned char c : _part)
        partHash = (partHash ^ c) * 0x100000001b3ULL;
    // Sign-extended like the int fields they come from.
    const auto wide = [](int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
    return static_cast<std::size_t>(wide(_top) ^ (wide(_left) << 20) ^ (wide(_size) << 7) ^
                                    (wide(_canonicalViewId) << 24) ^ (wide(_mode) << 28) ^ (partHash << 15));
}

DeltaGenerator::DeltaData::DeltaData(TileWireId wid, const unsigned char* pixmap, std::size_t startX,
                                     std::size_t startY, int width, int height, const TileLocation& location,
                                     int bufferWidth, int /*bufferHeight*/, const DeltaData* previous)
    : _location(location)
    , _wid(wid)
    , _width(width)
    , _height(height)
{
    Log::trace("Converting pixel data to delta data of size ", width * height * 4, " width ", width, " height ",
               height);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const auto source = [&](int y) {
        return pixmap + ((startY + y) * static_cast<std::size_t>(bufferWidth) + startX) * 4;
    };

    // Unchanged rows keep the previous image's hash; when all are unchanged,
    // the previous pixels are shared as they are.
    const auto unchanged = [this](int y) { return (_unchangedRows[y / 64] >> (y % 64)) & 1; };
    bool allUnchanged = previous && previous->_width == width && previous->_height == height;
    if (allUnchanged)
    {
        _base = previous->_image;
        for (int y = 0; y < height; ++y)
        {
            const bool same = std::memcmp(source(y), previous->row(y), rowBytes) == 0;
            _unchangedRows[y / 64] |= uint64_t(same) << (y % 64);
            allUnchanged = allUnchanged && same;
        }
    }
    if (allUnchanged)
    {
        _image = previous->_image;
        return;
    }

    auto image = std::make_shared<Pixels>();
    image->pixels.reset(new uint32_t[static_cast<std::size_t>(width) * height]);
    image->rowHashes.resize(height);
    for (int y = 0; y < height; ++y)
    {
        std::memcpy(image->pixels.get() + static_cast<std::size_t>(y) * width, source(y), rowBytes);
        image->rowHashes[y] = unchanged(y) ? previous->rowHash(y) : hashRow(source(y), width);
    }
    _image = std::move(image);
}

bool DeltaGenerator::DeltaData::sameRow(int y, const DeltaData& other, int otherY) const
{
    if (y == otherY && _image == other._image)
        return true;
    // Owner order, not addresses: a freed base's address may come back for another image.
    const bool builtOnOther = !_base.owner_before(other._image) && !other._image.owner_before(_base);
    if (y == otherY && builtOnOther && !_base.expired() && ((_unchangedRows[y / 64] >> (y % 64)) & 1))
        return true;
    return rowHash(y) == other.rowHash(otherY)
           && std::memcmp(row(y), other.row(otherY), static_cast<std::size_t>(_width) * 4) == 0;
}

bool DeltaGenerator::isSizeSupported(int width, int height) { return width % 2 == 0 && withinTileLimits(width, height); }

bool DeltaGenerator::makeDelta(const DeltaData& prev, const DeltaData& cur, std::vector<char>& output, int mode)
{
    if (prev._width != cur._width || prev._height != cur._height)
    {
        Log::error("mis-sized delta: ", prev._width, "x", prev._height, " vs ", cur._width, "x", cur._height);
        return false;
    }
    Log::trace("building delta of a ", cur._width, "x", cur._height, " bitmap between old wid ", prev._wid,
               " and ", cur._wid);

    const int height = cur._height;
    std::vector<char> commands; // reserved at the first changed row: unchanged tiles allocate nothing
    std::unique_ptr<RowIndex> index;
    int offset = 0;
    std::ptrdiff_t lastCopy = -1; // where the last 'c' command starts

    for (int y = 0; y < height; ++y)
    {
        if (cur.sameRow(y, prev, y))
            continue;

        if (!index)
        {
            index = std::make_unique<RowIndex>(prev);
            commands.reserve(static_cast<std::size_t>(cur._width) * (height + 4) * 4);
        }
        // The first equal row of a search that starts where the last match left off.
        const int match = index->find(cur, y, ((y + offset) % height + height) % height);
        if (match < 0)
        {
            DeltaBitmapRow::diffPixels(prev.row(y), cur.row(y), cur._width, y, commands, mode);
            continue;
        }
        appendCopy(commands, lastCopy, match, y, height);
        offset = match - y; // unchanged when the last copy grew
    }

    Log::trace("Created delta of size ", commands.size());
    if (commands.empty())
    {
        Log::trace("Identical / un-changed tile");
        output.push_back('D');
        return true;
    }

    commands.push_back('t');
    const std::size_t bound = ZSTD_compressBound(commands.size());
    std::unique_ptr<char[]> compressed(new char[bound]);
    // One context per thread: the same bytes as a fresh one, without setting one up per delta.
    thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                                    ZSTD_freeCCtx);
    const std::size_t size =
        context ? ZSTD_compressCCtx(context.get(), compressed.get(), bound, commands.data(), commands.size(), ZstdLevel)
                : ZSTD_compress(compressed.get(), bound, commands.data(), commands.size(), ZstdLevel);
    if (ZSTD_isError(size))
    {
        Log::error("Failed to compress delta of size ", commands.size(), " with ", ZSTD_getErrorName(size));
        return false;
    }
    Log::trace("Compressed delta of size ", commands.size(), " to size ", size);
    output.push_back('D');
    output.insert(output.end(), compressed.get(), compressed.get() + size);
    return true;
}

bool DeltaGenerator::createDelta(const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width,
                                 int height, int bufferWidth, int bufferHeight, const TileLocation& location,
                                 std::vector<char>& output, TileWireId wid, bool forceKeyframe, int mode,
                                 std::shared_ptr<DeltaData>& rows)
{
    rows.reset();
    if (width % 2 != 0)
    {
        Log::trace("Bad width to create deltas ", width);
        return false;
    }
    if (!withinTileLimits(width, height))
    {
        Log::trace("Bad size << ", width, " x ", height, " to create deltas ");
        return false;
    }

    std::shared_ptr<DeltaData> previous;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _entries.find(location);
        if (it != _entries.end())
            previous = it->second;
    }

    auto update = std::make_shared<DeltaData>(wid, pixmap, startX, startY, width, height, location, bufferWidth,
                                              bufferHeight, previous.get());
    bool replacedOther;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto& entry = _entries[location];
        replacedOther = entry != previous;
        entry = update;
    }

    rows = update;
    // Another job at the same place came in between: a delta against the
    // image we read might not match what the client holds.
    if (!previous || forceKeyframe || replacedOther)
        return false;
    return makeDelta(*previous, *update, output, mode);
}

bool DeltaGenerator::appendKeyframe(const DeltaData& image, std::vector<char>& output, int mode)
{
    const std::size_t capacity =
        ZSTD_COMPRESSBOUND((4 * static_cast<std::size_t>(image._width) + 34) * image._height);
    std::unique_ptr<char[]> compressed(new (std::nothrow) char[capacity]);
    if (!compressed)
    {
        Log::error("Failed to allocate buffer of size ", capacity, " to compress into");
        return false;
    }

    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context)
    {
        Log::error("Failed to allocate buffer of size ", capacity, " to compress into");
        return false;
    }
    std::size_t status = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, ZstdLevel);

    ZSTD_outBuffer out{compressed.get(), capacity, 0};
    unsigned char packed[PackedRowCapacity];
    for (int y = 0; y < image._height && !ZSTD_isError(status); ++y)
    {
        ZSTD_inBuffer in{packed, DeltaBitmapRow::packPixels(image.row(y), image._width, packed, mode), 0};
        const bool last = y == image._height - 1;
        bool more = true;
        while (more)
        {
            status = ZSTD_compressStream2(context.get(), &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(status))
                break;
            more = in.pos < in.size || (last && status != 0);
            // The buffer has the compression bound, so it is never full before the end.
            if (more && out.pos == out.size)
                status = static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall);
            more = more && !ZSTD_isError(status);
        }
    }
    if (ZSTD_isError(status))
    {
        Log::error("failed to compress image: ", status, " is: ", ZSTD_getErrorName(status));
        return false;
    }

    Log::trace("Compressed image of size ", image._width * image._height * 4, " to size ", out.pos);
    output.push_back('Z');
    output.insert(output.end(), compressed.get(), compressed.get() + out.pos);
    return true;
}

void DeltaGenerator::dropEntry(const std::shared_ptr<DeltaData>& image)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _entries.find(image->_location);
    if (it != _entries.end() && it->second == image)
        _entries.erase(it);
}

std::size_t DeltaGenerator::compressOrDelta(const unsigned char* pixmap, std::size_t startX, std::size_t startY,
                                            int width, int height, int bufferWidth, int bufferHeight,
                                            const TileLocation& location, std::vector<char>& output,
                                            TileWireId wid, bool forceKeyframe, int mode)
{
    std::shared_ptr<DeltaData> image;
    if (createDelta(pixmap, startX, startY, width, height, bufferWidth, bufferHeight, location, output, wid,
                    forceKeyframe, mode, image))
        return output.size();

    // A refused size has no rows; the caller sends such tiles as PNG.
    if (!image)
        return 0;

    if (!appendKeyframe(*image, output, mode))
    {
        // The client never got this image: no later delta may build on it.
        dropEntry(image);
        return 0;
    }
    return output.size();
}

void DeltaGenerator::setSessionCount(std::size_t count)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _maxEntries = EntriesPerSession * std::max<std::size_t>(count, 1);
    rebalanceDeltas(false);
}

void DeltaGenerator::dropAllDeltas()
{
    std::lock_guard<std::mutex> lock(_mutex);
    rebalanceDeltas(true);
}

void DeltaGenerator::rebalanceDeltas(bool dropAll)
{
    if (!dropAll && _entries.size() <= _maxEntries)
        return;
    if (dropAll)
    {
        _entries.clear();
        return;
    }

    std::vector<std::pair<TileWireId, const TileLocation*>> byAge;
    byAge.reserve(_entries.size());
    for (const auto& [location, image] : _entries)
        byAge.emplace_back(image->_wid, &location);
    std::sort(byAge.begin(), byAge.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    const std::size_t toErase = _entries.size() - _maxEntries * 3 / 4;
    std::vector<TileLocation> doomed;
    doomed.reserve(toErase);
    for (std::size_t i = 0; i < toErase; ++i)
        doomed.push_back(*byAge[i].second);
    for (const auto& location : doomed)
        _entries.erase(location);
}

std::size_t DeltaGenerator::getEntryCount()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}
