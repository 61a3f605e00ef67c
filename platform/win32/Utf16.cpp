#include "platform/win32/Utf16.hpp"

#include <iconv.h>

namespace Platform
{
std::string utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    if (text.empty())
        return out;
    iconv_t cd = ::iconv_open("UTF-8", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return out;
    char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
    std::size_t inLeft = text.size() * sizeof(char16_t);
    out.resize(text.size() * 3);
    char* dst = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0 && ::iconv(cd, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1))
    {
        // Skip one unconvertible unit and go on.
        in += sizeof(char16_t);
        inLeft = inLeft >= sizeof(char16_t) ? inLeft - sizeof(char16_t) : 0;
    }
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}
} // namespace Platform
