/*
 * Renders the tiles of one request by painting their bounding rectangle in a single call, then
 * cutting the canvas into tiles that pool jobs encode as deltas, keyframes or PNG.
 * renderDocumentTiles checks session, document, views and part before doRender sizes the canvas,
 * paints, queues the jobs and sends the replies. The jobs share one EncodingBatch and append their
 * results to it under its mutex. Painting, blending and sending stay on the calling thread, so the
 * pool must have finished before the results are read.
 */
#include "kit/RenderTiles.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <vector>

#include "common/Log.hpp"
#include "common/Png.hpp"
#include "common/ThreadPool.hpp"
#include "kit/Delta.hpp"
#include "kit/RenderBuffers.hpp"
#include "kit/Watermark.hpp"
#include "kit/WireId.hpp"

namespace
{
/// The union of the tiles' rectangles, in document units; 64-bit so that far
/// edges cannot overflow.
struct RenderArea
{
    int64_t left = 0;
    int64_t top = 0;
    int64_t width = 0;
    int64_t height = 0;

    static RenderArea of(const TileCombined& request)
    {
        const std::vector<TileDesc>& tiles = request.getTiles();
        // An empty request yields a zero area, which doRender then refuses.
        if (tiles.empty())
            return {};
        // The extremes are swapped so that the first tile replaces all four. Tiles 3840 wide at x
        // 0 and 7680 give left 0 and width 11520: three columns, the middle one a gap that is
        // painted too.
        int64_t left = std::numeric_limits<int64_t>::max(), top = left;
        int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
        for (const TileDesc& tile : tiles)
        {
            left = std::min<int64_t>(left, tile.getTilePosX());
            top = std::min<int64_t>(top, tile.getTilePosY());
            // Widened before the addition, since the sum of two ints near the limit would
            // overflow.
            right = std::max<int64_t>(right, int64_t(tile.getTilePosX()) + tile.getTileWidth());
            bottom = std::max<int64_t>(bottom, int64_t(tile.getTilePosY()) + tile.getTileHeight());
        }
        return { left, top, right - left, bottom - top };
    }
};

std::ostream& operator<<(std::ostream& os, const RenderArea& area)
{
    return os << '(' << area.left << ", " << area.top << ", " << area.width << ", " << area.height << ')';
}

/// A tile's first pixel column (or row) in the canvas.
int canvasOffset(int position, int64_t areaStart, int tileUnits, int tilePixels)
{
    // With tiles of 3840 units and 256 pixels, position 7680 in an area starting at 3840 gives
    // 3840 / 3840 * 256 = 256. Dividing first puts every offset on a tile boundary, so positions
    // must lie a whole number of tiles from the area's start; a remainder is dropped.
    return static_cast<int>((position - areaStart) / tileUnits * tilePixels);
}

/// What every encoding job of one request shares.
struct EncodingBatch
{
    // The batch holds references, so the request, the generator and the output buffer must stay
    // alive and in place until the last job is done.
    const TileCombined& request;
    DeltaGenerator& deltaGen;
    unsigned char* canvas; // blended before the jobs start, then only read
    int canvasWidth;
    int canvasHeight;
    TOKitTileMode mode;
    CanonicalViewId canonicalViewId;

    // Guarded by mutex: the images in the order the jobs finished, their
    // descriptors, and how many PNG encodings failed.
    std::vector<char>& output;
    // Held with no other lock; tiles are encoded with it released.
    std::mutex mutex;
    // Runs parallel to output: entry i describes the i-th image there, and its image size is the
    // only record of where that image ends.
    std::vector<TileDesc> finished;
    int pngFailures = 0;
};

/// One tile's part of the batch.
struct TileJob
{
    // Position in the request's tile list, which must not change while jobs are pending.
    std::size_t index;
    int offsetX;
    int offsetY;
    TileWireId wireId;
    // Set when the request carries old wire id 0 for the tile, so that no delta is made for it.
    bool forceKeyframe;
};

/// The request's descriptor of the tile with its new wire id and image size.
TileDesc replyTile(const TileDesc& tile, TileWireId wireId, std::size_t imageSize)
{
    TileDesc reply(tile.getCanonicalViewId(), tile.getPart(), tile.getMode(), tile.getWidth(), tile.getHeight(),
                   tile.getTilePosX(), tile.getTilePosY(), tile.getTileWidth(), tile.getTileHeight(),
                   tile.getVersion(), static_cast<int>(imageSize), tile.getId());
    reply.setOldWireId(tile.getOldWireId());
    reply.setWireId(wireId);
    return reply;
}

/// Runs on a pool thread or on the caller; touches only its own square of the canvas.
void encodeTile(EncodingBatch& batch, const TileJob& job)
{
    // The request is shared by the jobs without a lock, which works because they only read it.
    const TileDesc& tile = batch.request.getTiles()[job.index];
    const int width = batch.request.getWidth();
    const int height = batch.request.getHeight();

    std::vector<char> image;
    // Four bytes per pixel: 256x256 reserves 262144 bytes. The cast makes the multiplication run
    // in size_t.
    image.reserve(static_cast<std::size_t>(width) * height * 4); // a tile's worth

    // Keyed as the server caches the tile, so that shapes it keeps apart never share a base.
    const TileLocation location(tile.getTilePosX(), tile.getTilePosY(), tile.getTileWidth(), tile.getTileHeight(),
                                tile.getPart(), batch.canonicalViewId, batch.request.getMode(), width, height);
    // Sizes the delta encoder refuses have no rows to pack: they go as PNG.
    if (tile.getId() < 0 && DeltaGenerator::isSizeSupported(width, height))
    {
        // Reached only with a negative tile id; a tile with an id of 0 or more goes out as PNG
        // whatever its size.
        Log::trace("Compress new tile #", job.index);
        batch.deltaGen.compressOrDelta(batch.canvas, job.offsetX, job.offsetY, width, height, batch.canvasWidth,
                                       batch.canvasHeight, location, image, job.wireId, job.forceKeyframe,
                                       batch.mode);
    }
    else
    {
        Log::trace("Encode a new png for tile #", job.index);
        if (!Png::encodeSubBufferToPNG(batch.canvas, job.offsetX, job.offsetY, width, height, batch.canvasWidth,
                                       batch.canvasHeight, image, batch.mode))
        {
            Log::error("Failed to encode tile into PNG.");
            std::lock_guard<std::mutex> lock(batch.mutex);
            ++batch.pngFailures;
            // A failed tile leaves neither image nor descriptor, so the reply omits it. doRender
            // sends one error for each failure counted here.
            return;
        }
        // The server's entry for this place now holds the PNG: a delta
        // against the image before it would follow it there unreadable.
        batch.deltaGen.forgetPlace(location);
    }

    Log::trace("Tile ", job.index, " is ", image.size(), " bytes.");
    TileDesc reply = replyTile(tile, job.wireId, image.size());
    // Both appends happen under one lock. If another job could get in between, the order of images
    // and descriptors would differ and sendReplies would cut the output at the wrong places.
    std::lock_guard<std::mutex> lock(batch.mutex);
    batch.output.insert(batch.output.end(), image.begin(), image.end());
    batch.finished.push_back(std::move(reply));
}

/// Blends and queues every tile in request order, each with the next wire id;
/// nothing runs before the caller runs the pool.
std::size_t queueEncodingJobs(ThreadPool& pool, EncodingBatch& batch, const RenderArea& area,
                              const RenderTiles::BlendFunc& blendFunc)
{
    const TileCombined& request = batch.request;
    const std::vector<TileDesc>& tiles = request.getTiles();
    std::size_t queued = 0;
    try
    {
        for (std::size_t index = 0; index < tiles.size(); ++index)
        {
            const TileDesc& tile = tiles[index];
            const int offsetX = canvasOffset(tile.getTilePosX(), area.left, request.getTileWidth(), request.getWidth());
            const int offsetY =
                canvasOffset(tile.getTilePosY(), area.top, request.getTileHeight(), request.getHeight());
            // Runs on the calling thread while no job has started, so the jobs can read the canvas
            // without a lock. An empty function means there is nothing to blend.
            if (blendFunc)
                blendFunc(batch.canvas, offsetX, offsetY, batch.canvasWidth,
                          batch.canvasHeight, request.getWidth(), request.getHeight(), batch.mode);

            const TileJob job{ index, offsetX, offsetY, getCurrentWireId(true), tile.getOldWireId() == 0 };
            Log::trace("Queued encoding of tile #", index, " at (", tile.getTilePosX(), ",", tile.getTilePosY(),
                       ") with ", job.forceKeyframe ? "force keyframe" : "allow delta", ", wireId: ", job.wireId);
            // The job is copied because the loop's variable is gone by the time the pool runs; the
            // batch is captured by reference and must outlive the run.
            pool.pushWork([&batch, job] { encodeTile(batch, job); });
            ++queued;
        }
    }
    catch (...)
    {
        pool.run(); // no queued job may outlive the batch it points to
        throw;
    }
    return queued;
}

/// The reply descriptor of the finished tiles, shared fields from the first of them.
TileCombined replyDescriptor(std::vector<TileDesc> finished)
{
    // Needs at least one finished tile, because front() on an empty vector is undefined; doRender
    // checks this before the call.
    TileCombined reply = TileCombined::create(finished);
    // Read before the move below, which takes the tiles out of the vector.
    const bool firstHasOldWireId = finished.front().getOldWireId() != 0;
    reply.getTiles() = std::move(finished);
    reply.setHasOldWireIds(firstHasOldWireId);
    reply.setHasWireIds(true);
    reply.setHasImgSizes(true);
    // Counts the finished tiles, not the requested ones: a combined request with a single
    // surviving tile gets false here, yet sendReplies still answers it with "tilecombine:" because
    // it looks at the request.
    reply.setCombined(reply.getTiles().size() >= 2);
    return reply;
}

// A combined request gets one message, the descriptor line followed by all images back to back;
// otherwise each tile gets a message of its own. The message buffer must arrive empty, as the
// combined branch appends without clearing.
void sendReplies(const TileCombined& request, const TileCombined& reply, const std::vector<char>& output,
                 std::vector<char>& message, const RenderTiles::OutputFunc& outputFunc)
{
    if (request.isCombined())
    {
        const std::string text = reply.serialize("tilecombine:", "\n");
        Log::trace("Sending back painted tiles for ", text, " of size ", output.size(), " bytes) for: ", text);
        message.insert(message.end(), text.begin(), text.end());
        message.insert(message.end(), output.begin(), output.end());
        outputFunc(message.data(), message.size());
        return;
    }

    // Start of the current image in output, advanced by each tile's size: with images of 100 and
    // 250 bytes, the second covers bytes 100 to 349.
    std::size_t offset = 0;
    for (const TileDesc& tile : reply.getTiles())
    {
        const std::string text = tile.serialize("tile:", "\n");
        const std::size_t imageSize = tile.getImgSize();
        message.clear();
        message.insert(message.end(), text.begin(), text.end());
        message.insert(message.end(), output.begin() + offset, output.begin() + offset + imageSize);
        offset += imageSize;
        outputFunc(message.data(), message.size());
    }
}

void logTiming(const char* what, std::size_t tileCount, const RenderArea& area, std::size_t pixels,
               std::chrono::steady_clock::time_point start)
{
    if (!Log::isLevelEnabled(Log::Level::Debug))
        return;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                            .count();
    // Pixels per microsecond equal megapixels per second: 1000000 pixels in 2000us give 500. The
    // minimum of 1 avoids dividing by zero on a very short run.
    const double megapixelsPerSecond = static_cast<double>(pixels) / std::max<int64_t>(micros, 1);
    Log::debug(what, tileCount, " tiles at (", area.left, ", ", area.top, "), (", area.width, ", ", area.height,
               ")  took ", micros, "us", " (", megapixelsPerSecond, " MP/s).");
}

/// The core and the encoders take int sizes: anything larger would wrap and
/// make the jobs read outside the canvas.
bool fitsInt(const RenderArea& area, std::size_t canvasWidth, std::size_t canvasHeight)
{
    constexpr std::size_t IntMax = std::numeric_limits<int>::max();
    // The last term keeps width * height * 4 from wrapping. It divides instead of multiplying, so
    // the test itself cannot wrap, and the zero check protects that division.
    return area.width <= int64_t(IntMax) && area.height <= int64_t(IntMax) && canvasWidth <= IntMax
           && canvasHeight <= IntMax && (canvasHeight == 0 || canvasWidth <= SIZE_MAX / 4 / canvasHeight);
}

/// Bounds on what one request may make us allocate, whatever the client asks.
bool withinPixelBounds(const TileCombined& tileCombined, std::size_t canvasWidth, std::size_t canvasHeight)
{
    // With both limits a canvas takes at most 8192 * 8192 * 4 bytes, which is 256 MiB. Tiles of
    // 256 pixels can thus span 32 columns.
    constexpr int MaxTilePixels = 4096;
    constexpr std::size_t MaxCanvasPixels = 8192;
    return tileCombined.getWidth() <= MaxTilePixels && tileCombined.getHeight() <= MaxTilePixels
           && canvasWidth <= MaxCanvasPixels && canvasHeight <= MaxCanvasPixels;
}

void warnIfLarge(std::size_t canvasWidth, std::size_t canvasHeight, std::size_t across, std::size_t down,
                 std::size_t tileCount)
{
    // Either side alone can trigger the warning. It is logged before the bounds are checked, so a
    // request that is about to be refused shows up too.
    if (canvasWidth <= 10000 && canvasHeight <= 10000)
        return;
    const std::size_t cells = across * down;
    // For 48x2 cells serving 24 tiles this prints 25% in 24MB. The 0.25 per cell is the size of a
    // 256x256 tile at four bytes per pixel, so the figure is off for other tile sizes.
    Log::warn("Unusually large tile combine of size ", canvasWidth, "x", canvasHeight, " (", across, "x", down,
              " tiles to serve ", tileCount, " tiles: ", tileCount * 100 / cells, "% in ", cells * 0.25, "MB");
}
} // namespace

// Returns true when at least one tile was encoded and sent. It returns false after a refused area,
// when nothing was queued, or when every encoding failed, having called errorFunc in each case. A
// canvas that cannot be allocated throws std::bad_alloc.
bool RenderTiles::doRender(const std::shared_ptr<TOKitDocument>& document, DeltaGenerator& deltaGen,
                           TileCombined& tileCombined, ThreadPool& pool, const BlendFunc& blendFunc,
                           const OutputFunc& outputFunc, const ErrorFunc& errorFunc, CanonicalViewId canonicalViewId,
                           RenderBuffers* buffers)
{
    const std::vector<TileDesc>& tiles = tileCombined.getTiles();
    const RenderArea area = RenderArea::of(tileCombined);
    // Must precede the conversions to size_t below, where a negative width would become a huge
    // one.
    if (area.width <= 0 || area.height <= 0)
    {
        Log::error("Invalid render area ", area);
        errorFunc("error: cmd=tile kind=invalidarea");
        return false;
    }

    // An area 11520 wide with tiles of 3840 units is 3 across, and at 256 pixels each the canvas
    // is 768 wide.
    const std::size_t across = area.width / tileCombined.getTileWidth();
    const std::size_t down = area.height / tileCombined.getTileHeight();
    const std::size_t canvasWidth = across * tileCombined.getWidth();
    const std::size_t canvasHeight = down * tileCombined.getHeight();
    warnIfLarge(canvasWidth, canvasHeight, across, down, tiles.size());

    // Stands before the allocation and before the casts to int further down, both of which rely on
    // it.
    if (!fitsInt(area, canvasWidth, canvasHeight) || !withinPixelBounds(tileCombined, canvasWidth, canvasHeight))
    {
        Log::error("Invalid render area ", area, " for a canvas of ", canvasWidth, "x", canvasHeight);
        errorFunc("error: cmd=tile kind=invalidarea");
        return false;
    }

    // A request without the document's buffers gets its own for this call.
    RenderBuffers ownBuffers;
    // The canvas, output and message used below belong to this object, so it must not be released
    // or used for another request until the replies are sent.
    RenderBuffers& reused = buffers ? *buffers : ownBuffers;
    const std::size_t canvasBytes = canvasWidth * canvasHeight * 4;
    unsigned char* canvas = reused.canvas(canvasBytes);
    const auto start = std::chrono::steady_clock::now();
    Log::trace("Calling paintPartTile(", static_cast<const void*>(canvas), ")");

    const bool singleTileWithId = tiles.size() == 1 && tiles[0].getId() >= 0;
    // One call paints the whole bounding rectangle, gaps included; the tiles are cut from it
    // afterwards.
    document->paintPartTile(canvas, canvasBytes, tileCombined.getPart().c_str(), tileCombined.getMode(),
                            static_cast<int>(canvasWidth), static_cast<int>(canvasHeight), static_cast<int>(area.left),
                            static_cast<int>(area.top), static_cast<int>(area.width),
                            static_cast<int>(area.height), singleTileWithId);
    const std::size_t pixels = canvasWidth * canvasHeight;
    logTiming("paintPartTile      ", tiles.size(), area, pixels, start);

    // Read once, so that blending and all encoders of the request use the same pixel layout.
    const TOKitTileMode mode = document->tileMode();
    EncodingBatch batch{ tileCombined, deltaGen, canvas, static_cast<int>(canvasWidth),
                         static_cast<int>(canvasHeight), mode, canonicalViewId, reused.output(), {}, {}, 0 };
    // Room for every tile up front keeps the jobs from reallocating the list while they hold the
    // lock.
    batch.finished.reserve(tiles.size());

    const std::size_t queued = queueEncodingJobs(pool, batch, area, blendFunc);
    // All queued jobs are done when this returns, which is why the batch is read without its mutex
    // from here on.
    pool.run();
    logTiming("paintPartTile+comp ", tiles.size(), area, pixels, start);

    if (queued == 0)
    {
        Log::error("No tiles produced for render area ", area);
        errorFunc("error: cmd=tile kind=empty");
        return false;
    }

    // Errors go out from this thread, as every other message of the request.
    for (int i = 0; i < batch.pngFailures; ++i)
        errorFunc("error: cmd=tile kind=pngencode");

    // Taken before the list is moved away, because the return value needs it too.
    const bool produced = !batch.finished.empty();
    if (produced)
        sendReplies(tileCombined, replyDescriptor(std::move(batch.finished)), batch.output, reused.message(),
                    outputFunc);

    {
        // Rebalancing waits until the request's jobs are done and holds the cache lock throughout;
        // the block releases it before the return.
        std::unique_lock<std::mutex> lock = deltaGen.lockCache();
        deltaGen.rebalanceDeltas(false);
    }
    return produced;
}

// Each check answers with its own message and ends the request, so doRender can count on a
// requester, a loaded document, at least one view and an existing part.
void RenderTiles::renderDocumentTiles(const std::shared_ptr<TOKitDocument>& document, DeltaGenerator& deltaGen,
                                      TileCombined& tileCombined, const Requester* requester,
                                      const std::function<void(const std::string&)>& sendTextToServer,
                                      const OutputFunc& postBinary, RenderBuffers* buffers)
{
    if (!requester)
    {
        Log::error("Session is not found. Maybe exited after rendering request.");
        // Without a requester there is no sendError to use, so this error goes straight to the
        // server.
        sendTextToServer("error: cmd=tile kind=nosession");
        return;
    }
    if (!document)
    {
        Log::error("Tile rendering requested before loading document.");
        requester->sendError("error: cmd=tile kind=notloaded");
        return;
    }
    if (document->viewCount() < 1)
    {
        Log::error("Tile rendering requested without views.");
        requester->sendError("error: cmd=tile kind=noviews");
        return;
    }

    // Comes before the part lookup and the painting, so both run with the requester's view
    // current. For canonical view id 0 the current view is left as it is.
    if (tileCombined.getCanonicalViewId() != 0)
        document->switchToView(requester->viewId);

    // A negative index means the part no longer exists. Each tile is then answered with
    // "tilegone:" instead of an error, so none of them stays without a reply.
    if (document->getPartIndex(tileCombined.getPart().c_str(), tileCombined.getMode()) < 0)
    {
        Log::debug("Skipping the render of the gone part ", tileCombined.getPart());
        for (const TileDesc& tile : tileCombined.getTiles())
            sendTextToServer(tile.serialize("tilegone:"));
        return;
    }

    if (!doRender(document, deltaGen, tileCombined, ThreadPool::global(), requester->blend, postBinary,
                  requester->sendError, requester->canonicalViewId, buffers))
        Log::debug("All tiles skipped, not producing empty tilecombine: message");
}

RenderTiles::BlendFunc RenderTiles::watermarkBlend(const std::shared_ptr<Watermark>& watermark)
{
    // The empty function tells queueEncodingJobs to skip blending.
    if (!watermark)
        return {};
    // The captured shared_ptr keeps the watermark alive for as long as the function exists. The
    // mode argument is accepted to match BlendFunc but not used.
    return [watermark](unsigned char* pixels, int offsetX, int offsetY, std::size_t canvasWidth,
                       std::size_t canvasHeight, int tileWidth, int tileHeight, TOKitTileMode) {
        watermark->blendIntoTile(pixels, offsetX, offsetY, static_cast<int>(canvasWidth),
                                 static_cast<int>(canvasHeight), tileWidth, tileHeight);
    };
}
