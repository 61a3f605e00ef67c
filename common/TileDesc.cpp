/*
 * Reads and writes the name=value text of single tiles and of tile sets, and checks the values on
 * the way in. Both token parsers collect fields into locals with defaults and leave the judgement
 * to a constructor, which throws BadArgumentException. A set keeps the shared fields itself and
 * builds one TileDesc per position, so each tile passes the single-tile checks as well. create()
 * goes through the same comma-separated text as a parsed message, so both sources obey the same
 * rules.
 */
#include "common/TileDesc.hpp"

#include <algorithm>
#include <limits>

#include "common/Exceptions.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"

namespace
{
// Leaves value untouched on failure, so callers keep their default. Statuses up to and including
// ParseTrailing count as success.
bool readInt(std::string_view text, int& value)
{
    std::size_t pos = 0;
    const auto [number, status] = Util::parseInt32(text, pos);
    if (status > Util::ParseTrailing)
        return false;
    value = number;
    return true;
}

// Wire ids are unsigned 32-bit; a negative item keeps its 32-bit pattern.
bool readWireId(std::string_view text, TileWireId& value)
{
    // The unsigned reading comes first because ids above 2147483647 do not fit the signed one. If
    // it fails, the item is read as signed, and -1 becomes 4294967295.
    std::size_t pos = 0;
    const auto [number, status] = Util::parseUInt32(text, pos);
    if (status <= Util::ParseTrailing)
    {
        value = number;
        return true;
    }
    int negative = 0;
    if (!readInt(text, negative))
        return false;
    value = static_cast<TileWireId>(negative);
    return true;
}

void append(std::string& out, const char* name, int64_t value)
{
    out.append(name).append(std::to_string(value));
}

// Positions 0 and 3840 give "0,3840"; no tiles give an empty string. The field's own type picks
// the to_string overload, so wire ids are written unsigned.
template <typename F> std::string joinTiles(const std::vector<TileDesc>& tiles, F field)
{
    std::string list;
    for (std::size_t i = 0; i < tiles.size(); ++i)
    {
        if (i > 0)
            list += ',';
        list += std::to_string(field(tiles[i]));
    }
    return list;
}

// Clamps instead of wrapping: a left edge of 2147483000 plus a width of 3840 gives 2147486840,
// which is stored as 2147483647.
int32_t saturate(int64_t value)
{
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
} // namespace

TileDesc::TileDesc(CanonicalViewId nviewid, std::string part, int mode, int width, int height, int tileposx,
                   int tileposy, int tilewidth, int tileheight, int ver, int imgsize, int id)
    : _nviewid(nviewid)
    , _part(std::move(part))
    , _mode(mode)
    , _width(width)
    , _height(height)
    , _tileposx(tileposx)
    , _tileposy(tileposy)
    , _tilewidth(tilewidth)
    , _tileheight(tileheight)
    , _ver(ver)
    , _imgsize(imgsize)
    , _id(id)
{
    // Tests the members because part has been moved from by now. Sizes must be at least 1, while
    // positions, mode, view id and image size may be 0. ver and id are not checked, since -1 is
    // their default in parse().
    if (_nviewid < 0 || !Util::isNumericOrGuid(_part) || _imgsize < 0 || _tileheight <= 0 || _tilewidth <= 0
        || _tileposx < 0 || _tileposy < 0 || _height <= 0 || _width <= 0 || _mode < 0)
        throw BadArgumentException("Invalid tile descriptor.");
}

TileDesc TileDesc::parse(const StringVector& tokens)
{
    std::string part = "0";
    TileWireId oldwid = 0;
    TileWireId wid = 0;
    // Positions, mode, view id and image size may be missing and stay 0. The four sizes also start
    // at 0, which the constructor refuses, so a message without one of them throws.
    int height = 0, id = -1, imgsize = 0, mode = 0, nviewid = 0, tileheight = 0, tileposx = 0, tileposy = 0,
        tilewidth = 0, ver = -1, width = 0;
    const struct
    {
        const char* name;
        int* field;
    } fields[] = {{"height", &height},       {"id", &id},           {"imgsize", &imgsize},
                  {"mode", &mode},           {"nviewid", &nviewid}, {"tileheight", &tileheight},
                  {"tileposx", &tileposx},   {"tileposy", &tileposy}, {"tilewidth", &tilewidth},
                  {"ver", &ver},             {"width", &width}};

    std::string name;
    int value = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        // Wire ids and the part are taken out first because the int table cannot hold them: an id
        // may exceed the int range and a part may be a GUID.
        if (tokens.getKeyInteger(i, "oldwid", oldwid) || tokens.getKeyInteger(i, "wid", wid)
            || Protocol::getTokenString(tokens.view(i), "part", part))
            continue;
        if (!tokens.getNameIntegerPair(i, name, value))
            continue;
        // Unknown names are ignored without error, and a repeated name overwrites the earlier
        // value.
        for (const auto& field : fields)
            if (name == field.name)
                *field.field = value;
    }

    TileDesc tile(nviewid, part, mode, width, height, tileposx, tileposy, tilewidth, tileheight, ver, imgsize, id);
    tile.setOldWireId(oldwid);
    tile.setWireId(wid);
    return tile;
}

TileDesc TileDesc::parse(std::string_view message)
{
    return parse(StringVector::tokenize(std::string(message), ' '));
}

std::string TileDesc::debugName() const
{
    return '(' + std::to_string(_nviewid) + ',' + _part + ',' + std::to_string(_mode) + ',' + std::to_string(_tileposx)
           + ',' + std::to_string(_tileposy) + ')';
}

std::string TileDesc::serialize(std::string_view prefix, std::string_view suffix) const
{
    std::string out(prefix);
    append(out, " nviewid=", _nviewid);
    out.append(" part=").append(_part);
    append(out, " width=", _width);
    append(out, " height=", _height);
    append(out, " tileposx=", _tileposx);
    append(out, " tileposy=", _tileposy);
    append(out, " tilewidth=", _tilewidth);
    append(out, " tileheight=", _tileheight);
    // Fields at their default are left out because parse() starts from the same value. For wire
    // ids that is 0; for id it is -1, so an id of 0 is written.
    if (_oldwid != 0)
        append(out, " oldwid=", _oldwid);
    if (_wid != 0)
        append(out, " wid=", _wid);
    append(out, " ver=", _ver);
    if (_id >= 0)
        append(out, " id=", _id);
    if (_imgsize > 0)
        append(out, " imgsize=", _imgsize);
    if (_mode != 0)
        append(out, " mode=", _mode);
    out.append(suffix);
    return out;
}

bool TileDesc::operator==(const TileDesc& other) const
{
    return _part == other._part && _width == other._width && _height == other._height
           && _tileposx == other._tileposx && _tileposy == other._tileposy && _tilewidth == other._tilewidth
           && _tileheight == other._tileheight && _id == other._id && _nviewid == other._nviewid
           && _mode == other._mode;
}

// The rectangle starts inverted, with the largest value at left and top and the smallest at right
// and bottom, so the first tile sets all four edges.
TileCombined::TileCombined(CanonicalViewId nviewid, const std::string& part, int mode, int width, int height,
                           const std::string& tileposxs, const std::string& tileposys, int tilewidth,
                           int tileheight, const std::string& vers, const std::string& imgsizes,
                           const std::string& oldwids, const std::string& wids)
    : _rectangle{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
                 std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()}
    , _nviewid(nviewid)
    , _part(part)
    , _mode(mode)
    , _width(width)
    , _height(height)
    , _tilewidth(tilewidth)
    , _tileheight(tileheight)
    , _hasWireIds(false)
    , _hasOldWireIds(false)
    , _isCombined(true)
    , _hasImgSizes(false)
{
    // The view id is not tested here; each TileDesc built below tests it along with its position
    // and image size.
    if (tileheight < 1 || tilewidth < 1 || height < 1 || width < 1 || mode < 0 || !Util::isNumericOrGuid(part))
        throw BadArgumentException("Invalid tilecombine descriptor. Elements: " + part + ' ' + std::to_string(mode)
                                   + ' ' + std::to_string(width) + ' ' + std::to_string(height) + ' '
                                   + std::to_string(tilewidth) + ' ' + std::to_string(tileheight));

    const StringVector xs = StringVector::tokenize(tileposxs, ',');
    const StringVector ys = StringVector::tokenize(tileposys, ',');
    const StringVector verList = StringVector::tokenize(vers, ',');
    const StringVector sizeList = StringVector::tokenize(imgsizes, ',');
    const StringVector oldList = StringVector::tokenize(oldwids, ',');
    const StringVector widList = StringVector::tokenize(wids, ',');
    const std::size_t n = xs.size();
    // Looks at the text, not the list, to see whether a field was omitted: with two positions,
    // vers may be empty or hold two items, but "5" alone is refused.
    const auto fits = [n](const std::string& text, const StringVector& list) {
        return text.empty() || list.size() == n;
    };
    if (ys.size() != n || !fits(imgsizes, sizeList) || !fits(vers, verList) || !fits(oldwids, oldList)
        || !fits(wids, widList))
        throw BadArgumentException("Invalid tilecombine descriptor. Unequal number of tiles in parameters.");

    _tiles.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        int x = 0, y = 0, imgsize = 0, ver = -1;
        TileWireId oldwid = 0, wid = 0;
        if (!readInt(xs.view(i), x))
            throw BadArgumentException("Invalid 'tileposx' in tilecombine descriptor.");
        if (!readInt(ys.view(i), y))
            throw BadArgumentException("Invalid 'tileposy' in tilecombine descriptor.");
        if (!sizeList.empty() && !readInt(sizeList.view(i), imgsize))
            throw BadArgumentException("Invalid 'imgsize' in tilecombine descriptor.");
        if (!verList.empty() && !readInt(verList.view(i), ver))
            throw BadArgumentException("Invalid 'ver' in tilecombine descriptor.");
        if (!oldList.empty() && !readWireId(oldList.view(i), oldwid))
            throw BadArgumentException("Invalid tilecombine descriptor. oldWireIdToken: " + oldList[i]);
        if (!widList.empty() && !readWireId(widList.view(i), wid))
            throw BadArgumentException("Invalid tilecombine descriptor. wireIdToken: " + widList[i]);
        // One non-zero value is enough to set a flag. The presence of a list does not count,
        // because create() passes wire id lists even when all ids are 0.
        _hasImgSizes = _hasImgSizes || imgsize != 0;
        _hasOldWireIds = _hasOldWireIds || oldwid != 0;
        _hasWireIds = _hasWireIds || wid != 0;

        // A set has no id field, so its tiles get -1. The constructor throws for a negative
        // position, which abandons the whole set.
        TileDesc& tile = _tiles.emplace_back(nviewid, part, mode, width, height, x, y, tilewidth, tileheight, ver,
                                             imgsize, -1);
        tile.setOldWireId(oldwid);
        tile.setWireId(wid);
        // The rectangle grows only here; adding or replacing tiles later through the mutable
        // getTiles() does not update it.
        extendRectangle(tile);
    }
}

void TileCombined::extendRectangle(const TileDesc& tile)
{
    // Far edges in 64 bits: a position near the 32-bit limit plus its extent overflows.
    _rectangle.left = std::min(_rectangle.left, tile.getTilePosX());
    _rectangle.top = std::min(_rectangle.top, tile.getTilePosY());
    _rectangle.right = std::max(_rectangle.right, saturate(int64_t(tile.getTilePosX()) + tile.getTileWidth()));
    _rectangle.bottom = std::max(_rectangle.bottom, saturate(int64_t(tile.getTilePosY()) + tile.getTileHeight()));
}

TileCombined TileCombined::parse(const StringVector& tokens)
{
    std::string part = "0";
    std::string vers, wids, oldwids, imgsizes, xs, ys;
    int height = 0, mode = 0, nviewid = 0, tileheight = 0, tilewidth = 0, width = 0;
    const struct
    {
        const char* name;
        std::string* text;
    } lists[] = {{"part", &part},         {"ver", &vers},       {"wid", &wids},      {"oldwid", &oldwids},
                 {"imgsize", &imgsizes},  {"tileposx", &xs},    {"tileposy", &ys}};
    const struct
    {
        const char* name;
        int* field;
    } numbers[] = {{"height", &height},         {"mode", &mode},           {"nviewid", &nviewid},
                   {"tileheight", &tileheight}, {"tilewidth", &tilewidth}, {"width", &width}};

    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const std::string_view token = tokens.view(i);
        const std::size_t equal = token.find('=');
        if (equal == std::string_view::npos)
            continue;
        const std::string_view name = token.substr(0, equal);
        const std::string_view value = token.substr(equal + 1);
        bool isList = false;
        for (const auto& list : lists)
        {
            if (name == list.name)
            {
                list.text->assign(value);
                isList = true;
            }
        }
        int number = 0;
        // A number that cannot be read keeps its default of 0. For a size the constructor then
        // throws; for mode and nviewid 0 is valid and the parse goes on.
        if (isList || !readInt(value, number))
            continue;
        for (const auto& field : numbers)
            if (name == field.name)
                *field.field = number;
    }
    return TileCombined(nviewid, part, mode, width, height, xs, ys, tilewidth, tileheight, vers, imgsizes, oldwids,
                        wids);
}

TileCombined TileCombined::parse(std::string_view message)
{
    return parse(StringVector::tokenize(std::string(message), ' '));
}

TileCombined TileCombined::create(const std::vector<TileDesc>& tiles)
{
    // at() throws std::out_of_range for an empty vector. The part, mode, view id and sizes come
    // from the first tile and are not compared with the rest, so callers have to pass tiles that
    // agree in them.
    const TileDesc& first = tiles.at(0);
    // Image sizes and tile ids are not carried over: tiles of the new set have size 0 and id -1.
    return TileCombined(first.getCanonicalViewId(), first.getPart(), first.getMode(), first.getWidth(),
                        first.getHeight(), joinTiles(tiles, [](const TileDesc& t) { return t.getTilePosX(); }),
                        joinTiles(tiles, [](const TileDesc& t) { return t.getTilePosY(); }), first.getTileWidth(),
                        first.getTileHeight(), joinTiles(tiles, [](const TileDesc& t) { return t.getVersion(); }),
                        std::string(), joinTiles(tiles, [](const TileDesc& t) { return t.getOldWireId(); }),
                        joinTiles(tiles, [](const TileDesc& t) { return t.getWireId(); }));
}

void TileCombined::setCanonicalViewId(CanonicalViewId id)
{
    // The id is held twice: serialize() writes the set's copy, while getTiles() exposes the tiles'
    // own. No range check is made here.
    _nviewid = id;
    for (TileDesc& tile : _tiles)
        tile.setCanonicalViewId(id);
}

std::string TileCombined::serialize(std::string_view prefix, std::string_view suffix) const
{
    std::string out(prefix);
    append(out, " nviewid=", _nviewid);
    out.append(" part=").append(_part);
    append(out, " width=", _width);
    append(out, " height=", _height);
    out.append(" tileposx=").append(joinTiles(_tiles, [](const TileDesc& t) { return t.getTilePosX(); }));
    out.append(" tileposy=").append(joinTiles(_tiles, [](const TileDesc& t) { return t.getTilePosY(); }));
    // The flag decides, not the values. Wire ids given to tiles through getTiles() do not raise
    // their flags, so unless already set, these need setHasWireIds or setHasOldWireIds before such
    // ids appear in the text.
    if (_hasImgSizes)
        out.append(" imgsize=").append(joinTiles(_tiles, [](const TileDesc& t) { return t.getImgSize(); }));
    append(out, " tilewidth=", _tilewidth);
    append(out, " tileheight=", _tileheight);
    out.append(" ver=").append(joinTiles(_tiles, [](const TileDesc& t) { return t.getVersion(); }));
    // A list that is written has an entry for each tile, zeros included, so its length matches the
    // positions as the constructor demands. Ids 7 and 0 read "7,0".
    if (_hasOldWireIds)
        out.append(" oldwid=").append(joinTiles(_tiles, [](const TileDesc& t) { return t.getOldWireId(); }));
    if (_hasWireIds)
        out.append(" wid=").append(joinTiles(_tiles, [](const TileDesc& t) { return t.getWireId(); }));
    if (_mode != 0)
        append(out, " mode=", _mode);
    out.append(suffix);
    return out;
}
