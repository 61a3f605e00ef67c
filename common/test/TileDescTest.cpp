/*
 * Checks the text form of single tiles and of combined tile sets: parsing key=value words, filling
 * in defaults, rejecting bad values with exact messages, and writing the same text back. A
 * combined set shares view, part, sizes and mode, and has comma-separated lists for positions,
 * versions, image sizes and wire ids, matched to tiles by index. Many single-tile cases append a
 * word to a valid base line, relying on a repeated key overriding the earlier one.
 */
#include <gtest/gtest.h>

#include "common/Exceptions.hpp"
#include "common/StringVector.hpp"
#include "common/TileDesc.hpp"

namespace
{
// Has no ver, id, imgsize, mode or wire ids, so tests can see the defaults and add these keys one
// at a time.
const std::string Base = "tile nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=3840 tilewidth=3840 tileheight=3840";
// Mixed upper and lower case, since a part given in this form has to come back exactly as written.
const std::string Guid = "{0123abcd-89AB-cdef-0123-456789abcdef}";

// Returns the message of the parse error, or a marker when parsing succeeds, so that good and bad
// inputs fit in one table.
std::string errorOf(const std::string& text, bool combined)
{
    try
    {
        if (combined)
            TileCombined::parse(text);
        else
            TileDesc::parse(text);
    }
    catch (const BadArgumentException& e)
    {
        return e.what();
    }
    return "(no error)";
}
} // namespace

TEST(TileDesc, ParseAndRoundTrip)
{
    const TileDesc tile = TileDesc::parse(Base);
    EXPECT_EQ(tile.getVersion(), -1);
    EXPECT_EQ(tile.getId(), -1);
    EXPECT_EQ(tile.getImgSize(), 0);
    EXPECT_EQ(tile.getOldWireId(), 0u);
    EXPECT_EQ(tile.getWireId(), 0u);
    EXPECT_EQ(tile.getTilePosY(), 3840);
    // ver is written even at its default of -1, while the other absent keys stay out.
    EXPECT_EQ(tile.serialize("tile"), Base + " ver=-1");

    // The keys stand in the order serialize writes them, which lets the round trip be compared as
    // plain text.
    const std::string full = "tile: nviewid=3 part=2 width=256 height=128 tileposx=7680 tileposy=0 tilewidth=3840 "
                             "tileheight=1920 oldwid=9 wid=4294967295 ver=12 id=4 imgsize=999 mode=2";
    const TileDesc again = TileDesc::parse(full);
    EXPECT_EQ(again.serialize("tile:", "\n"), full + "\n");
    EXPECT_EQ(TileDesc::parse(StringVector::tokenize(full)).serialize("tile:"), full);
}

TEST(TileDesc, PartAndWireIds)
{
    const std::string noPart = "tile width=256 height=256 tilewidth=3840 tileheight=3840";
    EXPECT_EQ(TileDesc::parse(noPart).getPart(), "0");
    EXPECT_EQ(TileDesc::parse(noPart + " part=" + Guid).getPart(), Guid);
    EXPECT_EQ(errorOf(noPart + " part=", false), "Invalid tile descriptor.");
    std::string bad = Guid;
    bad[5] = 'g';
    EXPECT_EQ(errorOf(noPart + " part=" + bad, false), "Invalid tile descriptor.");
    bad = Guid;
    // Every character stays legal, but the hyphen at index 14 moves to 15, so this fails on
    // position alone.
    std::swap(bad[14], bad[15]);
    EXPECT_EQ(errorOf(noPart + " part=" + bad, false), "Invalid tile descriptor.");

    EXPECT_EQ(TileDesc::parse(Base + " wid=4294967295").getWireId(), 4294967295u);
    EXPECT_NE(TileDesc::parse(Base + " wid=4294967295").serialize().find(" wid=4294967295 "), std::string::npos);
    // A single tile does not take -1 as a wire id and keeps 0, unlike a combined set, which reads
    // it as 4294967295.
    EXPECT_EQ(TileDesc::parse(Base + " wid=-1").getWireId(), 0u);
    EXPECT_EQ(TileDesc::parse(Base + " wid=5 wid=6").getWireId(), 6u);
    // The later width wins; an unknown key and a word without an equals sign are skipped.
    EXPECT_EQ(TileDesc::parse(Base + " width=128 color=7 junk").getWidth(), 128);
}

TEST(TileDesc, Validation)
{
    for (const char* word : {"width=0", "height=0", "tilewidth=-5", "tileheight=0", "tileposx=-1", "tileposy=-1",
                             "mode=-1", "nviewid=-1", "imgsize=-1"})
        EXPECT_EQ(errorOf(Base + " " + word, false), "Invalid tile descriptor.") << word;
    // Negative versions and ids pass. The base line already has a width of 256, so the last word
    // shows only that trailing letters are no error.
    for (const char* word : {"ver=-7", "id=-3", "width=256px"})
        EXPECT_EQ(errorOf(Base + " " + word, false), "(no error)") << word;
    // The constructor checks its arguments itself, so tiles built without parse are validated too.
    EXPECT_THROW(TileDesc(0, "0", 0, 256, 256, 0, 0, 0, 3840, -1, 0, -1), BadRequestException);
}

TEST(TileDesc, Equality)
{
    const TileDesc a = TileDesc::parse(Base);
    // Version, image size and both wire ids differ from a, yet the tiles are equal: comparison
    // leaves these out, whereas id, mode and view count.
    TileDesc b = TileDesc::parse(Base + " ver=5 imgsize=10");
    b.setWireId(3);
    b.setOldWireId(2);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == TileDesc::parse(Base + " id=1"));
    EXPECT_FALSE(a == TileDesc::parse(Base + " mode=1"));
    EXPECT_FALSE(a == TileDesc::parse(Base + " nviewid=1"));
}

TEST(TileCombined, ParseDefaultsAndSerialize)
{
    const std::string text = "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,256,512 tileposy=0,0,0 "
                             "tilewidth=3840 tileheight=3840";
    const TileCombined set = TileCombined::parse(text);
    ASSERT_EQ(set.getTiles().size(), 3u);
    for (const TileDesc& tile : set.getTiles())
    {
        EXPECT_EQ(tile.getVersion(), -1);
        EXPECT_EQ(tile.getImgSize(), 0);
        EXPECT_EQ(tile.getWireId(), 0u);
        EXPECT_EQ(tile.getId(), -1);
    }
    // These tell whether the set carries the lists, not whether the tiles have values: each tile
    // still holds its default.
    EXPECT_FALSE(set.hasWireIds());
    EXPECT_FALSE(set.hasOldWireIds());
    EXPECT_FALSE(set.hasImgSizes());
    EXPECT_TRUE(set.isCombined());
    EXPECT_EQ(set.serialize("tilecombine"),
              "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,256,512 tileposy=0,0,0 "
              "tilewidth=3840 tileheight=3840 ver=-1,-1,-1");
    // The last two numbers are the far edges, not a size: the rightmost tile starts at 512 and is
    // 3840 wide, so the edge is 4352.
    EXPECT_EQ(set.getRectangle(), (Util::Rectangle{0, 0, 512 + 3840, 3840}));
}

TEST(TileCombined, FullRoundTripAndCreate)
{
    // A list that is written has an entry for each tile, so zeros such as the first oldwid and the
    // second imgsize must survive the round trip.
    const std::string text = "tilecombine: nviewid=2 part=1 width=256 height=256 tileposx=0,3840 tileposy=7680,0 "
                             "imgsize=10,0 tilewidth=3840 tileheight=3840 ver=3,4 oldwid=0,7 wid=4294967295,8 mode=1";
    TileCombined set = TileCombined::parse(text);
    EXPECT_TRUE(set.hasImgSizes());
    EXPECT_TRUE(set.hasOldWireIds());
    EXPECT_TRUE(set.hasWireIds());
    EXPECT_EQ(set.getTiles()[0].getWireId(), 4294967295u);
    EXPECT_EQ(set.serialize("tilecombine:", "\n"), text + "\n");

    // create gets nothing but the tiles, so the shared values and the wire id lists have to come
    // from them. Image sizes are left out, although the first tile was parsed with 10.
    const TileCombined made = TileCombined::create(set.getTiles());
    EXPECT_FALSE(made.hasImgSizes());
    EXPECT_EQ(made.serialize("tilecombine"),
              "tilecombine nviewid=2 part=1 width=256 height=256 tileposx=0,3840 tileposy=7680,0 tilewidth=3840 "
              "tileheight=3840 ver=3,4 oldwid=0,7 wid=4294967295,8 mode=1");

    // getTiles gives access to the stored tiles, so this change is seen by the later read.
    set.getTiles()[1].setWireId(0);
    set.setHasImgSizes(false);
    set.setCombined(false);
    EXPECT_FALSE(set.isCombined());
    EXPECT_EQ(set.getTiles()[1].getWireId(), 0u);
}

TEST(TileCombined, ListsAndErrors)
{
    const std::string head = "tilecombine nviewid=0 part=0 width=256 height=256 tilewidth=3840 tileheight=3840 ";
    // Lists skip empty entries: 0,,256 counts as two, while a lone comma counts as none and so
    // does not match two tiles. Text that is no number is reported by key or by token, and a
    // number out of range by the general tile message.
    const struct
    {
        const char* words;
        const char* error;
    } cases[] = {
        {"tileposx=0,256 tileposy=0", "Invalid tilecombine descriptor. Unequal number of tiles in parameters."},
        {"tileposx=0,256 tileposy=0,0 ver=1", "Invalid tilecombine descriptor. Unequal number of tiles in parameters."},
        {"tileposx=0,256 tileposy=0,0 ver=,", "Invalid tilecombine descriptor. Unequal number of tiles in parameters."},
        {"tileposx=x tileposy=0", "Invalid 'tileposx' in tilecombine descriptor."},
        {"tileposx=0 tileposy=+", "Invalid 'tileposy' in tilecombine descriptor."},
        {"tileposx=0 tileposy=0 imgsize=z", "Invalid 'imgsize' in tilecombine descriptor."},
        {"tileposx=0 tileposy=0 ver=v", "Invalid 'ver' in tilecombine descriptor."},
        {"tileposx=0 tileposy=0 oldwid=q", "Invalid tilecombine descriptor. oldWireIdToken: q"},
        {"tileposx=0 tileposy=0 wid=4294967296", "Invalid tilecombine descriptor. wireIdToken: 4294967296"},
        {"tileposx=-1 tileposy=0", "Invalid tile descriptor."},
        {"tileposx=0 tileposy=0 imgsize=-4", "Invalid tile descriptor."},
        {"tileposx=0,,256 tileposy=0,0", "(no error)"},
        {"tileposx=0 tileposy=0 wid=-1", "(no error)"},
        {"tileposx=0 tileposy=0 wid=3000000000", "(no error)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(head + c.words, true), c.error) << c.words;

    EXPECT_EQ(TileCombined::parse(head + "tileposx=0 tileposy=0 wid=-1").getTiles()[0].getWireId(), 4294967295u);
    // Ids above 2^31 round-trip.
    const TileCombined big = TileCombined::parse(head + "tileposx=0 tileposy=0 wid=3000000000");
    EXPECT_EQ(TileCombined::parse(big.serialize("tilecombine")).getTiles()[0].getWireId(), 3000000000u);
    EXPECT_EQ(TileCombined::parse(head + "tileposx=0,,256 tileposy=0,0").getTiles().size(), 2u);
}

TEST(TileCombined, EmptySetAndElementsMessage)
{
    // Without positions the set is valid but has no tiles.
    const TileCombined empty = TileCombined::parse("tilecombine part=0 width=256 height=256 tilewidth=3840 tileheight=3840");
    EXPECT_TRUE(empty.getTiles().empty());
    // The rectangle of an empty set is inverted, with near edges at the largest int and far edges
    // at the smallest, so it must not be used as an area. The smallest int is written as a
    // subtraction because 2147483648 does not fit an int.
    EXPECT_EQ(empty.getRectangle(), (Util::Rectangle{2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1}));
    // The message lists part, mode, width, height, tilewidth and tileheight; a missing mode shows
    // as 0.
    EXPECT_EQ(errorOf("tilecombine part=3 mode=1 width=256 height=128 tilewidth=0 tileheight=3840", true),
              "Invalid tilecombine descriptor. Elements: 3 1 256 128 0 3840");
    EXPECT_EQ(errorOf("tilecombine part=x width=256 height=128 tilewidth=1 tileheight=1", true),
              "Invalid tilecombine descriptor. Elements: x 0 256 128 1 1");
}

TEST(TileCombined, RectangleSaturatesAtTheLimit)
{
    const TileCombined set = TileCombined::parse(
        "tilecombine part=0 width=256 height=256 tilewidth=3840 tileheight=3840 tileposx=2147483000 tileposy=5");
    // 2147483000 + 3840 would exceed the largest int by 3193, so the right edge stops at that
    // limit; the bottom is simply 5 + 3840.
    EXPECT_EQ(set.getRectangle(), (Util::Rectangle{2147483000, 5, 2147483647, 3845}));
}
