#pragma once
// The content of one stand-in document: UTF-8 text split into parts (sheets,
// slides, pages) at form-feed lines, its layout in twips and its edits.
// Text documents stack their pages; other types show one part at a time with
// its top left corner at (0, 0). Used under its document's lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TwipRect
{
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    std::string toString() const;
};

class TextModel
{
public:
    static constexpr int Margin = 1440;
    static constexpr int LineHeight = 288;
    static constexpr int CharWidth = 144;
    static constexpr int CursorWidth = 20;

    struct LineColumn
    {
        int line = 0;
        int column = 0;
    };

    TextModel(int type, std::string_view content);

    /// The parts joined again by form-feed lines: the loaded content unchanged.
    std::string serialize() const;
    int type() const { return _type; }
    int partCount() const { return static_cast<int>(_parts.size()); }
    const std::string& part(int index) const { return _parts[index]; }

    std::int64_t pageWidth() const;
    std::int64_t partHeight(int part) const;
    /// Where the part starts in document coordinates.
    std::int64_t partTop(int part) const;
    /// Width and height of the whole document (text) or of one part (others).
    std::int64_t documentHeight(int part) const;

    const std::vector<std::u32string>& lines(int part) const { return _lines[part]; }
    LineColumn lineColumn(int part, std::size_t offset) const;
    std::size_t offsetOf(int part, int line, int column) const;
    TwipRect cursorRect(int part, std::size_t offset) const;
    std::vector<TwipRect> selectionRects(int part, std::size_t from, std::size_t to) const;
    /// The offset nearest to a point in document coordinates; for a text
    /// document part becomes the page under the point.
    std::size_t offsetAt(int& part, std::int64_t x, std::int64_t y) const;
    /// The part under a document y coordinate, -1 when there is none.
    int partAtY(std::int64_t y) const;

    void insert(int part, std::size_t offset, std::string_view text);
    void erase(int part, std::size_t from, std::size_t to);
    std::size_t previous(int part, std::size_t offset) const;
    /// The offset, within the part and at the start of the character it falls in.
    std::size_t boundary(int part, std::size_t offset) const;
    std::size_t next(int part, std::size_t offset) const;
    /// Moves (or copies) a part to a new index.
    void movePart(int from, int to, bool duplicate);
    void insertParts(int at, const std::vector<std::string>& parts);

    static std::string utf8(char32_t codePoint);

private:
    void relayout(int part);

    int _type;
    std::vector<std::string> _parts;
    /// The exact text between part i and part i + 1.
    std::vector<std::string> _separators;
    std::vector<std::vector<std::u32string>> _lines;
};
