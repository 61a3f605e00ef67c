/*
 * Checks how ServerURL combines a host with an optional proxy prefix. A usable prefix replaces the
 * host and supplies the path prefix, while an unusable one is logged and the host stays in force.
 * The port of the resulting authority is checked last, wherever it came from. Most of this is
 * decided while the object is built, so a LogCapture has to exist before the URL does.
 */
#include <gtest/gtest.h>

#include "common/ServerURL.hpp"
#include "common/test/LogCapture.hpp"

TEST(ServerURL, WithoutProxyPrefix)
{
    LogCapture capture("warning");
    const ServerURL url("localhost:9980", "");
    EXPECT_EQ("localhost:9980", url.getAuthority());
    EXPECT_EQ("", url.getPathPrefix());
    // The endpoint is the scheme, the path prefix and the given path; the authority is not part of
    // it.
    EXPECT_EQ("mirl:/x", url.endpointURL("/x"));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ServerURL, ProxyPrefixOverridesHost)
{
    const ServerURL url("localhost:9980", "https://proxy.example:8443/office/mirl");
    EXPECT_EQ("proxy.example:8443", url.getAuthority());
    EXPECT_EQ("/office/mirl", url.getPathPrefix());
    EXPECT_EQ("mirl:/office/mirl/ws", url.endpointURL("/ws"));
}

TEST(ServerURL, UnusualProxyPrefixIsIgnored)
{
    struct Case
    {
        const char* prefix;
        const char* error;
    };
    // The first two have a scheme but no path after the host, the last two no scheme at all.
    const Case cases[] = {
        { "https://proxy.example", "Unusual proxy prefix 'https://proxy.example'" },
        { "https://", "Unusual proxy prefix 'https://'" },
        { "/office/mirl", "No http[s]:// in unusual proxy prefix '/office/mirl'" },
        { "ab", "No http[s]:// in unusual proxy prefix 'ab'" },
    };
    for (const Case& c : cases)
    {
        LogCapture capture("error");
        const ServerURL url("host:1", c.prefix);
        EXPECT_EQ("host:1", url.getAuthority()) << c.prefix;
        EXPECT_EQ("", url.getPathPrefix()) << c.prefix;
        EXPECT_TRUE(capture.contains(c.error)) << c.prefix;
    }
}

TEST(ServerURL, ProxyPrefixSchemeIsDropped)
{
    // An empty host is accepted as long as a path follows, so "h" is replaced by an empty
    // authority.
    const ServerURL url("h", "http:///p");
    EXPECT_EQ("", url.getAuthority());
    EXPECT_EQ("/p", url.getPathPrefix());
}

TEST(ServerURL, InvalidPortIsStripped)
{
    struct Case
    {
        const char* host;
        const char* authority;
    };
    // Ports 1 to 65535 are kept. Text with no leading number is stripped like 0, but "80x" stays
    // whole, and so does a bare trailing colon.
    const Case cases[] = {
        { "host:0", "host" },
        { "host:65536", "host" },
        { "host:http", "host" },
        { "host:-1", "host" },
        { "host:", "host:" },
        { "[::1]:99999", "[::1]" },
        { "host:1", "host:1" },
        { "host:65535", "host:65535" },
        { "host:80x", "host:80x" },
        { "host", "host" },
        { "::1", "::1" },
    };
    for (const Case& c : cases)
    {
        LogCapture capture("warning");
        const ServerURL url(c.host, "");
        EXPECT_EQ(c.authority, url.getAuthority()) << c.host;
        const bool stripped = std::string(c.host) != c.authority;
        // The warning must appear exactly when the authority was changed.
        EXPECT_EQ(stripped, capture.contains(std::string("Stripped invalid port from authority [") + c.host
                                             + "], using [" + c.authority + "]"))
            << c.host;
        if (!stripped)
        {
            EXPECT_TRUE(capture.lines().empty()) << c.host;
        }
    }
}

TEST(ServerURL, InvalidPortFromProxyPrefixIsStripped)
{
    // 70000 is above 65535, so only the port goes; the proxy's host and path still apply.
    const ServerURL url("host:1", "https://proxy:70000/base");
    EXPECT_EQ("proxy", url.getAuthority());
    EXPECT_EQ("mirl:/base/x", url.endpointURL("/x"));
}
