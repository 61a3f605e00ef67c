/*
 * Sorts outgoing messages by their first token and supplies the tests by which a queue finds an
 * older message that a new one replaces. kindOf picks the class; tiles and deltas are then matched
 * by tileKey and sameTile, progress messages by hasSetValueMarker and view cursors by viewIdOf.
 */
#include "wsd/SenderQueue.hpp"

#include <cstring>
#include <string>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace SenderQueueDedup
{
namespace
{
uint32_t fnv1aLow32(const std::string& text)
{
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : text)
    {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return static_cast<uint32_t>(hash);
}
} // namespace

Kind kindOf(const Message& message)
{
    const StringVector& tokens = message.tokens();
    if (tokens.empty())
        return Kind::Other;
    const std::string_view first = tokens.view(0);
    if (first == "tile:")
        return Kind::Tile;
    if (first == "delta:")
        return Kind::Delta;
    if (first == "setpart:")
        return Kind::SetPart;
    if (first == "invalidatecursor:")
        return Kind::InvalidateCursor;
    if (first == "progress:")
        return Kind::Progress;
    if (first == "invalidateviewcursor:")
        return Kind::InvalidateViewCursor;
    return Kind::Other;
}

uint32_t tileKey(const TileDesc& desc)
{
    // The shifted fields overlap, so different tiles can share a key: TilePosX 1 with TilePosY 0
    // contributes 128, and so does TilePosX 0 with TilePosY 128. A key match is therefore only a
    // hint, which sameTile confirms.
    uint32_t key = fnv1aLow32(desc.getPart());
    key ^= static_cast<uint32_t>(desc.getCanonicalViewId()) << 17;
    key ^= static_cast<uint32_t>(desc.getTilePosX()) << 7;
    key ^= static_cast<uint32_t>(desc.getTilePosY());
    key ^= static_cast<uint32_t>(desc.getMode()) << 30;
    key ^= static_cast<uint32_t>(desc.getTileWidth()) << 20;
    key ^= static_cast<uint32_t>(desc.getWidth()) << 19;
    return key;
}

bool hasSetValueMarker(const Message& message)
{
    return message.text().find(R"("id":"setvalue")") != std::string_view::npos;
}

std::string viewIdOf(const Message& message)
{
    const std::string_view text = message.text();
    const std::size_t start = text.find('{');
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var result =
        parser.parse(std::string(start == std::string_view::npos ? std::string_view() : text.substr(start)));
    // convert accepts a number as well as a string, so 3 and "3" both give the text 3; a missing
    // "viewId" throws.
    return result.extract<Poco::JSON::Object::Ptr>()->get("viewId").convert<std::string>();
}

bool sameTile(const Message& queued, uint32_t key, const TileDesc& desc)
{
    // Comparing the stored hash first spares parsing the queued descriptor for most mismatches.
    if (queued.queueHash() != key)
        return false;
    if (TileDesc::parse(queued.firstLine()) == desc)
        return true;
    Log::trace("Ununusal - tile ", desc.serialize(), " has quality  hash collision with ", queued.firstLine(), " of ",
               key);
    return false;
}
} // namespace SenderQueueDedup
