/*
 * Checks the exact bytes that HTTP headers and responses put on the wire, and what happens to
 * fields that hold invalid bytes. The header and plain response tests append into a Buffer and
 * compare its text, so they need no socket. The error and shutdown tests send through a stream
 * socket on one end of a pipe and read the result from the other, then look at the socket's state
 * flags. Refused fields are also checked through captured warnings, so a capture has to exist
 * before the call that logs.
 */
#include "net/HttpRequest.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/test/LogCapture.hpp"
#include "net/Buffer.hpp"
#include "net/test/StreamTestUtil.hpp"

namespace
{
std::string serialized(const http::Header& header)
{
    Buffer out;
    header.appendTo(out);
    return std::string(out.begin(), out.end());
}

// A pattern fragment for the shape of the date only: it would accept a weekday that doesn't fit
// the day.
const std::string HttpDate = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT";
} // namespace

TEST(HttpHeaderTest, SetReplacesWithoutRegardToCaseAndAddAppends)
{
    http::Header header;
    EXPECT_TRUE(header.set("Content-Type", "b"));
    // The value is replaced but the spelling of the first set stays, hence "Content-Type: a"
    // below. An add keeps its own spelling and leaves the earlier field in place.
    EXPECT_TRUE(header.set("content-type", "a"));
    EXPECT_EQ("Content-Type: a\r\n", serialized(header));
    EXPECT_TRUE(header.add("content-type", "c"));
    EXPECT_EQ("Content-Type: a\r\ncontent-type: c\r\n", serialized(header));
    // Tabs and bytes above 0x7F are legal in a value; the next test covers control bytes that are
    // not.
    EXPECT_TRUE(header.set("X-Text", "tab\there, UTF-8 \xC3\xA9"));
}

TEST(HttpHeaderTest, InvalidBytesNeverReachTheWire)
{
    LogCapture capture("warning");
    http::Header header;
    header.set("Keep", "1");
    header.set("Victim", "old");
    // A refused set still removes the field it was to replace: "Victim: old" is gone afterwards
    // and only Keep remains.
    EXPECT_FALSE(header.set("victim", "evil\r\nInjected: yes"));
    EXPECT_EQ("Keep: 1\r\n", serialized(header));
    EXPECT_TRUE(capture.contains("Not setting HTTP header field with an invalid byte in it: [76 69 63 74 69 6D  | "
                                 "victim] [evil\r\nInjected: yes]"));
    // A refused add, by contrast, leaves the existing field of that name alone.
    EXPECT_FALSE(header.add("Keep", "a\x7F"));
    EXPECT_FALSE(header.set("X\x01", "v"));
    EXPECT_TRUE(capture.contains("[58 01  | X.] [v]"));
    EXPECT_EQ("Keep: 1\r\n", serialized(header));
}

TEST(HttpResponseTest, NewResponseSerialisesExactly)
{
    http::Response response(200);
    Buffer out;
    EXPECT_TRUE(response.appendTo(out));
    // regex_match must cover the whole text, so an extra or reordered field fails here.
    EXPECT_TRUE(std::regex_match(std::string(out.begin(), out.end()),
                                 std::regex("HTTP/1\\.1 200 OK\r\nDate: " + HttpDate + "\r\nServer:  \r\n\r\n")));
    EXPECT_EQ(-1, response.fd());
    EXPECT_EQ(http::Response::State::New, response.state());
}

TEST(HttpResponseTest, BodySetsItsLengthAndTypeOnlyWhenNotEmpty)
{
    http::Response empty(204);
    // The type is passed but must be dropped, while the zero length is still written.
    empty.setBody("", "text/plain");
    Buffer out;
    empty.appendTo(out);
    const std::string emptyText(out.begin(), out.end());
    EXPECT_NE(std::string::npos, emptyText.find("Content-Length: 0\r\n"));
    EXPECT_EQ(std::string::npos, emptyText.find("Content-Type"));

    http::Response full(200);
    full.setBody("hi", "text/plain");
    Buffer fullOut;
    full.appendTo(fullOut);
    const std::string fullText(fullOut.begin(), fullOut.end());
    EXPECT_TRUE(fullText.ends_with("Content-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi"));
}

TEST(HttpResponseTest, ReasonPhrases)
{
    // Codes without a phrase of their own, such as 306 and 599, give "Unknown" rather than null.
    const struct
    {
        int code;
        const char* phrase;
    } cases[] = {{101, "Switching Protocols"}, {203, "Non Authoritative Information"}, {307, "Temporary Redirect"},
                 {306, "Unknown"},             {308, "Unknown"},                       {418, "I'm A Teapot"},
                 {440, "Login Time-out"},      {506, "Unknown"},                       {511, "Network Authentication Required"},
                 {599, "Unknown"}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.phrase, http::getReasonPhraseForCode(c.code)) << c.code;
}

TEST(HttpResponseTest, ErrorResponseBytes)
{
    PipeEnds pipe;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    http::sendErrorResponse(404, socket);
    EXPECT_TRUE(std::regex_match(pipe.read(), std::regex("HTTP/1\\.1 404 Not Found\r\nDate: " + HttpDate +
                                                         "\r\nContent-Length: 0\r\n"
                                                         "X-Content-Type-Options: nosniff\r\n\r\n")));

    LogCapture capture("warning");
    // The extra header lines are judged one by one: X-A is sent, X-B is dropped with a warning,
    // and the response still goes out.
    http::sendErrorResponseAndClose(400, socket, "oops", "X-A: 1\r\nX-B: bad\x01\r\n");
    const std::string text = pipe.read();
    EXPECT_TRUE(text.ends_with("Content-Length: 4\r\nX-Content-Type-Options: nosniff\r\nX-A: 1\r\n"
                               "Connection: close\r\n\r\noops"))
        << text;
    EXPECT_TRUE(capture.contains("Not adding HTTP header field with an invalid byte in it: [X-B: bad\x01]"));
    EXPECT_TRUE(socket->isShutdownSignalled());
    EXPECT_TRUE(socket->isIgnoringInput());
}

TEST(HttpResponseTest, SendAndShutdownWritesTheResponseAndClosesAfterwards)
{
    PipeEnds pipe;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    http::Response response(200);
    response.setBody("done", "text/plain");
    EXPECT_TRUE(socket->sendAndShutdown(response));
    const std::string text = pipe.read();
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n"));
    // The response never set this field; sendAndShutdown adds it.
    EXPECT_NE(std::string::npos, text.find("\r\nConnection: close\r\n"));
    EXPECT_TRUE(text.ends_with("\r\n\r\ndone"));
    EXPECT_TRUE(socket->isShutdownSignalled());
}
