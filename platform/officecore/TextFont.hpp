#pragma once
// The face the stand-in core paints text with, through FreeType. Owned by the office
// object; documents draw with it on any thread, one glyph at a time under its lock
// (a FreeType face serves one caller at a time).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct FT_LibraryRec_;
struct FT_FaceRec_;

class TextFont
{
public:
    /// A monospaced face of Debian's fonts-dejavu-core: it fits the text model's fixed cells.
    static constexpr const char* DefaultPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

    /// Throws std::runtime_error naming the file when it is no font FreeType can open.
    explicit TextFont(const std::string& path);
    ~TextFont();
    TextFont(const TextFont&) = delete;
    TextFont& operator=(const TextFont&) = delete;

    /// Above and below the baseline, as fractions of the em.
    double ascent() const { return _ascent; }
    double descent() const { return _descent; }

    /// A pixel rectangle, right and bottom excluded.
    struct Clip
    {
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };
    using Put = std::function<void(int x, int y, unsigned char coverage)>;

    /// Renders the glyph of c at an em of emX by emY pixels with its pen at (penX, baseline),
    /// hinted and anti-aliased as FreeType renders it; put gets each covered pixel inside clip.
    void draw(char32_t c, double emX, double emY, int penX, int baseline, const Clip& clip, const Put& put) const;

private:
    /// The glyph's coverage of the clip, one byte a pixel; false when FreeType fails.
    bool render(char32_t c, double emX, double emY, int penX, int baseline, const Clip& clip,
                std::vector<unsigned char>& coverage) const;

    /// Guards the face and the size set on it; held with no other lock, and only
    /// around FreeType's calls.
    mutable std::mutex _mutex;
    FT_LibraryRec_* _library = nullptr;
    FT_FaceRec_* _face = nullptr;
    double _ascent = 0.8;
    double _descent = 0.2;
    mutable long _sizeX = 0; // the size set on the face, 26.6 pixels
    mutable long _sizeY = 0;
};
