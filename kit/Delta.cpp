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
constexpr std::size_t MaxBlocksPerImage = 8;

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

constexpr std::size_t IndexBuckets = 512;
std::size_t bucketOf(uint64_t hash) { return hash & (IndexBuckets - 1); }

/// Sorts an image's rows into hash buckets, each bucket's rows in ascending
/// order in one array, so that a search starts at its row by binary search
/// instead of walking past equal rows. Made once with each new image.
void indexRows(DeltaGenerator::Pixels& image)
{
    const std::size_t height = image.rowHashes.size();
    image.bucketStarts.assign(IndexBuckets + 1, 0);
    image.bucketRows.resize(height);
    for (const uint64_t hash : image.rowHashes)
        ++image.bucketStarts[bucketOf(hash) + 1];
    for (std::size_t b = 1; b <= IndexBuckets; ++b)
        image.bucketStarts[b] += image.bucketStarts[b - 1];
    std::array<int16_t, IndexBuckets> fill;
    std::copy_n(image.bucketStarts.begin(), IndexBuckets, fill.begin());
    for (std::size_t y = 0; y < height; ++y)
        image.bucketRows[fill[bucketOf(image.rowHashes[y])]++] = static_cast<int16_t>(y);
}

/// The first row of image with the given hash that same() confirms in a
/// cyclic search from start, or -1: rows at or after start in ascending
/// order, then the rows before it.
template <typename Same>
int findRow(const DeltaGenerator::Pixels& image, uint64_t hash, int start, Same same)
{
    const int16_t* first = image.bucketRows.data() + image.bucketStarts[bucketOf(hash)];
    const int16_t* last = image.bucketRows.data() + image.bucketStarts[bucketOf(hash) + 1];
    const int16_t* split = std::lower_bound(first, last, start);
    for (const int16_t* at = split; at != last; ++at)
        if (image.rowHashes[*at] == hash && same(*at))
            return *at;
    for (const int16_t* at = first; at != split; ++at)
        if (image.rowHashes[*at] == hash && same(*at))
            return *at;
    return -1;
}

/// The rows stored so far for one image, by hash: at most one tile's rows.
class StoredRows
{
public:
    StoredRows() { _slots.fill(nullptr); }

    /// The stored row with that hash that same() confirms, or null.
    template <typename Same> const uint32_t* find(uint64_t hash, Same same) const
    {
        for (std::size_t at = slot(hash); _slots[at]; at = (at + 1) % Slots)
            if (_hashes[at] == hash && same(_slots[at]))
                return _slots[at];
        return nullptr;
    }

    void add(uint64_t hash, const uint32_t* row)
    {
        std::size_t at = slot(hash);
        while (_slots[at])
            at = (at + 1) % Slots;
        _slots[at] = row;
        _hashes[at] = hash;
    }

private:
    static constexpr std::size_t Slots = 2 * MaxTileSize; // never more than half full
    static std::size_t slot(uint64_t hash) { return (hash >> 7) % Slots; }

    std::array<const uint32_t*, Slots> _slots;
    std::array<uint64_t, Slots> _hashes;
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
                                    (wide(_canonicalViewId) << 24) ^ (wide(_mode) << 28) ^ (partHash << 15) ^
                                    (wide(_tileHeight) << 11) ^ (wide(_width) << 36) ^ (wide(_height) << 44));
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

    const bool comparable = previous && previous->_width == width && previous->_height == height;
    int firstChanged = 0;
    while (comparable && firstChanged < height &&
           std::memcmp(source(firstChanged), previous->row(firstChanged), rowBytes) == 0)
        ++firstChanged;
    if (comparable && firstChanged == height)
    {
        _image = previous->_image; // nothing changed: share the whole image
        return;
    }

    auto image = std::make_shared<Pixels>();
    image->rows.resize(height);
    image->rowHashes.resize(height);
    std::vector<int> newRows;
    if (comparable)
        shareRows(*image, *previous, source, firstChanged, newRows);
    else
        for (int y = 0; y < height; ++y)
        {
            image->rowHashes[y] = hashRow(source(y), width);
            newRows.push_back(y);
        }
    storeRows(*image, newRows, source);
    indexRows(*image);
    _image = std::move(image);
}

template <typename Source>
void DeltaGenerator::DeltaData::shareRows(Pixels& image, const DeltaData& previous, const Source& source,
                                          int firstChanged, std::vector<int>& newRows) const
{
    const std::size_t rowBytes = static_cast<std::size_t>(_width) * 4;
    int offset = 0; // where the last shared row came from, relative to its own height
    for (int y = 0; y < _height; ++y)
    {
        const unsigned char* bytes = source(y);
        const auto same = [&](int g) { return std::memcmp(bytes, previous.row(g), rowBytes) == 0; };
        int from = y < firstChanged ? y : -1;
        // A scroll moves every row by the same distance: try that before hashing.
        if (from < 0 && offset != 0 && y + offset >= 0 && y + offset < _height && same(y + offset))
            from = y + offset;
        if (from < 0 && same(y))
            from = y;
        if (from < 0)
        {
            // A row moved from elsewhere in the previous image is shared too.
            image.rowHashes[y] = hashRow(bytes, _width);
            from = findRow(*previous._image, image.rowHashes[y], y, same);
        }
        if (from < 0)
        {
            newRows.push_back(y);
            continue;
        }
        offset = from - y;
        image.rows[y] = previous.row(from);
        image.rowHashes[y] = previous.rowHash(from);
    }
    // Keep alive the blocks that shared rows point into.
    for (const auto& block : previous._image->blocks)
        for (int y = 0; y < _height; ++y)
            if (image.rows[y] && block->holds(image.rows[y]))
            {
                image.blocks.push_back(block);
                break;
            }
}

template <typename Source>
void DeltaGenerator::DeltaData::storeRows(Pixels& image, std::vector<int>& newRows, const Source& source) const
{
    const std::size_t rowWords = static_cast<std::size_t>(_width);
    std::size_t keptRows = newRows.size();
    for (const auto& block : image.blocks)
        keptRows += block->rowCount;
    // Shared rows must not pin much more than one image's worth of blocks.
    if (keptRows * 2 > static_cast<std::size_t>(_height) * 3 || image.blocks.size() >= MaxBlocksPerImage)
    {
        newRows.clear();
        for (int y = 0; y < _height; ++y)
            newRows.push_back(y);
    }
    if (newRows.empty())
        return;

    auto block = std::make_shared<RowBlock>();
    block->rowWords = rowWords;
    block->pixels.reset(new uint32_t[rowWords * newRows.size()]);
    // Equal rows (blank lines) are stored once, so that comparing them later is comparing addresses.
    StoredRows stored;
    for (const int y : newRows)
    {
        // A row shared before compaction is copied from where it lives.
        const void* from = image.rows[y] ? static_cast<const void*>(image.rows[y]) : source(y);
        const uint32_t* equal = stored.find(image.rowHashes[y], [&](const uint32_t* row) {
            return std::memcmp(row, from, rowWords * 4) == 0;
        });
        if (equal)
        {
            image.rows[y] = equal;
            continue;
        }
        uint32_t* to = block->pixels.get() + block->rowCount++ * rowWords;
        std::memcpy(to, from, rowWords * 4);
        stored.add(image.rowHashes[y], to);
        image.rows[y] = to;
    }
    if (newRows.size() == static_cast<std::size_t>(_height))
        image.blocks.clear();
    image.blocks.push_back(std::move(block));
}

bool DeltaGenerator::DeltaData::sameRow(int y, const DeltaData& other, int otherY) const
{
    // Stored rows never change and both images keep theirs alive: one address, one content.
    if (row(y) == other.row(otherY))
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
    int offset = 0;
    std::ptrdiff_t lastCopy = -1; // where the last 'c' command starts

    for (int y = 0; y < height; ++y)
    {
        if (cur.sameRow(y, prev, y))
            continue;

        if (commands.empty())
            commands.reserve(static_cast<std::size_t>(cur._width) * (height + 4) * 4);
        // The first equal row of a search that starts where the last match left off;
        // that row itself is tried before the index is searched.
        const int start = ((y + offset) % height + height) % height;
        int match = cur.sameRow(y, prev, start) ? start : -1;
        if (match < 0)
            match = findRow(*prev._image, cur.rowHash(y), start, [&](int g) { return cur.sameRow(y, prev, g); });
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

void DeltaGenerator::forgetPlace(const TileLocation& location)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.erase(location);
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
