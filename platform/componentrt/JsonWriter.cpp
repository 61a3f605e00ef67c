/*
 * Builds one JSON object as text in m_text: the constructor writes the opening brace and
 * finishAndGetAsOString the closing one. Each member goes through writeKey, which first lets
 * separate place a comma, while array elements call separate directly. m_needComma is the only
 * state carried between calls, and nothing records whether an array is open, so an array has to be
 * ended before the next key or the finish.
 */
#include "platform/componentrt/JsonWriter.hpp"

namespace tools
{
namespace
{
constexpr char Hex[] = "0123456789abcdef";

void escapeUnit(std::string& out, unsigned unit)
{
    out.append({'\\', 'u', Hex[(unit >> 12) & 15], Hex[(unit >> 8) & 15], Hex[(unit >> 4) & 15], Hex[unit & 15]});
}

// Quote, backslash and control characters; everything else is copied.
bool escapeAscii(std::string& out, unsigned c)
{
    switch (c)
    {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        default: break;
    }
    if (c < 0x20 || c == 0x7f)
    {
        escapeUnit(out, c);
        return true;
    }
    // False means nothing was written, and the caller has to add the character itself.
    return false;
}

// Writes one to four bytes by the size of c: U+20AC becomes E2 82 AC. Surrogates must be handled
// before the call, as this function would encode them like other values.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
        out += static_cast<char>(c);
    else if (c < 0x800)
        out.append({static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))});
    else if (c < 0x10000)
        out.append({static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))});
    else
        out.append({static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))});
}

// UTF-16 to a quoted JSON string; a lone surrogate stays as its \u escape.
void quote(std::string& out, std::u16string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char16_t c = text[i];
        // The length test comes before each look at text[i + 1], so a high surrogate at the end of
        // the text counts as lone.
        const bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                          text[i + 1] < 0xE000;
        if (pair)
        {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i skips the
            // low half.
            appendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        }
        else if (c >= 0xD800 && c < 0xE000)
            escapeUnit(out, c);
        else if (!escapeAscii(out, c))
            appendUtf8(out, c);
    }
    out += '"';
}

// Bytes from 0x80 up are copied unchanged, so the text must already be valid UTF-8.
void quote(std::string& out, std::string_view utf8)
{
    out += '"';
    for (const char c : utf8)
        if (!escapeAscii(out, static_cast<unsigned char>(c)))
            out += c;
    out += '"';
}
} // namespace

void ScopedJsonWriterArray::end()
{
    // The pointer doubles as the open flag: after an explicit end() the destructor finds null and
    // writes no second bracket.
    if (m_writer)
        m_writer->endNode(']');
    m_writer = nullptr;
}

JsonWriter::JsonWriter() : m_text("{") {}

void JsonWriter::separate()
{
    if (m_needComma)
        m_text += ',';
    m_needComma = true;
}

void JsonWriter::writeKey(std::string_view key)
{
    separate();
    quote(m_text, key);
    m_text += ':';
}

void JsonWriter::put(std::string_view key, std::u16string_view value)
{
    writeKey(key);
    quote(m_text, value);
}

void JsonWriter::put(std::string_view key, std::string_view utf8)
{
    writeKey(key);
    quote(m_text, utf8);
}

void JsonWriter::put(std::string_view key, bool value)
{
    writeKey(key);
    m_text += value ? "true" : "false";
}

void JsonWriter::putLiteral(std::string_view key, std::string_view text)
{
    writeKey(key);
    m_text += text;
}

ScopedJsonWriterArray JsonWriter::startArray(std::string_view key)
{
    writeKey(key);
    m_text += '[';
    // The comma that separate noted for the array's own key must not appear before its first
    // element.
    m_needComma = false;
    return ScopedJsonWriterArray(*this);
}

void JsonWriter::putSimpleValue(std::u16string_view value)
{
    separate();
    quote(m_text, value);
}

void JsonWriter::endNode(char bracket)
{
    m_text += bracket;
    // Whatever follows a closed array is a sibling and needs a comma, even if the array was empty.
    m_needComma = true;
}

rtl::OString JsonWriter::finishAndGetAsOString()
{
    endNode('}');
    return rtl::OString(m_text);
}
} // namespace tools
