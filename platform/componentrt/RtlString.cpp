/*
 * Makes, shares and frees reference-counted strings, edits and searches UTF-16 text, and turns
 * integers into text and back. A creating function fills a fresh block from allocate, or falls
 * back on a shared empty string, and stores it through a pointer to the caller's string, whose old
 * value it releases. The new value is complete before the old one goes, so source and target may
 * be the same string. The editing functions work on views and temporary std::u16string text and
 * end in setU, which copies the result into its own block.
 */
#include "platform/componentrt/RtlString.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace
{
// Strings with this bit in their count are never freed (the shared empty strings).
constexpr sal_Int32 StaticFlag = 0x40000000;

// The count holds just the flag, so acquire and release never write to these two objects and all
// threads can share them. Nobody may write to their buffers.
rtl_uString emptyUString{{StaticFlag}, 0, {0}};
rtl_String emptyString{{StaticFlag}, 0, {0}};

// Answers a block with a count of one, owned by the caller, and a terminating zero; the text
// before that zero is still unset.
template <typename Str, typename Char> Str* allocate(sal_Int32 len)
{
    if (len < 0)
        throw std::bad_alloc();
    // The buffer is declared with one element, so the size is counted from its offset: with 4-byte
    // counts, three UTF-16 units need 8 + (3 + 1) * 2 = 16 bytes, the extra unit being the zero.
    // The cast comes before the + 1 so that the largest length does not overflow sal_Int32.
    void* mem = std::malloc(offsetof(Str, buffer) + (static_cast<std::size_t>(len) + 1) * sizeof(Char));
    if (!mem)
        throw std::bad_alloc();
    Str* str = static_cast<Str*>(mem);
    // malloc gives raw memory, so the atomic has to be constructed before its first use.
    new (&str->refCount) std::atomic<sal_Int32>(1);
    str->length = len;
    str->buffer[len] = 0;
    return str;
}

template <typename Str> void acquire(Str* str)
{
    // Relaxed order is enough, as the caller already holds a reference and the flag never changes.
    if (!(str->refCount.load(std::memory_order_relaxed) & StaticFlag))
        str->refCount.fetch_add(1, std::memory_order_relaxed);
}

template <typename Str> void release(Str* str)
{
    if (!str || (str->refCount.load(std::memory_order_relaxed) & StaticFlag))
        return;
    // fetch_sub answers the count before the subtraction, so 1 means the last reference. acq_rel
    // makes the other threads' earlier use of the string happen before the free.
    if (str->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::free(str);
}

// Takes over the reference that comes with fresh and adds none of its own.
void setU(rtl_uString** target, rtl_uString* fresh)
{
    rtl_uString* old = *target;
    *target = fresh;
    release(old);
}

void setU(rtl_uString** target, std::u16string_view text)
{
    // Starting from null leaves the inner call nothing to release, so text may point into *target,
    // which lives until the copy is done.
    rtl_uString* fresh = nullptr;
    rtl_uString_newFromStr_WithLength(&fresh, text.data(), static_cast<sal_Int32>(text.size()));
    setU(target, fresh);
}

std::u16string_view view(const rtl_uString* str) { return {str->buffer, static_cast<std::size_t>(str->length)}; }

std::u16string replaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to,
                          std::size_t start)
{
    // An empty pattern would match without moving pos and the loop would not end. A negative index
    // from the C functions arrives as a huge start and so leaves the text as it is.
    if (from.empty() || start > text.size())
        return std::u16string(text);
    std::u16string out(text.substr(0, start));
    std::size_t pos = start;
    // The search goes on behind the match in the source, so inserted text is not searched again:
    // "a" to "aa" turns "aba" into "aabaa", and "aa" to "b" turns "aaa" into "ba".
    for (std::size_t hit; (hit = text.find(from, pos)) != std::u16string_view::npos; pos = hit + from.size())
    {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

std::u16string widenAscii(const char* str, sal_Int32 len)
{
    std::u16string out;
    out.reserve(static_cast<std::size_t>(len));
    // The cast keeps byte 0xE9 as U+00E9; a signed char would be extended to 0xFFE9.
    for (sal_Int32 i = 0; i < len; ++i)
        out.push_back(static_cast<unsigned char>(str[i]));
    return out;
}

// Zero counts as whitespace here, so a loop over zero-terminated text has to test for the end
// itself.
bool isWhitespace(sal_Unicode c)
{
    return c <= 0x20 || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029
           || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isHigh(sal_Unicode c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(sal_Unicode c) { return c >= 0xDC00 && c <= 0xDFFF; }
} // namespace

extern "C" {

void rtl_uString_new(rtl_uString** newStr) { setU(newStr, &emptyUString); }

void rtl_uString_newFromStr_WithLength(rtl_uString** newStr, const sal_Unicode* value, sal_Int32 len)
{
    if (len <= 0)
        return rtl_uString_new(newStr);
    rtl_uString* fresh = allocate<rtl_uString, sal_Unicode>(len);
    std::memcpy(fresh->buffer, value, static_cast<std::size_t>(len) * sizeof(sal_Unicode));
    setU(newStr, fresh);
}

void rtl_uString_newFromLiteral(rtl_uString** newStr, const char* ascii, sal_Int32 len, sal_Int32 allocExtra)
{
    if (len + allocExtra <= 0)
        return rtl_uString_new(newStr);
    rtl_uString* fresh = allocate<rtl_uString, sal_Unicode>(len + allocExtra);
    for (sal_Int32 i = 0; i < len; ++i)
        fresh->buffer[i] = static_cast<unsigned char>(ascii[i]);
    // allocate set the length to the whole room. With len 3 and allocExtra 10 the block holds 13
    // units and a zero, while length says 3.
    fresh->length = len;
    fresh->buffer[len] = 0;
    setU(newStr, fresh);
}

void rtl_uString_assign(rtl_uString** str, rtl_uString* value)
{
    // Acquiring comes first because value may be *str itself; with a count of one, releasing first
    // would free it.
    acquire(value);
    setU(str, value);
}

void rtl_uString_acquire(rtl_uString* str) { acquire(str); }

void rtl_uString_release(rtl_uString* str) { release(str); }

void rtl_uString_newConcat(rtl_uString** newStr, rtl_uString* left, rtl_uString* right)
{
    std::u16string joined(view(left));
    joined.append(view(right));
    setU(newStr, joined);
}

void rtl_uString_newReplaceAllFromIndexUtf16LUtf16L(rtl_uString** newStr, rtl_uString* str, const sal_Unicode* from,
                                                    sal_Int32 fromLength, const sal_Unicode* to, sal_Int32 toLength,
                                                    sal_Int32 fromIndex)
{
    setU(newStr, replaceAll(view(str), {from, static_cast<std::size_t>(fromLength)},
                            {to, static_cast<std::size_t>(toLength)}, static_cast<std::size_t>(fromIndex)));
}

void rtl_uString_newReplaceAllAsciiLAsciiL(rtl_uString** newStr, rtl_uString* str, const char* from,
                                           sal_Int32 fromLength, const char* to, sal_Int32 toLength)
{
    setU(newStr, replaceAll(view(str), widenAscii(from, fromLength), widenAscii(to, toLength), 0));
}

void rtl_uString_newTrim(rtl_uString** newStr, rtl_uString* str)
{
    // Only the view shrinks and str stays unchanged; text made of whitespace alone ends as the
    // shared empty string.
    std::u16string_view text = view(str);
    while (!text.empty() && isWhitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isWhitespace(text.back()))
        text.remove_suffix(1);
    setU(newStr, text);
}

sal_uInt32 rtl_uString_iterateCodePoints(const rtl_uString* str, sal_Int32* indexUtf16, sal_Int32 incrementCodePoints)
{
    // Moving forwards answers the code point where the walk starts, backwards where it ends.
    sal_Int32 i = *indexUtf16;
    const sal_Unicode* buf = str->buffer;
    // Each step crosses a whole surrogate pair, while a lone surrogate counts as one code point.
    for (sal_Int32 k = incrementCodePoints; k < 0; ++k)
        i -= (i >= 2 && isLow(buf[i - 1]) && isHigh(buf[i - 2])) ? 2 : 1;
    for (sal_Int32 k = incrementCodePoints; k > 0; --k)
        i += (i + 1 < str->length && isHigh(buf[i]) && isLow(buf[i + 1])) ? 2 : 1;
    sal_Int32 at = incrementCodePoints >= 0 ? *indexUtf16 : i;
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a lone surrogate is
    // answered as it stands.
    sal_uInt32 code = buf[at];
    if (at + 1 < str->length && isHigh(buf[at]) && isLow(buf[at + 1]))
        code = 0x10000 + ((code - 0xD800) << 10) + (buf[at + 1] - 0xDC00u);
    *indexUtf16 = i;
    return code;
}

sal_Int32 rtl_ustr_indexOfAscii_WithLength(const sal_Unicode* str, sal_Int32 len, const char* subStr, sal_Int32 subLen)
{
    // find would answer 0 for an empty pattern.
    if (subLen <= 0)
        return -1;
    std::size_t hit = std::u16string_view(str, static_cast<std::size_t>(len)).find(widenAscii(subStr, subLen));
    return hit == std::u16string_view::npos ? -1 : static_cast<sal_Int32>(hit);
}

sal_Int32 rtl_ustr_toInt32(const sal_Unicode* str, sal_Int16 radix)
{
    if (radix < 2 || radix > 36)
        radix = 10;
    while (*str && isWhitespace(*str))
        ++str;
    bool negative = *str == u'-';
    if (*str == u'-' || *str == u'+')
        ++str;
    sal_Int64 value = 0;
    for (; *str; ++str)
    {
        // 99 lies above the highest radix, so other characters end the number: "12px" gives 12.
        int digit = *str >= u'0' && *str <= u'9'   ? *str - u'0'
                    : *str >= u'a' && *str <= u'z' ? *str - u'a' + 10
                    : *str >= u'A' && *str <= u'Z' ? *str - u'A' + 10
                                                   : 99;
        if (digit >= radix)
            break;
        value = value * radix + digit;
        // The limit is one above the largest positive value, to let "-2147483648" through. Testing
        // after each digit also keeps the next product far inside 64 bits.
        if (value > sal_Int64(0x80000000))
            return 0;
    }
    value = negative ? -value : value;
    // "2147483648" without a minus passes the test in the loop and becomes 0 here.
    return value > 0x7FFFFFFF ? 0 : static_cast<sal_Int32>(value);
}

void rtl_string_new(rtl_String** newStr)
{
    rtl_String* old = *newStr;
    *newStr = &emptyString;
    release(old);
}

void rtl_string_newFromStr_WithLength(rtl_String** newStr, const char* value, sal_Int32 len)
{
    if (len <= 0)
        return rtl_string_new(newStr);
    rtl_String* fresh = allocate<rtl_String, char>(len);
    std::memcpy(fresh->buffer, value, static_cast<std::size_t>(len));
    rtl_String* old = *newStr;
    *newStr = fresh;
    release(old);
}

void rtl_string_assign(rtl_String** str, rtl_String* value)
{
    acquire(value);
    rtl_String* old = *str;
    *str = value;
    release(old);
}

void rtl_string_acquire(rtl_String* str) { acquire(str); }

void rtl_string_release(rtl_String* str) { release(str); }

sal_Int32 rtl_str_valueOfInt64(char* str, sal_Int64 value, sal_Int16 radix)
{
    if (radix < 2 || radix > 36)
        radix = 10;
    char digits[RTL_STR_MAX_VALUEOFINT64];
    int n = 0;
    // Negating as unsigned is defined even for the lowest sal_Int64, whose magnitude 2^63 has no
    // signed counterpart.
    sal_uInt64 magnitude = value < 0 ? 0 - static_cast<sal_uInt64>(value) : static_cast<sal_uInt64>(value);
    // The body runs at least once, so zero gives "0".
    do
    {
        digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % radix];
        magnitude /= radix;
    } while (magnitude);
    sal_Int32 len = 0;
    if (value < 0)
        str[len++] = '-';
    // The digits were collected lowest first: 26 in radix 16 gives 'a', then '1', and is written
    // as "1a".
    while (n)
        str[len++] = digits[--n];
    str[len] = 0;
    return len;
}
}
