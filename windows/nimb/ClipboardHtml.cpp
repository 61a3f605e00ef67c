/*
 * Converts between plain HTML and the clipboard's HTML data, in which a text header gives byte
 * offsets into the whole. For writing, findFragment scans the tags for the body element, and
 * makeClipboardHtml puts markers around it and derives the offsets from the lengths of the pieces.
 * For reading, headerOffset takes the two fragment offsets from the header and
 * readClipboardHtmlFragment cuts out the bytes between them. No state is kept between calls.
 */
#include "windows/nimb/ClipboardHtml.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/Log.hpp"

namespace
{
constexpr std::string_view StartMarker = "<!--StartFragment-->";
constexpr std::string_view EndMarker = "<!--EndFragment-->";
constexpr std::size_t npos = std::string_view::npos;

// The cast matters because isalnum is undefined for negative values, which bytes from 0x80 up
// become where char is signed.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

/// Position of the '>' that ends the tag at 'from', skipping quoted runs; npos when none.
std::size_t tagEnd(std::string_view html, std::size_t from)
{
    // Holds the quote character that opened the run, so an apostrophe inside double quotes does
    // not close it and a '>' inside quotes does not end the tag.
    char quote = 0;
    for (std::size_t i = from + 1; i < html.size(); ++i)
    {
        const char c = html[i];
        if (quote)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            return i;
    }
    return npos;
}

/// First case-insensitive "</name" at or after 'from'; npos when none.
std::size_t findEndTag(std::string_view html, std::size_t from, std::string_view name)
{
    // "</" was found at i, so i + 2 is at most html.size() and substr cannot throw; a remainder
    // shorter than the name fails the size check.
    for (std::size_t i = html.find("</", from); i != npos; i = html.find("</", i + 1))
        if (equalsIgnoreCase(html.substr(i + 2, name.size()), name))
            return i;
    return npos;
}

// The content of these elements is text, not markup. Without skipping it, a body tag inside a
// script's string would be taken for the real one.
bool isRawTextElement(std::string_view name)
{
    for (std::string_view raw : { "script", "style", "title", "textarea" })
        if (equalsIgnoreCase(name, raw))
            return true;
    return false;
}

// A half-open byte range: end is one past the last byte.
struct Fragment
{
    std::size_t start;
    std::size_t end;
};

/// The body element, tags included; the whole input when there is no body start tag.
Fragment findFragment(std::string_view html)
{
    const std::size_t n = html.size();
    std::optional<std::size_t> bodyStart;
    std::size_t end = n;
    std::size_t i = 0;
    // Each turn moves i forward or leaves the loop, so malformed input cannot stall the scan.
    // Leaving early keeps end at n unless the body's end tag was reached.
    while (i < n)
    {
        if (html[i] != '<')
        {
            ++i;
            continue;
        }
        if (i + 4 <= n && html.substr(i + 1, 3) == "!--")
        {
            // Fewer than three bytes cannot hold "-->". The test above ensures i + 4 <= n, so the
            // subtraction does not wrap.
            if (n - (i + 4) < 3)
                break;
            const std::size_t close = html.find("-->", i + 4);
            if (close == npos)
                break;
            i = close + 3;
            continue;
        }
        if (i + 1 < n && (html[i + 1] == '?' || html[i + 1] == '!'))
        {
            if (i + 2 >= n)
                break;
            const std::size_t close = html.find('>', i + 2);
            if (close == npos)
                break;
            i = close + 1;
            continue;
        }
        const bool endTag = i + 1 < n && html[i + 1] == '/';
        const std::size_t nameStart = i + (endTag ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < n && isNameChar(html[nameEnd]))
            ++nameEnd;
        const std::string_view name = html.substr(nameStart, nameEnd - nameStart);
        // A '<' without a name after it, as in "a < b", is plain text, so the scan steps over that
        // one byte.
        if (name.empty())
        {
            ++i;
            continue;
        }
        const std::size_t close = tagEnd(html, i);
        if (endTag && equalsIgnoreCase(name, "body"))
        {
            end = close == npos ? n : close + 1;
            break;
        }
        // Recorded before the check for a missing '>', so a body tag that is cut off still starts
        // the fragment, which then runs to the end of the input.
        if (!endTag && equalsIgnoreCase(name, "body"))
            bodyStart = i;
        if (close == npos)
            break;
        if (!endTag && isRawTextElement(name))
        {
            const std::size_t rawEnd = findEndTag(html, close + 1, name);
            if (rawEnd == npos)
                break;
            const std::size_t rawClose = tagEnd(html, rawEnd);
            if (rawClose == npos)
                break;
            i = rawClose + 1;
            continue;
        }
        i = close + 1;
    }
    if (!bodyStart)
        return { 0, n };
    return { *bodyStart, end };
}

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

/// The number of a header line "key:<digits>" that follows a line end within the
/// header; none when there is no such line or its number has more than ten digits
/// or is beyond 32 bits. The header is read by hand: other programs put any bytes
/// on the clipboard, and a backtracking matcher recurses once per digit.
std::optional<std::size_t> headerOffset(std::string_view header, std::string_view key)
{
    constexpr std::size_t MaxDigits = 10;
    for (std::size_t at = header.find(key); at != npos; at = header.find(key, at + 1))
    {
        const std::size_t colon = at + key.size();
        // The key must start a line and be followed by a colon. A key at the very start of the
        // header has no line end before it and is passed over.
        if (at == 0 || !isLineEnd(header[at - 1]) || colon >= header.size() || header[colon] != ':')
            continue;
        std::size_t end = colon + 1;
        std::uint64_t value = 0;
        // Reads at most eleven digits, one more than allowed: enough to detect a number that is
        // too long, while the value stays far below the 64-bit limit.
        while (end < header.size() && end - colon <= MaxDigits + 1 && header[end] >= '0' && header[end] <= '9')
            value = value * 10 + static_cast<std::uint64_t>(header[end++] - '0');
        const std::size_t digits = end - colon - 1;
        if (digits > MaxDigits)
            return std::nullopt;
        // A line without digits, or with something other than a line end after them, is skipped
        // and the search goes on; a number that is too long or too large ends it.
        if (digits == 0 || end >= header.size() || !isLineEnd(header[end]))
            continue;
        // 4294967295 is still accepted, 4294967296 is not.
        if (value > UINT32_MAX)
            return std::nullopt;
        return static_cast<std::size_t>(value);
    }
    return std::nullopt;
}
} // namespace

std::string formatHtmlOffset(std::size_t offset)
{
    char text[32];
    // Offset 125 becomes "0000000125". The buffer has room for the 20 digits of the largest 64-bit
    // value.
    std::snprintf(text, sizeof text, "%010zu", offset);
    return text;
}

std::string makeClipboardHtmlHeader(std::size_t startHtml, std::size_t endHtml, std::size_t startFragment,
                                    std::size_t endFragment)
{
    return "Version:0.9\r\nStartHTML:" + formatHtmlOffset(startHtml) + "\r\nEndHTML:" + formatHtmlOffset(endHtml) +
           "\r\nStartFragment:" + formatHtmlOffset(startFragment) +
           "\r\nEndFragment:" + formatHtmlOffset(endFragment) + "\r\n";
}

std::string makeClipboardHtml(std::string_view html)
{
    // Built with zeros only to measure it. Padding gives each offset ten digits, so the real
    // header has the same 105 bytes as long as the offsets stay below ten billion.
    const std::size_t headerLength = makeClipboardHtmlHeader(0, 0, 0, 0).size();
    const Fragment fragment = findFragment(html);
    std::string body;
    body.reserve(html.size() + StartMarker.size() + EndMarker.size());
    body.append(html.substr(0, fragment.start));
    body.append(StartMarker);
    body.append(html.substr(fragment.start, fragment.end - fragment.start));
    body.append(EndMarker);
    body.append(html.substr(fragment.end));
    // Both fragment offsets lie between the markers, so each adds the header and the start marker.
    // For 20 bytes of HTML without a body tag the fragment is 0 to 20, and the header gives
    // StartHTML 105, EndHTML 105 + 58 = 163, StartFragment 0 + 105 + 20 = 125 and EndFragment 20 +
    // 105 + 20 = 145.
    return makeClipboardHtmlHeader(headerLength, headerLength + body.size(),
                                   fragment.start + headerLength + StartMarker.size(),
                                   fragment.end + headerLength + StartMarker.size()) +
           body;
}

std::string readClipboardHtmlFragment(std::string_view data)
{
    // A clipboard block can be larger than the data put in it, so what follows the first NUL is
    // dropped; without a NUL all of it is used.
    const std::string_view text = data.substr(0, data.find('\0'));
    // The header's fields all stand before the HTML.
    const std::string_view header = text.substr(0, text.find('<'));
    const std::optional<std::size_t> start = headerOffset(header, "StartFragment");
    const std::optional<std::size_t> end = headerOffset(header, "EndFragment");
    // The offsets come from another program. These checks keep the cut inside the text, and since
    // start must be below end, an empty fragment counts as unusable too.
    if (!start || !end || *start >= *end || *end > text.size())
    {
        Log::warn("HTML clipboard data without a usable fragment in its header of ", header.size(), " bytes");
        return std::string();
    }
    // Offsets count from the first byte of the header, so they apply to text as it is: 125 and 145
    // yield 20 bytes.
    return std::string(text.substr(*start, *end - *start));
}
