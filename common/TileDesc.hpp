#pragma once
// Tile descriptors: TileDesc names one tile of a view, part and mode;
// TileCombined a set of tiles sharing those and their sizes. Plain values
// with their protocol text form; validation throws BadArgumentException.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Util.hpp"

class StringVector;

/// Identifies one rendered version of a tile on the wire; 0 means none.
using TileWireId = uint32_t;
/// View id under which tiles are requested and cached; valid when >= 0.
using CanonicalViewId = int32_t;

class TileDesc
{
public:
    TileDesc(CanonicalViewId nviewid, std::string part, int mode, int width, int height, int tileposx, int tileposy,
             int tilewidth, int tileheight, int ver, int imgsize, int id);

    /// From the name=value tokens of a "tile" message.
    static TileDesc parse(const StringVector& tokens);
    /// The same from the message text, split at blanks.
    static TileDesc parse(std::string_view message);

    /// prefix, the name=value words, suffix.
    std::string serialize(std::string_view prefix = {}, std::string_view suffix = {}) const;
    /// The short form for log lines: "(nviewid,part,mode,x,y)".
    std::string debugName() const;

    /// Same tile and request: versions, image sizes and wire ids are not compared.
    bool operator==(const TileDesc& other) const;

    CanonicalViewId getCanonicalViewId() const { return _nviewid; }
    const std::string& getPart() const { return _part; }
    int getMode() const { return _mode; }
    int getWidth() const { return _width; }
    int getHeight() const { return _height; }
    int getTilePosX() const { return _tileposx; }
    int getTilePosY() const { return _tileposy; }
    int getTileWidth() const { return _tilewidth; }
    int getTileHeight() const { return _tileheight; }
    int getVersion() const { return _ver; }
    int getImgSize() const { return _imgsize; }
    int getId() const { return _id; }
    TileWireId getOldWireId() const { return _oldwid; }
    TileWireId getWireId() const { return _wid; }

    void setCanonicalViewId(CanonicalViewId id) { _nviewid = id; }
    void setVersion(int ver) { _ver = ver; }
    void setOldWireId(TileWireId id) { _oldwid = id; }
    void setWireId(TileWireId id) { _wid = id; }

private:
    CanonicalViewId _nviewid;
    std::string _part;
    int _mode;
    int _width;
    int _height;
    int _tileposx;
    int _tileposy;
    int _tilewidth;
    int _tileheight;
    int _ver;
    int _imgsize;
    int _id;
    TileWireId _oldwid = 0;
    TileWireId _wid = 0;
};

class TileCombined
{
public:
    /// The lists are comma-separated decimals, one item per tile.
    TileCombined(CanonicalViewId nviewid, const std::string& part, int mode, int width, int height,
                 const std::string& tileposxs, const std::string& tileposys, int tilewidth, int tileheight,
                 const std::string& vers, const std::string& imgsizes, const std::string& oldwids,
                 const std::string& wids);

    /// From the name=value tokens of a "tilecombine" message.
    static TileCombined parse(const StringVector& tokens);
    /// The same from the message text, split at blanks.
    static TileCombined parse(std::string_view message);
    /// The set of the given (non-empty) tiles.
    static TileCombined create(const std::vector<TileDesc>& tiles);

    /// prefix, the name=value words with comma lists, suffix.
    std::string serialize(std::string_view prefix = {}, std::string_view suffix = {}) const;

    const std::vector<TileDesc>& getTiles() const { return _tiles; }
    std::vector<TileDesc>& getTiles() { return _tiles; }
    /// The union of the tiles' areas; starts inverted when there are none.
    const Util::Rectangle& getRectangle() const { return _rectangle; }
    CanonicalViewId getCanonicalViewId() const { return _nviewid; }
    const std::string& getPart() const { return _part; }
    int getMode() const { return _mode; }
    int getWidth() const { return _width; }
    int getHeight() const { return _height; }
    int getTileWidth() const { return _tilewidth; }
    int getTileHeight() const { return _tileheight; }

    /// The view id of the set and of each of its tiles.
    void setCanonicalViewId(CanonicalViewId id);

    bool hasWireIds() const { return _hasWireIds; }
    bool hasOldWireIds() const { return _hasOldWireIds; }
    bool isCombined() const { return _isCombined; }
    bool hasImgSizes() const { return _hasImgSizes; }
    void setHasWireIds(bool value) { _hasWireIds = value; }
    void setHasOldWireIds(bool value) { _hasOldWireIds = value; }
    void setCombined(bool value) { _isCombined = value; }
    void setHasImgSizes(bool value) { _hasImgSizes = value; }

private:
    void extendRectangle(const TileDesc& tile);

    std::vector<TileDesc> _tiles;
    Util::Rectangle _rectangle;
    CanonicalViewId _nviewid;
    std::string _part;
    int _mode;
    int _width;
    int _height;
    int _tilewidth;
    int _tileheight;
    bool _hasWireIds : 1;
    bool _hasOldWireIds : 1;
    bool _isCombined : 1;
    bool _hasImgSizes : 1;
};
