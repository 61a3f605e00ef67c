/*
 * Implements the parts of the string classes that are not inline, mostly by letting the runtime's
 * string functions fill a fresh result or by searching through a view. Text is never changed in
 * place: an operation builds a new string, and += then swaps it in. The two encoding conversions
 * at the end also serve toUtf8 and fromUtf8.
 */
#include "platform/componentrt/OUString.hpp"

namespace rtl
{
// The joined text is complete before the old string is let go, so text may be a view of this very
// string.
OUString& OUString::operator+=(std::u16string_view text)
{
    *this = concat(*this, text);
    return *this;
}

OUString OUString::createFromAscii(std::string_view ascii)
{
    OUString result;
    rtl_uString_newFromLiteral(&result.m_pData, ascii.data(), static_cast<sal_Int32>(ascii.size()), 0);
    return result;
}

OUString OUString::fromUtf8(std::string_view utf8) { return OStringToOUString(utf8, RTL_TEXTENCODING_UTF8); }

// The digits are taken by the returned length, so -42 gives three characters.
OUString OUString::number(sal_Int64 value)
{
    char digits[RTL_STR_MAX_VALUEOFINT64];
    sal_Int32 len = rtl_str_valueOfInt64(digits, value, 10);
    return createFromAscii(std::string_view(digits, static_cast<std::size_t>(len)));
}

// A negative start counts as 0, and a start beyond the end finds nothing and gives -1.
sal_Int32 OUString::indexOf(std::u16string_view text, sal_Int32 fromIndex) const
{
    std::size_t hit = view().find(text, static_cast<std::size_t>(fromIndex < 0 ? 0 : fromIndex));
    return hit == std::u16string_view::npos ? -1 : static_cast<sal_Int32>(hit);
}

// An empty text is found at the very end, so the result is then the length.
sal_Int32 OUString::lastIndexOf(std::u16string_view text) const
{
    std::size_t hit = view().rfind(text);
    return hit == std::u16string_view::npos ? -1 : static_cast<sal_Int32>(hit);
}

namespace
{
// Only A to Z change; other letters, accented ones included, stay as they are.
sal_Unicode asciiLower(sal_Unicode c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }
}

bool OUString::equalsIgnoreAsciiCase(std::u16string_view text) const
{
    // Equal lengths also keep the loop below within both buffers.
    if (text.size() != static_cast<std::size_t>(getLength()))
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != asciiLower(m_pData->buffer[i]))
            return false;
    return true;
}

OUString OUString::replaceAll(std::u16string_view from, std::u16string_view to, sal_Int32 fromIndex) const
{
    OUString result;
    rtl_uString_newReplaceAllFromIndexUtf16LUtf16L(&result.m_pData, m_pData, from.data(),
                                                   static_cast<sal_Int32>(from.size()), to.data(),
                                                   static_cast<sal_Int32>(to.size()), fromIndex);
    return result;
}

OUString OUString::trim() const
{
    OUString result;
    rtl_uString_newTrim(&result.m_pData, m_pData);
    return result;
}

// Works on a copy, because the buffer may be shared with other strings.
OUString OUString::toAsciiLowerCase() const
{
    std::u16string text(view());
    for (char16_t& c : text)
        c = asciiLower(c);
    return OUString(text);
}

OString OUString::toUtf8() const { return OUStringToOString(view(), RTL_TEXTENCODING_UTF8); }

OUString concat(std::u16string_view a, std::u16string_view b)
{
    std::u16string joined(a);
    joined.append(b);
    return OUString(joined);
}

OString OUStringToOString(std::u16string_view text, rtl_TextEncoding encoding, sal_uInt32 flags)
{
    rtl_String* str = nullptr;
    rtl_uString2String(&str, text.data(), static_cast<sal_Int32>(text.size()), encoding, flags);
    // The result takes its own reference, so the one from the conversion is released here.
    OString result(str);
    rtl_string_release(str);
    return result;
}

OUString OStringToOUString(std::string_view text, rtl_TextEncoding encoding, sal_uInt32 flags)
{
    rtl_uString* str = nullptr;
    rtl_string2UString(&str, text.data(), static_cast<sal_Int32>(text.size()), encoding, flags);
    // As above, the string object holds its own reference before the local one goes.
    OUString result(str);
    rtl_uString_release(str);
    return result;
}
} // namespace rtl
