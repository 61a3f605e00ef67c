/*
 * Parses component URLs in two stages and throws on the first fault. The URL is checked for its
 * scheme and cut at ";" into exactly three parts, then each of the first two is parsed as a
 * descriptor with a name and parameters. The parts are views into the caller's string and are
 * copied into the members before the constructor ends. Separators are found before escapes are
 * decoded, so an escaped separator counts as data.
 */
#include "platform/componentrt/UnoUrl.hpp"

#include <string>
#include <vector>

namespace
{
[[noreturn]] void malformed(std::u16string_view fault, std::u16string_view text)
{
    std::u16string message(fault);
    message.append(u": \"").append(text).append(u"\"");
    throw rtl::MalformedUriException(rtl::OUString(message));
}

bool isAlnum(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

// Changes only ASCII letters, so the result doesn't depend on the locale.
std::u16string lower(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// A name or key: one or more letters and digits.
bool isToken(std::u16string_view text)
{
    if (text.empty())
        return false;
    for (char16_t c : text)
        if (!isAlnum(c))
            return false;
    return true;
}

// Answers 0 to 15, or -1 for a character that isn't a hex digit.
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

// Decodes %XX escapes; each escaped byte becomes the character of that code.
std::u16string decode(std::u16string_view value, std::u16string_view whole)
{
    std::u16string out;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        if (value[i] != u'%')
        {
            out.push_back(value[i]);
            continue;
        }
        // Both digits must lie inside the value: "%4" has size 2, so 0 + 2 < 2 fails and the
        // escape counts as broken.
        int high = i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
        int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0)
            malformed(u"UNO URL descriptor has a broken escape", whole);
        // "%2C" gives 2 * 16 + 12 = 44, a comma.
        out.push_back(static_cast<char16_t>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore always has a first element, which the descriptor's constructor relies on.
std::vector<std::u16string_view> split(std::u16string_view text, char16_t separator)
{
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != text.npos; at = text.find(separator, start))
    {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool isObjectName(std::u16string_view name)
{
    if (name.empty())
        return false;
    for (char16_t c : name)
        if (c <= u' ' || c >= 0x7f || c == u',' || c == u';')
            return false;
    return true;
}
} // namespace

namespace cppu
{
UnoUrlDescriptor::UnoUrlDescriptor(const rtl::OUString& descriptor) : m_descriptor(descriptor)
{
    std::u16string_view text = descriptor.view();
    std::vector<std::u16string_view> parts = split(text, u',');
    if (!isToken(parts[0]))
        malformed(u"UNO URL descriptor lacks a name of letters and digits", text);
    m_name = rtl::OUString(lower(parts[0]));
    for (std::size_t i = 1; i < parts.size(); ++i)
    {
        // Only the first "=" separates, so "a=b=c" has the key "a" and the value "b=c". A trailing
        // comma leaves an empty part, which fails here.
        std::size_t equals = parts[i].find(u'=');
        if (equals == std::u16string_view::npos)
            malformed(u"UNO URL descriptor parameter lacks \"=\"", text);
        std::u16string_view key = parts[i].substr(0, equals);
        if (!isToken(key))
            malformed(u"UNO URL descriptor parameter lacks a key of letters and digits", text);
        // Keys are stored in lower case, so "Host=a,host=b" counts as a repeat.
        if (!m_parameters.emplace(lower(key), rtl::OUString(decode(parts[i].substr(equals + 1), text))).second)
            malformed(u"UNO URL descriptor repeats a parameter", text);
    }
}

bool UnoUrlDescriptor::hasParameter(const rtl::OUString& key) const
{
    return m_parameters.count(lower(key.view())) != 0;
}

rtl::OUString UnoUrlDescriptor::getParameter(const rtl::OUString& key) const
{
    // Absent and empty parameters both give an empty string; hasParameter tells them apart.
    auto found = m_parameters.find(lower(key.view()));
    return found == m_parameters.end() ? rtl::OUString() : found->second;
}

namespace
{
std::vector<std::u16string_view> urlParts(const rtl::OUString& url)
{
    std::u16string_view text = url.view();
    // The size is tested first so that the cut after four characters stays inside the text.
    if (text.size() < 4 || lower(text.substr(0, 4)) != u"uno:")
        malformed(u"UNO URL lacks the scheme \"uno:\"", text);
    std::vector<std::u16string_view> parts = split(text.substr(4), u';');
    // An object name with ";" in it makes a fourth part and is rejected here.
    if (parts.size() != 3)
        malformed(u"UNO URL is not \"uno:\" connection;protocol;object name", text);
    if (!isObjectName(parts[2]))
        malformed(u"UNO URL has no valid object name", text);
    return parts;
}
} // namespace

// Delegating lets the URL be split once for all three members; the views stay valid because url
// outlives the call.
UnoUrl::UnoUrl(const rtl::OUString& url) : UnoUrl(urlParts(url)) {}

UnoUrl::UnoUrl(const std::vector<std::u16string_view>& parts)
    : m_connection(rtl::OUString(parts[0])), m_protocol(rtl::OUString(parts[1])), m_objectName(parts[2])
{
}
} // namespace cppu
