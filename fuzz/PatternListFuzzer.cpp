// Configured pattern lists and the texts matched against them: any pattern is
// either compiled once or refused, and addresses are read as inet_pton reads them.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "common/IpNetwork.hpp"
#include "common/PatternListMatcher.hpp"
#include "fuzz/FuzzCheck.hpp"

namespace
{
void checkAddress(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return;
    IpAddressBytes bytes{};
    unsigned char expected[16] = {};
    if (text.find(':') != std::string::npos)
    {
        const bool ours = Util::parseIpv6(text, bytes);
        const bool theirs = inet_pton(AF_INET6, text.c_str(), expected) == 1;
        Fuzz::check(ours == theirs, "IPv6 acceptance differs from inet_pton");
        Fuzz::check(!ours || std::memcmp(bytes.data(), expected, 16) == 0, "IPv6 bytes differ from inet_pton");
        return;
    }
    // The parser takes a dotted quad in brackets as without them.
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    const bool ours = Util::parseIpAddress(text, bytes) == 4;
    const bool theirs = inet_pton(AF_INET, bare.c_str(), expected) == 1;
    Fuzz::check(ours == theirs, "IPv4 acceptance differs from inet_pton");
    Fuzz::check(!ours || std::memcmp(bytes.data(), expected, 4) == 0, "IPv4 bytes differ from inet_pton");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    auto [pattern, rest] = Fuzz::splitFirstLine(Fuzz::text(data, size));
    PatternListMatcher matcher(true);
    const std::string denied(pattern);
    matcher.deny(denied);
    // A network entry denies addresses, not its own text.
    if (!Util::parseIpNetwork(denied))
        Fuzz::check(!matcher.match(denied), "a denied text passes");
    while (!rest.empty())
    {
        const auto [line, next] = Fuzz::splitFirstLine(rest);
        rest = next;
        const std::string text(line);
        (void)matcher.match(text);
        checkAddress(text);
    }
    return 0;
}
