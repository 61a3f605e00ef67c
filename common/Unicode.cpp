/*
 * Converts between UTF-8 and UTF-16 without ever rejecting a text: bad input becomes U+FFFD and
 * the scan goes on. Decoding takes the sequence length and first-continuation range from the lead
 * byte, gathers six bits per continuation and writes values from 0x10000 up as a surrogate pair.
 * Encoding joins pairs first, then picks one to four bytes by the size of the value.
 */
#include "common/Util.hpp"

namespace Util
{
namespace
{
// Bytes a UTF-8 lead byte needs and the range of its first continuation
// byte (which rules out overlong forms, surrogates and values past U+10FFFF).
struct LeadByte
{
    int continuations; // 0 for an invalid lead byte
    unsigned char low;
    unsigned char high;
};

LeadByte leadByte(unsigned char c)
{
    if (c >= 0xC2 && c <= 0xDF)
        return {1, 0x80, 0xBF};
    if (c == 0xE0)
        return {2, 0xA0, 0xBF};
    // Must stand before the E1..EF test, which also covers 0xED; otherwise ED A0 80 would decode
    // to the surrogate D800.
    if (c == 0xED)
        return {2, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF)
        return {2, 0x80, 0xBF};
    if (c == 0xF0)
        return {3, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3)
        return {3, 0x80, 0xBF};
    if (c == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

void appendUtf16(std::u16string& out, char32_t cp)
{
    // U+1F600 leaves 0xF600 after the subtraction; its top ten bits give D83D and its low ten bits
    // DE00.
    if (cp >= 0x10000)
    {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    else
        out += static_cast<char16_t>(cp);
}
} // namespace

std::u16string utf8ToWide(std::string_view text)
{
    std::u16string out;
    // No sequence yields more units than it has bytes, so this is enough for the whole result.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size())
    {
        const unsigned char c = text[i++];
        if (c < 0x80)
        {
            out += static_cast<char16_t>(c);
            continue;
        }
        const LeadByte lead = leadByte(c);
        // Keeps the payload bits of the lead byte: for E2 82 AC that is 2, which grows to 0x82 and
        // then 0x20AC.
        char32_t cp = c & (lead.continuations == 1 ? 0x1F : lead.continuations == 2 ? 0x0F : 0x07);
        int taken = 0;
        for (; taken < lead.continuations && i < text.size(); ++taken, ++i)
        {
            const unsigned char cc = text[i];
            const unsigned char low = taken == 0 ? lead.low : 0x80;
            const unsigned char high = taken == 0 ? lead.high : 0xBF;
            // The offending byte is not consumed but read again as a lead byte, so E2 82 41 gives
            // U+FFFD and then 'A'.
            if (cc < low || cc > high)
                break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // An invalid lead byte or a cut sequence is replaced once as a whole.
        appendUtf16(out, lead.continuations != 0 && taken == lead.continuations ? cp : 0xFFFD);
    }
    return out;
}

std::string wideToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        // The bounds check keeps a high surrogate at the very end from reading past the text. The
        // ++i below consumes the low half, so D83D DE00 becomes the single value 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            // U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
} // namespace Util
