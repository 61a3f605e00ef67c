// Keys taken out of a provider's text: as they are, and in whatever mix of JSON string
// escapes a provider writes them, since the JSON reader hands the page the decoded text.
// Linear in the text: each key is sought in one pass a reading that never steps back.

#include "wsd/AIUtil.hpp"

#include "common/Util.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace AIUtil
{
namespace
{
/// The source bytes that go out, one bit each, as the matchers' passes mark them.
class RedactedBytes
{
public:
    explicit RedactedBytes(std::size_t size) : _size(size) {}

    /// Marks [start, end); a pass never marks a byte twice, so marking stays linear.
    void mark(std::size_t start, std::size_t end)
    {
        if (_bits.empty())
            _bits.resize(_size);
        std::fill(_bits.begin() + static_cast<std::ptrdiff_t>(start), _bits.begin() + static_cast<std::ptrdiff_t>(end),
                  true);
    }

    /// The text with each run of marked bytes made "***"; the text itself when none is.
    std::string apply(std::string text) const
    {
        if (_bits.empty())
            return text;
        std::string result;
        result.reserve(text.size());
        for (std::size_t at = 0; at < text.size();)
        {
            std::size_t end = at;
            const bool redacted = _bits[at];
            while (end < text.size() && _bits[end] == redacted)
                ++end;
            if (redacted)
                result += "***";
            else
                result.append(text, at, end - at);
            at = end;
        }
        return result;
    }

private:
    std::size_t _size;
    std::vector<bool> _bits;
};

/// The byte that the escape "\" letter stands for, or '\0' when it is no such escape.
char simpleEscape(char letter)
{
    switch (letter)
    {
        case '"':
        case '\\':
        case '/':
            return letter;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

/// The code unit of the "\uXXXX" at the text's start, or -1.
int unicodeEscape(std::string_view text)
{
    if (text.size() < 6 || text[0] != '\\' || text[1] != 'u')
        return -1;
    int value = 0;
    for (std::size_t i = 2; i < 6; ++i)
    {
        const int digit = Util::hexDigitValue(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

/// True when the text is a "\uXXXX" escape cut short: "\", "\u", "\uX"...
bool isCutUnicodeEscape(std::string_view text)
{
    if (text.empty() || text.size() >= 6 || text[0] != '\\' || (text.size() > 1 && text[1] != 'u'))
        return false;
    return std::all_of(text.begin() + std::min<std::size_t>(2, text.size()), text.end(),
                       [](char c) { return Util::hexDigitValue(c) >= 0; });
}

std::size_t encodeUtf8(unsigned code, char* out)
{
    if (code < 0x80)
    {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800)
    {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
}

/// One unit of the text read as a JSON reader decodes a string: a byte, or a whole escape.
struct JsonUnit
{
    char bytes[4];
    std::size_t count;
    std::size_t end;
    /// An escape that the text's end cuts short: nothing more can be read.
    bool cut;
};

/// The unit that starts at at, read left to right as a JSON reader does, so that "\\u0073" is
/// an escaped backslash and then text. A backslash that starts no valid escape is itself.
JsonUnit jsonUnitAt(std::string_view text, std::size_t at)
{
    JsonUnit unit{{text[at]}, 1, at + 1, false};
    if (text[at] != '\\')
        return unit;
    const std::string_view rest = text.substr(at);
    if (isCutUnicodeEscape(rest))
        unit.cut = true;
    else if (const char simple = simpleEscape(rest[1]))
    {
        unit.bytes[0] = simple;
        unit.end = at + 2;
    }
    else if (const int code = unicodeEscape(rest); code >= 0)
    {
        unit.end = at + 6;
        unsigned value = static_cast<unsigned>(code);
        if (value >= 0xD800 && value <= 0xDBFF)
        {
            const std::string_view pair = rest.substr(6);
            const int low = unicodeEscape(pair);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                value = 0x10000 + ((value - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
                unit.end += 6;
            }
            else if (pair.empty() || isCutUnicodeEscape(pair))
                unit.cut = true;
        }
        unit.count = encodeUtf8(value, unit.bytes);
    }
    return unit;
}

/// One key sought in a stream of decoded bytes (Knuth-Morris-Pratt, so never more than a few
/// steps a byte whatever the text). Each byte comes with the source span of the unit (a byte
/// or a whole escape) it was decoded from, so a match marks whole escapes.
class KeyMatcher
{
public:
    explicit KeyMatcher(const std::string& key)
        : _key(key)
        , _border(key.size(), 0)
        , _starts(key.size(), 0)
    {
        for (std::size_t i = 1, k = 0; i < key.size(); ++i)
        {
            while (k > 0 && key[i] != key[k])
                k = _border[k - 1];
            if (key[i] == key[k])
                ++k;
            _border[i] = k;
        }
    }

    const std::string& key() const { return _key; }

    /// Marks each of the key's places in the text, read as it is or as a JSON reader decodes it.
    void findIn(std::string_view text, bool asJson, RedactedBytes& redacted)
    {
        _matched = 0;
        _slot = 0;
        _markedTo = 0;
        std::size_t at = 0;
        while (at < text.size())
        {
            if (_matched == 0 && (at = nextStart(text, at, asJson)) == std::string_view::npos)
                break;
            if (!asJson)
            {
                feed(text[at], at, at + 1, redacted);
                ++at;
                continue;
            }
            const JsonUnit unit = jsonUnitAt(text, at);
            if (unit.cut)
                break;
            for (std::size_t i = 0; i < unit.count; ++i)
                feed(unit.bytes[i], at, unit.end, redacted);
            at = unit.end;
        }
        finish(text.size(), redacted);
    }

private:
    /// Between matches: where the key's first byte, or in JSON an escape that may stand for it, is next.
    std::size_t nextStart(std::string_view text, std::size_t at, bool asJson) const
    {
        const char first = _key[0];
        if (!asJson || first == '\\')
            return text.find(first, at);
        for (; at < text.size(); ++at)
        {
            if (text[at] == first || text[at] == '\\')
                return at;
        }
        return std::string_view::npos;
    }

    /// One decoded byte, from the source unit [start, end).
    void feed(char c, std::size_t start, std::size_t end, RedactedBytes& redacted)
    {
        const std::size_t slot = _slot;
        _starts[slot] = start;
        _slot = slot + 1 == _starts.size() ? 0 : slot + 1;
        while (_matched > 0 && _key[_matched] != c)
            _matched = _border[_matched - 1];
        if (_key[_matched] == c)
            ++_matched;
        if (_matched == _key.size())
        {
            mark(slot, _matched, end, redacted);
            _matched = _border[_matched - 1];
        }
    }

    /// The text ended (or was cut mid-escape) at end: a key's head of at least the least
    /// redacted length that runs up to there goes out too, as a cut reply leaves it.
    void finish(std::size_t end, RedactedBytes& redacted)
    {
        if (_matched >= MinRedactedKeyBytes)
            mark(_slot == 0 ? _starts.size() - 1 : _slot - 1, _matched, end, redacted);
    }

    /// Marks the source from the unit of the first of the length bytes that end at slot, to end.
    void mark(std::size_t slot, std::size_t length, std::size_t end, RedactedBytes& redacted)
    {
        const std::size_t back = length - 1;
        const std::size_t first = slot >= back ? slot - back : slot + _starts.size() - back;
        // Matches come in source order: what this pass marked already is not walked again.
        const std::size_t start = std::max(_starts[first], _markedTo);
        if (start < end)
            redacted.mark(start, end);
        _markedTo = std::max(_markedTo, end);
    }

    const std::string _key;
    std::vector<std::size_t> _border;
    /// The source start of the unit of each of the last key-length bytes, a ring.
    std::vector<std::size_t> _starts;
    std::size_t _slot = 0;
    std::size_t _matched = 0;
    std::size_t _markedTo = 0;
};
} // namespace

std::string redactKeys(std::string text, const std::vector<std::string>& keys)
{
    std::vector<KeyMatcher> matchers;
    for (const std::string& key : keys)
    {
        if (key.size() >= MinRedactedKeyBytes &&
            std::none_of(matchers.begin(), matchers.end(), [&](const KeyMatcher& m) { return m.key() == key; }))
            matchers.emplace_back(key);
    }
    if (matchers.empty())
        return text;

    RedactedBytes redacted(text.size());
    // As it is (the text may be no JSON at all, or hold a key whose backslash starts an escape),
    // and as a JSON reader decodes it, which without a backslash is the same reading.
    const bool escapes = text.find('\\') != std::string::npos;
    for (KeyMatcher& matcher : matchers)
    {
        matcher.findIn(text, false, redacted);
        if (escapes)
            matcher.findIn(text, true, redacted);
    }
    return redacted.apply(std::move(text));
}
} // namespace AIUtil
