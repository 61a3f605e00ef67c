/*
 * Checks how a session renders a slide for getslide: it begins rendering in the core, sends each
 * layer as a binary frame, ends rendering, and closes with a text line that says success or fail.
 * A layer with pixels is a JSON header line followed by a zstd frame; a placeholder is JSON alone.
 * The helpers split these messages, so the tests can unpack the pixels and work out the checksum
 * again. The later tests cover bad options, the size cap and a connection that fails while
 * sending.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "common/SpookyHash.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
const std::string Slides = "First slide\n\f\nSecond slide\n\f\nThird slide\n";
const std::string Success = "sliderenderingcomplete: {\"status\": \"success\"}";
const std::string Fail = "sliderenderingcomplete: {\"status\": \"fail\"}";
const std::string Syntax = "error: cmd=getslide kind=syntax";

struct SlideFixture : SessionFixture
{
    SlideFixture()
        : SessionFixture("deck.odp", Slides)
    {
    }

    bool render(const std::string& line) { return session->renderSlide(tokens(line)); }

    /// Every frame without its "client-s1 " prefix, binary ones as they came.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> result;
        for (const auto& frame : docs.frames)
            result.push_back(frame.data.substr(std::string("client-s1 ").size()));
        return result;
    }
};

/// The pixels of a "zstdslidelayer: " message.
std::vector<unsigned char> layerPixels(const std::string& message)
{
    // The compressed bytes begin right after the first newline. The vector is sized from the
    // length stored in the zstd frame, so the sender has to store it there: zstd reports an
    // unknown length as a huge number, and the vector would throw.
    const std::size_t start = message.find('\n') + 1;
    const unsigned long long size = ZSTD_getFrameContentSize(message.data() + start, message.size() - start);
    std::vector<unsigned char> pixels(size);
    const std::size_t got = ZSTD_decompress(pixels.data(), pixels.size(), message.data() + start, message.size() - start);
    EXPECT_FALSE(ZSTD_isError(got));
    return pixels;
}

// A message without a newline, such as a placeholder, comes back whole, because find then gives
// npos.
std::string header(const std::string& message) { return message.substr(0, message.find('\n')); }
} // namespace

TEST(ChildSessionSlidesTest, LayersGoOutInOrderBeforeTheCompletionLine)
{
    SlideFixture f;
    // The view id is added to the checksum, so zero leaves the plain hash to compare with.
    f.session->viewId = 0;
    ASSERT_TRUE(f.render("getslide hash=h1 part=1 width=80 height=60"));

    const std::vector<std::string> sent = f.sent();
    ASSERT_EQ(3u, sent.size());
    const std::vector<unsigned char> pixels = layerPixels(sent[0]);
    ASSERT_EQ(80u * 60 * 4, pixels.size());
    // Both values are seeds on the way in and results on the way out, so they must be set again
    // before each hash. The checksum uses the first one only.
    uint64_t hash1 = 1073741789;
    uint64_t hash2 = 1073741789;
    SpookyHash::hash128(pixels.data(), pixels.size(), &hash1, &hash2);
    EXPECT_EQ("zstdslidelayer: {\"cacheKey\":\"hash=h1 part=1 width=80 height=60\",\"content\":{\"checksum\":\"" +
                  std::to_string(hash1) +
                  "\",\"type\":\"zstd\"},\"group\":\"DrawPage\",\"height\":60,\"index\":0,\"isCompressed\":false,"
                  "\"slideHash\":\"h1\",\"type\":\"bitmap\",\"width\":80}",
              header(sent[0]));
    EXPECT_EQ("slidelayer: {\"cacheKey\":\"hash=h1 part=1 width=80 height=60\",\"content\":{},\"group\":"
              "\"MasterPage\",\"index\":0,\"isCompressed\":false,\"slideHash\":\"h1\",\"type\":\"placeholder\"}",
              sent[1]);
    EXPECT_EQ(Success, sent[2]);
    // The placeholder carries no pixels but still goes out as a binary frame; only the closing
    // line is text.
    EXPECT_EQ(WSOpCode::Binary, f.docs.frames[0].opCode);
    EXPECT_EQ(WSOpCode::Binary, f.docs.frames[1].opCode);
    EXPECT_EQ(WSOpCode::Text, f.docs.frames[2].opCode);

    // Defaults: background and master page on, ratio 1; no view switch.
    const std::vector<std::string> calls = f.calls();
    // Stops the test here if fewer than two calls were made, as the range begin() + 2 below would
    // run past the end.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{ "getPartIndex 1 0", "beginSlideRendering h1 1 80 60 true true" }),
              std::vector<std::string>(calls.begin(), calls.begin() + 2));
    EXPECT_TRUE(f.calls("switchToView").empty());
    EXPECT_EQ(2u, f.calls("renderSlideLayer").size());
    EXPECT_EQ("endSlideRendering", calls.back());
}

TEST(ChildSessionSlidesTest, OptionsReachTheCoreAndTheLayers)
{
    SlideFixture f;
    f.session->viewId = 3;
    ASSERT_TRUE(f.render("getslide hash=h part=0 width=40 height=30 renderBackground=-1 renderMasterPage=0 "
                         "devicePixelRatio=2.5 compressedLayers=7"));
    // A background value of -1 counts as off, while compressedLayers=7 counts as on.
    EXPECT_EQ(std::vector<std::string>{ "beginSlideRendering h 0 40 30 false false" }, f.calls("beginSlideRendering"));
    const std::vector<std::string> layers = f.calls("renderSlideLayer");
    ASSERT_EQ(1u, layers.size()) << "without the master page the stand-in renders one layer";
    // The buffer is 40 * 30 * 4 = 4800 bytes. The ratio of 2.5 is passed along beside it and does
    // not enlarge it.
    EXPECT_NE(std::string::npos, layers[0].find(" 4800 2.5"));

    const std::vector<std::string> sent = f.sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_NE(std::string::npos, header(sent[0]).find("\"isCompressed\":true"));
    const std::vector<unsigned char> pixels = layerPixels(sent[0]);
    uint64_t hash1 = 1073741789;
    uint64_t hash2 = 1073741789;
    SpookyHash::hash128(pixels.data(), pixels.size(), &hash1, &hash2);
    EXPECT_NE(std::string::npos, header(sent[0]).find("\"checksum\":\"" + std::to_string(hash1 + 3) + "\""))
        << "the checksum adds the view id";
    EXPECT_EQ(Success, sent[1]);
}

TEST(ChildSessionSlidesTest, BgraLayersAreSentAsStraightRgba)
{
    SlideFixture rgba;
    ASSERT_TRUE(rgba.render("getslide hash=h part=0 width=64 height=48 renderMasterPage=0"));
    SlideFixture bgra;
    bgra.core->setTileMode(TOKIT_TILEMODE_BGRA);
    ASSERT_TRUE(bgra.render("getslide hash=h part=0 width=64 height=48 renderMasterPage=0"));

    const std::vector<unsigned char> expected = layerPixels(rgba.sent()[0]);
    const std::vector<unsigned char> converted = layerPixels(bgra.sent()[0]);
    ASSERT_EQ(expected.size(), converted.size());
    int opaque = 0;
    for (std::size_t i = 0; i < expected.size(); i += 4)
    {
        // Partly transparent pixels are skipped, because converting premultiplied colours to
        // straight ones can round. At alpha 0 or 255 all four channels must agree exactly.
        if (expected[i + 3] != 255 && expected[i + 3] != 0)
            continue;
        opaque += expected[i + 3] == 255;
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(expected[i + c], converted[i + c]) << "pixel " << i / 4;
    }
    // Without an opaque pixel the loop could pass on blank pictures, where swapped red and blue
    // would not show.
    EXPECT_GT(opaque, 0);
}

TEST(ChildSessionSlidesTest, BadRequestsGetTheSyntaxErrorThenTheFailureLine)
{
    // Missing, empty, misnamed and zero values are refused, as is part 9 in a deck of three. The
    // syntax error comes first and the failure line still follows, so a client waiting for the end
    // of rendering gets one.
    for (const char* line : {
             "getslide hash=h part=0 width=80",
             "getslide hash= part=0 width=80 height=60",
             "getslide hash=h part= width=80 height=60",
             "getslide hash=h part=9 width=80 height=60",
             "getslide hash=h part=0 width=0 height=60",
             "getslide hash=h part=0 size=80 height=60",
             "getslide hash=h part=0 width=80 height=0",
         })
    {
        SlideFixture f;
        EXPECT_FALSE(f.render(line)) << line;
        EXPECT_EQ((std::vector<std::string>{ Syntax, Fail }), f.sent()) << line;
        EXPECT_TRUE(f.calls("beginSlideRendering").empty()) << line;
    }
}

TEST(ChildSessionSlidesTest, RendererThatCannotStartGivesOnlyTheFailureLine)
{
    SlideFixture f;
    // The line itself is correct, so there is no syntax error, just the closing failure line.
    f.core->failNext("beginSlideRendering", "no renderer");
    EXPECT_FALSE(f.render("getslide hash=h part=0 width=80 height=60"));
    EXPECT_EQ(std::vector<std::string>{ Fail }, f.sent());
    EXPECT_TRUE(f.calls("renderSlideLayer").empty());
}

TEST(ChildSessionSlidesTest, LayersPastTheSizeCapAreRefusedBeforeAnyBuffer)
{
    // The cap is on the area, not on a side: 8192 * 2048 is 16777216 pixels and passes, while 4097
    // * 4096 is 16781312 and fails. For the largest sides the byte count no longer fits a signed
    // 64-bit number, so the check has to allow for that.
    const struct
    {
        const char* size;
        bool rendered;
    } cases[] = {
        { "width=50000 height=50000", false },
        { "width=4097 height=4096", false },
        { "width=2147483647 height=2147483647", false },
        { "width=8192 height=2048", true },
    };
    for (const auto& c : cases)
    {
        SlideFixture f;
        EXPECT_EQ(c.rendered, f.render(std::string("getslide hash=h part=0 ") + c.size)) << c.size;
        EXPECT_EQ(c.rendered ? Success : Fail, f.sent().back()) << c.size;
        EXPECT_EQ(c.rendered, !f.calls("renderSlideLayer").empty()) << c.size;
        // The cap is applied after rendering has begun, so a refused slide must be ended as well,
        // exactly once.
        EXPECT_EQ(1u, f.calls("endSlideRendering").size()) << c.size;
        if (!c.rendered)
        {
            EXPECT_EQ(std::vector<std::string>{ Fail }, f.sent()) << c.size;
        }
    }
}

// std::stoi and std::stod throw on text that is no number and on values out of range, such as
// 99999999999. The handler lets the exception through and sends nothing, so its caller has to deal
// with it. Both exception types derive from std::logic_error, and the text names the function that
// threw.
TEST(ChildSessionSlidesTest, NumbersThatDoNotConvertLeaveTheHandlerWithoutAReply)
{
    const struct
    {
        const char* line;
        const char* what;
    } cases[] = {
        { "getslide hash=h part=0 width=abc height=60", "stoi" },
        { "getslide hash=h part=0 width=80 height=99999999999", "stoi" },
        { "getslide hash=h part=0 width=80 height=60 renderBackground=x", "stoi" },
        { "getslide hash=h part=0 width=80 height=60 1 1 devicePixelRatio=x", "stod" },
    };
    for (const auto& c : cases)
    {
        SlideFixture f;
        try
        {
            f.render(c.line);
            ADD_FAILURE() << "no exception for " << c.line;
        }
        catch (const std::logic_error& exc)
        {
            EXPECT_NE(std::string::npos, std::string(exc.what()).find(c.what)) << c.line;
        }
        EXPECT_TRUE(f.sent().empty()) << c.line;
        EXPECT_TRUE(f.calls("beginSlideRendering").empty()) << c.line;
    }
}

TEST(ChildSessionSlidesTest, RenderingEndsAlsoWhenSendingThrows)
{
    SlideFixture f;
    // Throws on the first layer, in the middle of rendering, when the core has begun a slide and
    // not yet ended it.
    f.docs.onSend = [](WSOpCode opCode)
    {
        if (opCode == WSOpCode::Binary)
            throw std::runtime_error("connection gone");
    };
    EXPECT_THROW(f.render("getslide hash=h part=0 width=80 height=60"), std::runtime_error);
    // The end call has to happen while the exception passes through, or the core would be left
    // with an open slide.
    EXPECT_EQ(std::vector<std::string>{ "endSlideRendering" }, f.calls("endSlideRendering"));
    EXPECT_TRUE(f.sent().empty()) << "no completion line after a failure";

    // The core is free for the next slide.
    f.docs.onSend = nullptr;
    EXPECT_TRUE(f.render("getslide hash=h part=1 width=80 height=60"));
    EXPECT_EQ(Success, f.sent().back());
}
