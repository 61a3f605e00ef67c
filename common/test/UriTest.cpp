/*
 * Checks the escaping, splitting and masking of URIs, mostly through tables of input and expected
 * output. Three kinds of code are covered: helpers that encode and decode text, helpers that read
 * a document URL's name, query or local path, and the parser that takes a server address apart.
 * Malformed escapes matter throughout, because some functions throw on them and others drop the
 * parameter.
 */
#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Uri.hpp"
#include "common/test/LogCapture.hpp"

TEST(Uri, EncodeUsesReservedSet)
{
    EXPECT_EQ("a%20b%2C%2F%3F%3A%40%26%3D%2B%24%23", Uri::encode("a b,/?:@&=+$#"));
    // The second argument replaces the default set of characters to escape.
    EXPECT_EQ("50%25%7Cx", Uri::encode("50%|x", "%|,/?:@&=+$#"));
    EXPECT_EQ("%C3%A9", Uri::encode("\xC3\xA9"));
}

TEST(Uri, DecodeKeepsPlusAndThrowsOnBadEscape)
{
    // A plus stays a plus here, unlike in queryParameters, where it stands for a blank.
    EXPECT_EQ("a+b c", Uri::decode("a+b%20c"));
    EXPECT_THROW(Uri::decode("50%zz"), Poco::SyntaxException);
    EXPECT_THROW(Uri::decode("50%2"), Poco::SyntaxException);
}

TEST(Uri, EncodePathCharsEncodesOnlyThreeChars)
{
    // Only percent, question mark and hash are escaped; blanks, colons, slashes and non-ASCII
    // bytes pass through.
    EXPECT_EQ("C:/a b/50%25%3F%23x", Uri::encodePathChars("C:/a b/50%?#x"));
    EXPECT_EQ("/d\xC3\xA9j\xC3\xA0/&=+", Uri::encodePathChars("/d\xC3\xA9j\xC3\xA0/&=+"));
    EXPECT_EQ("", Uri::encodePathChars(""));
}

TEST(Uri, SplitUrl)
{
    struct Case
    {
        const char* url;
        const char* base;
        const char* name;
        const char* extension;
        const char* query;
    };
    // The query starts at the first question mark, so in "/a?b/c.d" the later slash and dot do not
    // count. The extension starts at the last dot of the name, which leaves ".hidden" without a
    // name. A path that ends in a slash goes into the name whole, with an empty base.
    const Case cases[] = {
        { "/home/u/My.File.odt?x=1", "/home/u/", "My.File", ".odt", "?x=1" },
        { "", "", "", "", "" },
        { "?q", "", "", "", "?q" },
        { "/dir/name", "/dir/", "name", "", "" },
        { "/dir/.hidden", "/dir/", "", ".hidden", "" },
        { "/a?b/c.d", "/", "a", "", "?b/c.d" },
        { "doc.odt", "", "doc", ".odt", "" },
        { "/a/b/", "", "/a/b/", "", "" },
        { "file:///C:/x/y.z?p=a.b&q=c/d#f", "file:///C:/x/", "y", ".z", "?p=a.b&q=c/d#f" },
    };
    for (const Case& c : cases)
    {
        const auto [base, name, extension, query] = Util::splitUrl(c.url);
        EXPECT_EQ(c.base, base) << c.url;
        EXPECT_EQ(c.name, name) << c.url;
        EXPECT_EQ(c.extension, extension) << c.url;
        EXPECT_EQ(c.query, query) << c.url;
    }
}

TEST(Uri, GetFilenameFromURL)
{
    // Only the last extension is removed, so the dot inside the name stays.
    EXPECT_EQ("Report.2024", Uri::getFilenameFromURL("C:/Docs/Report.2024.docx"));
    EXPECT_EQ("doc", Uri::getFilenameFromURL("file:///tmp/doc.odt?permission=readonly"));
    EXPECT_EQ("", Uri::getFilenameFromURL(""));
}

TEST(Uri, HasReadonlyPermission)
{
    // Name and value must match exactly, including case, once escapes are decoded: %6F is the
    // letter o. A match in the path does not count, since only the query is read.
    const std::pair<const char*, bool> cases[] = {
        { "http://h/doc?a=1&permission=readonly&b=2", true },
        { "http://h/doc?permission=readonly", true },
        { "http://h/doc?permission=read%6Fnly", true },
        { "http://h/doc?permission=ReadOnly", false },
        { "http://h/doc?Permission=readonly", false },
        { "http://h/doc?permission=readonly2", false },
        { "http://h/doc?permission=read+only", false },
        { "http://h/doc", false },
        { "file:///C:/permission=readonly", false },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(expected, Uri::hasReadonlyPermission(url)) << url;

    // A broken escape throws instead of counting as not readonly, so callers must expect the
    // exception.
    EXPECT_THROW(Uri::hasReadonlyPermission("http://h/doc?permission=%zz"), Poco::SyntaxException);
}

TEST(Uri, HasReadonlyPermissionTracesParamsWithoutCredentials)
{
    // The parameters are logged at trace level, so the capture has to be in place before the call.
    LogCapture capture("trace");
    // The parameter without a name must not reach the log, and credential values must show up only
    // as a placeholder.
    EXPECT_FALSE(Uri::hasReadonlyPermission("http://h/doc?=skip&a=1&access_token=secret1&access_header=secret2"));
    EXPECT_TRUE(capture.contains("Query param: [a], value: [1]"));
    EXPECT_TRUE(capture.contains("Query param: [access_token], value: [<hidden>]"));
    EXPECT_TRUE(capture.contains("Query param: [access_header], value: [<hidden>]"));
    EXPECT_FALSE(capture.contains("secret"));
    EXPECT_FALSE(capture.contains("skip"));
}

TEST(Uri, LocalPathOfFileUri)
{
    // The slash before a drive letter goes only when another slash follows the colon, so "/C:"
    // keeps it. A host becomes the start of a network path, except localhost in any case, which
    // counts as no host.
    const std::pair<const char*, const char*> cases[] = {
        {"file:///D:/Docs/a%20b.odt", "D:/Docs/a b.odt"},
        {"file:///C:", "/C:"},
        {"file:///C:/", "C:/"},
        {"file://srv/share/a.odt", "//srv/share/a.odt"},
        {"file://srv/C:/a.odt", "//srv/C:/a.odt"},
        {"file:///home/u/a.odt", "/home/u/a.odt"},
        {"file://localhost/C:/docs/a.odt", "C:/docs/a.odt"},
        {"file://LocalHost/home/u/a.odt", "/home/u/a.odt"},
        {"file://localhost.example/a.odt", "//localhost.example/a.odt"},
    };
    for (const auto& [uri, path] : cases)
        EXPECT_EQ(path, Uri::localPathOfFileUri(Poco::URI(uri))) << uri;
}

TEST(Uri, HideCredentials)
{
    // Names are compared after decoding, so access%5Ftoken is masked while its spelling is kept. A
    // longer name, a name without an equals sign, the path and the fragment are left alone. A
    // question mark inside a value starts parameters too, which catches the token nested in
    // WOPISrc.
    const std::pair<const char*, const char*> cases[] = {
        { "http://h/d?a=1&access_token=s3cret&b=2#f", "http://h/d?a=1&access_token=<hidden>&b=2#f" },
        { "http://h/d?access_header=Bearer%20x", "http://h/d?access_header=<hidden>" },
        { "http://h/d?access%5Ftoken=x&access_token_ttl=5", "http://h/d?access%5Ftoken=<hidden>&access_token_ttl=5" },
        { "http://h/d?access_token", "http://h/d?access_token" },
        { "http://h/d?x=1#access_token=y", "http://h/d?x=1#access_token=y" },
        { "http://h/access_token=y", "http://h/access_token=y" },
        { "http://h/d?&&access_token=", "http://h/d?&&access_token=<hidden>" },
        { "/w?WOPISrc=file:///x?access_token=s&b=1", "/w?WOPISrc=file:///x?access_token=<hidden>&b=1" },
    };
    for (const auto& [uri, expected] : cases)
        EXPECT_EQ(expected, Uri::hideCredentials(uri)) << uri;
}

TEST(NetParseUri, Splits)
{
    // Scheme and path are written even when the result is false. More than one colon without
    // brackets makes the whole text the host, as in "fe80::1:2". An empty host fails, but a port
    // such as "abc" is not checked for digits.
    struct Case
    {
        const char* text;
        bool result;
        const char* scheme;
        const char* host;
        const char* port;
        const char* path;
    };
    // "old" marks host or port left as they were.
    const Case cases[] = {
        { "https://example.com:8443/a/b?x=1", true, "https://", "example.com", "8443", "/a/b?x=1" },
        { "example.com", true, "", "example.com", "", "" },
        { "[::1]:9980", true, "", "::1", "9980", "" },
        { "[::1]", true, "", "::1", "", "" },
        { "[::1]:", true, "", "::1", "", "" },
        { "[::1]x", false, "", "::1", "old", "" },
        { "[::1", false, "", "old", "old", "" },
        { "[]:80", false, "", "", "80", "" },
        { "fe80::1:2", true, "", "fe80::1:2", "", "" },
        { "http://user:pw@host:80/p", false, "http://", "old", "old", "/p" },
        { "http:///path", false, "http://", "", "", "/path" },
        { ":80", false, "", "", "80", "" },
        { "host:", true, "", "host", "", "" },
        { "host:abc", true, "", "host", "abc", "" },
    };
    for (const Case& c : cases)
    {
        // Seeding the outputs shows whether a field was cleared or not touched.
        std::string scheme = "old";
        std::string host = "old";
        std::string port = "old";
        std::string path = "old";
        EXPECT_EQ(c.result, net::parseUri(c.text, scheme, host, port, path)) << c.text;
        EXPECT_EQ(c.scheme, scheme) << c.text;
        EXPECT_EQ(c.host, host) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
        EXPECT_EQ(c.path, path) << c.text;
    }
}

TEST(NetParseUri, ShortFormDropsPath)
{
    std::string scheme, host, port;
    EXPECT_TRUE(net::parseUri("wss://h:1/x", scheme, host, port));
    EXPECT_EQ("wss://", scheme);
    EXPECT_EQ("h", host);
    EXPECT_EQ("1", port);
}

TEST(Uri, QueryParameters)
{
    using Params = std::vector<std::pair<std::string, std::string>>;
    // Pairs split at the first equals sign, so d gets "e=f". The empty piece between two
    // ampersands adds nothing, while a missing name or value becomes an empty string.
    EXPECT_EQ(Uri::queryParameters("a=1&b=x+y%2B&&c&=v&d=e=f"),
              (Params{{"a", "1"}, {"b", "x y+"}, {"c", ""}, {"", "v"}, {"d", "e=f"}}));
    // A pair with a broken escape in its name or value is dropped without stopping the rest.
    EXPECT_EQ(Uri::queryParameters("%&a=%zz&b=%4&c=%41"), (Params{{"c", "A"}}));
    EXPECT_TRUE(Uri::queryParameters("").empty());
}
