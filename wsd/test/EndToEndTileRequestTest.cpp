// One page's huge tile requests against the other views of its document,
// through the whole server with real kits on the stand-in office core.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "wsd/test/EndToEndFixture.hpp"
#include "wsd/test/TileTestUtil.hpp"

namespace
{
/// A "tilecombine" of count tiles at distinct places of the page's view.
std::string manyTiles(Page& page, std::size_t count)
{
    const std::string canonical = TileTest::field(page.find("canonicalidchange:"), "canonicalid");
    EXPECT_FALSE(canonical.empty());
    std::string xs, ys;
    for (std::size_t i = 0; i < count; ++i)
    {
        xs += (i ? "," : "") + std::to_string(i % 300 * 3840);
        ys += (i ? "," : "") + std::to_string(i / 300 * 3840);
    }
    return "tilecombine nviewid=" + canonical + " part=0 width=256 height=256 tileposx=" + xs + " tileposy=" + ys
           + " tilewidth=3840 tileheight=3840";
}
} // namespace

TEST_F(EndToEndTest, HugeTileRequestsOfOnePageLeaveTheOtherPagesAnsweredAtOnce)
{
    const std::string url = writeDocument("huge.odt", "Hello\nWorld");
    auto greedy = openLoadedPage(url, 1);
    auto other = openLoadedPage(url, 2);

    // The most one request is served (a screen's grid of 256-pixel tiles), then far more.
    greedy->send(manyTiles(*greedy, 66 * 66));
    greedy->send(manyTiles(*greedy, 20000));
    greedy->send(manyTiles(*greedy, 80000));

    const auto asked = std::chrono::steady_clock::now();
    other->send("ping");
    EXPECT_FALSE(other->await("pong ", std::chrono::seconds(1)).empty()) << other->describe();
    const auto ponged = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(ponged, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(ponged).count() << " ms";

    const auto typed = std::chrono::steady_clock::now();
    other->send("key type=input char=97 key=0");
    EXPECT_FALSE(other->await("invalidatetiles:", std::chrono::seconds(2)).empty()) << other->describe();
    const auto invalidated = std::chrono::steady_clock::now() - typed;
    EXPECT_LT(invalidated, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(invalidated).count() << " ms";

    // The greedy page is told which requests were too large.
    EXPECT_FALSE(greedy->await("error: cmd=tile kind=invalid errordetail=too%20many%20tiles:%2020000").empty());
    EXPECT_FALSE(greedy->await("error: cmd=tile kind=invalid errordetail=too%20many%20tiles:%2080000").empty());
    greedy->close();
    other->close();
}
