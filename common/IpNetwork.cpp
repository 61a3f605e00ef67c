/*
 * Turns address text and address/prefix entries into bytes and tests whether an address lies in a
 * network. parseIpNetwork splits an entry at its slash and hands the front to parseIpAddress,
 * which strips brackets and chooses the IPv6 or the dotted-quad parser by the presence of a colon.
 * IPv4-mapped IPv6 is folded to IPv4, so both spellings match the same entries. After a failed
 * parse the output bytes may be partly written and mean nothing.
 */
#include "common/IpNetwork.hpp"

#include <algorithm>
#include <limits>

#include "common/Util.hpp"

namespace
{
bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Exactly four '.'-separated decimal components of 0 to 255, without leading zeros.
bool parseDottedQuad(std::string_view text, uint8_t* out)
{
    std::size_t pos = 0;
    for (int component = 0; component < 4; ++component)
    {
        if (component > 0)
        {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit stays unread and
        // fails as a missing dot or as trailing text.
        while (pos < text.size() && isDigit(text[pos]) && pos - start < 3)
            value = value * 10 + (text[pos++] - '0');

        const std::size_t digits = pos - start;
        // A lone "0" passes but "010" does not, as some parsers would read that as octal 8.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        out[component] = static_cast<uint8_t>(value);
    }
    // Refuses anything after the fourth component, such as the ".5" of "1.2.3.4.5".
    return pos == text.size();
}

bool parseHexGroup(std::string_view field, uint16_t& group)
{
    // Four hex digits are 16 bits at most, so the cast below loses nothing.
    if (field.empty() || field.size() > 4)
        return false;
    unsigned value = 0;
    for (const char c : field)
    {
        const int digit = Util::hexDigitValue(c);
        if (digit < 0)
            return false;
        value = value * 16 + digit;
    }
    group = static_cast<uint16_t>(value);
    return true;
}

bool isIpv4Mapped(const IpAddressBytes& bytes)
{
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; })
           && bytes[10] == 0xFF && bytes[11] == 0xFF;
}

/// The prefix length after a network's '/': decimal digits only, at most 32 bits.
bool parsePrefixLength(std::string_view text, uint32_t& prefix)
{
    uint64_t value = 0;
    for (const char c : text)
    {
        if (!isDigit(c))
            return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
        if (value > std::numeric_limits<uint32_t>::max())
            return false;
    }
    prefix = static_cast<uint32_t>(value);
    return !text.empty();
}
} // namespace

bool IpNetwork::contains(const IpAddressBytes& bytes, std::size_t length) const
{
    if (length != addressLength)
        return false;
    const std::size_t wholeBytes = prefixLength / 8;
    if (!std::equal(address.begin(), address.begin() + wholeBytes, bytes.begin()))
        return false;
    const unsigned restBits = prefixLength % 8;
    // Besides saving work, this keeps a /128 from reading byte 16, one past the end of the array.
    if (restBits == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - restBits));
    return (address[wholeBytes] & mask) == (bytes[wholeBytes] & mask);
}

namespace Util
{
std::size_t parseIpAddress(std::string_view text, IpAddressBytes& bytes)
{
    if (text.empty())
        return 0;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    {
        text = text.substr(1, text.size() - 2);
        if (text.empty())
            return 0;
    }

    if (text.find(':') != std::string_view::npos)
    {
        if (!parseIpv6(text, bytes))
            return 0;
        if (!isIpv4Mapped(bytes))
            return 16;
        // The IPv4 part moves to the front, where IPv4 addresses are kept. Bytes 4 to 15 keep
        // their old content, so only the returned length tells which bytes count.
        std::copy(bytes.begin() + 12, bytes.end(), bytes.begin());
        return 4;
    }

    return parseDottedQuad(text, bytes.data()) ? 4 : 0;
}

bool parseIpv6(std::string_view text, IpAddressBytes& bytes)
{
    std::vector<uint16_t> left;
    std::vector<uint16_t> right;
    const std::size_t gap = text.size() >= 2 ? text.find("::") : std::string_view::npos;
    if (gap == std::string_view::npos)
    {
        // A dotted tail counts as two groups, so six hex groups and a dotted quad also make eight.
        if (!parseIpv6Groups(text, left, true) || left.size() != 8)
            return false;
    }
    else
    {
        // "::" stands for at least one zero group, and only once.
        if (text.find("::", gap + 1) != std::string_view::npos)
            return false;
        // Only the right side may end in a dotted quad, because the quad must end the whole
        // address. Either side may be empty, as in "::1" or "::".
        if (!parseIpv6Groups(text.substr(0, gap), left, false)
            || !parseIpv6Groups(text.substr(gap + 2), right, true) || left.size() + right.size() > 7)
            return false;
    }

    std::vector<uint16_t> groups = left;
    // For "2001:db8::1", left has 2 groups and right has 1: the resize pads to 7 with zeros and
    // the insert brings the total to 8. Without a gap left already has 8 and neither step changes
    // it.
    groups.resize(8 - right.size(), 0);
    groups.insert(groups.end(), right.begin(), right.end());
    for (std::size_t i = 0; i < 8; ++i)
    {
        bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    return true;
}

bool parseIpv6Groups(std::string_view text, std::vector<uint16_t>& groups, bool allowDottedTail)
{
    // Success with no groups is what lets one side of "::" be empty; the number of groups is for
    // the caller to check.
    if (text.empty())
        return true;

    std::size_t pos = 0;
    for (;;)
    {
        const std::size_t colon = text.find(':', pos);
        const bool last = colon == std::string_view::npos;
        const std::string_view field = text.substr(pos, last ? std::string_view::npos : colon - pos);
        // An empty field comes from a stray colon, as in "1:" or ":1".
        if (field.empty())
            return false;

        if (allowDottedTail && last && field.find('.') != std::string_view::npos)
        {
            uint8_t quad[4];
            if (!parseDottedQuad(field, quad))
                return false;
            groups.push_back(static_cast<uint16_t>(quad[0] << 8 | quad[1]));
            groups.push_back(static_cast<uint16_t>(quad[2] << 8 | quad[3]));
            return true;
        }

        uint16_t group = 0;
        if (!parseHexGroup(field, group))
            return false;
        groups.push_back(group);

        if (last)
            return true;
        pos = colon + 1;
    }
}

std::optional<IpNetwork> parseIpNetwork(const std::string& text)
{
    const std::size_t slash = text.find('/');
    // Both sides of the slash must have text. A second slash lands in the prefix part and fails
    // there as a non-digit.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size())
        return std::nullopt;

    IpNetwork network;
    if (!parsePrefixLength(std::string_view(text).substr(slash + 1), network.prefixLength))
        return std::nullopt;

    network.addressLength = parseIpAddress(std::string_view(text).substr(0, slash), network.address);
    if (network.addressLength == 0 || network.prefixLength > 8 * network.addressLength)
        return std::nullopt;

    network.text = text;
    return network;
}
} // namespace Util
