/*
 * Converts between bytes and Base64 text in the calling style of the Windows functions. Both entry
 * points check their arguments, build the whole result in a string and only then compare it with
 * the caller's buffer, so a null buffer asks for the size and a short one is left untouched.
 */
#include "platform/win32/Crypt.hpp"
#include "platform/win32/Error.hpp"

#include <cstring>
#include <string>

namespace Platform
{
namespace
{
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four digits; missing bytes count as zero bits and their digits become "=".
// The single byte 0x41 gives "QQ==".
std::string encode(const std::uint8_t* bytes, DWORD length, bool lines)
{
    std::string out;
    out.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4 * 66 / 64 + 2);
    for (DWORD i = 0; i < length; i += 3)
    {
        const std::uint32_t chunk = (bytes[i] << 16) | (i + 1 < length ? bytes[i + 1] << 8 : 0) |
                                    (i + 2 < length ? bytes[i + 2] : 0);
        out.push_back(alphabet[(chunk >> 18) & 63]);
        out.push_back(alphabet[(chunk >> 12) & 63]);
        out.push_back(i + 1 < length ? alphabet[(chunk >> 6) & 63] : '=');
        out.push_back(i + 2 < length ? alphabet[chunk & 63] : '=');
        // A full line is 64 digits and CR LF, 66 characters, so this holds at 64, 130, 196 and so
        // on.
        if (lines && (out.size() + 2) % 66 == 0)
            out += "\r\n";
    }
    // Ends a partly filled last line; a full one already has its CR LF, and empty input stays
    // empty.
    if (lines && !out.empty() && out.back() != '\n')
        out += "\r\n";
    return out;
}

int valueOf(char c)
{
    // strchr would find the alphabet's closing NUL, so a NUL character is ruled out first.
    const char* at = c ? std::strchr(alphabet, c) : nullptr;
    return at ? static_cast<int>(at - alphabet) : -1;
}

bool decode(std::string_view text, std::string& out)
{
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t digits = 0;
    std::size_t padding = 0;
    for (char c : text)
    {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        if (c == '=')
        {
            ++padding;
            continue;
        }
        const int value = valueOf(c);
        // A digit after "=" is an error; only white space or more padding may follow.
        if (value < 0 || padding > 0)
            return false;
        ++digits;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // For "QQ", 12 bits are in after the second digit: 8 go out as 0x41 and the 4 left over
        // are dropped. Old bits shifted off the top of buffer are already written.
        if (bits >= 8)
        {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Padding is required: "QQ==" passes, "QQ" does not.
    return (digits + padding) % 4 == 0 && padding <= 2;
}
} // namespace

// The size reported for a null or short buffer includes the NUL; the one after a successful copy
// does not.
BOOL cryptBinaryToString(const std::uint8_t* bytes, DWORD length, DWORD flags, char* text, DWORD* size)
{
    if (!size || (flags & 0xFFFF) != CRYPT_STRING_BASE64 || (!bytes && length > 0))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string encoded = encode(bytes, length, !(flags & CRYPT_STRING_NOCRLF));
    if (!text)
    {
        *size = static_cast<DWORD>(encoded.size() + 1);
        return TRUE;
    }
    if (*size < encoded.size() + 1)
    {
        *size = static_cast<DWORD>(encoded.size() + 1);
        setLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(text, encoded.c_str(), encoded.size() + 1);
    *size = static_cast<DWORD>(encoded.size());
    return TRUE;
}

BOOL cryptStringToBinary(const char* text, DWORD length, DWORD flags, std::uint8_t* bytes, DWORD* size,
                         DWORD* skipped, DWORD* usedFlags)
{
    std::string decoded;
    // The low 16 bits select the format. A length of 0 means the text ends at its NUL.
    if (!text || !size || (flags & 0xFFFF) != CRYPT_STRING_BASE64 ||
        !decode(std::string_view(text, length ? length : std::strlen(text)), decoded))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (skipped)
        *skipped = 0;
    if (usedFlags)
        *usedFlags = CRYPT_STRING_BASE64;
    if (bytes && *size < decoded.size())
    {
        *size = static_cast<DWORD>(decoded.size());
        setLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (bytes)
        std::memcpy(bytes, decoded.data(), decoded.size());
    *size = static_cast<DWORD>(decoded.size());
    return TRUE;
}
} // namespace Platform
