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

/// The place and shape of a tile, the key of the generator's cache. It holds
/// everything the server keys a cached tile by, so that a delta is only ever
/// made against the image the server's entry for that tile last received.
class TileLocation
{
public:
    /// Sizes: tile width and height in document units, then in pixels.
    TileLocation(int left, int top, int size, int tileHeight, std::string part, int canonicalViewId, int mode,
                 int width, int height)
        : _left(left)
        , _top(top)
        , _size(size)
        , _tileHeight(tileHeight)
        , _part(std::move(part))
        , _canonicalViewId(canonicalViewId)
        , _mode(mode)
        , _width(width)
        , _height(height)
    {
    }

    bool operator==(const TileLocation&) const = default;
    std::size_t hash() const;

    int _left;
    int _top;
    int _size;
    int _tileHeight;
    std::string _part;
    int _canonicalViewId;
    int _mode;
    int _width;
    int _height;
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
        /// Packs width painted pixels as their row would, without making the row.
        static std::size_t packPixels(const uint32_t* pixels, int width, unsigned char* out, int mode);
        /// Appends the 'd' commands that turn this row into newRow.
        void diffRowTo(const DeltaBitmapRow& newRow, int width, int y, std::vector<char>& output, int mode) const;
        /// Appends the 'd' commands that turn the painted pixels before into after.
        static void diffPixels(const uint32_t* before, const uint32_t* after, int width, int y,
                               std::vector<char>& output, int mode);
        /// The width pixels of the row, in painted order.
        void unpack(uint32_t* pixels, int width) const;

        std::size_t _storedCount = 0;
        std::array<uint64_t, 4> _repeatMask{};
        std::unique_ptr<uint32_t[]> _pixels;
    };

    /// Stored pixel rows; never changed once written.
    struct RowBlock
    {
        bool holds(const uint32_t* row) const { return row >= pixels.get() && row < pixels.get() + rowWords * rowCount; }

        std::unique_ptr<uint32_t[]> pixels;
        std::size_t rowWords = 0;
        std::size_t rowCount = 0;
    };

    /// The pixels of one tile as last sent, with a hash per row. Rows it has
    /// in common with the image before (at any height) are shared with it,
    /// so that an edit or a scroll stores only the rows that are new.
    struct Pixels
    {
        std::vector<const uint32_t*> rows;
        std::vector<uint64_t> rowHashes;
        std::vector<std::shared_ptr<const RowBlock>> blocks; // where rows point into
        // Rows by hash bucket: bucket b's rows are bucketRows[bucketStarts[b], bucketStarts[b + 1]).
        std::vector<int16_t> bucketStarts;
        std::vector<int16_t> bucketRows;
    };

    /// The image of one tile as last sent.
    class DeltaData
    {
    public:
        /// previous, when given, is the image last sent at the same place:
        /// its rows that come again are shared instead of stored.
        DeltaData(TileWireId wid, const unsigned char* pixmap, std::size_t startX, std::size_t startY, int width,
                  int height, const TileLocation& location, int bufferWidth, int bufferHeight,
                  const DeltaData* previous = nullptr);

        const uint32_t* row(int y) const { return _image->rows[y]; }
        uint64_t rowHash(int y) const { return _image->rowHashes[y]; }
        /// True when row y of this image has the pixels of row otherY of other (same width).
        bool sameRow(int y, const DeltaData& other, int otherY) const;

        TileLocation _location;
        TileWireId _wid;
        int _width;
        int _height;
        std::shared_ptr<const Pixels> _image;

    private:
        template <typename Source>
        void shareRows(Pixels& image, const DeltaData& previous, const Source& source, int firstChanged,
                       std::vector<int>& newRows) const;
        template <typename Source>
        void storeRows(Pixels& image, std::vector<int>& newRows, const Source& source) const;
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
    /// Forgets the image of one place: the next tile there is a keyframe.
    /// For a place that was sent something this generator did not encode.
    void forgetPlace(const TileLocation& location);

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

    /// Guards _entries and _maxEntries; held with no other lock. Images are
    /// made and compressed with it released.
    std::mutex _mutex;
    // Cached images are never changed: a new image replaces the pointer, so a
    // job still reading the previous one keeps it alive and unchanged.
    std::unordered_map<TileLocation, std::shared_ptr<DeltaData>, LocationHash> _entries;
    std::size_t _maxEntries = 0;
};
