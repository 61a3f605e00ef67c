#include "common/Util.hpp"

namespace Util
{
namespace
{
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' counts as 0; a byte outside the alphabet counts as 64 (kept lenient).
uint32_t sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return 64;
}
} // namespace

std::string base64Encode(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3)
    {
        const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += Alphabet[group >> 18];
        out += Alphabet[(group >> 12) & 0x3F];
        out += Alphabet[(group >> 6) & 0x3F];
        out += Alphabet[group & 0x3F];
    }
    if (i < length)
    {
        const bool two = i + 1 < length;
        const uint32_t group = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += Alphabet[group >> 18];
        out += Alphabet[(group >> 12) & 0x3F];
        out += two ? Alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64Encode(std::string_view data) { return base64Encode(data.data(), data.size()); }

std::string base64DecodeChecked(std::string_view text, std::string& output)
{
    if (text.empty())
    {
        output.clear();
        return std::string();
    }
    if (text.size() % 4 != 0)
        return "Input data size is not a multiple of 4";

    std::size_t length = text.size() / 4 * 3;
    length -= (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=');
    output.resize(length);
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4)
    {
        const uint32_t group = ((sextet(text[i]) << 18) + (sextet(text[i + 1]) << 12) + (sextet(text[i + 2]) << 6)
                                + sextet(text[i + 3]))
                               & 0xFFFFFF;
        for (int shift = 16; shift >= 0 && o < length; shift -= 8)
            output[o++] = static_cast<char>((group >> shift) & 0xFF);
    }
    return std::string();
}

std::string base64Decode(std::string_view text)
{
    std::string output;
    if (!base64DecodeChecked(text, output).empty())
        return std::string();
    return output;
}
} // namespace Util
