// Window painting with its " nopng" cache, window resizing, and area
// pictures, against the stand-in core.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "common/test/PngDecode.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Calls = std::vector<std::string>;

using Image = DecodedPng;

/// One "windowpaint:" reply taken apart.
struct WindowPaint
{
    std::string header; ///< without " nopng" or the line feed
    bool png = false;
    Image image;
};

// Loads a text document for each test. A test sends a command line through paint(), then reads the
// arguments the core received with paintArgs(); both look only at what was recorded since the last
// clear().
class WindowHandlerTest : public testing::Test, protected SessionFixture
{
protected:
    WindowHandlerTest() { load("dialog.odt", "text"); }

    /// Paints and returns the one reply it sent.
    WindowPaint paint(const std::string& line)
    {
        // Frames from an earlier paint would otherwise be counted in the check for exactly one
        // reply, and paintArgs() would see the earlier call too.
        clear();
        EXPECT_TRUE(session->renderWindow(tokens(line))) << line;
        EXPECT_EQ(1u, docs.frames.size()) << line;
        WindowPaint reply;
        // A failed EXPECT does not stop the function, so the empty case has to return before
        // back() is called on an empty list.
        if (docs.frames.empty())
            return reply;
        const RecordingDocManager::Frame& frame = docs.frames.back();
        // The prefix names the session the frame is for. Only its length is used here; a test of
        // another session has to read the frame itself.
        const std::string message = frame.data.substr(std::string("client-s1 ").size());
        // The first line feed ends the header. Searching from the front matters, because the PNG
        // signature itself contains line feeds.
        const std::size_t newline = message.find('\n');
        if (newline == std::string::npos)
        {
            EXPECT_EQ(WSOpCode::Text, frame.opCode);
            EXPECT_TRUE(message.ends_with(" nopng")) << message;
            // Six characters are the length of " nopng". With them cut off, the header of a cached
            // reply can be compared directly with the one sent along with the image.
            reply.header = message.substr(0, message.size() - 6);
            return reply;
        }
        EXPECT_EQ(WSOpCode::Binary, frame.opCode);
        reply.header = message.substr(0, newline);
        reply.png = true;
        reply.image = decodePng(message.data() + newline + 1, message.size() - newline - 1);
        EXPECT_TRUE(reply.image.ok);
        return reply;
    }

    std::vector<std::string> paintArgs() const
    {
        const auto painted = callsOf("paintWindow");
        EXPECT_EQ(1u, painted.size());
        if (painted.empty())
            return {};
        std::vector<std::string> args = painted[0];
        // The address differs between runs, so it cannot be compared. What stays is window id, x,
        // y, width, height, scale and view.
        args.erase(args.begin() + 1); // the buffer's address
        return args;
    }

    // The hash is the last field of the header, so everything behind " hash=" belongs to it.
    // Callers must pass a header that has the field.
    static std::string hashOf(const std::string& header) { return header.substr(header.rfind(" hash=") + 6); }
};
} // namespace

TEST_F(WindowHandlerTest, OnlyAWindowIdPaintsTheDefaultArea)
{
    LogCapture capture("warning");
    const WindowPaint reply = paint("paintwindow 5");
    EXPECT_EQ((std::vector<std::string>{ "5", "0", "0", "800", "600", "1", "0" }), paintArgs());
    EXPECT_TRUE(capture.contains("windowpaint command doesn't specify a rectangle= attribute."));
    EXPECT_TRUE(reply.png);
    // The hash is copied from the reply, so this checks the fields around it and their order, not
    // the hash value.
    EXPECT_EQ("windowpaint: id=5 width=800 height=600 hash=" + hashOf(reply.header), reply.header);
    EXPECT_EQ(800u, reply.image.width);
    EXPECT_EQ(600u, reply.image.height);
}

TEST_F(WindowHandlerTest, RectangleAndScaleAreReadAndEchoed)
{
    struct Case
    {
        std::string line;
        std::vector<std::string> args; ///< window id, x, y, width, height, scale, view
        // The part of the header between the height and the hash. A rectangle that could not be
        // used, such as "undefined" or "1,2,3", is still echoed as it came, although the default
        // area is painted.
        std::string echo;
        bool warns;
    };
    // Empty fields between commas are skipped, so "1,,2,3,,4" gives 1, 2, 3, 4. Text without
    // digits counts as 0 and trailing text is dropped: "x,5,16px,9" gives 0, 5, 16, 9. A scale of
    // 0 or below falls back to 1, and a window id of -1 wraps to 4294967295.
    const std::vector<Case> cases = {
        { "paintwindow 7 rectangle=10,20,30,40 dpiscale=2", { "7", "10", "20", "30", "40", "2", "0" },
          " rectangle=10,20,30,40", false },
        { "paintwindow 7 rectangle=undefined", { "7", "0", "0", "800", "600", "1", "0" }, " rectangle=undefined", true },
        { "paintwindow 7 rectangle=1,2,3", { "7", "0", "0", "800", "600", "1", "0" }, " rectangle=1,2,3", false },
        { "paintwindow 7 rectangle=1,,2,3,,4", { "7", "1", "2", "3", "4", "1", "0" }, " rectangle=1,,2,3,,4", false },
        { "paintwindow 7 rectangle=x,5,16px,9", { "7", "0", "5", "16", "9", "1", "0" }, " rectangle=x,5,16px,9", false },
        { "paintwindow 7 rectangle=", { "7", "0", "0", "800", "600", "1", "0" }, "", false },
        { "paintwindow 7 area=1,2,3,4", { "7", "0", "0", "800", "600", "1", "0" }, "", true },
        { "paintwindow +8 rectangle=0,0,4,4 dpiscale=0", { "8", "0", "0", "4", "4", "1", "0" }, " rectangle=0,0,4,4", false },
        { "paintwindow 8 rectangle=0,0,4,4 dpiscale=-2", { "8", "0", "0", "4", "4", "1", "0" }, " rectangle=0,0,4,4", false },
        { "paintwindow 8 rectangle=0,0,4,4 scale=3", { "8", "0", "0", "4", "4", "1", "0" }, " rectangle=0,0,4,4", false },
        { "paintwindow -1 rectangle=0,0,4,4", { "4294967295", "0", "0", "4", "4", "1", "0" }, " rectangle=0,0,4,4", false },
    };
    for (const Case& c : cases)
    {
        // Created anew for each case, so that a warning logged by one case is not found by the
        // next.
        LogCapture capture("warning");
        // Several cases paint the same default area of window 7. With the cache emptied, no case
        // depends on an image that an earlier one left there.
        session->pixmapCache.clear();
        const WindowPaint reply = paint(c.line);
        EXPECT_EQ(c.args, paintArgs()) << c.line;
        // Width and height come from the arguments the core was given, so the header has to
        // announce the size that was really painted.
        EXPECT_EQ("windowpaint: id=" + c.args[0] + " width=" + c.args[3] + " height=" + c.args[4] + c.echo +
                      " hash=" + hashOf(reply.header),
                  reply.header)
            << c.line;
        EXPECT_EQ(c.warns, capture.contains("doesn't specify a rectangle= attribute")) << c.line;
    }
}

TEST_F(WindowHandlerTest, SizesOutsideOneTo4096AreDropped)
{
    for (const char* line : { "paintwindow 1 rectangle=0,0,4097,10", "paintwindow 1 rectangle=0,0,10,0",
                              "paintwindow 1 rectangle=0,0,-5,10", "paintwindow 1 rectangle=0,0,10,4097" })
    {
        LogCapture capture("warning");
        clear();
        // A refused size still counts as a handled command: the result is true, and the log is the
        // only place where the refusal shows.
        EXPECT_TRUE(session->renderWindow(tokens(line))) << line;
        EXPECT_TRUE(docs.frames.empty()) << line;
        EXPECT_TRUE(callsOf("paintWindow").empty()) << line;
        EXPECT_TRUE(capture.contains("paintwindow: rejecting invalid dimensions ")) << line;
    }
    // Refused requests must not take up room in the image cache.
    EXPECT_TRUE(session->pixmapCache.empty());

    // The upper limit itself is accepted; 4097 in the list above is the first width beyond it.
    const WindowPaint wide = paint("paintwindow 1 rectangle=0,0,4096,1");
    EXPECT_EQ(4096u, wide.image.width);
}

TEST_F(WindowHandlerTest, BadNumbersLeaveTheHandler)
{
    struct Case
    {
        const char* line;
        const char* what;
    };
    // 4294967296 is one more than a 32-bit unsigned id can hold and is refused instead of wrapping
    // to 0. The scale is parsed strictly as well, unlike the numbers of a rectangle, where text
    // counts as 0.
    for (const Case& c : { Case{ "paintwindow abc", "invalid stoul argument" },
                           Case{ "paintwindow 4294967296", "stoul argument out of range" },
                           Case{ "paintwindow 1 rectangle=0,0,4,4 dpiscale=big", "invalid stod argument" },
                           Case{ "paintwindow 1 rectangle=0,0,4,4 dpiscale=1e999", "stod argument out of range" },
                           Case{ "resizewindow x size=1,2", "invalid stoul argument" } })
    {
        clear();
        try
        {
            if (std::string(c.line).starts_with("paint"))
                session->renderWindow(tokens(c.line));
            else
                session->resizeWindow(tokens(c.line));
            ADD_FAILURE() << "no exception for " << c.line;
        }
        catch (const std::exception& exc)
        {
            EXPECT_STREQ(c.what, exc.what()) << c.line;
        }
        // The numbers are parsed before the core is called, so a throwing command leaves no trace:
        // no reply, no paint and no switch of view.
        EXPECT_TRUE(docs.frames.empty()) << c.line;
        EXPECT_TRUE(calls().empty()) << c.line;
    }
}

TEST_F(WindowHandlerTest, AnUnchangedWindowIsSentOnce)
{
    const WindowPaint first = paint("paintwindow 3 rectangle=0,0,64,32");
    const WindowPaint second = paint("paintwindow 3 rectangle=0,0,64,32");
    EXPECT_TRUE(first.png);
    EXPECT_FALSE(second.png);
    EXPECT_EQ(first.header, second.header);
    // paint() clears the recorded calls first, so this one call belongs to the second request. The
    // cache saves sending the image, not painting it.
    EXPECT_EQ(1u, callsOf("paintWindow").size()) << "painted again to compare";

    // Shifting the area by 8 pixels shows other content at the same size, so the hash has to
    // follow the pixels and not just the window and its dimensions.
    const WindowPaint moved = paint("paintwindow 3 rectangle=8,0,64,32");
    EXPECT_TRUE(moved.png);
    EXPECT_NE(hashOf(first.header), hashOf(moved.header));
}

TEST_F(WindowHandlerTest, TheSameImageHasAnotherHashInAnotherView)
{
    const WindowPaint mine = paint("paintwindow 3 rectangle=0,0,64,32");
    // Shares the document manager with the first session, so its frames land in the same list, but
    // it has a cache and a view id of its own.
    const auto other = std::make_shared<ChildSession>(nullptr, "s2", "jail-7", "", &docs);
    other->viewId = 1;
    clear();
    EXPECT_TRUE(other->renderWindow(tokens("paintwindow 3 rectangle=0,0,64,32")));
    ASSERT_EQ(1u, docs.frames.size());
    const std::string reply = docs.frames[0].data;
    EXPECT_EQ(WSOpCode::Binary, docs.frames[0].opCode) << "the other view's cache is its own";
    const std::string header = reply.substr(0, reply.find('\n'));
    // The first session has view 0 and this one view 1, so equal pixels give hashes exactly 1
    // apart. The session prefix still in this header does no harm, as hashOf() reads from the end.
    EXPECT_EQ(std::stoull(hashOf(mine.header)) + 1, std::stoull(hashOf(header))) << "the view id is added";
}

TEST_F(WindowHandlerTest, TheCacheKeepsTheHundredMostRecentImages)
{
    // Each width is another image.
    auto line = [](int width) { return "paintwindow 2 rectangle=0,0," + std::to_string(width) + ",1"; };
    // Fills the cache exactly to its limit; width 1 is now the oldest image and width 100 the
    // newest.
    for (int width = 1; width <= 100; ++width)
        ASSERT_TRUE(paint(line(width)).png) << width;
    EXPECT_EQ(100u, session->pixmapCache.size());

    // A hit has to move the image to the front. After it width 2 is the oldest, so 101 evicts 2,
    // sending 2 again evicts 3, and sending 3 again evicts 4, while 1 and 101 stay.
    EXPECT_FALSE(paint(line(1)).png) << "still cached, and now the most recent";
    EXPECT_TRUE(paint(line(101)).png);
    EXPECT_EQ(100u, session->pixmapCache.size());
    EXPECT_FALSE(paint(line(1)).png) << "width 2 was the oldest, not width 1";
    EXPECT_TRUE(paint(line(2)).png) << "evicted, so sent again";
    EXPECT_TRUE(paint(line(3)).png) << "evicted by width 2";
    EXPECT_FALSE(paint(line(101)).png);
    EXPECT_EQ(100u, session->pixmapCache.size());
}

TEST_F(WindowHandlerTest, ResizeWindowNeedsTwoNumbers)
{
    struct Case
    {
        const char* line;
        const char* resize; ///< null: not resized
    };
    // Exactly two numbers are needed after empty fields are skipped. Their values are not checked
    // here: "w,-2" reaches the core as 0 and -2.
    for (const Case& c : { Case{ "resizewindow 3 size=100,200", "resizeCoreWindow 3 100 200" },
                           Case{ "resizewindow 3 size=100,,200", "resizeCoreWindow 3 100 200" },
                           Case{ "resizewindow 3 size=w,-2", "resizeCoreWindow 3 0 -2" },
                           Case{ "resizewindow 3 size=100", nullptr }, Case{ "resizewindow 3 size=1,2,3", nullptr },
                           Case{ "resizewindow 3 width=1,2", nullptr }, Case{ "resizewindow 3", nullptr } })
    {
        LogCapture capture("warning");
        clear();
        EXPECT_TRUE(session->resizeWindow(tokens(c.line))) << c.line;
        // The view is switched before the size is looked at, so this call is recorded for refused
        // commands as well.
        Calls expected{ "switchToView 0" };
        if (c.resize)
            expected.push_back(c.resize);
        EXPECT_EQ(expected, calls()) << c.line;
        EXPECT_EQ(c.resize == nullptr,
                  capture.contains("resizewindow command doesn't specify sensible size= attribute."))
            << c.line;
        EXPECT_TRUE(docs.frames.empty()) << c.line;
    }
}

TEST_F(WindowHandlerTest, AreaPictureHasTheCanvasSizeAndStaysTransparentWhereUnpainted)
{
    // The PNG is appended to what the caller already has in the buffer. The two letters must
    // survive, and decoding starts behind them.
    std::vector<char> output{ 'h', 'i' };
    ASSERT_TRUE(session->renderTileToPng(64, 32, -900000, -900000, 1000, 500, "", false, output));
    ASSERT_EQ('h', output[0]);
    ASSERT_EQ('i', output[1]);
    const Image image = decodePng(output.data() + 2, output.size() - 2);
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(64u, image.width);
    EXPECT_EQ(32u, image.height);
    EXPECT_EQ(std::vector<unsigned char>(64 * 32 * 4, 0), image.rgba);

    const auto painted = callsOf("paintTileArea");
    ASSERT_EQ(1u, painted.size());
    EXPECT_EQ((std::vector<std::string>{ "64", "32", "-900000", "-900000", "1000", "500" }),
              std::vector<std::string>(painted[0].begin() + 1, painted[0].end()));
    EXPECT_EQ(1u, callsOf("tileMode").size());
    EXPECT_TRUE(callsOf("switchToView").empty()) << "paints in the view that is current";
}

TEST_F(WindowHandlerTest, AreaPictureOfANamedPart)
{
    load("deck.odp", "Hello there\n\f\n");
    std::vector<char> current;
    // The picture of the current part, kept to show that the named part below gives a different
    // one.
    ASSERT_TRUE(session->renderTileToPng(120, 90, 0, 0, 12000, 9000, "", false, current));
    clear();

    std::vector<char> second;
    ASSERT_TRUE(session->renderTileToPng(120, 90, 0, 0, 12000, 9000, "1", true, second));
    const auto painted = callsOf("paintPartTile");
    ASSERT_EQ(1u, painted.size());
    // The first value is the buffer size, 120 * 90 * 4 = 43200 bytes, followed by the requested
    // part.
    EXPECT_EQ((std::vector<std::string>{ std::to_string(120 * 90 * 4), "1", "0", "120", "90", "0", "0", "12000",
                                         "9000", "true" }),
              std::vector<std::string>(painted[0].begin() + 1, painted[0].end()));
    EXPECT_EQ("0", docs.document->currentPart()) << "the current part is not changed";
    EXPECT_NE(current, second);

    std::vector<char> nothing;
    // A negative width is refused with false, and nothing is appended to the output.
    EXPECT_FALSE(session->renderTileToPng(-1, 90, 0, 0, 12000, 9000, "", false, nothing));
    EXPECT_TRUE(nothing.empty());
}

TEST_F(WindowHandlerTest, ABadWindowIdCostsOnlyItsMessage)
{
    session->isDocLoaded = true;
    LogCapture capture("error");
    // The id is read up to the first character that is no digit, so "12x3y" is handled as window
    // 12.
    const std::string line = "paintwindow 12x3y rectangle=0,0,4,4";
    clear();
    session->handleMessage(std::vector<char>(line.begin(), line.end()));
    ASSERT_EQ(1u, docs.frames.size()) << "trailing text after the digits is ignored";

    const std::string bad = "paintwindow x1";
    clear();
    // The exception that leaves the handler when it is called directly is caught in
    // handleMessage() and logged. If it got out, this call would end the test.
    session->handleMessage(std::vector<char>(bad.begin(), bad.end()));
    EXPECT_TRUE(docs.frames.empty());
    EXPECT_TRUE(callsOf("paintWindow").empty());
    EXPECT_TRUE(capture.contains("invalid stoul argument"));
}
