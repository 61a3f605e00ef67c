/*
 * Keeps a document's text as parts cut at lines that hold just a form feed, and converts between
 * byte offsets, lines and columns, and twips. Offsets count UTF-8 bytes within one part, while
 * columns count code points, and each code point fills one cell of fixed width. _lines is a
 * decoded copy of _parts, so an edit must be followed by relayout before sizes or rectangles are
 * asked for. The separators are kept as they were read, so that serialize gives back the loaded
 * bytes.
 */
#include "platform/officecore/TextModel.hpp"

#include <algorithm>

#include <Poco/UTF8Encoding.h>

namespace
{
// Decodes one code point of valid UTF-8 and advances i.
char32_t decode(std::string_view text, std::size_t& i)
{
    // The lead byte gives the length, and its low bits start the value: for C3 A9 the length is 2,
    // C3 & 1F is 3, and 3 << 6 | 29 is E9.
    const unsigned char c = text[i];
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t value = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Advances by the full length even when the text ends early, so i can pass the end; loops over
    // it must test with <, not !=.
    i += length;
    return value;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
} // namespace

std::string TwipRect::toString() const
{
    return std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(width) + ", " +
           std::to_string(height);
}

TextModel::TextModel(int type, std::string_view content)
    : _type(type)
{
    _parts.emplace_back();
    std::size_t start = 0;
    bool firstLine = true;
    // The <= lets a last empty line through: "a\n" gives the lines "a" and "", and empty content
    // gives one empty line.
    while (start <= content.size())
    {
        std::size_t end = content.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = content.size();
        const std::string_view line = content.substr(start, end - start);
        if (line == "\f")
        {
            // Stores which newlines stood around the form feed: "One\n\f\nTwo" gives "\n\f\n", but
            // a form feed on the very first line has none before it, and one at the end none
            // after.
            _separators.push_back(std::string(firstLine ? "" : "\n") + "\f" + (last ? "" : "\n"));
            _parts.emplace_back();
            firstLine = true;
        }
        else
        {
            if (!firstLine)
                _parts.back() += '\n';
            _parts.back() += line;
            firstLine = false;
        }
        if (last)
            break;
        start = end + 1;
    }
    _lines.resize(_parts.size());
    for (int i = 0; i < partCount(); ++i)
        relayout(i);
}

std::string TextModel::serialize() const
{
    std::string out;
    for (std::size_t i = 0; i < _parts.size(); ++i)
    {
        if (i > 0)
            out += _separators[i - 1];
        out += _parts[i];
    }
    return out;
}

// Decodes the whole part anew. There is one line even for empty text, which offsetAt relies on
// when it clamps to lines.size() - 1.
void TextModel::relayout(int part)
{
    std::vector<std::u32string>& lines = _lines[part];
    lines.assign(1, std::u32string());
    const std::string& text = _parts[part];
    for (std::size_t i = 0; i < text.size();)
    {
        const char32_t c = decode(text, i);
        if (c == U'\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
}

std::int64_t TextModel::pageWidth() const { return _type == 2 ? 15840 : 12240; }

std::int64_t TextModel::partHeight(int part) const
{
    const std::int64_t pageHeight = _type == 2 ? 12240 : 15840;
    // The page grows with its text: 45 lines need 2 * 1440 + 45 * 288 = 15840 twips, just the
    // upright page, and a 46th makes it 16128.
    const std::int64_t needed = 2 * Margin + static_cast<std::int64_t>(_lines[part].size()) * LineHeight;
    return std::max(pageHeight, needed);
}

std::int64_t TextModel::partTop(int part) const
{
    if (_type != 0)
        return 0;
    std::int64_t top = 0;
    for (int i = 0; i < part; ++i)
        top += partHeight(i);
    return top;
}

std::int64_t TextModel::documentHeight(int part) const
{
    return _type == 0 ? partTop(partCount()) : partHeight(part);
}

int TextModel::partAtY(std::int64_t y) const
{
    if (y < 0)
        return -1;
    std::int64_t top = 0;
    for (int i = 0; i < partCount(); ++i)
    {
        // top is now the lower edge of page i, which already belongs to the next page: y = 15840
        // falls on page 1 when page 0 has its least height.
        top += partHeight(i);
        if (y < top)
            return i;
    }
    return -1;
}

// An offset inside a character counts that character as passed: offset 1 in "é" gives column 1.
TextModel::LineColumn TextModel::lineColumn(int part, std::size_t offset) const
{
    LineColumn result;
    const std::string& text = _parts[part];
    for (std::size_t i = 0; i < text.size() && i < offset;)
    {
        if (decode(text, i) == U'\n')
        {
            ++result.line;
            result.column = 0;
        }
        else
            ++result.column;
    }
    return result;
}

// Stops at the line's end when column is too large, and at the text's end when line is.
std::size_t TextModel::offsetOf(int part, int line, int column) const
{
    const std::string& text = _parts[part];
    std::size_t i = 0;
    for (int l = 0; l < line && i < text.size();)
        if (decode(text, i) == U'\n')
            ++l;
    for (int c = 0; c < column && i < text.size() && text[i] != '\n'; ++c)
        decode(text, i);
    return i;
}

TwipRect TextModel::cursorRect(int part, std::size_t offset) const
{
    const LineColumn at = lineColumn(part, offset);
    return TwipRect{ Margin + std::int64_t(at.column) * CharWidth,
                     partTop(part) + Margin + std::int64_t(at.line) * LineHeight, CursorWidth, LineHeight };
}

std::vector<TwipRect> TextModel::selectionRects(int part, std::size_t from, std::size_t to) const
{
    std::vector<TwipRect> rects;
    if (from >= to)
        return rects;
    const LineColumn start = lineColumn(part, from);
    const LineColumn end = lineColumn(part, to);
    for (int line = start.line; line <= end.line; ++line)
    {
        const int first = line == start.line ? start.column : 0;
        const int last = line == end.line ? end.column : static_cast<int>(_lines[part][line].size());
        // An empty stretch gives no rectangle, so blank lines within a selection are left out.
        if (last > first)
            rects.push_back(TwipRect{ Margin + std::int64_t(first) * CharWidth,
                                      partTop(part) + Margin + std::int64_t(line) * LineHeight,
                                      std::int64_t(last - first) * CharWidth, LineHeight });
    }
    return rects;
}

std::size_t TextModel::offsetAt(int& part, std::int64_t x, std::int64_t y) const
{
    if (_type == 0)
    {
        const int page = partAtY(y);
        part = page >= 0 ? page : (y < 0 ? 0 : partCount() - 1);
    }
    const std::vector<std::u32string>& lines = _lines[part];
    const std::int64_t localY = y - partTop(part) - Margin;
    const std::int64_t line = std::clamp<std::int64_t>(localY < 0 ? 0 : localY / LineHeight, 0,
                                                       static_cast<std::int64_t>(lines.size()) - 1);
    // Half a cell is added so that the nearer side of a character wins: 71 twips into the text
    // give column 0, 72 give column 1.
    const std::int64_t column =
        std::clamp<std::int64_t>((x - Margin + CharWidth / 2) / CharWidth, 0,
                                 static_cast<std::int64_t>(lines[line].size()));
    return offsetOf(part, static_cast<int>(line), static_cast<int>(column));
}

void TextModel::insert(int part, std::size_t offset, std::string_view text)
{
    // string::insert throws for a position past the end, hence the min.
    _parts[part].insert(std::min(offset, _parts[part].size()), text);
    relayout(part);
}

void TextModel::erase(int part, std::size_t from, std::size_t to)
{
    to = std::min(to, _parts[part].size());
    if (from < to)
    {
        _parts[part].erase(from, to - from);
        relayout(part);
    }
}

std::size_t TextModel::boundary(int part, std::size_t offset) const
{
    const std::string& text = _parts[part];
    offset = std::min(offset, text.size());
    while (offset > 0 && offset < text.size() && isContinuation(text[offset]))
        --offset;
    return offset;
}

std::size_t TextModel::previous(int part, std::size_t offset) const
{
    const std::string& text = _parts[part];
    if (offset == 0)
        return 0;
    --offset;
    while (offset > 0 && isContinuation(text[offset]))
        --offset;
    return offset;
}

std::size_t TextModel::next(int part, std::size_t offset) const
{
    const std::string& text = _parts[part];
    if (offset >= text.size())
        return text.size();
    ++offset;
    while (offset < text.size() && isContinuation(text[offset]))
        ++offset;
    return offset;
}

void TextModel::movePart(int from, int to, bool duplicate)
{
    if (from < 0 || from >= partCount())
        return;
    const std::string moved = _parts[from];
    if (!duplicate)
        _parts.erase(_parts.begin() + from);
    // The index counts positions after the removal: moving part 0 of A, B, C to 2 gives B, C, A,
    // while copying it there gives A, B, A, C.
    to = std::clamp(to, 0, static_cast<int>(_parts.size()));
    _parts.insert(_parts.begin() + to, moved);
    // There is one separator fewer than parts, so a copy appends one and a move leaves the list as
    // it is.
    _separators.resize(_parts.size() - 1, "\n\f\n");
    _lines.resize(_parts.size());
    for (int i = 0; i < partCount(); ++i)
        relayout(i);
}

void TextModel::insertParts(int at, const std::vector<std::string>& parts)
{
    at = std::clamp(at, 0, partCount());
    _parts.insert(_parts.begin() + at, parts.begin(), parts.end());
    _separators.resize(_parts.size() - 1, "\n\f\n");
    _lines.resize(_parts.size());
    for (int i = 0; i < partCount(); ++i)
        relayout(i);
}

std::string TextModel::utf8(char32_t c)
{
    unsigned char bytes[4];
    // A length of zero, given for a value that UTF-8 cannot hold, makes an empty string.
    const int length = Poco::UTF8Encoding().convert(static_cast<int>(c), bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char*>(bytes), length > 0 ? length : 0);
}
