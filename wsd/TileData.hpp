#pragma once
// TileData: one cached tile, a key frame and the deltas rendered since, each
// tagged with its wire id, in one contiguous byte vector. Owned through Tile
// pointers by the tile cache and, while they copy from it, by senders; used
// on the document broker's thread only.

#include <cstddef>
#include <iosfwd>
#include <sys/types.h>
#include <vector>

#include "common/TileDesc.hpp"

class TileData
{
public:
    TileData(TileWireId wid, const char* data, std::size_t size);

    /// Stores one blob as the kit sent it ('Z' key frame, 'D' delta or PNG);
    /// returns the change of dataSize(), negative when a key frame replaces a longer history.
    ssize_t appendBlob(TileWireId wid, const char* data, std::size_t size);
    /// Appends the stored bytes a holder of wire id since lacks (0: all);
    /// true when the tile has a blob newer than since.
    bool appendChangesSince(std::vector<char>& output, TileWireId since) const;

    bool isValid() const { return _valid; }
    void invalidate() { _valid = false; }
    TileWireId getFirstWid() const { return _wids.front(); }
    TileWireId getLastWid() const { return _wids.back(); }
    std::size_t dataSize() const { return _data.size(); }
    /// The memory the record's storage holds, its unused capacity included.
    std::size_t heldBytes() const;
    /// More than 128 KiB of deltas after the key frame: time for a new key frame.
    bool tooLarge() const;
    /// The data is a whole PNG image.
    bool isPng() const;
    /// True when a blob starts a new image: a PNG or a 'Z' key frame.
    static bool isKeyframe(const char* data, std::size_t size);

    const std::vector<TileWireId>& wids() const { return _wids; }
    const std::vector<std::size_t>& offsets() const { return _offsets; }

    /// "keyframe" or the delta list, for the cache's state report.
    void dumpState(std::ostream& os) const;

private:
    std::vector<TileWireId> _wids;
    std::vector<std::size_t> _offsets;
    std::vector<char> _data;
    bool _valid = false;
};
