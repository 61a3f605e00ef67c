#include "kit/Delta.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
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
constexpr std::size_t SpanMax = 254;
constexpr std::size_t EntriesPerSession = 96;

uint32_t readPixel(const unsigned char* p)
{
    uint32_t pixel;
    std::memcpy(&pixel, p, 4);
    return pixel;
}

// Writes a painted pixel in R, G, B, A order.
void writeRGBA(unsigned char* out, uint32_t pixel, int mode)
{
    std::memcpy(out, &pixel, 4);
    if (mode == TOKIT_TILEMODE_BGRA)
        std::swap(out[0], out[2]);
}

void appendRGBA(std::vector<char>& output, uint32_t pixel, int mode)
{
    unsigned char bytes[4];
    writeRGBA(bytes, pixel, mode);
    output.insert(output.end(), bytes, bytes + 4);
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

bool withinTileLimits(int width, int height) { return width >= 1 && width <= MaxTileSize && height >= 1 && height <= MaxTileSize; }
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

DeltaGenerator::DeltaBitmapRow::DeltaBitmapRow(const uint32_t* pixels, int width)
{
    uint32_t stored[MaxTileSize];
    uint32_t previous = 0;
    for (int x = 0; x < width; ++x)
    {
        if (pixels[x] == previous)
            _repeatMask[x / 64] |= uint64_t(1) << (x % 64);
        else
            stored[_storedCount++] = pixels[x];
        previous = pixels[x];
    }
    if (_storedCount)
    {
        _pixels = std::make_unique<uint32_t[]>(_storedCount);
        std::memcpy(_pixels.get(), stored, _storedCount * 4);
    }
}

bool DeltaGenerator::DeltaBitmapRow::operator==(const DeltaBitmapRow& other) const
{
    return _storedCount == other._storedCount && _repeatMask == other._repeatMask &&
           (_storedCount == 0 || std::memcmp(_pixels.get(), other._pixels.get(), _storedCount * 4) == 0);
}

void DeltaGenerator::DeltaBitmapRow::unpack(uint32_t* pixels, int width) const
{
    uint32_t previous = 0;
    std::size_t next = 0;
    for (int x = 0; x < width; ++x)
    {
        const bool repeated = (_repeatMask[x / 64] >> (x % 64)) & 1;
        if (!repeated && next < _storedCount)
            previous = _pixels[next++];
        pixels[x] = previous;
    }
}

std::size_t DeltaGenerator::DeltaBitmapRow::packForNetwork(unsigned char* out, int mode) const
{
    out[0] = static_cast<unsigned char>(_storedCount & 0xff);
    out[1] = static_cast<unsigned char>(_storedCount >> 8);
    for (std::size_t word = 0; word < 4; ++word)
        for (std::size_t byte = 0; byte < 8; ++byte)
            out[2 + word * 8 + byte] = static_cast<unsigned char>(_repeatMask[word] >> (8 * byte));
    for (std::size_t i = 0; i < _storedCount; ++i)
        writeRGBA(out + 34 + 4 * i, _pixels[i], mode);

    const std::size_t size = 34 + 4 * _storedCount;
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("packed row of size ", size, " bytes ", hexDump(out, size));
    return size;
}

void DeltaGenerator::DeltaBitmapRow::diffRowTo(const DeltaBitmapRow& newRow, int width, int y,
                                               std::vector<char>& output, int mode) const
{
    uint32_t before[MaxTileSize];
    uint32_t after[MaxTileSize];
    unpack(before, width);
    newRow.unpack(after, width);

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
        while (x < width && length < SpanMax && !(length >= 3 && before[x] == after[x]))
        {
            ++length;
            ++x;
        }
        output.push_back('d');
        output.push_back(static_cast<char>(y));
        output.push_back(static_cast<char>(x0));
        output.push_back(static_cast<char>(length));
        for (int i = x0; i < x; ++i)
            appendRGBA(output, after[i], mode);
        Log::trace("row ", y, " different ", length, "pixels");
    }
}

DeltaGenerator::DeltaData::DeltaData(TileWireId wid, const unsigned char* pixmap, std::size_t startX,
                                     std::size_t startY, int width, int height, const TileLocation& location,
                                     int bufferWidth, int /*bufferHeight*/)
    : _location(location)
    , _wid(wid)
    , _width(width)
    , _height(height)
{
    Log::trace("Converting pixel data to delta data of size ", width * height * 4, " width ", width, " height ",
               height);
    _rows.reserve(height);
    uint32_t row[MaxTileSize];
    for (int y = 0; y < height; ++y)
    {
        const unsigned char* start = pixmap + ((startY + y) * static_cast<std::size_t>(bufferWidth) + startX) * 4;
        for (int x = 0; x < width; ++x)
            row[x] = readPixel(start + 4 * x);
        _rows.emplace_back(row, width);
    }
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
    std::vector<char> commands;
    commands.reserve(static_cast<std::size_t>(cur._width) * (height + 4) * 4);
    int offset = 0;
    std::ptrdiff_t lastCopy = -1; // where the last 'c' command starts

    for (int y = 0; y < height; ++y)
    {
        if (cur._rows[y] == prev._rows[y])
            continue;

        int match = -1;
        for (int j = 0; j < height; ++j)
        {
            const int g = ((y + j + offset) % height + height) % height;
            if (prev._rows[g] == cur._rows[y])
            {
                match = g;
                break;
            }
        }

        if (match < 0)
        {
            prev._rows[y].diffRowTo(cur._rows[y], cur._width, y, commands, mode);
            continue;
        }

        if (lastCopy >= 0)
        {
            const int count = static_cast<unsigned char>(commands[lastCopy + 1]);
            const int source = static_cast<unsigned char>(commands[lastCopy + 2]);
            const int destination = static_cast<unsigned char>(commands[lastCopy + 3]);
            if (match == source + count && y == destination + count && source + count + 1 < height)
            {
                commands[lastCopy + 1] = static_cast<char>(count + 1);
                continue;
            }
        }
        lastCopy = static_cast<std::ptrdiff_t>(commands.size());
        commands.push_back('c');
        commands.push_back(1);
        commands.push_back(static_cast<char>(match));
        commands.push_back(static_cast<char>(y));
        offset = match - y;
    }

    Log::trace("Created delta of size ", commands.size());
    if (commands.empty())
    {
        Log::trace("Identical / un-changed tile");
        output.push_back('D');
        return true;
    }

    commands.push_back('t');
    std::vector<char> compressed(ZSTD_compressBound(commands.size()));
    const std::size_t size =
        ZSTD_compress(compressed.data(), compressed.size(), commands.data(), commands.size(), ZstdLevel);
    if (ZSTD_isError(size))
    {
        Log::error("Failed to compress delta of size ", commands.size(), " with ", ZSTD_getErrorName(size));
        return false;
    }
    Log::trace("Compressed delta of size ", commands.size(), " to size ", size);
    output.push_back('D');
    output.insert(output.end(), compressed.data(), compressed.data() + size);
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

    auto update =
        std::make_shared<DeltaData>(wid, pixmap, startX, startY, width, height, location, bufferWidth, bufferHeight);

    std::shared_ptr<DeltaData> previous;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto& entry = _entries[location];
        previous = std::move(entry);
        entry = update;
    }

    rows = update;
    if (!previous || forceKeyframe)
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
        ZSTD_inBuffer in{packed, image._rows[y].packForNetwork(packed, mode), 0};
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
