#pragma once
// A session's watermark: its text rendered by the office core, turned by 45
// degrees with a white halo, cached per size and blended into painted pixels.
// Used on the kit's thread; pool jobs get a pixmap fetched there and blend it
// with `blend`, which asks nothing of the core. The pixmap cache is guarded.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class TOKitDocument;

class Watermark
{
public:
    /// What the watermark needs from the core's document.
    struct Core
    {
        /// Renders text in font at the requested size; sets width and height to
        /// the size it made. Premultiplied 4-byte pixels, empty when it failed.
        std::function<std::vector<unsigned char>(const std::string& font, const std::string& text, int& width,
                                                 int& height)>
            renderTextBitmap;
        /// The document's type; 1 is a spreadsheet.
        std::function<int()> documentType;
    };

    /// Premultiplied 4-byte pixels with their real size.
    struct Pixmap
    {
        std::vector<unsigned char> _pixels;
        int _width = 0;
        int _height = 0;
    };

    static constexpr int Spreadsheet = 1;

    /// Without a core document (no renderTextBitmap) the watermark draws nothing.
    Watermark(Core core, const std::string& text, double opacity);
    /// Renders through the core's document; an empty pointer makes it inert.
    Watermark(const std::shared_ptr<TOKitDocument>& document, const std::string& text, double opacity);

    /// The core operations of document, as the watermark uses them.
    static Core coreOf(const std::shared_ptr<TOKitDocument>& document);

    /// The pixmap made for a requested size, cached; null when nothing could be
    /// rendered. Valid as long as the watermark.
    const Pixmap* getPixmap(int width, int height);

    /// The document's type as the core reports it; 0 without a document.
    int documentType() const;

    /// Draws pixmap into the destination with its top-left pixel at (offsetX, offsetY), clipped;
    /// a spreadsheet's pixels are all blended. Without a document it draws nothing.
    void alphaBlend(const Pixmap& pixmap, int offsetX, int offsetY, unsigned char* destination, int destinationWidth,
                    int destinationHeight, bool blendAll, bool blendTransparent) const;

    /// The drawing of alphaBlend once the document's type is known: everyPixel for a spreadsheet or blendAll.
    static void blend(const Pixmap& pixmap, int offsetX, int offsetY, unsigned char* destination,
                      int destinationWidth, int destinationHeight, bool everyPixel, bool blendTransparent);

    /// Blends the watermark, at 80 % of the tile's size, centred into the tile
    /// whose top-left pixel is (offsetX, offsetY) of the canvas.
    void blendIntoTile(unsigned char* canvas, int offsetX, int offsetY, int canvasWidth, int canvasHeight,
                       int tileWidth, int tileHeight);

    const std::string& getText() const { return _text; }

private:
    /// The text turned by 45 degrees over a white, blurred, widened shadow of it.
    Pixmap turnWithHalo(const std::vector<unsigned char>& text, int width, int height) const;
    /// Asks the core for the text at that size and makes the pixmap; empty when it failed.
    std::optional<Pixmap> render(int width, int height) const;
    /// Ends the rendering under way, caching pixmap when there is one, and wakes the waiters.
    const Pixmap* finishRendering(uint64_t key, std::optional<Pixmap> pixmap);

    Core _core;
    std::string _text;
    const std::string _font = "Carlito";
    double _opacity;
    /// Guards _pixmaps and _rendering; held with no other lock and never
    /// across a call into the core.
    std::mutex _mutex;
    std::condition_variable _rendered;
    std::unordered_map<uint64_t, Pixmap> _pixmaps;
    /// A thread is asking the core for a pixmap; others wait for it.
    bool _rendering = false;
};
