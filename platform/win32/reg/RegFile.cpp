/*
 * Turns the bytes of a version 5.00 registry script into a flat list of values, each with its key
 * path below HKEY_CURRENT_USER, name, type and raw data. parse decodes the text, splits it into
 * lines and checks the header, then remembers the latest key line and hands each value line to
 * parseValue. A malformed line throws Error, so a caller gets the whole list or nothing.
 */
#include "platform/win32/reg/RegFile.hpp"
#include "platform/win32/Utf16.hpp"

#include <cstring>

namespace RegFile
{
namespace
{
using Platform::RegistryValue;

const char* const notAScript = "ERROR: The specified file is not a registry script.";
const std::u16string header = u"Windows Registry Editor Version 5.00";
const std::u16string root = u"HKEY_CURRENT_USER\\";

std::u16string decode(const std::string& bytes)
{
    // Requires the little-endian UTF-16 byte order mark; the size is tested first so that both
    // bytes exist.
    if (bytes.size() < 2 || bytes.size() % 2 != 0 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xFE)
        throw Error(notAScript);
    std::u16string text((bytes.size() - 2) / 2, 0);
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return text;
}

std::vector<std::u16string> lines(const std::u16string& text)
{
    std::vector<std::u16string> result;
    std::u16string current;
    for (char16_t c : text)
    {
        if (c == u'\n')
        {
            result.push_back(current);
            current.clear();
        }
        else if (c != u'\r')
            current.push_back(c);
    }
    if (!current.empty())
        result.push_back(current);
    return result;
}

// A quoted string at the start of text; pos moves past its closing quote.
std::u16string quoted(const std::u16string& text, std::size_t& pos)
{
    if (pos >= text.size() || text[pos] != u'"')
        throw Error("ERROR: Invalid value line.");
    std::u16string value;
    for (++pos; pos < text.size(); ++pos)
    {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (text[pos] == u'\\' && pos + 1 < text.size())
            value.push_back(text[++pos]);
        else if (text[pos] == u'"')
        {
            ++pos;
            return value;
        }
        else
            value.push_back(text[pos]);
    }
    throw Error("ERROR: Invalid value line.");
}

std::string stringData(const std::u16string& value)
{
    // One extra unit stores the terminating null: "ab" becomes 6 bytes.
    std::string bytes((value.size() + 1) * 2, '\0');
    std::memcpy(bytes.data(), value.data(), value.size() * 2);
    return bytes;
}

unsigned long hexNumber(const std::u16string& digits)
{
    // Checked beforehand because stoul would accept signs, leading blanks and trailing junk.
    // Callers pass at most eight digits, so the result fits 32 bits.
    const std::string text = Platform::utf16ToUtf8(digits);
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Error("ERROR: Invalid value line.");
    return std::stoul(text, nullptr, 16);
}

void parseData(const std::u16string& data, RegistryValue& value)
{
    std::size_t pos = 0;
    if (!data.empty() && data[0] == u'"')
    {
        value.type = Platform::REG_SZ;
        value.data = stringData(quoted(data, pos));
        if (pos != data.size())
            throw Error("ERROR: Invalid value line.");
    }
    else if (data.rfind(u"dword:", 0) == 0 && data.size() == 14)
    {
        const auto number = static_cast<std::uint32_t>(hexNumber(data.substr(6)));
        value.type = Platform::REG_DWORD;
        value.data.assign(reinterpret_cast<const char*>(&number), 4);
    }
    else if (data.rfind(u"hex:", 0) == 0)
    {
        value.type = Platform::REG_BINARY;
        // Steps over two digits and a separator: in "hex:01,ff" the bytes are read at 4 and 7. A
        // bare "hex:" gives empty data.
        for (std::size_t at = 4; at < data.size(); at += 3)
            value.data.push_back(static_cast<char>(hexNumber(data.substr(at, 2))));
    }
    else
        throw Error("ERROR: Invalid value line.");
}

RegistryValue parseValue(const std::u16string& line, const std::u16string& key)
{
    RegistryValue value;
    value.key = key;
    std::size_t pos = 0;
    // An @ stands for the key's default value, whose name stays unset. parse has already skipped
    // empty lines, so line[0] exists.
    if (line[0] == u'@')
        pos = 1;
    else
        value.name = quoted(line, pos);
    if (pos >= line.size() || line[pos] != u'=')
        throw Error("ERROR: Invalid value line.");
    parseData(line.substr(pos + 1), value);
    return value;
}
} // namespace

std::vector<RegistryValue> parse(const std::string& bytes)
{
    const std::vector<std::u16string> all = lines(decode(bytes));
    std::size_t at = 0;
    while (at < all.size() && all[at].empty())
        ++at;
    if (at == all.size() || all[at] != header)
        throw Error(notAScript);
    std::vector<RegistryValue> values;
    std::u16string key;
    bool haveKey = false;
    for (++at; at < all.size(); ++at)
    {
        const std::u16string& line = all[at];
        if (line.empty() || line[0] == u';')
            continue;
        if (line.front() == u'[')
        {
            if (line.back() != u']' || line.compare(1, root.size(), root) != 0)
                throw Error("ERROR: Error accessing the registry.");
            // Cuts the opening bracket, the 18-character root and the closing bracket: a
            // 30-character line for Software\A leaves 10 characters.
            key = line.substr(1 + root.size(), line.size() - root.size() - 2);
            haveKey = true;
            continue;
        }
        // A value needs a key line above it to belong to.
        if (!haveKey)
            throw Error("ERROR: Invalid value line.");
        values.push_back(parseValue(line, key));
    }
    return values;
}
} // namespace RegFile
