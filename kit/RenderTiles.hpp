#pragma once
// Renders one tile request: paints the area of all its tiles with one call of
// the office core, encodes every tile on the thread pool as PNG, keyframe or
// delta, and sends the "tile:"/"tilecombine:" replies. Runs on
// "qvkit_runloop"; only the encoding jobs run on the pool's threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/TileDesc.hpp"
#include "kit/TOKit.hpp"

class DeltaGenerator;
class ThreadPool;
class Watermark;

class RenderTiles
{
public:
    /// Draws into the canvas before encoding: (pixels, offset x, offset y,
    /// canvas width, canvas height, tile width, tile height, tile mode).
    using BlendFunc = std::function<void(unsigned char* pixels, int offsetX, int offsetY, std::size_t canvasWidth,
                                         std::size_t canvasHeight, int tileWidth, int tileHeight,
                                         TOKitTileMode mode)>;
    /// Sends one complete binary message.
    using OutputFunc = std::function<void(const char* data, std::size_t size)>;
    /// Sends an error line to the requesting session.
    using ErrorFunc = std::function<void(const std::string& text)>;

    /// Paints, encodes and sends the request's tiles (each gets the next wire
    /// id). True when at least one tile was sent; false after an error or when
    /// no tile could be encoded.
    static bool doRender(const std::shared_ptr<TOKitDocument>& document, DeltaGenerator& deltaGen,
                         TileCombined& tileCombined, ThreadPool& pool, const BlendFunc& blendFunc,
                         const OutputFunc& outputFunc, const ErrorFunc& errorFunc, CanonicalViewId canonicalViewId);

    /// The session that asked for the tiles, as the document found it.
    struct Requester
    {
        int viewId = 0;
        CanonicalViewId canonicalViewId = 0;
        /// Draws the session's watermark; empty when it has none.
        BlendFunc blend;
        /// Session::sendTextFrameAndLogError.
        ErrorFunc sendError;
    };

    /// The document's side of a request: checks the session (null when none
    /// has the request's view), the core document (null before loading) and
    /// its views, answers gone parts with "tilegone:", then calls doRender on
    /// the process-wide pool. sendTextToServer sends a text frame to the
    /// server; postBinary posts a binary one.
    static void renderDocumentTiles(const std::shared_ptr<TOKitDocument>& document, DeltaGenerator& deltaGen,
                                    TileCombined& tileCombined, const Requester* requester,
                                    const std::function<void(const std::string&)>& sendTextToServer,
                                    const OutputFunc& postBinary);

    /// The blend callback that draws watermark centred into each tile;
    /// one that does nothing when watermark is null.
    static BlendFunc watermarkBlend(const std::shared_ptr<Watermark>& watermark);
};
