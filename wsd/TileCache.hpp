#pragma once
// TileCache: a document's rendered tiles. Owned by its document broker and
// used on the broker's thread only. So far it holds nothing; the broker
// sizes, clears and dumps it.

#include <cstddef>
#include <ostream>
#include <string>

class TileCache
{
public:
    void clear() {}
    void setMaxCacheSize(std::size_t bytes) { _maxCacheSize = bytes; }
    std::size_t getMaxCacheSize() const { return _maxCacheSize; }
    void invalidateTiles(const std::string& /*payload*/, int /*canonicalViewId*/) {}
    void dumpState(std::ostream& os) const { os << "\n  TileCache: max size " << _maxCacheSize; }

private:
    std::size_t _maxCacheSize = 0;
};
