#include "common/Util.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace Util
{
namespace
{
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t NotInAlphabet = 0xFF;

/// The value of each byte in the alphabet; NotInAlphabet for every other byte, '=' included.
constexpr std::array<uint8_t, 256> makeSextets()
{
    std::array<uint8_t, 256> table{};
    table.fill(NotInAlphabet);
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(Alphabet[i])] = i;
    return table;
}
constexpr std::array<uint8_t, 256> Sextets = makeSextets();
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

    // Padding only ends the text: "xx==" or "xxx=". Anything else that is not
    // of the alphabet (blanks, line breaks, the URL-safe '-' and '_') is refused,
    // so that text that is not base64 is never taken for content.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const std::size_t data = text.size() - padding;
    std::string decoded(text.size() / 4 * 3 - padding, '\0');
    std::size_t o = 0;
    uint32_t group = 0;
    for (std::size_t i = 0; i < data; ++i)
    {
        const uint8_t sextet = Sextets[static_cast<unsigned char>(text[i])];
        if (sextet == NotInAlphabet)
            return text[i] == '='
                       ? "Input data has padding before its end, at byte " + std::to_string(i)
                       : "Input data has a byte outside the base64 alphabet at byte " + std::to_string(i);
        group = (group << 6) | sextet;
        if (i % 4 == 3)
        {
            decoded[o++] = static_cast<char>(group >> 16);
            decoded[o++] = static_cast<char>(group >> 8);
            decoded[o++] = static_cast<char>(group);
            group = 0;
        }
    }
    // The last group's bytes; the bits that padding leaves over are dropped.
    if (padding == 2)
        decoded[o++] = static_cast<char>(group >> 4);
    else if (padding == 1)
    {
        decoded[o++] = static_cast<char>(group >> 10);
        decoded[o++] = static_cast<char>(group >> 2);
    }
    output = std::move(decoded);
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
