// Painting of the stand-in document: tiles, windows, bitmaps and slide layers.

#include "platform/officecore/StandInDocument.hpp"

#include <algorithm>

#include "platform/officecore/CoreArguments.hpp"
#include "platform/officecore/StandInOffice.hpp"

using CoreArguments::str;
using CoreArguments::quoted;
using CoreArguments::parseIndex;

// Painting

void StandInDocument::paintTileArea(unsigned char* buffer, int canvasWidth, int canvasHeight, int x, int y,
                                    int width, int height)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("paintTileArea", static_cast<const void*>(buffer), canvasWidth, canvasHeight, x, y, width,
                          height);
    const View* view = current();
    // Without a current view a default PaintView supplies the part, and the mode is 0.
    const PaintView paint = view ? paintView(*view) : PaintView{};
    // No buffer size is passed in, so the caller must provide canvasWidth times canvasHeight times
    // 4 bytes, the figure paintPartTile() checks for itself.
    Painter::paintArea(_office.font(), _model, paint, paint.part, view ? view->mode : 0, _office.tileMode(), buffer,
                       canvasWidth, canvasHeight, x, y, width, height);
}

TOKitTileMode StandInDocument::tileMode()
{
    _office.callLog().add("tileMode");
    return _office.tileMode();
}

void StandInDocument::paintPartTile(unsigned char* buffer, std::size_t bufferSize, const char* partId, int mode,
                                    int canvasWidth, int canvasHeight, int x, int y, int width, int height,
                                    bool singleTileWithId)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("paintPartTile", static_cast<const void*>(buffer), bufferSize, partId, mode, canvasWidth,
                          canvasHeight, x, y, width, height, singleTileWithId);
    // never write past the buffer the caller gave
    if (canvasWidth <= 0 || canvasHeight <= 0 ||
        std::size_t(canvasWidth) * std::size_t(canvasHeight) * 4 > bufferSize)
        return;
    // A text document, type 0, is painted with part 0 and its partId is not looked at. For the
    // other types an identifier that does not parse to an existing part leaves the buffer
    // untouched.
    int part = 0;
    if (_model.type() != 0 && !parseIndex(partId, _model.partCount(), part))
        return;
    const View* view = current();
    // The current view still supplies its PaintView, while part and mode come from the call and
    // may differ from the view's own.
    const PaintView paint = view ? paintView(*view) : PaintView{};
    Painter::paintArea(_office.font(), _model, paint, part, mode, _office.tileMode(), buffer, canvasWidth,
                       canvasHeight, x, y, width, height);
}

void StandInDocument::paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height,
                                  double dpiScale, int viewId)
{
    _office.callLog().add("paintWindow", windowId, static_cast<const void*>(buffer), x, y, width, height, dpiScale,
                          viewId);
    Painter::paintWindow(windowId, buffer, x, y, width, height);
}

std::vector<char> StandInDocument::renderSelectedShapes()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("renderSelectedShapes");
    const View* view = current();
    const std::string selected = view ? selectedText(*view) : std::string();
    // With no view or no selected text the result is empty rather than an empty picture.
    if (selected.empty())
        return {};
    std::string svg;
    // Characters are replaced one by one in a single pass, so the ampersand of an entity just
    // written is not escaped again. Without this, selected text could break the SVG around it.
    for (char c : selected)
        svg += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text x=\"0\" y=\"12\">" + svg + "</text></svg>";
    return std::vector<char>(svg.begin(), svg.end());
}

TOKitBitmap StandInDocument::renderTextBitmap(const char* font, const char* text, int width, int height, int flags)
{
    _office.callLog().add("renderTextBitmap", font, text, width, height, flags);
    // The font name and the flags go to the call log only; the drawing uses the office's own font.
    return Painter::paintText(_office.font(), str(text), width, height);
}

TOKitBitmap StandInDocument::renderSearchResultBitmap(const char* searchResult)
{
    _office.callLog().add("renderSearchResultBitmap", searchResult);
    std::string error;
    // A planned failure shows up as a default bitmap; no error text is passed on.
    if (_office.takeFailure("renderSearchResultBitmap", error))
        return TOKitBitmap();
    const std::string text = str(searchResult);
    // The width is 8 per byte of text, counted up to 64 bytes: "abc" gives 24, and 100 bytes give
    // 512.
    return Painter::paintText(_office.font(), text, static_cast<int>(std::min<std::size_t>(text.size(), 64) * 8), 12);
}

bool StandInDocument::beginSlideRendering(const char* hash, int partIndex, int width, int height,
                                          bool renderBackground, bool renderMasterPage, unsigned& bitmapWidth,
                                          unsigned& bitmapHeight)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("beginSlideRendering", hash, partIndex, width, height, renderBackground, renderMasterPage);
    std::string error;
    // On failure the output sizes and any rendering already begun stay as they were.
    if (_office.takeFailure("beginSlideRendering", error) || partIndex < 0 || partIndex >= _model.partCount() ||
        width <= 0 || height <= 0)
        return false;
    // The values follow the member order of SlideRendering: active, part, hash, width, height,
    // next layer, layer count. There is one layer for the slide and a second when the master page
    // is wanted; renderBackground is only recorded. Beginning again replaces a rendering still in
    // progress.
    _slide = SlideRendering{ true, partIndex, str(hash), unsigned(width), unsigned(height), 0, renderMasterPage ? 2 : 1 };
    bitmapWidth = _slide.width;
    bitmapHeight = _slide.height;
    return true;
}

void StandInDocument::endSlideRendering()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("endSlideRendering");
    // Only the flag is cleared; the remaining values stay until the next begin replaces them.
    _slide.active = false;
}

bool StandInDocument::renderSlideLayer(unsigned char* buffer, std::size_t bufferSize, double devicePixelRatio,
                                       bool& isBitmap, std::string& layerJson)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("renderSlideLayer", static_cast<const void*>(buffer), bufferSize, devicePixelRatio);
    isBitmap = false;
    layerJson.clear();
    // Without a rendering in progress the answer is "finished" with both outputs empty, so a
    // caller looping until true stops.
    if (!_slide.active)
        return true;
    // Each call uses up one layer, even if the buffer turns out too small. With two layers, the
    // first call takes layer 0 and returns false, the second takes layer 1 and returns true.
    const int layer = _slide.layer++;
    const std::string head = "{\"group\":\"" + std::string(layer == 0 ? "DrawPage" : "MasterPage") +
                             "\",\"index\":0,\"slideHash\":" + quoted(_slide.hash);
    // The first factor is widened to std::size_t so that the product is not computed in 32 bits
    // where std::size_t is larger. If the buffer is null or too small, the layer yields neither
    // bitmap nor JSON.
    if (layer == 0 && buffer && std::size_t(_slide.width) * _slide.height * 4 <= bufferSize)
    {
        // A slide being shown must not carry an editing cursor; part -1 equals no slide's index.
        PaintView noCursor;
        noCursor.part = -1;
        // The area is the full page of the slide, fitted into the size given to
        // beginSlideRendering().
        Painter::paintArea(_office.font(), _model, noCursor, _slide.part, 0, _office.tileMode(), buffer,
                           int(_slide.width), int(_slide.height), 0, 0, _model.pageWidth(),
                           _model.partHeight(_slide.part));
        isBitmap = true;
        // The image type and checksum markers are left in the JSON as they stand; nothing here
        // fills them in.
        layerJson = head + ",\"type\":\"bitmap\",\"content\":{\"type\":\"%IMAGETYPE%\",\"checksum\":\"%IMAGECHECKSUM%\"}}";
    }
    else if (layer > 0)
        layerJson = head + ",\"type\":\"placeholder\",\"content\":{}}";
    // True means that no layer is left after this one.
    return _slide.layer >= _slide.layers;
}
