/*
 * Feeds media requests into a web view and checks the answers that the handler from
 * mediaRequestHandler() gives. The fixture registers a document broker under the document's key in
 * the global DocBrokers; a request names that document in WOPISrc and a medium in Tag, and the
 * medium's JSON leads to a file in a temporary folder. Three results are told apart: a file answer
 * (200, 206 or 416), a 404, and no answer at all. The tests cover byte ranges, the choice of path
 * and document, refused media and failing web view calls.
 */
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <Poco/URI.h>

#include "common/MediaHost.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/FileStream.hpp"
#include "windows/nimb/MediaRequests.hpp"
#include "windows/nimb/test/MediaFiles.hpp"
#include "windows/nimb/test/WebViewFixture.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"

using namespace Platform;

namespace
{
const std::string MediaOrigin = std::string("https://") + MediaHost::Name;
const std::string DocumentUri = "file:///C:/docs/a.odp";

std::string mediaUrl(const std::string& path, const std::string& wopiSrc, const std::string& tag)
{
    std::string encoded;
    Poco::URI::encode(wopiSrc, ":/?#[]@!$&'()*+,;=", encoded);
    return MediaOrigin + path + "?WOPISrc=" + encoded + "&Tag=" + tag + "&ServerId=1&ViewId=0";
}

class MediaRequestsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ComPtr<ICoreWebView2_22> webView22;
        ComPtr<ICoreWebView2>(_view.webView()).As(&webView22);
        // The web view raises WebResourceRequested only for URLs that match a filter, so the app
        // scheme and the media origin each need one before a request can reach the handler.
        webView22->AddWebResourceRequestedFilterWithRequestSourceKinds(u"mirl://*", 0, 0);
        webView22->AddWebResourceRequestedFilterWithRequestSourceKinds(Util::utf8ToWide(MediaOrigin + "/*").c_str(),
                                                                       0, 0);
        EventRegistrationToken token;
        _view.webView()->add_WebResourceRequested(
            mediaRequestHandler(ComPtr<ICoreWebView2Environment>(_view.environment())).Get(), &token);

        // The key is derived from the URI in the same way as for a real document; a broker stored
        // under another key would not be found from the WOPISrc of a request.
        const std::string key = RequestDetails::getDocKey(RequestDetails::sanitizeURI(DocumentUri));
        _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, DocumentUri, Poco::URI(DocumentUri),
                                         key, "", 1);
        // DocBrokers is shared by the whole process, so it is changed under its mutex here and in
        // TearDown(), which takes the entry out again before the next test.
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        DocBrokers[key] = _broker;
    }

    void TearDown() override
    {
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        DocBrokers.erase(_broker->getDocKey());
    }

    /// Registers a medium whose "url" (and "str" when given) name local files.
    void addMedia(const std::string& tag, const std::string& url, const std::string& str = {})
    {
        // The JSON is joined from plain strings, so tag and paths must hold no quotes or
        // backslashes. Without str the member is absent, not empty.
        std::string json = R"({"id":")" + tag + R"(","url":")" + url + '"';
        if (!str.empty())
            json += R"(,"str":")" + str + '"';
        _broker->addEmbeddedMedia(tag, json + '}');
    }

    // Without a range no Range header is sent at all, which is a different case from a header with
    // an unusable value.
    WebResourceOutcome request(const std::string& url, std::optional<std::string> range = std::nullopt)
    {
        std::vector<std::pair<std::u16string, std::u16string>> headers;
        if (range)
            headers.emplace_back(u"Range", Util::utf8ToWide(*range));
        return feedWebResourceRequest(_view.viewId(), Util::utf8ToWide(url), u"GET", headers);
    }

    WebViewFixture _view;
    MediaFolder _folder;
    std::shared_ptr<DocumentBroker> _broker;
};
} // namespace

TEST_F(MediaRequestsTest, RangesOfAFile)
{
    // Header blocks are compared as whole strings, so the order of the lines counts as well as
    // their values.
    const std::u16string common =
        u"Content-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\nAccept-Ranges: bytes\r\n"
        u"Cache-Control: no-store\r\n";
    // Begins the headers of a 416, which carry no Content-Type and announce an empty body.
    const std::u16string refused = u"Access-Control-Allow-Origin: *\r\nContent-Length: 0\r\n";
    struct Case
    {
        std::size_t fileSize;
        std::optional<std::string> range;
        int status;
        std::u16string headers; // after the common lines for 200 and 206
        std::size_t first; // bytes expected in the body
        std::size_t count;
    };
    // A suffix range counts from the end: "-300" of 1000 bytes starts at 1000 - 300 = 700, and
    // "-5000" is cut to the whole file. An end past the file is cut to 999. The open range of the
    // 10485760-byte file is answered with its first 4194304 bytes, and Content-Range tells the
    // full size so that the rest can be asked for. A start at or past the end, several ranges,
    // malformed text and numbers too large to hold give 416. An empty file has no satisfiable
    // range, yet gives 200 when none is asked for.
    const Case cases[] = {
        {1000, std::nullopt, 200, u"Content-Length: 1000\r\n", 0, 1000},
        {10485760, "bytes=0-", 206, u"Content-Range: bytes 0-4194303/10485760\r\nContent-Length: 4194304\r\n", 0,
         4194304},
        {1000, "bytes=100-199", 206, u"Content-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n", 100, 100},
        {1000, "bytes=0-0", 206, u"Content-Range: bytes 0-0/1000\r\nContent-Length: 1\r\n", 0, 1},
        {1000, "bytes=500-99999999999", 206, u"Content-Range: bytes 500-999/1000\r\nContent-Length: 500\r\n", 500,
         500},
        {1000, "bytes=-300", 206, u"Content-Range: bytes 700-999/1000\r\nContent-Length: 300\r\n", 700, 300},
        {1000, "bytes=-5000", 206, u"Content-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n", 0, 1000},
        {1000, "bytes=999-", 206, u"Content-Range: bytes 999-999/1000\r\nContent-Length: 1\r\n", 999, 1},
        {1000, "bytes=1000-", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=5-4", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=0-99,200-299", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "Bytes=0-", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes= 0-", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=-", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=-0", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=x-", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=1-+5", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=100000000000000000000-", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {1000, "bytes=0-100000000000000000000", 416, u"Content-Range: bytes */1000\r\n", 0, 0},
        {0, "bytes=0-", 416, u"Content-Range: bytes */0\r\n", 0, 0},
        {0, "bytes=-5", 416, u"Content-Range: bytes */0\r\n", 0, 0},
        {0, std::nullopt, 200, u"Content-Length: 0\r\n", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.range.value_or("(none)") + " of " + std::to_string(c.fileSize));
        // File and tag are named after the size, so cases of equal size write the same file with
        // the same bytes again and register the same tag again.
        const std::string name = "f" + std::to_string(c.fileSize);
        const std::string contents = pattern(c.fileSize);
        addMedia(name, "file://" + _folder.write(name, contents));
        const WebResourceOutcome outcome = request(mediaUrl("/media", DocumentUri, name), c.range);
        ASSERT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.reason, c.status == 200   ? u"OK"
                                  : c.status == 206 ? u"Partial Content"
                                                    : u"Range Not Satisfiable");
        EXPECT_EQ(outcome.headers, (c.status == 416 ? refused : common) + c.headers);
        // Compared inside EXPECT_TRUE, so a mismatch does not print bodies of up to 4194304 bytes.
        EXPECT_TRUE(outcome.body == contents.substr(c.first, c.count));
    }
}

TEST_F(MediaRequestsTest, PathsChooseTheMemberAndTheType)
{
    const std::string media = _folder.write("clip.mp4", "video");
    const std::string track = _folder.write("clip.vtt", "WEBVTT");
    // One medium with two different files, so the body shows which member the path picked: "url"
    // for the media paths, "str" for the vtt ones.
    addMedia("m1", "file://" + media, "file://" + track);
    struct Case
    {
        std::string url;
        bool answered;
        std::string body;
        std::u16string type;
    };
    const Case cases[] = {
        {mediaUrl("/media", DocumentUri, "m1"), true, "video", u"application/octet-stream"},
        {mediaUrl("/mediavtt", DocumentUri, "m1"), true, "WEBVTT", u"text/vtt"},
        {"mirl://app" + mediaUrl("/mirl/media", DocumentUri, "m1").substr(MediaOrigin.size()), true, "video",
         u"application/octet-stream"},
        {"mirl://app" + mediaUrl("/mirl/mediavtt", DocumentUri, "m1").substr(MediaOrigin.size()), true, "WEBVTT",
         u"text/vtt"},
        {mediaUrl("/Media", DocumentUri, "m1"), false, "", u""},
        {mediaUrl("/media/", DocumentUri, "m1"), false, "", u""},
        {MediaOrigin + "/media?Tag=m1", false, "", u""},
        {MediaOrigin + "/media?Tag=&WOPISrc=" + DocumentUri, false, "", u""},
        {mediaUrl("/media", "file:///C:/docs/other.odp", "m1"), false, "", u""},
        // Two slashes before the drive letter name the same document.
        {mediaUrl("/media", "file://C:/docs/a.odp", "m1"), true, "video", u"application/octet-stream"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        const WebResourceOutcome outcome = request(c.url);
        // Holds for the unanswered cases too: they did reach the handler, which left them alone.
        EXPECT_TRUE(outcome.filtered);
        ASSERT_EQ(outcome.answered, c.answered);
        if (!c.answered)
            continue;
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, c.body);
        EXPECT_TRUE(outcome.headers.starts_with(u"Content-Type: " + c.type + u"\r\n"));
    }
}

// Unlike an unknown path or document, a medium that cannot be served is answered, with an empty
// 404.
TEST_F(MediaRequestsTest, RefusedRequestsGetNotFound)
{
    // The file lies outside the temporary folder.
    addMedia("outside", "file:///etc/hostname");
    addMedia("missing", "file://" + (_folder.path / "gone.mp4").string());
    addMedia("web", "https://example.invalid/x.mp4");
    LogCapture log("debug");
    // The medium "web" fails twice over: its "url" is no local file, and it has no "str" for the
    // vtt path to find.
    for (const std::string& url : {mediaUrl("/media", DocumentUri, "outside"), mediaUrl("/media", DocumentUri, "missing"),
                                   mediaUrl("/media", DocumentUri, "web"), mediaUrl("/media", DocumentUri, "unknown"),
                                   mediaUrl("/mediavtt", DocumentUri, "web"),
                                   // the document URI has no path: not a document at all
                                   mediaUrl("/media", "file://host", "m1")})
    {
        SCOPED_TRACE(url);
        const WebResourceOutcome outcome = request(url);
        ASSERT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.status, 404);
        EXPECT_EQ(outcome.reason, u"Not Found");
        EXPECT_EQ(outcome.headers, u"Access-Control-Allow-Origin: *\r\nContent-Length: 0\r\n");
        EXPECT_EQ(outcome.body, "");
    }
    EXPECT_TRUE(log.contains("No media path for tag [unknown] field [url]"));
    EXPECT_TRUE(log.contains("Invalid WOPISrc [file://host]"));
}

// A failing web view call must cost one request and no more: the last request here succeeds with
// the same handler and medium.
TEST_F(MediaRequestsTest, FailedResponsesAreLoggedAndLeftUnanswered)
{
    addMedia("m1", "file://" + _folder.write("clip.mp4", "video"));
    LogCapture log("error");
    // An armed failure hits a single call. The next request gets past this step and fails at
    // put_Response instead, and the third one is answered.
    failCall("CreateWebResourceResponse");
    EXPECT_FALSE(request(mediaUrl("/media", DocumentUri, "m1")).answered);
    EXPECT_TRUE(log.contains("CreateWebResourceResponse() failed"));
    failCall("put_Response");
    EXPECT_FALSE(request(mediaUrl("/media", DocumentUri, "m1")).answered);
    EXPECT_TRUE(log.contains("put_Response() failed"));
    EXPECT_TRUE(request(mediaUrl("/media", DocumentUri, "m1")).answered);
}
