/*
 * Runs the HTTP client against servers on the local machine and checks the text helpers beside it.
 * LoopbackServer answers through a handler and keeps the requests it saw, while DripServer sends
 * its answer byte by byte. The tests rest on one distinction: an HTTP error keeps its status and
 * body, whereas a failed exchange gives success false and status 0. The remaining tests cover
 * percent-encoding, JSON parsing with a depth limit, and the JSON writer.
 */
#include "support/DripServer.hpp"
#include "support/LoopbackServer.hpp"

#include "platform/componentrt/JsonWriter.hpp"
#include "platform/componentrt/LinguisticHttp.hpp"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

using componentrt::test::DripServer;
using componentrt::test::LoopbackServer;
using componentrt::test::Reply;
using componentrt::test::SeenRequest;
using componentrt::test::TlsFiles;
namespace http = linguistic::http;
namespace fs = std::filesystem;

namespace
{
// Sets only the URL and leaves the other fields at their defaults, so each test shows just what it
// changes.
http::Request requestFor(const LoopbackServer& server, const std::string& path)
{
    http::Request request;
    request.url = rtl::OUString::fromUtf8(server.url() + path);
    return request;
}

// A key and a self-signed certificate for 127.0.0.1, made by the openssl program.
class SelfSignedCertificate
{
public:
    SelfSignedCertificate()
    {
        std::string pattern = (fs::temp_directory_path() / "http-test-XXXXXX").string();
        // mkdtemp writes the final name into the pattern itself, so the folder is read from it
        // only afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("no folder for the certificate");
        m_folder = pattern;
        files = {(m_folder / "key.pem").string(), (m_folder / "certificate.pem").string()};
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                    files.keyFile + " -out " + files.certificateFile + " >/dev/null 2>&1";
        // Stays false when openssl is absent or fails, which lets the test skip instead of fail.
        made = std::system(command.c_str()) == 0;
    }
    ~SelfSignedCertificate() { fs::remove_all(m_folder); }

    TlsFiles files;
    bool made = false;

private:
    fs::path m_folder;
};
} // namespace

TEST(LinguisticHttpTest, PostSendsBodyTypeAndHeaderLinesAndReadsTheAnswer)
{
    LoopbackServer server([](const SeenRequest&) { return Reply{200, R"({"ok":true})"}; });
    auto request = requestFor(server, "/check?x=1");
    // The body is already encoded and must arrive unchanged: "%41" may not turn into "A".
    request.body = "a=b&c=%41";
    request.contentType = "application/x-www-form-urlencoded";
    // The two blanks after the colon are not part of the value; the server sees "key".
    request.headers = {"Accept: application/json", "access_token:  key"};
    const auto response = http::post(request);
    EXPECT_TRUE(response.success);
    EXPECT_EQ(200, response.status);
    EXPECT_EQ(R"({"ok":true})", response.body.view());

    const auto seen = server.requests().at(0);
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ("/check?x=1", seen.uri);
    EXPECT_EQ("a=b&c=%41", seen.body);
    EXPECT_EQ("application/x-www-form-urlencoded", seen.header("Content-Type"));
    EXPECT_EQ("application/json", seen.header("Accept"));
    EXPECT_EQ("key", seen.header("access_token"));
}

// A server thread that made a TLS handshake and lived on to the process's end would keep the TLS
// library's state for that thread past the library's cleanup at exit, a leak.
TEST(LinguisticHttpTest, TheTestServersThreadsEndWhenItStops)
{
    // Linux lists each thread of the process as an entry in this folder, so the distance is the
    // number of threads.
    const auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), {}); };
    // A thread sanitizer starts a thread of its own with the first thread the program makes.
    std::thread([] {}).join();
    const auto before = threads();
    LoopbackServer server([](const SeenRequest&) { return Reply{200, "answer"}; });
    EXPECT_EQ(200, http::get(requestFor(server, "/")).status);
    // Stopping must come before the second count, since the server object itself lives until the
    // end of the test.
    server.stop();
    EXPECT_EQ(before, threads());
}

TEST(LinguisticHttpTest, StatusesAndFailures)
{
    struct Case
    {
        const char* name;
        int status;
        bool success;
    };
    // 404 and 500 are no success, yet their status and body still reach the caller.
    for (const Case& c : {Case{"created", 201, true}, Case{"not found", 404, false}, Case{"server error", 500, false}})
    {
        LoopbackServer server([&](const SeenRequest&) { return Reply{c.status, "answer"}; });
        const auto response = http::get(requestFor(server, "/version"));
        EXPECT_EQ(c.success, response.success) << c.name;
        EXPECT_EQ(c.status, response.status) << c.name;
        EXPECT_EQ("answer", response.body.view()) << c.name;
        EXPECT_EQ("GET", server.requests().at(0).method) << c.name;
    }
}

TEST(LinguisticHttpTest, NoAnswerIsStatusZero)
{
    // The reply is held back past the time-out of one second set below.
    LoopbackServer slow([](const SeenRequest&) { return Reply{200, "late", 3000}; });
    auto request = requestFor(slow, "/");
    request.timeout = 1;
    auto response = http::get(request);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(0, response.status);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_FALSE(response.error.isEmpty());

    LoopbackServer gone([](const SeenRequest&) { return Reply{}; });
    // The URL must be taken while the server runs; after stop() nothing listens there and the
    // connection fails.
    request = requestFor(gone, "/");
    gone.stop();
    response = http::post(request);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(0, response.status);

    // A scheme other than HTTP ends like a failed connection, with status 0.
    request.url = "ftp://127.0.0.1/file";
    EXPECT_EQ(0, http::get(request).status);
}

// One byte every 0.25 s for ten seconds: each receive gets something long before its time-out,
// so only a deadline for the whole exchange ends it.
TEST(LinguisticHttpTest, ADrippingAnswerEndsByTheDeadline)
{
    const std::string drip(40, 'a');
    struct Case
    {
        const char* name;
        std::string start;
        bool secure = false;
    };
    // Each case stalls in another phase of the exchange. Both bodies promise exactly what the drip
    // would deliver in full: Content-Length 40, and a chunk size of 28 in hexadecimal, which is
    // 40. The TLS bytes need the explicit length 5, because the last of them is a null that would
    // otherwise end the string.
    const Case cases[] = {
        {"head", "HTTP/1.1 200 OK\r\nX-Slow: "},
        {"sized body", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n"},
        // The head of a TLS handshake record of 16 KiB, whose bytes then drip.
        {"TLS handshake", std::string("\x16\x03\x03\x40\x00", 5), true},
    };
    for (const Case& c : cases)
    {
        DripServer server(c.start, drip);
        http::Request request;
        const std::string url = server.url() + "/check";
        // Dropping the first four characters, "http", leaves "://" and the rest, so "https" can go
        // in front.
        request.url = rtl::OUString::fromUtf8(c.secure ? "https" + url.substr(4) : url);
        request.verifyCertificate = false;
        request.body = "text=x";
        request.timeout = 1;
        // A steady clock, so that a change of the system time cannot distort the measured
        // duration.
        const auto started = std::chrono::steady_clock::now();
        const auto response = http::post(request);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(response.success) << c.name;
        EXPECT_EQ(0, response.status) << c.name;
        EXPECT_TRUE(response.body.isEmpty()) << c.name;
        EXPECT_EQ("the answer took too long", response.error.view()) << c.name;
        // A generous margin over the second allowed: the drip alone lasts ten.
        EXPECT_LT(took, std::chrono::seconds(4)) << c.name;
        // A single connection shows that the client does not try again after the deadline.
        EXPECT_EQ(1u, server.connections()) << c.name;
    }
}

TEST(LinguisticHttpTest, RepliesOverTheLimitAreNoAnswer)
{
    struct Case
    {
        const char* name;
        Reply reply;
        bool kept;
    };
    const std::string limit(http::MAX_REPLY_BYTES, 'a');
    // The limit itself is still allowed; one byte more is not. A chunked answer announces no total
    // length, so there the excess shows only while reading. The last case announces 2 to the power
    // of 40 bytes but carries only "{}".
    const Case cases[] = {
        {"at the limit", Reply{200, limit}, true},
        {"at the limit, in chunks", Reply{200, limit, 0, -1, true}, true},
        {"one byte over", Reply{200, limit + "a"}, false},
        {"one byte over, in chunks", Reply{200, limit + "a", 0, -1, true}, false},
        // Refused on its header: the body promised is never sent, so reading it would wait.
        {"announced over the limit", Reply{200, "{}", 0, 1LL << 40}, false},
    };
    for (const Case& c : cases)
    {
        LoopbackServer server([&](const SeenRequest&) { return c.reply; });
        auto request = requestFor(server, "/");
        // Long enough that a refusal comes from the size and not from the deadline, which the
        // error text below confirms.
        request.timeout = 60;
        const auto response = http::post(request);
        EXPECT_EQ(c.kept, response.success) << c.name;
        EXPECT_EQ(c.kept ? 200 : 0, response.status) << c.name;
        EXPECT_EQ(c.kept ? limit.size() : 0u, static_cast<std::size_t>(response.body.getLength())) << c.name;
        if (!c.kept)
        {
            EXPECT_EQ("the answer is too large", response.error.view()) << c.name;
        }
    }
}

TEST(LinguisticHttpTest, HeaderLineThatWouldSplitTheHeaderIsNotSent)
{
    LoopbackServer server([](const SeenRequest&) { return Reply{}; });
    // The first line would smuggle in a second header, the next ends in a line break, and the
    // other two lack a separator or a name.
    for (const char* line : {"access_token: key\r\nX-Other: 1", "access_token: key\n", "no colon", ": empty name"})
    {
        auto request = requestFor(server, "/");
        request.headers = {line};
        const auto response = http::get(request);
        EXPECT_FALSE(response.success) << line;
        EXPECT_EQ(0, response.status) << line;
    }
    // No request arrived, so the lines were refused before sending and not by the server.
    EXPECT_EQ(0u, server.hits());
}

TEST(LinguisticHttpTest, SelfSignedCertificateIsRefusedUnlessTheCheckIsOff)
{
    SelfSignedCertificate certificate;
    if (!certificate.made)
        GTEST_SKIP() << "the openssl program could not make a certificate";
    // Declared after the certificate and so destroyed before it: the key files exist for as long
    // as the server does.
    LoopbackServer server([](const SeenRequest&) { return Reply{200, "secret"}; }, &certificate.files);
    auto request = requestFor(server, "/version");
    auto response = http::get(request);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(0, response.status);
    EXPECT_TRUE(response.body.isEmpty());

    request.verifyCertificate = false;
    response = http::get(request);
    EXPECT_TRUE(response.success);
    EXPECT_EQ("secret", response.body.view());
    // Only the second call counts as a hit. The first ended at the certificate check, before its
    // request was sent.
    EXPECT_EQ(1u, server.hits());
}

TEST(LinguisticHttpTest, PercentEncodeKeepsOnlyUnreservedAscii)
{
    // Text is turned into UTF-8 first and then escaped byte by byte with upper-case digits: "é"
    // becomes C3 A9 and gives "%C3%A9", and the character beyond the 16-bit range gives four
    // escapes. A blank becomes "%20", not "+".
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"AZaz09-._~", "AZaz09-._~"},
        {u"a b&c=d+e%f", "a%20b%26c%3Dd%2Be%25f"},
        {u"{\"x\":true}", "%7B%22x%22%3Atrue%7D"},
        {u"é\n", "%C3%A9%0A"},
        {u"\U0001D11E", "%F0%9D%84%9E"},
        {u"/?#!*'()", "%2F%3F%23%21%2A%27%28%29"},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(encoded, http::percentEncode(text).view()) << encoded;
}

TEST(LinguisticHttpTest, ParseJsonGivesATreeOrNothing)
{
    auto tree = http::parseJson(R"({"a":{"b":[1,"x"]},"n":12})");
    ASSERT_TRUE(tree);
    EXPECT_EQ(12, tree->get<int>("n"));
    // Array elements are children without a name, so the last one is reached through back() rather
    // than by a path.
    EXPECT_EQ("x", tree->get_child("a.b").back().second.data());

    for (const std::string bad : {"", "not json", "{\"a\":", "<html></html>"})
        EXPECT_FALSE(http::parseJson(bad)) << bad;

    // Too deep for the parser to follow safely.
    EXPECT_FALSE(http::parseJson(std::string(100000, '[') + std::string(100000, ']')));
    // Fifty levels pass and 100000 do not, so the depth limit must stay between the two.
    EXPECT_TRUE(http::parseJson(std::string(50, '[') + std::string(50, ']')));
    // Brackets inside a string are plain text and need no closing, and the escaped quote does not
    // end the string.
    EXPECT_TRUE(http::parseJson(R"({"s":"[[[[ \" {{{{"})"));
}

TEST(JsonWriterTest, WritesMembersInOrderAndEscapesFully)
{
    tools::JsonWriter writer;
    // Control characters and 0x7f are escaped, by short forms where JSON has them, while "é" and
    // the clef stay as UTF-8.
    writer.put("text", std::u16string_view(u"q\"b\\n\n\t\x01\x7f é\U0001D11E"));
    writer.put("lone", std::u16string_view(u"\xD800x"));
    writer.put("flag", false);
    writer.put("ascii", "a\"b");
    // Writes the value as it stands, without quotes, so "level" becomes the number 3.
    writer.putLiteral("level", "3");
    {
        // The array closes when this object goes out of scope. It needs a name and a block of its
        // own: an unnamed temporary would close it before the values, and without the block "last"
        // would land inside the array.
        auto array = writer.startArray("list");
        writer.putSimpleValue(u"one");
        writer.putSimpleValue(u"t\"wo");
    }
    {
        auto empty = writer.startArray("none");
    }
    writer.put("last", true);
    EXPECT_EQ(R"({"text":"q\"b\\n\n\t\u0001\u007f é𝄞","lone":"\ud800x","flag":false,"ascii":"a\"b","level":3,)"
              R"("list":["one","t\"wo"],"none":[],"last":true})",
              writer.finishAndGetAsOString().view());
}
