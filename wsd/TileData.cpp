/*
 * Keeps a tile's blobs back to back in one byte vector, with two parallel lists giving each blob's
 * wire id and start offset. A key frame empties all three before it is stored, while a delta
 * extends them. Because the blobs lie in arrival order, a reader that is behind gets everything
 * from its first missing blob to the end in one copy.
 */
#include "wsd/TileData.hpp"

#include <ostream>

#include "common/Log.hpp"

namespace
{
constexpr unsigned char PngFirstByte = 0x89;
constexpr std::size_t MaxDeltaBytes = 0x20000;

bool startsPng(const char* data, std::size_t size)
{
    return size > 0 && static_cast<unsigned char>(data[0]) == PngFirstByte;
}
} // namespace

bool TileData::isKeyframe(const char* data, std::size_t size)
{
    return startsPng(data, size) || (size > 0 && data[0] == 'Z');
}

TileData::TileData(TileWireId wid, const char* data, std::size_t size)
{
    appendBlob(wid, data, size);
}

ssize_t TileData::appendBlob(TileWireId wid, const char* data, std::size_t size)
{
    // Taken before a key frame clears the data, so the result can be negative: 5000 bytes replaced
    // by 1200 return -3800.
    const std::size_t before = _data.size();
    if (isKeyframe(data, size))
    {
        Log::trace("received key-frame - clearing tile");
        // The cache's budget counts only the new size: give the history's storage back.
        std::vector<TileWireId>().swap(_wids);
        std::vector<std::size_t>().swap(_offsets);
        std::vector<char>().swap(_data);
    }
    else
    {
        Log::trace("received delta of size ", size, " - appending to existing ", _wids.size());
        if (_wids.empty())
            Log::debug("no underlying keyframe!");
    }

    const std::size_t end = _data.size();
    // A lone marker byte following another empty delta only moves that entry's wire id on, so idle
    // renderings do not grow the lists. The key frame's own id is never moved, as its holders
    // would then be sent the whole image again.
    if (size == 1 && _wids.size() > 1 && _offsets.back() == end)
    {
        Log::trace("received empty delta - bumping wid from ", _wids.back(), " to ", wid);
        _wids.back() = wid;
    }
    else
    {
        _wids.push_back(wid);
        _offsets.push_back(end);
        // A PNG is kept whole so that clients get a complete image; the 'Z'
        // and 'D' markers are not stored.
        const bool png = startsPng(data, size);
        const std::size_t skip = png ? 0 : 1;
        if (size > skip)
            _data.insert(_data.end(), data + skip, data + size);
    }
    _valid = true;
    return static_cast<ssize_t>(_data.size()) - static_cast<ssize_t>(before);
}

bool TileData::appendChangesSince(std::vector<char>& output, TileWireId since) const
{
    std::size_t start = 0;
    if (since != 0)
    {
        if (_wids.empty())
            return false;
        // Relies on ascending wire ids. With ids 5, 6, 8 and since 6, the copy starts at the third
        // blob; an empty blob there adds no bytes but still returns true.
        while (start < _wids.size() && _wids[start] <= since)
            ++start;
    }
    if (start >= _wids.size())
        return false;

    const std::size_t offset = _offsets[start];
    if (offset < _data.size())
    {
        if (start + 1 < _wids.size())
            Log::trace("appending from ", start, " to ", _wids.size() - 1, " from wid: ", _wids[start],
                       " to wid: ", since, " from offset: ", offset, " to ", _data.size());
        output.insert(output.end(), _data.begin() + static_cast<std::ptrdiff_t>(offset), _data.end());
    }
    return true;
}

bool TileData::tooLarge() const
{
    // The second offset is where the key frame ends, so the difference is the size of the deltas
    // alone.
    return _offsets.size() > 1 && _data.size() - _offsets[1] > MaxDeltaBytes;
}

std::size_t TileData::heldBytes() const
{
    return _wids.capacity() * sizeof(TileWireId) + _offsets.capacity() * sizeof(std::size_t) + _data.capacity();
}

bool TileData::isPng() const
{
    return _data.size() >= 2 && startsPng(_data.data(), _data.size());
}

void TileData::dumpState(std::ostream& os) const
{
    if (_wids.size() < 2)
    {
        os << "keyframe";
        return;
    }
    os << "deltas: ";
    for (std::size_t i = 0; i < _wids.size(); ++i)
        os << i << ": " << _wids[i] << " -> " << _offsets[i] << ' ';
    if (tooLarge())
        os << "too-large ";
}
