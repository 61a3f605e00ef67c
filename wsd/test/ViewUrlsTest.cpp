/*
 * Checks the URLs a client session builds for its clipboard and media, and the places where it
 * writes them into content bound for the page: SVG image references, copied HTML and presentation
 * info. Expected URLs come from the same session's keys and builder methods, so the tests compare
 * shapes without fixing any key. Most tests join a session through the fixture, feed it kit
 * messages or call its processing methods directly, then look at the result, the lines sent to the
 * client and the captured log. The view id in the URLs is -1 until a status message brings one, so
 * the order of those steps matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/MediaHost.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "common/Version.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"

namespace
{
using Lines = std::vector<std::string>;
using Poco::JSON::Object;

// Characters to escape on top of those Uri::encode escapes by itself. They include the delimiters
// of a URL, so one URL can sit inside a query value of another without splitting it.
const std::string Reserved = ",/?:@&=+$#";

Object::Ptr parseObject(const std::string& text)
{
    // Poco throws on text that is not JSON and on a top level that is not an object, so bad output
    // ends the test with an exception.
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

/// The element index of array key of object.
Object::Ptr element(const Object::Ptr& object, const std::string& key, std::size_t index)
{
    // Poco gives a null pointer for an absent array, an index past its end or an element that is
    // not an object; using that pointer throws, which fails the test.
    return object->getArray(key)->getObject(static_cast<unsigned>(index));
}
} // namespace

class ViewUrlsTest : public BrokerSessionTest
{
protected:
    // The query shared by clipboard and media URLs. Parameter order is part of the expectation,
    // since callers compare whole strings; media URLs add their MediaKey behind it.
    std::string expectedQuery(int viewId, const std::string& tag) const
    {
        return "?WOPISrc=" + Uri::encode(_uri, Reserved) + "&ServerId=" + Util::getProcessIdentifier() +
               "&ViewId=" + std::to_string(viewId) + "&Tag=" + tag;
    }
};

TEST_F(ViewUrlsTest, ServiceAndMediaUrlShapes)
{
    auto session = join("5");
    // No status has arrived yet, so the URL carries ViewId=-1.
    EXPECT_EQ("mirl:/mirl/clipboard" + expectedQuery(-1, session->getClipboardKey()),
              session->buildClipboardUrl(false));
    EXPECT_TRUE(kit("5", "status: {\"viewid\":3}"));
    const std::string clipboard = "mirl:/mirl/clipboard" + expectedQuery(3, session->getClipboardKey());
    EXPECT_EQ(clipboard, session->buildClipboardUrl(false));
    // The WOPISrc value inside is already encoded, so encoding the whole URL adds a second layer.
    // One decode must take off only that layer and give back the plain URL.
    const std::string encoded = session->buildClipboardUrl(true);
    EXPECT_EQ(Uri::encode(clipboard, Reserved), encoded);
    EXPECT_EQ(std::string::npos, encoded.find_first_of(":/?&="));
    EXPECT_EQ(clipboard, Uri::decode(encoded));

    const std::string key = "&MediaKey=" + session->getMediaKey();
    // The names media and mediavtt go to the media host over https, whereas another name, as
    // below, stays on the service's own address.
    EXPECT_EQ(std::string("https://") + MediaHost::Name + "/mirl/mediavtt" + expectedQuery(3, "m1") + key,
              session->buildMediaUrl("mediavtt", "m1"));
    EXPECT_EQ(std::string("https://") + MediaHost::Name + "/mirl/media" + expectedQuery(3, "m1") + key,
              session->buildMediaUrl("media", "m1"));
    EXPECT_EQ("mirl:/mirl/other" + expectedQuery(3, "m1") + key, session->buildMediaUrl("other", "m1"));
    // The top-level domain .invalid is reserved and never resolves, so a request to this host
    // cannot reach a real server.
    EXPECT_TRUE(std::string(MediaHost::Name).ends_with(".invalid"));
}

TEST_F(ViewUrlsTest, DocumentQueryStaysOutOfUrls)
{
    // The broker and session get the URI with a token in its query, while the expected URL is
    // built from the bare address; equality shows the token is not carried over.
    const Poco::URI withToken(_uri + "?access_token=secret");
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, withToken, "/t", "", 2);
    auto session = std::make_shared<ClientSession>(std::make_shared<ClientRecorder>(), "7", broker, withToken, false,
                                                   RequestDetails(_uri));
    EXPECT_EQ("mirl:/mirl/clipboard" + expectedQuery(-1, session->getClipboardKey()),
              session->buildClipboardUrl(false));
}

TEST_F(ViewUrlsTest, SvgMediaReferencesBecomeMediaUrls)
{
    auto session = join("5");
    // The URL lands in an XML attribute, where a bare & is not allowed, so the expected text holds
    // &amp; between parameters.
    const auto media = [&](const std::string& id)
    { return "src=\"" + Util::replaceAll(session->buildMediaUrl("media", id), "&", "&amp;") + '"'; };
    LogCapture capture("trace");
    const std::string svg = "<svg><image src=\"file:///tmp/a1.png\"/>\n<video src=\"file:///tmp/b2.mp4\"/>"
                            "<image src=\"file:///tmp/noext\"/><x src=\"file:///tmp/q\\\"d.png\"/></svg>";
    EXPECT_EQ("<svg><image " + media("a1") + "/>\n<video " + media("b2") + "/><image " + media("noext") + "/><x " +
                  media("q\\") + "d.png\"/></svg>",
              session->processSVGContent(svg));
    // The records keep their layout; the id and the URL are escaped inside them.
    EXPECT_TRUE(capture.contains(
        R"(Adding embeddedmedia with id [a1]: { "action":"update","id":"a1","url":"file:\/\/\/tmp\/a1.png"})"));
    EXPECT_TRUE(capture.contains(
        R"(Adding embeddedmedia with id [b2]: { "action":"update","id":"b2","url":"file:\/\/\/tmp\/b2.mp4"})"));
    EXPECT_TRUE(capture.contains(R"(Adding embeddedmedia with id [noext]: { "action":"update","id":"noext",)"));
    EXPECT_TRUE(capture.contains(R"(id [q\]: { "action":"update","id":"q\\","url":"file:\/\/\/tmp\/q\\"})"));

    // Inputs with nothing to replace: no reference, text shorter than a reference, another scheme,
    // and two file references whose closing quote never comes.
    for (const std::string& unchanged :
         {std::string("<svg/>"), std::string("short"), std::string("<svg><image src=\"http://x/a.png\"/></svg>"),
          std::string("<svg src=\"file:///tmp/"), std::string("<svg src=\"file:///tmp/a.png/></svg>")})
        EXPECT_EQ(unchanged, session->processSVGContent(unchanged)) << unchanged;
}

TEST_F(ViewUrlsTest, CopiedHtmlCarriesTheClipboardOrigin)
{
    auto session = join("5");
    const std::string origin = session->buildClipboardUrl(true);
    const std::string div = "<div id=\"meta-origin\" data-mirlorigin=\"" + origin + "\">\n";
    // Inside a JSON string the same element needs its quotes escaped and its line break written as
    // the two characters \n.
    const std::string jsonDiv = "<div id=\\\"meta-origin\\\" data-mirlorigin=\\\"" + origin + "\\\">\\n";
    const std::string prefix = "textselectioncontent:\n";
    struct Case
    {
        std::string data;
        std::string expected; // empty: unchanged
    };
    // The checks after the loop reuse entries 1 and 2 by index, so new cases belong at the end.
    // The last entry has no closing body tag: the div is opened and never closed.
    const std::vector<Case> cases = {
        {prefix + "text/plain;charset=utf8\nHello <body>", ""},
        {prefix + "<html><body dir=\"ltr\" title=\"a>b\"><p>Hi</p></body></html>",
         prefix + "<html><body dir=\"ltr\" title=\"a>" + div + "b\"><p>Hi</p></div></body></html>"},
        {prefix + R"({"text/html":"<html><body>Hi</body></html>"})",
         prefix + R"({"text/html":"<html><body>)" + jsonDiv + R"(Hi</div></body></html>"})"},
        {prefix + "<html><p>no body</p></html>", ""},
        {prefix + "<html><body", ""},
        {prefix, ""},
        {"<body>bare</body>", "<body>" + div + "bare</div></body>"},
        {prefix + "<body>open", prefix + "<body>" + div + "open"},
    };
    for (const Case& c : cases)
    {
        // For an unchanged case the returned pointer itself must equal the one passed in; a copy
        // with the same text would fail.
        auto message = kitMessage(c.data);
        const auto result = session->postProcessTextSelection(message);
        if (c.expected.empty())
            EXPECT_EQ(message, result) << c.data;
        else
            EXPECT_EQ(c.expected, std::string(result->text())) << c.data;
    }
    // The JSON form stays valid JSON whose HTML holds the origin.
    const auto json = session->postProcessTextSelection(kitMessage(cases[2].data));
    // The first line is cut off so that only the JSON is parsed. Parsing undoes the escapes, which
    // is why the expected HTML uses div and not jsonDiv.
    const std::string html =
        parseObject(std::string(json->text().substr(prefix.size())))->getValue<std::string>("text/html");
    EXPECT_EQ("<html><body>" + div + "Hi</div></body></html>", html);

    LogCapture capture("debug");
    session->postProcessTextSelection(kitMessage(prefix + "{\"text/html\":\"no body\"}"));
    EXPECT_TRUE(capture.contains("Missing <body> in textselectioncontent/clipboardcontent payload"));
    // Without this the record from the JSON payload would still be there and break the next check,
    // that plain HTML without a body logs no such message.
    capture.clear();
    session->postProcessTextSelection(kitMessage(prefix + "<p>no body</p>"));
    EXPECT_FALSE(capture.contains("Missing <body>"));

    // Through the kit path the page gets the marked HTML.
    EXPECT_TRUE(kit("5", cases[1].data));
    EXPECT_EQ(Lines{cases[1].expected}, fresh(session));
}

TEST_F(ViewUrlsTest, ClipboardKeysStayOutOfEveryLogLine)
{
    // Capturing starts before the join, so lines logged while the session is set up are searched
    // too.
    LogCapture capture("trace");
    auto session = join("5");
    EXPECT_TRUE(kit("5", "status: {\"viewid\":3}"));
    // Rotating leaves two keys to look for, the current and the previous one. The client is still
    // told the new key, as the clipboardkey line below shows.
    session->rotateClipboardKey(true);
    // Copied HTML, on the message's first line and after it, carries the clipboard URL.
    EXPECT_TRUE(kit("5", "textselectioncontent: <html><body>Hi</body></html>"));
    EXPECT_TRUE(kit("5", "textselectioncontent:\n{\"text/html\":\"<html><body>Hi</body></html>\"}"));
    const Lines sent = fresh(session);
    EXPECT_NE(sent.end(), std::find(sent.begin(), sent.end(), "clipboardkey: " + session->getClipboardKey()));
    EXPECT_TRUE(capture.contains("Clipboard key on [5] set to *** last was ***"));
    // Finding this record proves that the step which handles the URL did log, so the search below
    // is not passing on an absent line.
    EXPECT_TRUE(capture.contains("Inject clipboard mirl origin of '"));
    for (const std::string& key : {session->getClipboardKey(), session->getPreviousClipboardKey()})
        for (const std::string& line : capture.lines())
            EXPECT_EQ(std::string::npos, line.find(key)) << line;
}

TEST_F(ViewUrlsTest, PresentationMediaGetTheViewsMediaUrls)
{
    auto session = join("5");
    // Rewriting needs a non-empty id and a file URL, whose scheme matches in any case (FILE: in
    // s1). A clickAction counts only when its action is sound, so s3 keeps its file URL; an
    // interaction without a clickAction is passed over.
    const std::string info = R"({"slides":[{"videos":[{"id":"v1","url":"file:///tmp/v1.mp4"},)"
                             R"({"id":"","url":"file:///tmp/x.mp4"}],)"
                             R"("gifs":[{"id":"g1","url":"file:///tmp/g1.gif","checksum":"abc"}],)"
                             R"("interactions":[{"clickAction":{"action":"sound","id":"s1","sound":"FILE:///tmp/s1.wav"}},)"
                             R"({"clickAction":{"action":"sound","id":"s2","sound":"https://example.invalid/s2.wav"}},)"
                             R"({"clickAction":{"action":"goto","id":"s3","sound":"file:///tmp/s3.wav"}},{"other":1}]}],)"
                             R"("keep":true})";
    LogCapture capture("trace");
    EXPECT_TRUE(kit("5", "presentationinfo: " + info));
    const Lines lines = fresh(session);
    ASSERT_EQ(1u, lines.size());
    ASSERT_TRUE(lines[0].starts_with("presentationinfo: {"));
    const Object::Ptr result = parseObject(lines[0].substr(lines[0].find('{')));
    const Object::Ptr slide = element(result, "slides", 0);
    EXPECT_EQ(session->buildMediaUrl("media", "v1"), element(slide, "videos", 0)->getValue<std::string>("url"));
    EXPECT_EQ("file:///tmp/x.mp4", element(slide, "videos", 1)->getValue<std::string>("url"));
    // A checksum in the entry is appended as Ver, here &Ver=abc.
    EXPECT_EQ(session->buildMediaUrl("media", "g1") + "&Ver=abc",
              element(slide, "gifs", 0)->getValue<std::string>("url"));
    const auto sound = [&](std::size_t index)
    { return element(slide, "interactions", index)->getObject("clickAction")->getValue<std::string>("sound"); };
    EXPECT_EQ(session->buildMediaUrl("media", "s1"), sound(0));
    EXPECT_EQ("https://example.invalid/s2.wav", sound(1));
    EXPECT_EQ("file:///tmp/s3.wav", sound(2));
    EXPECT_TRUE(result->getValue<bool>("keep"));
    EXPECT_TRUE(capture.contains(R"(Adding embeddedmedia with id [v1]: {"id":"v1","url":"file:///tmp/v1.mp4"})"));
    // Gifs are recorded with the type image/gif and sounds with application/octet-stream, while
    // the video record above has no mimeType.
    EXPECT_TRUE(capture.contains(
        R"(Adding embeddedmedia with id [g1]: {"id":"g1","mimeType":"image/gif","url":"file:///tmp/g1.gif"})"));
    EXPECT_TRUE(capture.contains(R"(Adding embeddedmedia with id [s1]: {"id":"s1",)"
                                 R"("mimeType":"application/octet-stream","url":"FILE:///tmp/s1.wav"})"));
    EXPECT_FALSE(capture.contains("id [s2]"));
    EXPECT_FALSE(capture.contains("id [s3]"));
}

TEST_F(ViewUrlsTest, PresentationInfoWithoutMediaOrMalformed)
{
    auto session = join("5");
    // When no URL is replaced the line must arrive exactly as the kit sent it, even if the JSON is
    // broken or a slide is not an object.
    for (const std::string& unchanged :
         {std::string("presentationinfo:"), std::string("presentationinfo: {bad"),
          std::string(R"(presentationinfo: {"slides":[{"videos":[{"id":"","url":"file:///tmp/x.mp4"}]}]})"),
          std::string(R"(presentationinfo: {"slides":[]})"), std::string(R"(presentationinfo: {"slides":[3]})")})
    {
        EXPECT_TRUE(kit("5", unchanged));
        EXPECT_EQ(Lines{unchanged}, fresh(session)) << unchanged;
    }

    // A malformed second slide stops the walk; the first slide's media are still sent.
    LogCapture capture("error");
    EXPECT_TRUE(kit("5", R"(presentationinfo: {"slides":[{"videos":[{"id":"v1","url":"file:///tmp/v1.mp4"}]},7,)"
                         R"({"videos":[{"id":"v3","url":"file:///tmp/v3.mp4"}]}]})"));
    const Lines lines = fresh(session);
    ASSERT_EQ(1u, lines.size());
    const Object::Ptr result = parseObject(lines[0].substr(lines[0].find('{')));
    EXPECT_EQ(session->buildMediaUrl("media", "v1"),
              element(element(result, "slides", 0), "videos", 0)->getValue<std::string>("url"));
    // The walk ended at the 7, so the slide behind it still has its file URL.
    EXPECT_EQ("file:///tmp/v3.mp4", element(element(result, "slides", 2), "videos", 0)->getValue<std::string>("url"));
    EXPECT_TRUE(capture.contains("Failed to rewrite the presentation's media: "));
}
