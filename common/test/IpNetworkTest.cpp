/*
 * Runs tables of text through the Util parsers for IP addresses, IPv6 groups and networks and
 * compares the results. parseIpAddress returns the length it filled in, 4 or 16 bytes, or 0 for
 * text it refuses. That length goes with the bytes into a network's contains(), so both come from
 * the same call. Each table entry puts its text in the failure message, which tells which row
 * broke.
 */
#include <gtest/gtest.h>

#include "common/IpNetwork.hpp"

namespace
{
// Bytes past the list stay zero, so bytesOf({}) is the all-zero address and a four-value list
// fills the front as an IPv4 address does. The list must fit in the array.
IpAddressBytes bytesOf(std::initializer_list<uint8_t> values)
{
    IpAddressBytes bytes{};
    std::copy(values.begin(), values.end(), bytes.begin());
    return bytes;
}
} // namespace

TEST(IpAddress, Valid)
{
    struct Case
    {
        const char* text;
        std::size_t length;
        IpAddressBytes bytes;
    };
    const Case cases[] = {
        { "127.0.0.1", 4, bytesOf({ 127, 0, 0, 1 }) },
        { "0.0.0.0", 4, bytesOf({}) },
        { "255.255.255.255", 4, bytesOf({ 255, 255, 255, 255 }) },
        { "[1.2.3.4]", 4, bytesOf({ 1, 2, 3, 4 }) },
        { "[::1]", 16, bytesOf({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }) },
        { "::", 16, bytesOf({}) },
        { "::ffff:10.1.2.3", 4, bytesOf({ 10, 1, 2, 3 }) },
        { "::FFFF:a01:203", 4, bytesOf({ 10, 1, 2, 3 }) },
        { "1:2:3:4:5:6:7::", 16, bytesOf({ 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0 }) },
        { "::1:2:3:4:5:6:7", 16, bytesOf({ 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7 }) },
        { "1:2:3:4:5:6:1.2.3.4", 16, bytesOf({ 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4 }) },
        { "fe80::abCD:1", 16, bytesOf({ 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 1 }) },
        { "2001:db8::8:800:200c:417a", 16,
          bytesOf({ 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 8, 8, 0, 0x20, 0x0C, 0x41, 0x7A }) },
        { "::1.2.3.4", 16, bytesOf({ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4 }) },
    };
    for (const Case& c : cases)
    {
        IpAddressBytes bytes{};
        // A wrong length ends the test here because the comparison below relies on it. Only the
        // first c.length bytes count; what follows an IPv4 address is not looked at.
        ASSERT_EQ(c.length, Util::parseIpAddress(c.text, bytes)) << c.text;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + c.length, c.bytes.begin())) << c.text;
    }
}

TEST(IpAddress, Invalid)
{
    const char* cases[] = {
        "", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "256.0.0.1", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4.",
        "1..3.4", "1.2.3.-4", "1234.1.1.1", "[]", "[", "[1.2.3.4", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::",
        "fe80::1%eth0", "1:2:3:4:5:6:7:8::", "1.2.3.4::", ":::", ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:1.2.3.4", "g::1", "::1.2.3", "::1.2.3.4:5", "localhost", "[[::1]]",
    };
    for (const char* text : cases)
    {
        IpAddressBytes bytes{};
        EXPECT_EQ(0u, Util::parseIpAddress(text, bytes)) << '"' << text << '"';
    }
}

TEST(IpAddress, Ipv6Groups)
{
    // The 7 already in the vector shows that groups are appended, not replaced. Empty text
    // succeeds and appends nothing.
    std::vector<uint16_t> groups{ 7 };
    EXPECT_TRUE(Util::parseIpv6Groups("", groups, false));
    EXPECT_TRUE(Util::parseIpv6Groups("ffff:1.2.3.4", groups, true));
    EXPECT_EQ((std::vector<uint16_t>{ 7, 0xFFFF, 0x0102, 0x0304 }), groups);
    // The last argument permits a dotted tail. Even when it is true the dotted part must come
    // last, as the next check shows.
    EXPECT_FALSE(Util::parseIpv6Groups("ffff:1.2.3.4", groups, false));
    EXPECT_FALSE(Util::parseIpv6Groups("1.2.3.4:ffff", groups, true));
}

TEST(IpNetwork, Parse)
{
    struct Case
    {
        const char* text;
        uint64_t addressLength;
        uint32_t prefixLength;
    };
    const Case cases[] = {
        { "10.0.0.0/8", 4, 8 },       { "::/0", 16, 0 },         { "10.0.0.0/008", 4, 8 },
        { "[::1]/128", 16, 128 },     { "::ffff:10.0.0.0/8", 4, 8 }, { "0.0.0.0/32", 4, 32 },
        { "1.2.3.4/0", 4, 0 },
    };
    for (const Case& c : cases)
    {
        const auto network = Util::parseIpNetwork(c.text);
        ASSERT_TRUE(network) << c.text;
        EXPECT_EQ(c.addressLength, network->addressLength) << c.text;
        EXPECT_EQ(c.prefixLength, network->prefixLength) << c.text;
        EXPECT_EQ(c.text, network->text);
    }
    const auto mapped = Util::parseIpNetwork("::ffff:10.0.0.0/8");
    EXPECT_TRUE(std::equal(mapped->address.begin(), mapped->address.begin() + 4, bytesOf({ 10, 0, 0, 0 }).begin()));
}

TEST(IpNetwork, NotANetwork)
{
    // The mapped address with /104 fails because its limit is 32 once it is IPv4. 4294967296 is
    // 2^32, which would wrap to a valid 0 in 32 bits.
    const char* cases[] = {
        "10.0.0.0", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/+8", "10.0.0.0/8/9", "10.0.0.0/4294967296",
        "::ffff:10.0.0.0/104", "::/129", "10.0.0.0/ 8", "10.0.0.0/-1", "host/8", "10.0.0.0 /8", "/",
    };
    for (const char* text : cases)
        EXPECT_FALSE(Util::parseIpNetwork(text)) << text;
}

TEST(IpNetwork, Contains)
{
    struct Case
    {
        const char* network;
        const char* address;
        bool contained;
    };
    // A /25 leaves 7 bits free in the last byte, so 127 is inside and 128 outside. With /10 the
    // top two bits of the second byte decide: 0xbf begins with 10 like 0x80, while 0xc0 begins
    // with 11. A /0 network still refuses an address of the other length.
    const Case cases[] = {
        { "10.0.0.0/8", "10.255.1.2", true },
        { "10.0.0.0/8", "11.0.0.1", false },
        { "192.168.1.0/25", "192.168.1.127", true },
        { "192.168.1.0/25", "192.168.1.128", false },
        { "0.0.0.0/0", "8.8.8.8", true },
        { "0.0.0.0/0", "::1", false },
        { "::/0", "1.2.3.4", false },
        { "::/0", "fe80::1", true },
        { "fe80::/10", "febf::1", true },
        { "fe80::/10", "fec0::1", false },
        { "1.2.3.4/32", "1.2.3.4", true },
        { "1.2.3.4/32", "1.2.3.5", false },
    };
    for (const Case& c : cases)
    {
        const auto network = Util::parseIpNetwork(c.network);
        ASSERT_TRUE(network) << c.network;
        IpAddressBytes bytes{};
        const std::size_t length = Util::parseIpAddress(c.address, bytes);
        ASSERT_NE(0u, length) << c.address;
        EXPECT_EQ(c.contained, network->contains(bytes, length)) << c.network << " " << c.address;
    }
}
