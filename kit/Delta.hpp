#pragma once
// Turns rendered tiles into keyframes ('Z', run-length rows, zstd) or deltas
// ('D', row copies and pixel spans against the last image sent at the same
// place, zstd). One generator per document, used from the encoding jobs of the
// thread pool; its cache of last images is guarded by one mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/TOKitTileMode.hpp"

using TileWireId = uint32_t;

/// The place of a tile, the key of the generator's cache.
class TileLocation
{
public:
    TileLocation(int left, int top, int size, std::string part, int canonicalViewId, int mode)
        : _left(left)
        , _top(top)
        , _size(size)
        , _part(std::move(part))
        , _canonicalViewId(canonicalViewId)
        , _mode(mode)
    {
    }

    bool operator==(const TileLocation&) const = default;
    std::size_t hash() const;

    int _left;
    int _top;
    int _size;
    std::string _part;
    int _canonicalViewId;
    int _mode;
};

/// Every mode argument is the pixels' `TOKitTileMode`.
class DeltaGenerator
{
public:
    /// One row in run-length form: pixels equal to their left neighbour are only a mask bit.
    class DeltaBitmapRow
    {
    public:
        DeltaBitmapRow() = default;
        /// Takes width (at most 256) painted pixels.
        DeltaBitmapRow(const uint32_t* pixels, int width);

        bool operator==(const DeltaBitmapRow& other) const;
        /// Writes 34 + 4 x stored count bytes to out (room for 34 + 4 x width); returns them.
        std::size_t packForNetwork(unsigned char* out, int mode) const;
        /// Appends the 'd' commands that turn this row into newRow.
        void diffRowTo(const DeltaBitmapRow& newRow, int width, int y, std::vector<char>& output, int mode) const;
        /// The width pixels of the row, in painted order.
        void unpack(uint32_t* pixels, int width) const;

        std::size_t _storedCount = 0;
        std::array<uint64_t, 4> _repeatMask{};
        std::unique_ptr<uint32_t[]> _pixels;
    };

    /// The run-length image of one tile as last sent.
    class DeltaData
    {
    public:
        DeltaData(TileWireId wid, const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width,
                  int height, const TileLocation& location, int bufferWidth, int bufferHeight);

        TileLocation _location;
        TileWireId _wid;
        int _width;
        int _height;
        std::vector<DeltaBitmapRow> _rows;
    };

    DeltaGenerator() = default;
    DeltaGenerator(const DeltaGenerator&) = delete;
    DeltaGenerator& operator=(const DeltaGenerator&) = delete;

    /// Even widths and sizes of 1 to 256 pixels only; other tiles must go as PNG.
    static bool isSizeSupported(int width, int height);

    /// Appends a delta when one can be made, else a keyframe; returns the
    /// output's size, or 0 with output unchanged when neither could be made.
    std::size_t compressOrDelta(const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width,
                                int height, int bufferWidth, int bufferHeight, const TileLocation& location,
                                std::vector<char>& output, TileWireId wid, bool forceKeyframe, int mode);

    /// Appends a delta and returns true when the place has a previous image;
    /// rows is set to the tile's new image (empty when the size is refused).
    bool createDelta(const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width, int height,
                     int bufferWidth, int bufferHeight, const TileLocation& location, std::vector<char>& output,
                     TileWireId wid, bool forceKeyframe, int mode, std::shared_ptr<DeltaData>& rows);

    static bool makeDelta(const DeltaData& prev, const DeltaData& cur, std::vector<char>& output, int mode);

    /// Caps the cache at 96 images per session (at least one session).
    void setSessionCount(std::size_t count);
    void dropAllDeltas();

    /// For rebalanceDeltas(), which needs the lock held.
    [[nodiscard]] std::unique_lock<std::mutex> lockCache() { return std::unique_lock<std::mutex>(_mutex); }
    /// Trims the cache to 3/4 of its cap, oldest wire ids first, once it is over the cap.
    void rebalanceDeltas(bool dropAll);

    std::size_t getEntryCount();

private:
    struct LocationHash
    {
        std::size_t operator()(const TileLocation& location) const { return location.hash(); }
    };

    /// Appends 'Z' and the compressed rows; false with output unchanged on failure.
    static bool appendKeyframe(const DeltaData& image, std::vector<char>& output, int mode);
    /// Forgets image when it is still the cached one at its place.
    void dropEntry(const std::shared_ptr<DeltaData>& image);

    std::mutex _mutex;
    // Cached images are never changed: a new image replaces the pointer, so a
    // job still reading the previous one keeps it alive and unchanged.
    std::unordered_map<TileLocation, std::shared_ptr<DeltaData>, LocationHash> _entries;
    std::size_t _maxEntries = 0;
};
