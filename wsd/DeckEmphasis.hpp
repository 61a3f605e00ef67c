#pragma once
// Asterisk emphasis in slide texts: plain text plus bold/italic spans counted
// in UTF-16 code units, and the UTF-16 length rule that deck limits use.
// Pure functions without state, called on the document broker's thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DeckSpec
{
/// A styled stretch of plain text: [start, end) in UTF-16 code units.
struct EmphasisSpan
{
    uint64_t start = 0;
    uint64_t end = 0;
    bool bold = false;
    bool italic = false;

    bool operator==(const EmphasisSpan&) const = default;
};

/// Text with its emphasis markers taken out, and the stretches they styled.
struct EmphasisText
{
    std::string text;
    std::vector<EmphasisSpan> spans;
};

/// A styled stretch of one line (paragraph) of a multi-line text.
struct ParagraphSpan
{
    int32_t paragraph = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    bool bold = false;
    bool italic = false;

    bool operator==(const ParagraphSpan&) const = default;
};

/// Plain lines joined with "\n", and their spans relative to their own line.
struct ParagraphText
{
    std::string text;
    std::vector<ParagraphSpan> spans;
};

/// UTF-16 code units of UTF-8 bytes; malformed bytes count one unit each and
/// a truncated sequence is counted from the bytes that are there.
int64_t utf16Length(const char* bytes, std::size_t count);

/// "*italic*", "**bold**", "***both***" markers removed and turned into spans.
EmphasisText parseEmphasis(const std::string& text);

/// Each line parsed on its own (markers never pair across lines).
ParagraphText parseEmphasisLines(const std::vector<std::string>& lines);
} // namespace DeckSpec
