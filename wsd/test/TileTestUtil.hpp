#pragma once
// Test helpers for the tile cache: descriptors, blobs and a recording view.

#include <memory>
#include <string>
#include <vector>

#include "common/TileDesc.hpp"
#include "wsd/TileData.hpp"
#include "wsd/TileSubscriber.hpp"

namespace TileTest
{
/// A 256-pixel tile of 3840 twips at (x, y).
inline TileDesc tile(int x, int y, TileWireId wid = 0, int ver = 1, std::string part = "0", int mode = 0,
                     int viewId = 0, int id = -1)
{
    TileDesc desc(viewId, std::move(part), mode, 256, 256, x, y, 3840, 3840, ver, 0, id);
    desc.setWireId(wid);
    return desc;
}

/// The value of "name=" in a message's first line, empty when missing.
inline std::string field(const std::string& message, const std::string& name)
{
    const std::string line = message.substr(0, message.find('\n'));
    const std::size_t at = line.find(' ' + name + '=');
    if (at == std::string::npos)
        return std::string();
    const std::size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

/// marker followed by size - 1 bytes of filler.
inline std::vector<char> blob(char marker, std::size_t size, char fill = 'x')
{
    std::vector<char> bytes(size, fill);
    if (size > 0)
        bytes[0] = marker;
    return bytes;
}

/// Records what the cache sends it.
class RecordingView : public TileSubscriber
{
public:
    explicit RecordingView(std::string name = "view")
        : _name(std::move(name))
    {
    }

    const std::string& getSubscriberName() const override { return _name; }
    bool sendTileNow(const TileDesc& desc, const Tile& data) override
    {
        tiles.push_back(desc);
        std::vector<char> bytes;
        data->appendChangesSince(bytes, 0);
        payloads.push_back(std::move(bytes));
        return true;
    }
    bool sendTileText(const std::string& text) override
    {
        texts.push_back(text);
        return true;
    }

    std::vector<TileDesc> tiles;
    std::vector<std::vector<char>> payloads;
    std::vector<std::string> texts;

private:
    std::string _name;
};
} // namespace TileTest
