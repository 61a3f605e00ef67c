/*
 * Splits a raw frame once, at construction, into an optional forward token, the payload after it,
 * the payload's tokens and a type. Later calls read those parts; only the first line is computed
 * on demand and cached. Each constructed message also draws a number from one process-wide counter
 * shared by both directions.
 */
#include "common/Message.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "common/Log.hpp"
#include "common/Protocol.hpp"

namespace
{
std::atomic<uint32_t> messageCounter{0};

std::string forwardTokenOf(const char* data, std::size_t size)
{
    if (!data || size == 0)
        return std::string();
    const std::string_view word = std::string_view(data, size).substr(0, std::string_view(data, size).find(' '));
    return word.find('-') != std::string_view::npos ? std::string(word) : std::string();
}

// For "client-5 load", skip is 8 and the blank after the token goes too, leaving "load". Without a
// token skip is 0 and leading blanks are still dropped.
std::vector<char> payloadOf(const char* data, std::size_t size, std::size_t skip)
{
    if (!data || skip >= size)
        return {};
    while (skip < size && data[skip] == ' ')
        ++skip;
    return std::vector<char>(data + skip, data + size);
}

// Words whose messages carry binary data after their first line.
constexpr std::array<std::string_view, 13> BinaryPrefixes{
    "urp:",          "tile:",          "delta:",
    "slidelayer:",   "tilecombine:",   "windowpaint:",
    "exportslides:", "zstdslidelayer:", "rendersearchresult:",
    "zstdvectorprimitives:", "remotedoccommandresult:", "zstdvectorrenderingfont:",
    "zstdvectorprimitivesdelta:"};
} // namespace

// Relies on members being initialized in declaration order: the payload needs the token's length,
// the tokens need the payload, and detectType reads both.
Message::Message(const char* data, std::size_t size, Dir dir)
    : _forwardToken(forwardTokenOf(data, size))
    , _data(payloadOf(data, size, _forwardToken.size()))
    , _tokens(StringVector::tokenize(_data.data(), _data.size(), ' '))
    , _id((dir == Dir::Out ? "o" : "i") + std::to_string(++messageCounter))
    , _type(detectType())
{
    // abbr() copies and scans the payload: only build it when it is logged.
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Message ", abbr());
}

Message::Type Message::detectType() const
{
    if (!_tokens.empty())
    {
        // Checked first because binary data can happen to end in a brace or bracket.
        const std::string_view first = _tokens.view(0);
        if (std::find(BinaryPrefixes.begin(), BinaryPrefixes.end(), first) != BinaryPrefixes.end())
            return Type::Binary;
    }
    if (!_data.empty() && (_data.back() == '}' || _data.back() == ']'))
        return Type::JSON;
    return Type::Text;
}

const std::string& Message::firstLine() const
{
    if (_firstLine.empty())
    {
        const std::string_view payload = text();
        _firstLine = payload.substr(0, payload.find('\n'));
    }
    return _firstLine;
}

std::string Message::getJsonPayload() const
{
    const std::string& line = firstLine();
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return std::string();
    const std::size_t start = line.find_first_not_of(' ', blank);
    if (start == std::string::npos || (line[start] != '{' && line[start] != '['))
        return std::string();
    // The first line is a prefix of the payload, so start is valid in both; the result runs to the
    // payload's end, past any line feed.
    return std::string(text().substr(start));
}

std::string Message::abbr() const { return _id + ' ' + Protocol::abbreviateMessage(_data.data(), _data.size()); }
