// One picture of a document area outside the tile pipeline (thumbnails),
// painted through the core and encoded as a single PNG image.

#include <string>
#include <vector>

#include "common/Png.hpp"
#include "kit/ChildSession.hpp"

bool ChildSession::renderTileToPng(int canvasWidth, int canvasHeight, int tilePosX, int tilePosY, int tileWidth,
                                   int tileHeight, const std::string& partId, bool partFlag,
                                   std::vector<char>& output)
{
    // A negative size would wrap into a huge allocation; no image has one.
    if (canvasWidth <= 0 || canvasHeight <= 0)
        return false;

    const std::shared_ptr<TOKitDocument> document = relayDocument();

    // Zeroed: what the core leaves unpainted stays fully transparent.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(canvasWidth) * canvasHeight * 4, 0);
    if (partId.empty())
        document->paintTileArea(pixels.data(), canvasWidth, canvasHeight, tilePosX, tilePosY, tileWidth, tileHeight);
    else
        document->paintPartTile(pixels.data(), pixels.size(), partId.c_str(), 0, canvasWidth, canvasHeight, tilePosX,
                                tilePosY, tileWidth, tileHeight, partFlag);

    const TOKitTileMode mode = document->tileMode();
    return Png::encodeSubBufferToPNG(pixels.data(), 0, 0, canvasWidth, canvasHeight, canvasWidth, canvasHeight,
                                     output, mode);
}
