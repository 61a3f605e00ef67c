// A page's "commandvalues" (served from the document's cache of lists when
// it has them) and "getslide" (the broker's). Broker thread.
#include <algorithm>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/TileCache.hpp"

bool ClientSession::getCommandValues(const char* buffer, int length, const StringVector& tokens,
                                     const std::shared_ptr<DocumentBroker>& docBroker)
{
    std::string command;
    if (tokens.size() != 2 || !Protocol::getTokenString(tokens.view(1), "command", command))
        return sendTextFrameAndLogError("error: cmd=commandvalues kind=syntax");

    // The same request says whether the page draws from vector primitives or from tiles.
    if (command.starts_with(".uno:VectorPrimitives"))
        _isVectorRendering = true;
    else if (command == ".uno:DrawFromTiles")
        _isVectorRendering = false;

    // The cache holds the document's values: a view that has not loaded gets none of them (the kit refuses it).
    std::string values;
    const TileCache* cache = isViewLoaded() ? docBroker->getTileCache() : nullptr;
    if (cache && cache->getTextStream(TileCache::StreamType::CommandValues, getCommandValuesCacheKey(command), values))
        return sendTextFrame(values);
    return forwardToChild(std::string(buffer, static_cast<std::size_t>(std::max(length, 0))), docBroker);
}

std::string ClientSession::getCommandValuesCacheKey(const std::string& command) const
{
    return command + " lang=" + lang();
}

bool ClientSession::handleGetSlide(const StringVector& tokens, const std::shared_ptr<DocumentBroker>& docBroker)
{
    docBroker->handleGetSlideRequest(tokens, client_from_this());
    return true;
}
