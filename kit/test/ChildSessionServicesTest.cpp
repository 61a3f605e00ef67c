/*
 * Checks the helper services of a child session by calling them directly and reading its fields or
 * the frames it sent. They cover the events kept for a later replay, recent cursor activity, tile
 * priorities, the cursor rectangle and the building of replies and compressed frames. Most tests
 * use a session with the id 7, and several set its fields first, since the priorities and the
 * reply suffixes are computed from that state. Some tables run on one session, where a row that is
 * ignored must leave the result of the row before it.
 */
#include "kit/ChildSession.hpp"

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include <zstd.h>

#include <gtest/gtest.h>

#include "common/TileDesc.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Messages = std::vector<std::string>;
using Priority = TilePrioritizer::Priority;

TileDesc tile(const std::string& part, int x, int y, int id = -1)
{
    // 256 pixels cover 3840 twips.
    return TileDesc(0, part, 0, 256, 256, x, y, 3840, 3840, -1, 0, id);
}

// Unpacks the zstd data that follows a plain header of the given length. The output buffer is
// sized from the content size stored in the frame, so the frame must record it.
std::string decompressed(const std::vector<char>& frame, std::size_t headerLength)
{
    const char* data = frame.data() + headerLength;
    const std::size_t size = frame.size() - headerLength;
    std::string out(ZSTD_getFrameContentSize(data, size), '\0');
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), data, size);
    // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}
} // namespace

TEST(ChildSessionServicesTest, RecordsWhatTheClientNeedsLater)
{
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    // Document sizes replace each other and just the last one is kept, while each comment event
    // matters by itself and is kept in order.
    for (const char* size : { "10, 10", "20, 20", "30, 30" })
        s.recordEventForReplay(KIT_CALLBACK_DOCUMENT_SIZE_CHANGED, size);
    for (const char* comment : { "{\"c\":1}", "{\"c\":2}", "{\"c\":3}" })
        s.recordEventForReplay(KIT_CALLBACK_COMMENT, comment);
    // State changes are keyed by the text before the equals sign, so the later Bold value
    // overwrites the earlier one. The JSON form of a state change is not kept here.
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=false");
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, "{\"commandName\":\".uno:Something\"}");
    // View events are kept per view and, within a view, per callback type. View 5 therefore holds
    // two entries, a cursor and a lock, and view 2 holds one.
    s.recordEventForReplay(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "{\"viewId\":2,\"rectangle\":\"1, 1, 1, 1\"}");
    s.recordEventForReplay(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "{\"viewId\":5,\"rectangle\":\"2, 2, 2, 2\"}");
    s.recordEventForReplay(KIT_CALLBACK_VIEW_LOCK, "{\"viewId\":5,\"rectangle\":\"3, 3, 3, 3\"}");
    // These types are not recorded in any of the containers, which the exact sizes checked below
    // confirm.
    for (const int lost : { KIT_CALLBACK_HYPERLINK_CLICKED, KIT_CALLBACK_STATUS_INDICATOR_START,
                            KIT_CALLBACK_STATUS_INDICATOR_FINISH, KIT_CALLBACK_MOUSE_POINTER, KIT_CALLBACK_JSDIALOG })
        s.recordEventForReplay(lost, "lost");

    // A reference, so the invalidation recorded at the end of the test shows through it.
    const ChildSession::MissedEvents& m = s.missedEvents;
    EXPECT_FALSE(m.tilesInvalidated);
    ASSERT_EQ(1u, m.eventsByType.size());
    EXPECT_EQ("30, 30", m.eventsByType.at(KIT_CALLBACK_DOCUMENT_SIZE_CHANGED).second);
    EXPECT_EQ((std::vector<ChildSession::RecordedEvent>{
                  { KIT_CALLBACK_COMMENT, "{\"c\":1}" }, { KIT_CALLBACK_COMMENT, "{\"c\":2}" },
                  { KIT_CALLBACK_COMMENT, "{\"c\":3}" } }),
              m.events);
    ASSERT_EQ(1u, m.stateChanges.size());
    EXPECT_EQ(".uno:Bold=false", m.stateChanges.at(".uno:Bold"));
    ASSERT_EQ(2u, m.viewEvents.size());
    EXPECT_EQ(1u, m.viewEvents.at(2).size());
    EXPECT_EQ(2u, m.viewEvents.at(5).size());

    // An invalidation is remembered as a flag, and its rectangle is not added to the events.
    s.recordEventForReplay(KIT_CALLBACK_INVALIDATE_TILES, "0, 0, 1, 1, 0");
    EXPECT_TRUE(m.tilesInvalidated);
}

TEST(ChildSessionServicesTest, TextEditLocksAreKeptPerViewWhenReturnedOrTakenOver)
{
    const auto lock = [](int view, const char* reason) {
        return "{\"commandName\":\".uno:TextEditLocked\",\"state\":{\"viewId\":" + std::to_string(view)
               + ",\"reason\":\"" + reason + "\"}}";
    };
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    // View 3 ends with its later lock state, "returned" in place of "takenover". For view 4 the
    // "closed" message is not recorded, so the earlier "returned" stays.
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, lock(3, "takenover"));
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, lock(4, "returned"));
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, lock(3, "returned"));
    s.recordEventForReplay(KIT_CALLBACK_STATE_CHANGED, lock(4, "closed"));

    const auto& byView = s.missedEvents.viewEvents;
    EXPECT_EQ(lock(3, "returned"), byView.at(3).at(KIT_CALLBACK_STATE_CHANGED).second);
    EXPECT_EQ(lock(4, "returned"), byView.at(4).at(KIT_CALLBACK_STATE_CHANGED).second);
    // These JSON state changes go to the view events under the state type, so that two views do
    // not overwrite each other.
    EXPECT_TRUE(s.missedEvents.stateChanges.empty());
}

TEST(ChildSessionServicesTest, ViewEventsWithoutAViewIdFail)
{
    SessionFixture relay("7");
    // One payload is JSON without a viewId, the other is no JSON at all. Both must throw before an
    // entry is created.
    EXPECT_ANY_THROW(relay.session->recordEventForReplay(KIT_CALLBACK_TEXT_VIEW_SELECTION, "{\"rect\":1}"));
    EXPECT_ANY_THROW(relay.session->recordEventForReplay(KIT_CALLBACK_TEXT_VIEW_SELECTION, "1, 2"));
    EXPECT_TRUE(relay.session->missedEvents.viewEvents.empty());
}

TEST(ChildSessionServicesTest, CursorActivityCountsTheLastFifteenSeconds)
{
    using namespace std::chrono;
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    // The session reads the clock itself: the times kept are a second old when the test takes
    // them, so that only a pause of fourteen seconds, which no loaded machine makes, would drop them.
    const auto now = steady_clock::now();
    // The entry 20 seconds old falls outside the window. The one a second old and the activity
    // noted now make the count of 2 that is reported.
    s.cursorActivityTimes = { now - seconds(20), now - seconds(1) };
    s.noteCursorActivity();
    EXPECT_EQ((std::vector<std::pair<int, int>>{ { 0, 2 } }), relay.docs.editorReports);
    EXPECT_EQ(2u, s.getRecentActivityCount());

    s.cursorActivityTimes = { now - seconds(16), now - seconds(1) };
    EXPECT_EQ(1u, s.getRecentActivityCount());
}

TEST(ChildSessionServicesTest, ProgressFrames)
{
    SessionFixture relay("7");
    // The second argument is a ready piece of JSON that is inserted unchanged, so the caller does
    // the quoting. The third becomes the forceid member, and empty arguments leave no stray comma.
    relay.session->sendProgressFrame("finish");
    relay.session->sendProgressFrame("setvalue", "\"value\": 40");
    relay.session->sendProgressFrame("start", "", "exporting");
    relay.session->sendProgressFrame("start", "\"text\": \"x\"", "exporting");
    EXPECT_EQ((Messages{ "progress: { \"id\":\"finish\" }", "progress: { \"id\":\"setvalue\", \"value\": 40 }",
                         "progress: { \"id\":\"start\", \"forceid\": \"exporting\" }",
                         "progress: { \"id\":\"start\", \"text\": \"x\", \"forceid\": \"exporting\" }" }),
              relay.take());
}

TEST(ChildSessionServicesTest, TilePriorities)
{
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    s.partId = "0";
    // Before any cursor or visible area: the origin tile meets the empty area.
    EXPECT_EQ(Priority::Visible, s.getTilePriority(tile("0", 0, 0)));
    // Near means within one tile size of the area, the limit included: with an empty area at 0, a
    // tile starting at 3840 is still near. One starting at 7681 is beyond that.
    EXPECT_EQ(Priority::NearVisible, s.getTilePriority(tile("0", 3840, 0)));
    EXPECT_EQ(Priority::NearVisible, s.getTilePriority(tile("0", 0, 3840)));
    EXPECT_EQ(Priority::SamePart, s.getTilePriority(tile("0", 7681, 0)));

    // Rectangles hold left, top, right and bottom edges, not a width and a height.
    s.clientVisibleArea = { 0, 0, 10000, 10000 };
    s.cursor = { 20000, 20000, 20100, 20300 };
    struct Case
    {
        TileDesc tile;
        Priority priority;
    };
    // Touching edges count as meeting: 16160 + 3840 = 20000 is exactly the cursor's left edge. The
    // visible area ends at 10000, so near reaches 10000 + 3840 = 13840, and 13841 is out. The rows
    // with ids 3 and 0 are Lowest whatever their place, even directly under the cursor.
    const std::vector<Case> table = {
        { tile("0", 16160, 16160), Priority::Cursor },      // right and bottom edges touch the cursor
        { tile("0", 20100, 20300), Priority::Cursor },      // corner
        { tile("0", 3840, 3840), Priority::Visible },
        { tile("0", 10000, 0), Priority::Visible },         // left edge on the area's right edge
        { tile("0", 13840, 0), Priority::NearVisible },     // one tile width away
        { tile("0", 13841, 0), Priority::SamePart },
        { tile("1", 20000, 20000), Priority::OtherPart },   // under the cursor, another part
        { tile("1", 0, 0, 3), Priority::Lowest },
        { tile("0", 20000, 20000, 0), Priority::Lowest },
        { tile("{01234567-89AB-CDEF-0123-456789ABCDEF}", 0, 0), Priority::OtherPart },
    };
    for (const Case& c : table)
        EXPECT_EQ(c.priority, s.getTilePriority(c.tile))
            << c.tile.getPart() << " " << c.tile.getTilePosX() << "," << c.tile.getTilePosY();
}

TEST(ChildSessionServicesTest, TilePrioritiesNearTheEdgesOfTheIntRange)
{
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    s.partId = "0";
    // The edge of a tile at INT_MAX - 100 lies 3740 beyond INT_MAX, so adding the tile size in
    // plain int would overflow, which is undefined. The tile at INT_MAX - 5000 ends 1150 before
    // the area, less than one tile size, and is near.
    s.clientVisibleArea = { INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX };
    EXPECT_EQ(Priority::SamePart, s.getTilePriority(tile("0", 0, 0)));
    EXPECT_EQ(Priority::Visible, s.getTilePriority(tile("0", INT_MAX - 100, INT_MAX - 100)));
    EXPECT_EQ(Priority::NearVisible, s.getTilePriority(tile("0", INT_MAX - 5000, INT_MAX - 5000)));
}

TEST(ChildSessionServicesTest, CursorPosition)
{
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    // Before the first position the cursor is an inverted rectangle, with its left edge right of
    // its right edge, so it meets no tile.
    const Util::Rectangle none{ INT_MAX, INT_MAX, INT_MIN, INT_MIN };
    EXPECT_EQ(none, s.cursor);

    struct Case
    {
        const char* payload;
        Util::Rectangle cursor;
    };
    // A payload is x, y, width and height, and the stored edges are sums: 10 + 30 = 40 and 20 + 40
    // = 60. A zero height, the word EMPTY or a missing number leaves the previous cursor in place.
    // A negative width is accepted and gives 100 - 30 = 70.
    const std::vector<Case> table = {
        { "10, 20, 30, 40", { 10, 20, 40, 60 } },
        { "EMPTY", { 10, 20, 40, 60 } },
        { "10, 20, 0, 0", { 10, 20, 40, 60 } },
        { "10, 20, 5, 0", { 10, 20, 40, 60 } },
        { "100, 20, -30, 15", { 100, 20, 70, 35 } },
        { "1, 2, 3", { 100, 20, 70, 35 } },
    };
    for (const Case& c : table)
    {
        s.updateCursorPosition(c.payload);
        EXPECT_EQ(c.cursor, s.cursor) << c.payload;
    }
    // Text in place of a number throws, unlike a payload with too few numbers, which is ignored.
    EXPECT_ANY_THROW(s.updateCursorPosition("a, 2, 3, 4"));
    s.updateCursorPositionFromJSON("{\"rectangle\":\"7, 8, 9, 10\"}");
    EXPECT_EQ((Util::Rectangle{ 7, 8, 16, 18 }), s.cursor);
    EXPECT_ANY_THROW(s.updateCursorPositionFromJSON("7, 8, 9, 10"));
    EXPECT_ANY_THROW(s.updateCursorPositionFromJSON("{\"viewId\":1}"));
    // Both failed updates must leave the last good rectangle untouched.
    EXPECT_EQ((Util::Rectangle{ 7, 8, 16, 18 }), s.cursor);
}

TEST(ChildSessionServicesTest, InputSequenceInReplies)
{
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    // Until a sequence number is set, replies stay exactly as they were.
    EXPECT_EQ("", s.getInputSequenceSuffix());
    EXPECT_EQ("{\"a\":1}", s.addInputSequenceToJSON("{\"a\":1}"));

    s.inputSequence = 5;
    EXPECT_EQ(" inputSequence=5", s.getInputSequenceSuffix());
    // The member goes in before the last closing brace, so a nested object is not mistaken for the
    // end. An empty object gets no leading comma, and text without braces is returned unchanged.
    const std::vector<std::pair<std::string, std::string>> table = {
        { "{}", "{\"inputSequence\":5}" },
        { "{\"a\":1}", "{\"a\":1,\"inputSequence\":5}" },
        { "{\"a\":{\"b\":2}}", "{\"a\":{\"b\":2},\"inputSequence\":5}" },
        { "no braces", "no braces" },
    };
    for (const auto& [payload, expected] : table)
        EXPECT_EQ(expected, s.addInputSequenceToJSON(payload)) << payload;

    // A negative number counts as not set.
    s.inputSequence = -3;
    EXPECT_EQ("", s.getInputSequenceSuffix());
    EXPECT_EQ("{}", s.addInputSequenceToJSON("{}"));
}

TEST(ChildSessionServicesTest, ZstdFrames)
{
    const std::string header = "zstdvectorprimitives:\n";
    const std::string data(5000, 'v');
    const std::vector<char> frame = ChildSession::zstdFrame(header, data.data(), data.size());
    ASSERT_GT(frame.size(), header.size());
    EXPECT_EQ(header, std::string(frame.data(), header.size()));
    // The header stays uncompressed so that it can be read without unpacking. 5000 equal bytes
    // shrink enough to make the whole frame smaller than the data.
    EXPECT_LT(frame.size(), data.size());
    EXPECT_EQ(data, decompressed(frame, header.size()));

    const std::vector<char> empty = ChildSession::zstdFrame(header, "", 0);
    ASSERT_GT(empty.size(), header.size());
    // Empty input still yields a real zstd frame. A size of 0 proves this, because zstd reports an
    // unreadable frame with a different value.
    EXPECT_EQ(0u, ZSTD_getFrameContentSize(empty.data() + header.size(), empty.size() - header.size()));
}

TEST(ChildSessionServicesTest, VectorDeltas)
{
    SessionFixture relay("7");
    ChildSession& s = *relay.session;
    // The length is given because the text contains a zero byte, where a plain string literal
    // would end. 5 + 1 + 5 + 1 makes 12.
    const std::string delta("delta\0bytes\n", 12);
    // The header is empty here because sendVectorDelta puts its own in front of the compressed
    // bytes.
    const std::vector<char> frame = ChildSession::zstdFrame("", delta.data(), delta.size());

    // The first send happens before a sequence number is set, so the two headers differ only in
    // that suffix.
    s.sendVectorDelta(frame, delta);
    s.inputSequence = 42;
    s.sendVectorDelta(frame, delta);
    const std::vector<std::string> binary = relay.framesOf(WSOpCode::Binary);
    ASSERT_EQ(2u, binary.size());
    const std::string plain = "client-7 zstdvectorprimitivesdelta:\n";
    const std::string numbered = "client-7 zstdvectorprimitivesdelta: inputSequence=42\n";
    EXPECT_EQ(plain, binary[0].substr(0, plain.size()));
    EXPECT_EQ(numbered, binary[1].substr(0, numbered.size()));
    const std::string& sent = binary[1];
    EXPECT_EQ(delta, decompressed(std::vector<char>(sent.begin(), sent.end()), numbered.size()));

    // Without a frame the delta goes as text.
    s.sendVectorDelta({}, "raw delta");
    EXPECT_EQ(Messages{ "commandvalues: inputSequence=42 raw delta" }, relay.take());
}

TEST(ChildSessionServicesTest, VectorDeltaThatCannotBeSentIsLogged)
{
    LogCapture capture("warning");
    SessionFixture relay("7");
    // Without its document manager the session has no way to send. The call must not throw, and
    // the loss shows up as a warning.
    relay.session->resetDocManager();
    relay.session->sendVectorDelta({ 'x' }, "x");
    EXPECT_TRUE(capture.contains("Failed to send a vector primitives delta to session [7]"));
}
