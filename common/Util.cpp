/*
 * Cuts, compares, formats and parses text, and copies a stream up to a marker. The three decimal
 * readers share one path: findNumberStart skips blanks and reads the sign, then readUnsigned
 * gathers digits up to the limit it is given. Their pos stays where it was when there is no
 * number, but moves past the digits when the value is out of range. copyStreamUntil is the one
 * function here that does input and output, and it needs a seekable input to stop at the marker.
 */
#include "common/Util.hpp"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>

#include "common/StringVector.hpp"

namespace Util
{
namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Shared front of the three readers: where the digits begin and the sign.
struct NumberStart
{
    uint8_t status = ParseWhole; // ParseEmpty or ParseNoNumber when there is no number
    std::size_t digits = 0; // index of the first digit
    bool negative = false;
};

// Finds the first digit at or after pos and leaves pos alone. A line break is not skipped, so it
// yields ParseNoNumber.
NumberStart findNumberStart(std::string_view text, std::size_t pos, bool signedResult)
{
    NumberStart start;
    if (pos >= text.size())
    {
        start.status = ParseEmpty;
        return start;
    }
    std::size_t i = pos;
    if (isDigit(text[i]))
    {
        start.digits = i;
        return start;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i == text.size())
    {
        start.status = ParseEmpty;
        return start;
    }
    const char c = text[i];
    if (c == '+' || c == '-')
    {
        // A lone '-' at the end has nothing after it, so unsigned readers also report it as
        // ParseNoNumber rather than out of range.
        const bool hasNext = i + 1 < text.size();
        // Unsigned readers call any '-' followed by something out of range.
        if (c == '-' && !signedResult && hasNext)
        {
            start.negative = true;
            start.digits = i + 1;
            return start;
        }
        // The digit must follow the sign directly: for a signed reader "- 5" holds no number.
        if (!hasNext || !isDigit(text[i + 1]))
        {
            start.status = ParseNoNumber;
            return start;
        }
        start.negative = c == '-';
        start.digits = i + 1;
        return start;
    }
    if (!isDigit(c))
        start.status = ParseNoNumber;
    else
        start.digits = i;
    return start;
}

std::size_t skipDigits(std::string_view text, std::size_t i)
{
    while (i < text.size() && isDigit(text[i]))
        ++i;
    return i;
}

uint8_t endStatus(std::string_view text, std::size_t pos)
{
    return pos == text.size() ? ParseWhole : ParseTrailing;
}

// Reads digits from start.digits up to limit; value saturates at limit.
template <typename T>
std::pair<T, uint8_t> readUnsigned(std::string_view text, std::size_t& pos, const NumberStart& start, T limit)
{
    if (start.status != ParseWhole)
        return {0, start.status};
    // Reached by the unsigned readers only, since parseInt32 clears the flag. "-5" gives the
    // type's maximum with ParseOutOfRange.
    if (start.negative)
    {
        pos = skipDigits(text, start.digits);
        return {limit, ParseOutOfRange};
    }
    T value = 0;
    std::size_t i = start.digits;
    for (; i < text.size() && isDigit(text[i]); ++i)
    {
        const T digit = static_cast<T>(text[i] - '0');
        // Tested before multiplying, because the product itself could wrap around. With the limit
        // 2147483647 and the value 214748364, a next digit 7 passes, while 8 lowers the bound to
        // 214748363 and is refused.
        if (value > (limit - digit) / 10)
        {
            // The rest of the digits is skipped, so the caller continues after the whole number
            // and not in its middle.
            pos = skipDigits(text, i);
            return {limit, ParseOutOfRange};
        }
        value = value * 10 + digit;
    }
    pos = i;
    return {value, endStatus(text, pos)};
}
} // namespace

std::pair<int32_t, uint8_t> parseInt32(std::string_view text, std::size_t& pos)
{
    const NumberStart start = findNumberStart(text, pos, true);
    if (start.status != ParseWhole)
        return {0, start.status};
    // The magnitude may reach 2^31 only with a '-'.
    const uint32_t limit = start.negative ? 2147483648u : 2147483647u;
    // With the sign cleared, readUnsigned reads the plain magnitude instead of reporting a
    // negative number as out of range.
    NumberStart unsignedStart = start;
    unsignedStart.negative = false;
    std::size_t end = pos;
    const auto [magnitude, status] = readUnsigned<uint32_t>(text, end, unsignedStart, limit);
    pos = end;
    if (status == ParseOutOfRange)
        return {start.negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max(), status};
    // Negated in 64 bits because the magnitude 2147483648 of the smallest int32_t does not fit
    // that type as a positive number.
    const int64_t signedValue = start.negative ? -static_cast<int64_t>(magnitude) : magnitude;
    return {static_cast<int32_t>(signedValue), status};
}

std::pair<uint32_t, uint8_t> parseUInt32(std::string_view text, std::size_t& pos)
{
    return readUnsigned<uint32_t>(text, pos, findNumberStart(text, pos, false),
                                  std::numeric_limits<uint32_t>::max());
}

std::pair<uint64_t, uint8_t> parseUInt64(std::string_view text, std::size_t& pos)
{
    return readUnsigned<uint64_t>(text, pos, findNumberStart(text, pos, false),
                                  std::numeric_limits<uint64_t>::max());
}

std::pair<std::string, std::string> split(const std::string& text, char delimiter, bool removeDelimiter)
{
    const std::size_t at = text.find(delimiter);
    if (at == std::string::npos)
        return {text, std::string()};
    // Splits at the first delimiter only: "a=b=c" gives "a" and "b=c", or "=b=c" when the
    // delimiter is kept.
    return {text.substr(0, at), text.substr(removeDelimiter ? at + 1 : at)};
}

std::string toLower(std::string text)
{
    // Only 'A'..'Z' change, whatever locale the process runs in.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool startsWith(const std::string& text, const char* prefix)
{
    const std::size_t len = std::strlen(prefix);
    return text.size() >= len && text.compare(0, len, prefix) == 0;
}

std::string utf8SafePrefix(const char* bytes, std::size_t total, std::size_t n)
{
    n = std::min(n, total);
    // Bytes of the form 10xxxxxx continue a character, so a cut before one moves right: for C3 A9
    // and n = 1 both bytes are returned. The bound on total keeps the test from reading past the
    // buffer.
    while (n < total && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80)
        ++n;
    return std::string(bytes, n);
}

std::vector<std::string> splitStringToVector(const std::string& text, char delimiter)
{
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < text.size())
    {
        // Skips leading, repeated and trailing delimiters alike, so "a,,b," gives just "a" and
        // "b".
        if (text[pos] == delimiter)
        {
            ++pos;
            continue;
        }
        std::size_t end = text.find(delimiter, pos);
        if (end == std::string::npos)
            end = text.size();
        fields.emplace_back(text, pos, end - pos);
        pos = end;
    }
    return fields;
}

std::pair<std::string, std::string> splitAtLast(const char* text, int length, char separator, bool dropSeparator)
{
    if (!text || length <= 0)
        return {};
    const std::string_view view(text, static_cast<std::size_t>(length));
    // "a/b/c" gives "a/b" and "c", or "/c" when the separator is kept.
    const std::size_t at = view.rfind(separator);
    if (at == std::string_view::npos)
        return {std::string(view), std::string()};
    return {std::string(view.substr(0, at)), std::string(view.substr(dropSeparator ? at + 1 : at))};
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string toHexPadded(uint64_t value, int width, char fill)
{
    static constexpr char Digits[] = "0123456789abcdef";
    char digits[16];
    int count = 0;
    // Fills the buffer from its end, lowest digit first; 64 bits need at most 16 digits. The body
    // runs once even for zero, which therefore prints as "0".
    do
    {
        digits[15 - count++] = Digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    const int capped = std::min(width, 32);
    std::string out;
    // Width only pads and never cuts: 0x1a at width 4 with '0' gives "001a", at width 1 still
    // "1a". A negative width adds nothing.
    if (capped > count)
        out.assign(static_cast<std::size_t>(capped - count), fill);
    out.append(digits + 16 - count, static_cast<std::size_t>(count));
    return out;
}

bool isNumericOrGuid(std::string_view text)
{
    if (text.empty())
        return false;
    if (text[0] != '{')
        return std::all_of(text.begin(), text.end(), isDigit);
    if (text.size() != 38 || text.back() != '}')
        return false;
    // Between the braces at 0 and 37 lie groups of 8, 4, 4, 4 and 12 hexadecimal digits, which
    // puts the dashes at 9, 14, 19 and 24.
    for (std::size_t i = 1; i < 37; ++i)
    {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const char c = text[i];
        const bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex)
            return false;
    }
    return true;
}

void replaceAllInPlace(std::string& text, const std::string& from, const std::string& to)
{
    // An empty from would match at every position and the loop below would never end.
    if (from.empty() || from.size() > text.size())
        return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos)
    {
        text.replace(pos, from.size(), to);
        // Steps over the inserted text, so replacing "a" with "aa" does not match its own output
        // again.
        pos += to.size();
    }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    replaceAllInPlace(text, from, to);
    return text;
}

int64_t findInVector(const std::vector<char>& data, const char* pattern, std::size_t offset)
{
    // An offset at or past the end gives -1 even for an empty pattern.
    if (offset >= data.size())
        return -1;
    const std::size_t len = std::strlen(pattern);
    // Written as a sum because data.size() - len would wrap around for a pattern longer than the
    // data. The pattern ends at its first zero byte, while the data may contain zeros.
    for (std::size_t at = offset; at + len <= data.size(); ++at)
    {
        if (std::memcmp(data.data() + at, pattern, len) == 0)
            return static_cast<int64_t>(at);
    }
    return -1;
}

// Returns true when the marker was found, and false after copying everything to the end of the
// input. An empty marker matches at the first byte read.
bool copyStreamUntil(std::istream& input, std::ostream* output, std::string_view marker)
{
    constexpr std::size_t ReadSize = 65536;
    // The longest piece of a marker that can end a block without being complete. The buffer has
    // room for it in front of a full read.
    const std::size_t keep = marker.empty() ? 0 : marker.size() - 1;
    std::vector<char> buffer(keep + ReadSize);
    std::size_t carried = 0;
    const auto write = [output, &buffer](std::size_t count) {
        if (output && count > 0)
            output->write(buffer.data(), static_cast<std::streamsize>(count));
    };
    for (;;)
    {
        // A short last read sets the fail state but still delivers bytes, which are searched in
        // that round. The next round arrives here and writes the tail that was held back.
        if (input.fail())
        {
            write(carried);
            return false;
        }
        input.read(buffer.data() + carried, ReadSize);
        const auto got = static_cast<std::size_t>(input.gcount());
        if (got == 0)
        {
            write(carried);
            return false;
        }
        const std::size_t total = carried + got;
        if (total >= marker.size())
        {
            const std::string_view held(buffer.data(), total);
            const std::size_t at = held.find(marker);
            if (at != std::string_view::npos)
            {
                write(at);
                // A short read leaves the stream at its end and failed, and seekg does nothing on
                // a failed stream.
                input.clear();
                // The stream stands after all total bytes, so it goes back by the part from the
                // marker on: with total 100 and the marker at 70, by 30.
                input.seekg(-static_cast<std::streamoff>(total - at), std::ios_base::cur);
                return true;
            }
        }
        // Keep a possible start of the marker for the next read.
        const std::size_t carry = std::min(keep, total);
        // With a four-byte marker and 10 bytes held, 7 are written and 3 carried, so a marker
        // split across two reads is still found.
        write(total - carry);
        // memmove, since the two ranges may overlap when little was read.
        std::memmove(buffer.data(), buffer.data() + total - carry, carry);
        carried = carry;
    }
}

Rectangle parseRectangle(const std::string& text)
{
    const StringVector fields = StringVector::tokenize(text, ',');
    if (fields.size() != 4)
        return {};
    // Sums in 64 bits: a 32-bit left + width can overflow; edges saturate.
    const auto edge = [](int64_t value) {
        return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    };
    // "10,20,30,40" gives the edges 10, 20, 40 and 60. A negative width or height is accepted and
    // puts the right or bottom edge before the left or top one.
    const int32_t left = std::stoi(fields[0]);
    const int32_t top = std::stoi(fields[1]);
    const int64_t width = std::stoi(fields[2]);
    const int64_t height = std::stoi(fields[3]);
    return {left, top, edge(left + width), edge(top + height)};
}
} // namespace Util
