// 8-bit <-> UTF-16 conversion behind rtl_string2UString and rtl_uString2String.
#include "platform/componentrt/RtlString.hpp"

#include <string>

namespace
{
// U+FFFD, the Unicode replacement character.
constexpr char16_t Replacement = 0xFFFD;

// How a fault is handled: replaced, or the end of the conversion.
bool replaces(sal_uInt32 flags, sal_uInt32 mask, sal_uInt32 defaultValue) { return (flags & mask) == defaultValue; }

// The text converted so far; when ok is false, the conversion stopped at a fault and text holds
// what came before it.
struct Decoded
{
    std::u16string text;
    bool ok = true;
};

// Length of the valid UTF-8 sequence at data[i], 0 when it is not one; "prefix" gets the
// length of the maximal valid prefix of a broken sequence.
std::size_t utf8Sequence(const unsigned char* data, std::size_t size, std::size_t i, char32_t& code,
                         std::size_t& prefix)
{
    unsigned char lead = data[i];
    prefix = 1;
    // The lead byte gives the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start overlong forms, and 0xF5 and above would exceed U+10FFFF, so these give 0.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (len == 0)
        return 0;
    code = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k)
    {
        // The data ends inside the sequence; prefix already covers the bytes that were valid.
        if (i + k >= size)
            return 0;
        unsigned char c = data[i + k];
        unsigned char low = 0x80, high = 0xBF;
        // Only the second byte has narrower limits: after 0xE0 and 0xF0 they exclude overlong
        // forms, after 0xED the surrogates U+D800 to U+DFFF, and after 0xF4 codes above U+10FFFF.
        if (k == 1)
        {
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (c < low || c > high)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        code = (code << 6) | (c & 0x3F);
        prefix = k + 1;
    }
    return len;
}

void appendCode(std::u16string& out, char32_t code)
{
    if (code < 0x10000)
        out.push_back(static_cast<char16_t>(code));
    else
    {
        // Codes from 0x10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
        out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
}

Decoded decodeUtf8(const unsigned char* data, std::size_t size, sal_uInt32 flags)
{
    Decoded result;
    for (std::size_t i = 0; i < size;)
    {
        char32_t code = 0;
        std::size_t prefix = 1;
        std::size_t len = utf8Sequence(data, size, i, code, prefix);
        if (len)
        {
            appendCode(result.text, code);
            i += len;
            continue;
        }
        if (!replaces(flags, RTL_TEXTTOUNICODE_FLAGS_INVALID_MASK, RTL_TEXTTOUNICODE_FLAGS_INVALID_DEFAULT))
        {
            result.ok = false;
            return result;
        }
        result.text.push_back(Replacement);
        // Skips only the valid prefix, so the byte that broke the sequence is read again as a new
        // start: E2 82 41 gives one replacement and then "A". prefix is at least 1, so the loop
        // always advances.
        i += prefix;
    }
    return result;
}

Decoded decode(const char* str, std::size_t size, rtl_TextEncoding encoding, sal_uInt32 flags)
{
    auto data = reinterpret_cast<const unsigned char*>(str);
    if (encoding == RTL_TEXTENCODING_UTF8)
        return decodeUtf8(data, size, flags);
    Decoded result;
    for (std::size_t i = 0; i < size; ++i)
    {
        // ISO 8859-1 bytes equal their code points. Any other encoding that reaches this loop is
        // handled as ASCII, where bytes from 0x80 up are undefined.
        bool defined = encoding == RTL_TEXTENCODING_ISO_8859_1 || data[i] < 0x80;
        if (defined)
            result.text.push_back(data[i]);
        else if (replaces(flags, RTL_TEXTTOUNICODE_FLAGS_UNDEFINED_MASK, RTL_TEXTTOUNICODE_FLAGS_UNDEFINED_DEFAULT))
            result.text.push_back(Replacement);
        else
        {
            result.ok = false;
            break;
        }
    }
    return result;
}

// The counterpart of Decoded for the opposite direction, with the same meaning of ok.
struct Encoded
{
    std::string text;
    bool ok = true;
};

// Writes one to four bytes by the size of the code; U+20AC becomes E2 82 AC. Surrogates are not
// checked here, encode() sorts them out first.
void appendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80)
        out.push_back(static_cast<char>(code));
    else if (code < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else if (code < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

Encoded encode(const sal_Unicode* str, std::size_t size, rtl_TextEncoding encoding, sal_uInt32 flags)
{
    Encoded result;
    const bool utf8 = encoding == RTL_TEXTENCODING_UTF8;
    // The first code that the encoding cannot hold; not used for UTF-8.
    const char32_t limit = encoding == RTL_TEXTENCODING_ISO_8859_1 ? 0x100 : 0x80;
    for (std::size_t i = 0; i < size; ++i)
    {
        char32_t code = str[i];
        bool invalid = false;
        // A high surrogate followed by a low one is joined, and ++i consumes the second unit: D83D
        // DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without its partner is
        // invalid, whatever the encoding.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < size && str[i + 1] >= 0xDC00 && str[i + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (str[++i] - 0xDC00u);
        else if (code >= 0xD800 && code <= 0xDFFF)
            invalid = true;
        bool undefined = !invalid && !utf8 && code >= limit;
        if (!invalid && !undefined)
        {
            utf8 ? appendUtf8(result.text, code) : result.text.push_back(static_cast<char>(code));
            continue;
        }
        // Invalid input and characters that the target lacks are governed by separate flag groups,
        // so a caller may replace one and stop at the other.
        bool replace = invalid ? replaces(flags, RTL_UNICODETOTEXT_FLAGS_INVALID_MASK,
                                          RTL_UNICODETOTEXT_FLAGS_INVALID_DEFAULT)
                               : replaces(flags, RTL_UNICODETOTEXT_FLAGS_UNDEFINED_MASK,
                                          RTL_UNICODETOTEXT_FLAGS_UNDEFINED_DEFAULT);
        if (!replace)
        {
            result.ok = false;
            break;
        }
        // The 8-bit targets have no U+FFFD, so a question mark stands in for it.
        utf8 ? appendUtf8(result.text, Replacement) : result.text.push_back('?');
    }
    return result;
}
} // namespace

extern "C" {

void rtl_string2UString(rtl_uString** newStr, const char* str, sal_Int32 len, rtl_TextEncoding encoding,
                        sal_uInt32 convertFlags)
{
    // Same conversion with the success flag dropped; a caller that must notice a fault needs the
    // rtl_convert form.
    rtl_convertStringToUString(newStr, str, len, encoding, convertFlags);
}

sal_Bool rtl_convertStringToUString(rtl_uString** target, const char* source, sal_Int32 length,
                                    rtl_TextEncoding encoding, sal_uInt32 flags)
{
    // A negative length counts as 0, so the source is not read and the result is empty text.
    Decoded decoded = decode(source, length > 0 ? static_cast<std::size_t>(length) : 0, encoding, flags);
    // The target is set on failure too, to the text before the fault; only the return value tells
    // the two cases apart.
    rtl_uString_newFromStr_WithLength(target, decoded.text.data(), static_cast<sal_Int32>(decoded.text.size()));
    return decoded.ok;
}

void rtl_uString2String(rtl_String** newStr, const sal_Unicode* str, sal_Int32 len, rtl_TextEncoding encoding,
                        sal_uInt32 convertFlags)
{
    rtl_convertUStringToString(newStr, str, len, encoding, convertFlags);
}

sal_Bool rtl_convertUStringToString(rtl_String** target, const sal_Unicode* source, sal_Int32 length,
                                    rtl_TextEncoding encoding, sal_uInt32 flags)
{
    Encoded encoded = encode(source, length > 0 ? static_cast<std::size_t>(length) : 0, encoding, flags);
    rtl_string_newFromStr_WithLength(target, encoded.text.data(), static_cast<sal_Int32>(encoded.text.size()));
    return encoded.ok;
}
}
