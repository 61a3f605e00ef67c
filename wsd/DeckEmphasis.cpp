#include "wsd/DeckEmphasis.hpp"

#include <optional>
#include <utility>

namespace DeckSpec
{
namespace
{
/// A maximal stretch of asterisks (a marker run) or of other bytes.
struct MarkupRun
{
    bool isMarker = false;
    std::size_t offset = 0;
    std::size_t length = 0;
    int32_t markerCount = 0;
    bool italicDelimiter = false;
    bool boldDelimiter = false;
};

/// Where a delimiter was dropped from the plain text, and which styles it flips.
struct Toggle
{
    uint64_t position = 0;
    bool italic = false;
    bool bold = false;
};

/// {sequence length, lead payload bits} of a UTF-8 lead byte; 1 for any other byte.
std::pair<std::size_t, uint32_t> sequenceOf(unsigned char lead)
{
    if (lead >= 0xC0 && lead <= 0xDF)
        return {2, lead & 0x1Fu};
    if (lead >= 0xE0 && lead <= 0xEF)
        return {3, lead & 0x0Fu};
    if (lead >= 0xF0 && lead <= 0xF7)
        return {4, lead & 0x07u};
    return {1, lead};
}

std::vector<MarkupRun> cutRuns(const std::string& text)
{
    std::vector<MarkupRun> runs;
    for (std::size_t i = 0; i < text.size();)
    {
        MarkupRun run;
        run.isMarker = text[i] == '*';
        run.offset = i;
        while (i < text.size() && (text[i] == '*') == run.isMarker)
            ++i;
        run.length = i - run.offset;
        run.markerCount = run.isMarker ? static_cast<int32_t>(run.length) : 0;
        runs.push_back(run);
    }
    return runs;
}

/// Pairs candidate runs strictly in order: first with second, third with fourth.
template <typename IsCandidate, typename Mark>
void pairDelimiters(std::vector<MarkupRun>& runs, IsCandidate isCandidate, Mark mark)
{
    std::optional<std::size_t> open;
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        if (!runs[i].isMarker || !isCandidate(runs[i].markerCount))
            continue;
        if (!open)
        {
            open = i;
            continue;
        }
        mark(runs[*open]);
        mark(runs[i]);
        open.reset();
    }
}

std::vector<EmphasisSpan> spansOf(const std::vector<Toggle>& toggles)
{
    std::vector<EmphasisSpan> spans;
    bool bold = false;
    bool italic = false;
    uint64_t previous = 0;
    for (const Toggle& toggle : toggles)
    {
        if ((bold || italic) && toggle.position > previous)
            spans.push_back({previous, toggle.position, bold, italic});
        italic ^= toggle.italic;
        bold ^= toggle.bold;
        previous = toggle.position;
    }
    return spans;
}
} // namespace

int64_t utf16Length(const char* bytes, std::size_t count)
{
    int64_t units = 0;
    std::size_t i = 0;
    while (i < count)
    {
        const auto [length, payload] = sequenceOf(static_cast<unsigned char>(bytes[i]));
        uint32_t codePoint = payload;
        // Following bytes are taken as they are, as far as the text goes.
        for (std::size_t k = 1; k < length && i + k < count; ++k)
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        units += (length > 1 && codePoint >= 0x10000) ? 2 : 1;
        i += length;
    }
    return units;
}

EmphasisText parseEmphasis(const std::string& text)
{
    std::vector<MarkupRun> runs = cutRuns(text);
    // One and three asterisks delimit italic, two and three bold; each style pairs on its own.
    pairDelimiters(
        runs, [](int32_t n) { return n == 1 || n == 3; }, [](MarkupRun& run) { run.italicDelimiter = true; });
    pairDelimiters(
        runs, [](int32_t n) { return n == 2 || n == 3; }, [](MarkupRun& run) { run.boldDelimiter = true; });

    EmphasisText result;
    result.text.reserve(text.size());
    std::vector<Toggle> toggles;
    uint64_t position = 0;
    for (const MarkupRun& run : runs)
    {
        if (run.italicDelimiter || run.boldDelimiter)
        {
            toggles.push_back({position, run.italicDelimiter, run.boldDelimiter});
            continue;
        }
        result.text.append(text, run.offset, run.length);
        position += static_cast<uint64_t>(utf16Length(text.data() + run.offset, run.length));
    }
    result.spans = spansOf(toggles);
    return result;
}

ParagraphText parseEmphasisLines(const std::vector<std::string>& lines)
{
    ParagraphText result;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        EmphasisText line = parseEmphasis(lines[i]);
        if (i != 0)
            result.text += '\n';
        result.text += line.text;
        for (const EmphasisSpan& span : line.spans)
            result.spans.push_back({static_cast<int32_t>(i), span.start, span.end, span.bold, span.italic});
    }
    return result;
}
} // namespace DeckSpec
