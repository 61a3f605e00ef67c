/*
 * Checks a URL's scheme and cuts out its path once, in the constructor; getExtension then works on
 * that stored path. The path stays escaped until the extension has been cut out, so an escaped dot
 * or slash does not act as a separator.
 */
#include "platform/componentrt/INetURLObject.hpp"

namespace
{
bool isAsciiAlpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool isSchemeChar(char16_t c)
{
    return isAsciiAlpha(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// %XX escapes become bytes and the bytes UTF-8; other characters are kept as they are.
rtl::OUString decode(std::u16string_view text)
{
    // Escaped bytes are gathered until an ordinary character or the end, because one character may
    // span several escapes: %C3%A4 must be converted as a pair to give U+00E4.
    std::string bytes;
    std::u16string result;
    auto flush = [&]
    {
        result += rtl::OUString::fromUtf8(bytes).view();
        bytes.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // An incomplete or non-hex escape fails this test and is kept as text, as in "50%" or
        // "%4".
        if (text[i] == u'%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
        {
            bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
            continue;
        }
        flush();
        result.push_back(text[i]);
    }
    flush();
    return rtl::OUString(result);
}
} // namespace

INetURLObject::INetURLObject(const rtl::OUString& url)
{
    std::u16string_view text = url;
    std::size_t colon = text.find(u':');
    // An empty text has no colon, so the test ends before text[0] is read.
    if (colon == 0 || colon == std::u16string_view::npos || !isAsciiAlpha(text[0]))
        return;
    for (std::size_t i = 1; i < colon; ++i)
        if (!isSchemeChar(text[i]))
            return;
    std::u16string_view rest = text.substr(colon + 1);
    rest = rest.substr(0, rest.find_first_of(u"?#"));
    if (rest.starts_with(u"//"))
    {
        std::size_t pathStart = rest.find(u'/', 2);
        rest = pathStart == std::u16string_view::npos ? std::u16string_view() : rest.substr(pathStart);
    }
    m_path = rest;
    m_valid = true;
}

rtl::OUString INetURLObject::getExtension() const
{
    std::u16string_view path = m_path;
    if (path.ends_with(u'/'))
        path.remove_suffix(1);
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is the
    // segment.
    std::u16string_view segment = path.substr(path.rfind(u'/') + 1);
    std::size_t dot = segment.rfind(u'.');
    return dot == std::u16string_view::npos ? rtl::OUString() : decode(segment.substr(dot + 1));
}
