#pragma once
// Strict parsers of IPv4 and IPv6 address text and of address/prefix networks,
// for the allow and deny lists of PatternListMatcher. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Address bytes in network order: IPv4 in bytes 0 to 3, IPv6 in all 16.
using IpAddressBytes = std::array<uint8_t, 16>;

/// One network entry such as "10.0.0.0/8".
struct IpNetwork
{
    IpAddressBytes address{};
    /// 4 (IPv4) or 16 (IPv6).
    uint64_t addressLength = 0;
    /// Leading bits an address must share with address; at most 8 * addressLength.
    uint32_t prefixLength = 0;
    /// The entry as given; equal texts are the same network.
    std::string text;

    /// True when bytes, an address of length addressLength, lies in this network.
    bool contains(const IpAddressBytes& bytes, std::size_t length) const;
};

namespace Util
{
/// 4 for IPv4 (also IPv4-mapped IPv6), 16 for IPv6, 0 when text is no address.
/// Brackets around the text are allowed.
std::size_t parseIpAddress(std::string_view text, IpAddressBytes& bytes);

/// An IPv6 address without brackets.
bool parseIpv6(std::string_view text, IpAddressBytes& bytes);

/// Appends the ':'-separated 16-bit groups of text; a dotted quad may end it when allowed.
bool parseIpv6Groups(std::string_view text, std::vector<uint16_t>& groups, bool allowDottedTail);

/// "address/prefix"; nothing when text is not exactly that.
std::optional<IpNetwork> parseIpNetwork(const std::string& text);
} // namespace Util
