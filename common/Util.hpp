#pragma once
// Small text, number and time helpers used by every subsystem. Stateless and
// safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <ratio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Util
{
/// System time: 100-nanosecond ticks since 1970-01-01 UTC.
using SystemTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using SystemTime = std::chrono::time_point<std::chrono::system_clock, SystemTicks>;
/// Steady time: nanoseconds of a monotonic clock.
using SteadyTime = std::chrono::steady_clock::time_point;

inline SystemTime systemNow()
{
    return std::chrono::time_point_cast<SystemTicks>(std::chrono::system_clock::now());
}

// ---- Time text (all UTC, classic locale) ----

/// Fills result with the UTC calendar time of seconds since 1970; null on failure.
std::tm* toUtcTime(int64_t seconds, std::tm& result);
/// Now, truncated to seconds, in the strftime format; empty when over 63 characters.
std::string getTimeNow(const char* format);
/// Now as an HTTP date: "Sat, 12 Dec 2026 17:55:00 GMT".
std::string getHttpTimeNow();
/// "2026-12-12T17:55:00.012345Z".
std::string getIso8601FracTime(SystemTime time);
/// "Sat Dec 12 17:55:00.123 2026", rounded to the millisecond (ties to even).
std::string getTimeText(SystemTime time);
/// getTimeText of point, then " (1h 2m 3s 456ms ago)" or " (... later)".
std::string timeToLogString(SystemTime now, SystemTime point);
std::string timeToLogString(SystemTime now, SteadyTime point);
std::string timeToLogString(SteadyTime now, SteadyTime point);
/// The steady-clock moment of a wall-clock time, through the mid-point of two wall readings around a steady one.
SteadyTime convertSystemToSteadyClock(SystemTime time);

// ---- UTF-8 and UTF-16 ----

/// UTF-8 to UTF-16; each maximal invalid subsequence becomes one U+FFFD.
std::u16string utf8ToWide(std::string_view text);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string wideToUtf8(std::u16string_view text);

// ---- Decimal readers ----

/// Status of the decimal readers: callers accept Whole and Trailing only.
enum ParseStatus : uint8_t
{
    ParseWhole = 0, ///< number up to the end of the text
    ParseTrailing = 1, ///< number followed by other characters
    ParseEmpty = 2, ///< nothing but blanks and tabs
    ParseNoNumber = 3, ///< no digit where the number should begin
    ParseOutOfRange = 4 ///< value is the type's limit
};

/// Read a decimal at pos, advancing pos past it; {value, status}.
std::pair<int32_t, uint8_t> parseInt32(std::string_view text, std::size_t& pos);
std::pair<uint32_t, uint8_t> parseUInt32(std::string_view text, std::size_t& pos);
std::pair<uint64_t, uint8_t> parseUInt64(std::string_view text, std::size_t& pos);

// ---- Small string functions ----

/// Text before and after the first delimiter (after keeps it unless removed).
std::pair<std::string, std::string> split(const std::string& text, char delimiter, bool removeDelimiter = true);
/// ASCII lower case ("C" locale).
std::string toLower(std::string text);
bool startsWith(const std::string& text, const char* prefix);
/// The first n bytes, extended so that no UTF-8 character is cut.
std::string utf8SafePrefix(const char* bytes, std::size_t total, std::size_t n);
/// The non-empty fields of text between delimiters.
std::vector<std::string> splitStringToVector(const std::string& text, char delimiter);
/// Split at the last separator; without one: whole text and empty.
std::pair<std::string, std::string> splitAtLast(const char* text, int length, char separator, bool dropSeparator);
/// The value of a hexadecimal digit of either case; -1 for any other character.
int hexDigitValue(char c);
/// Lower-case hexadecimal, padded in front with fill up to width (at most 32).
std::string toHexPadded(uint64_t value, int width, char fill);
/// Non-empty decimal digits, or a 38-character braced GUID.
bool isNumericOrGuid(std::string_view text);
std::string replaceAll(std::string text, const std::string& from, const std::string& to);
void replaceAllInPlace(std::string& text, const std::string& from, const std::string& to);
/// Index of pattern's bytes in data at or after offset, or -1.
int64_t findInVector(const std::vector<char>& data, const char* pattern, std::size_t offset = 0);
/// Copies input to output (when given) up to the marker; leaves input at the marker.
bool copyStreamUntil(std::istream& input, std::ostream* output, std::string_view marker);

// ---- Base64 (RFC 4648 standard alphabet, padded) ----

std::string base64Encode(const void* data, std::size_t length);
std::string base64Encode(std::string_view data);
/// Any contiguous range of bytes (std::string, std::vector<char>, ...).
template <typename Bytes>
    requires requires(const Bytes& b) { b.data(); b.size(); }
std::string base64Encode(const Bytes& bytes)
{
    return base64Encode(static_cast<const void*>(bytes.data()), bytes.size() * sizeof(*bytes.data()));
}
/// Empty on success, else the error text; output untouched on error.
std::string base64DecodeChecked(std::string_view text, std::string& output);
std::string base64Decode(std::string_view text);

// ---- Rectangles ----

/// Edges of an integer rectangle; all zero means none.
struct Rectangle
{
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool operator==(const Rectangle&) const = default;
};

/// "x, y, width, height" -> edges; all zero unless four fields; throws as std::stoi.
Rectangle parseRectangle(const std::string& text);
} // namespace Util
