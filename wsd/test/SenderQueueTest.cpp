/*
 * Checks how the queue of outgoing messages drops what a newer message makes stale, and that
 * order, byte size and reported wire ids stay right. Texts become messages through msg and tile,
 * go in by enqueue and come out through drain, so several tests simply compare the list that went
 * in with the list that came out. A new key frame of a tile takes the place of the queued one
 * together with the deltas that followed it. Every test works on a queue of its own, but the
 * termination flag lives outside the queue and must be reset by the test that sets it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ShutdownFlags.hpp"
#include "wsd/SenderQueue.hpp"

namespace
{
using Queue = SenderQueue<std::shared_ptr<Message>>;

// The length handed over is that of the text, so the byte sizes expected below can be had by
// counting characters.
std::shared_ptr<Message> msg(const std::string& text)
{
    return std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out);
}

// The location is fixed, so two calls name the same tile whatever fields says. The prefix "delta:"
// makes an update of that tile instead of a key frame. Equal arguments give equal text, which lets
// a test build the expected message with a second call.
std::string tile(const std::string& fields, const std::string& prefix = "tile:")
{
    return prefix + " nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840 " +
           fields + "\nPNGDATA";
}

// Empties the queue from the front until dequeue refuses. While termination is flagged dequeue
// refuses at once, so this would give an empty list for a queue that still has items.
std::vector<std::string> drain(Queue& queue)
{
    std::vector<std::string> texts;
    std::shared_ptr<Message> item;
    while (queue.dequeue(item))
        texts.emplace_back(item->text());
    return texts;
}

// Gives what is left, oldest first, after all texts went through one new queue. When replaced is
// set, it gathers the wire ids of dropped tiles over the whole run.
std::vector<std::string> enqueueAll(const std::vector<std::string>& texts, std::vector<TileWireId>* replaced = nullptr)
{
    Queue queue;
    for (const std::string& text : texts)
        EXPECT_TRUE(queue.enqueue(msg(text), replaced));
    return drain(queue);
}
} // namespace

// A duplicate loses its old place and the newer message joins the back. For {v1, v2, v1b} the
// first and last share viewId 1, so v1 goes and {v2, v1b} remains.
TEST(SenderQueueTest, DeduplicationKeepsNewestOfEachClassAtTheBack)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const std::string v1 = R"(invalidateviewcursor: {"viewId":"1","rectangle":"1"})";
    const std::string v1b = R"(invalidateviewcursor: {"viewId":"1","rectangle":"2"})";
    const std::string v2 = R"(invalidateviewcursor: {"viewId":"2","rectangle":"3"})";
    const std::string setValue = R"(progress: {"id":"setvalue","value":1})";
    const std::string setValue2 = R"(progress: {"id":"setvalue","value":2})";
    // Without the setvalue id this neither removes a queued setvalue progress nor is removed by
    // one, so both orders are tried.
    const std::string plainProgress = R"(progress: {"id":"start"})";
    const std::vector<Case> cases = {
        {"setpart", {"setpart: part=1", "a", "b", "setpart: part=2"}, {"a", "b", "setpart: part=2"}},
        {"invalidatecursor", {"invalidatecursor: 1", "x", "invalidatecursor: 2"}, {"x", "invalidatecursor: 2"}},
        {"view cursors by viewId", {v1, v2, v1b}, {v2, v1b}},
        {"setvalue progress", {setValue, "x", setValue2}, {"x", setValue2}},
        {"progress without marker removes nothing", {setValue, plainProgress}, {setValue, plainProgress}},
        {"marker progress keeps plain one", {plainProgress, setValue}, {plainProgress, setValue}},
        {"other messages stay", {"status: a", "status: a"}, {"status: a", "status: a"}},
        {"prefix is not the token", {"setpartx: 1", "setpart: 2"}, {"setpartx: 1", "setpart: 2"}},
        {"same tile, new version and wid", {tile("ver=1 wid=5"), "x", tile("ver=2 wid=6 imgsize=9")},
         {"x", tile("ver=2 wid=6 imgsize=9")}},
        {"deltas never replace", {tile("wid=5", "delta:"), tile("wid=6", "delta:")},
         {tile("wid=5", "delta:"), tile("wid=6", "delta:")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.out, enqueueAll(c.in)) << c.what;
}

// Each row changes one field of base. Taking the two for the same tile would drop the first, so
// both must come out in the order they went in. The wire ids differ but do not count as location.
TEST(SenderQueueTest, TilesDifferingInAnyLocationFieldAreNotDuplicates)
{
    const std::string base = "nviewid=0 part=0 mode=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                             "tileheight=3840";
    for (const char* changed :
         {"nviewid=1 part=0 mode=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840",
          "nviewid=0 part=1 mode=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840",
          "nviewid=0 part=0 mode=1 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840",
          "nviewid=0 part=0 mode=0 width=512 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840",
          "nviewid=0 part=0 mode=0 width=256 height=512 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840",
          "nviewid=0 part=0 mode=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=7680 tileheight=3840",
          "nviewid=0 part=0 mode=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=7680"})
    {
        const std::vector<std::string> in = {"tile: " + base + " wid=1", "tile: " + std::string(changed) + " wid=2"};
        EXPECT_EQ(in, enqueueAll(in)) << changed;
    }
}

TEST(SenderQueueTest, ReplacedTileTakesItsLaterDeltasAndReportsTheirWireIds)
{
    // Its location differs from that of tile() in tileposx alone, so it must survive although it
    // is queued between the old key frame and the new one.
    const std::string other = "tile: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=0 "
                              "tilewidth=3840 tileheight=3840 wid=3\nPNG";
    std::vector<TileWireId> replaced;
    const std::vector<std::string> out = enqueueAll(
        {tile("wid=2", "delta:"), tile("wid=5"), tile("wid=6", "delta:"), other, tile("wid=7", "delta:"), tile("wid=8")},
        &replaced);
    // The delta queued before the old key frame builds on what the client has: it stays.
    EXPECT_EQ((std::vector<std::string>{tile("wid=2", "delta:"), other, tile("wid=8")}), out);
    // 5 is the old key frame, 6 and 7 are the deltas queued after it. 2 came before it and 3
    // belongs to the other tile, so neither is reported.
    EXPECT_EQ((std::vector<TileWireId>{5, 6, 7}), replaced);
}

// "setpart: 1" has 10 bytes and "abc" 3, which makes 13. "setpart: 22" with 11 bytes replaces the
// 10, giving 14, and taking "abc" out leaves 11.
TEST(SenderQueueTest, ByteCountFollowsEveryChange)
{
    Queue queue;
    EXPECT_TRUE(queue.enqueue(msg("setpart: 1")));
    EXPECT_TRUE(queue.enqueue(msg("abc")));
    EXPECT_EQ(13u, queue.getByteSize());
    EXPECT_TRUE(queue.enqueue(msg("setpart: 22")));
    EXPECT_EQ(14u, queue.getByteSize());
    EXPECT_EQ(2u, queue.getItemCount());
    std::shared_ptr<Message> item;
    EXPECT_TRUE(queue.dequeue(item));
    EXPECT_EQ("abc", item->text());
    EXPECT_EQ(11u, queue.getByteSize());
}

TEST(SenderQueueTest, BadTileOrViewCursorThrowsAndChangesNothing)
{
    Queue queue;
    EXPECT_TRUE(queue.enqueue(msg(R"(invalidateviewcursor: {"viewId":"1"})")));
    EXPECT_THROW(queue.enqueue(msg("tile: part=0 width=-1")), std::exception);
    EXPECT_THROW(queue.enqueue(msg("invalidateviewcursor: [1,2]")), std::exception);
    EXPECT_THROW(queue.enqueue(msg("invalidateviewcursor: {\"other\":1}")), std::exception);
    EXPECT_EQ(1u, queue.getItemCount());
    // The length of the one view cursor message that was accepted; the three that threw added
    // nothing and removed nothing.
    EXPECT_EQ(36u, queue.getByteSize());
}

TEST(SenderQueueTest, TerminatingRefusesBothWaysAndKeepsContents)
{
    Queue queue;
    ASSERT_TRUE(queue.enqueue(msg("a")));
    ShutdownFlags::setTerminationFlag();
    std::shared_ptr<Message> item;
    EXPECT_FALSE(queue.enqueue(msg("b")));
    EXPECT_FALSE(queue.dequeue(item));
    // Has to come before drain, which gets nothing while the flag is set. The checks above are
    // EXPECT, not ASSERT, so that a failed one still reaches this reset.
    ShutdownFlags::resetShutdownState();
    EXPECT_EQ(std::vector<std::string>{"a"}, drain(queue));
}

TEST(SenderQueueTest, SentMessagesAreNoLongerReplaced)
{
    // What has left the queue is the client's: a newer copy replaces nothing and stays.
    Queue queue;
    std::vector<TileWireId> replaced;
    ASSERT_TRUE(queue.enqueue(msg(tile("wid=5")), &replaced));
    ASSERT_TRUE(queue.enqueue(msg("setpart: 1")));
    ASSERT_TRUE(queue.enqueue(msg(tile("wid=6", "delta:"))));
    std::shared_ptr<Message> item;
    ASSERT_TRUE(queue.dequeue(item));
    ASSERT_TRUE(queue.dequeue(item));
    ASSERT_TRUE(queue.enqueue(msg(tile("wid=7")), &replaced));
    // No key frame of that tile is queued any more: nothing goes, the queued delta stays.
    EXPECT_EQ((std::vector<TileWireId>{}), replaced);
    ASSERT_TRUE(queue.enqueue(msg("setpart: 2")));
    ASSERT_TRUE(queue.enqueue(msg(tile("wid=8")), &replaced));
    EXPECT_EQ((std::vector<TileWireId>{ 7 }), replaced);
    // The delta of wid 6 outlives both new key frames: it was queued before wid 7, and wid 8 takes
    // out just wid 7.
    EXPECT_EQ((std::vector<std::string>{ tile("wid=6", "delta:"), "setpart: 2", tile("wid=8") }), drain(queue));
}
