/*
 * Converts between UTF-16 and UTF-8 by running iconv over the whole text in one pre-sized buffer;
 * the OEM and path forms build on those two conversions.
 */
#include "platform/win32/Utf16.hpp"

#include <algorithm>
#include <iconv.h>

namespace Platform
{
namespace
{
// Converts with iconv, skipping one input unit of the given width where it cannot.
std::string convert(const char* to, const char* from, const char* data, std::size_t bytes, std::size_t unit,
                    std::size_t outFactor)
{
    std::string out;
    if (bytes == 0)
        return out;
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return out;
    char* in = const_cast<char*>(data);
    std::size_t inLeft = bytes;
    // Twice the input is enough both ways: a two-byte UTF-16 unit gives at most three UTF-8 bytes,
    // and one UTF-8 byte at most two of UTF-16. A full buffer would be taken for bad input below.
    out.resize(bytes * outFactor + 4);
    char* dst = out.data();
    std::size_t outLeft = out.size();
    // iconv stops at the bad unit with all four positions advanced past what it converted, so the
    // next call resumes behind the skipped unit: bytes 61 FF 62 come out as "ab".
    while (inLeft > 0 && ::iconv(cd, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1))
    {
        in += unit;
        inLeft = inLeft >= unit ? inLeft - unit : 0;
    }
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}
} // namespace

std::string utf16ToUtf8(std::u16string_view text)
{
    return convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t),
                   sizeof(char16_t), 2);
}

std::u16string utf8ToUtf16(std::string_view text)
{
    const std::string bytes = convert("UTF-16LE", "UTF-8", text.data(), text.size(), 1, 2);
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::u16string oemToUtf16(std::string_view text) { return utf8ToUtf16(text); }

std::string nativePath(std::u16string_view path)
{
    std::string native = utf16ToUtf8(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}
} // namespace Platform
