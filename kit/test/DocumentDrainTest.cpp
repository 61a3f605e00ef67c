/*
 * Drives a Document by hand through its queue and checks what each drainQueue() call sends to the
 * server's end of the connection. A test queues protocol lines with queue() or office callbacks
 * with putCallback(), runs the drain itself and takes the output with sent(), which also empties
 * the connection for the next check. Tests that render tiles load the office document first. Where
 * none is loaded, a made-up command draws a "nodocloaded" error, and that answer serves as proof
 * that the line reached its session.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
struct DrainFixture : DocumentFixture
{
    // Only queues the line: nothing is handled until the test calls drainQueue(), so a test can
    // set up several lines and callbacks and then see the order in which one drain takes them.
    void queue(const std::string& line) { document->queueMessage(std::vector<char>(line.begin(), line.end())); }

    // Takes all messages that have arrived, in order. The reads do not wait, so output that the
    // drain left unflushed would be absent from the result.
    std::vector<std::string> sent()
    {
        std::vector<std::string> messages;
        for (std::string message = pair.read(0); message != "<timeout>"; message = pair.read(0))
            messages.push_back(message);
        return messages;
    }

    /// A tile of a part that the document does not have: rendering answers "tilegone:".
    static std::string goneTile(int part)
    {
        // The view is fixed at 0, so a test that wants the tile rendered gives a session
        // canonicalViewId 0. The caller picks a part beyond the document's own, such as 5, to get
        // the "tilegone:" answer.
        return "tile nviewid=0 part=" + std::to_string(part) +
               " width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840";
    }
};

// Counts by prefix so that a test need not spell out the rest of a message. The cast turns the
// signed result of count_if into the unsigned type that the checks compare with.
std::size_t countStarting(const std::vector<std::string>& messages, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                  [&](const std::string& m) { return m.starts_with(prefix); }));
}
} // namespace

// The line is queued first and the callback second, yet the callback's message must come out
// first: the drain empties the callbacks before it turns to the lines.
TEST(DocumentDrainTest, CallbacksGoOutBeforeLines)
{
    DrainFixture f;
    f.addSession("s1", 0);
    f.queue("child-s1 nosuchcommand");
    // View id -1 addresses every session instead of the session of one view.
    f.document->getQueue().putCallback(-1, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");

    f.document->drainQueue();
    EXPECT_EQ((std::vector<std::string>{ "client-s1 statechanged: .uno:Bold=true",
                                         "client-s1 error: cmd=nosuchcommand kind=nodocloaded" }),
              f.sent());
}

TEST(DocumentDrainTest, OutputLeftUnsentGoesOutAfterTheCallbacks)
{
    DrainFixture f;
    f.addSession("s1", 0);
    const std::string reply = "client-s1 unflushed:";
    // Without the flush the reply stays in the socket's buffer, as when a handler has written
    // output that nobody has pushed out yet.
    f.pair.nearSocket()->send(reply.data(), static_cast<int>(reply.size()), /*flush=*/false);
    // A callback that sends nothing itself: only the drain's own flush writes the reply.
    f.document->getQueue().putCallback(9, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");

    f.document->drainQueue(); // no poll runs in between
    EXPECT_EQ(reply, f.pair.read(0));
}

TEST(DocumentDrainTest, ViewCallbacksReachTheFirstSessionOfTheirViewOnly)
{
    LogCapture capture("error");
    DrainFixture f;
    // s1 and s2 both have view 3, so a callback for view 3 finds two candidates and must still be
    // sent once, to s1. View 5 shows that other views get nothing.
    f.addSession("s1", 3);
    f.addSession("s2", 3);
    f.addSession("s3", 5);

    f.document->getQueue().putCallback(3, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");
    f.document->drainQueue();
    EXPECT_EQ(std::vector<std::string>{ "client-s1 statechanged: .uno:Bold=true" }, f.sent());

    // For -1 the shared view makes no difference: s2, passed over above, now gets its own copy.
    f.document->getQueue().putCallback(-1, KIT_CALLBACK_STATE_CHANGED, ".uno:Italic=true");
    f.document->drainQueue();
    EXPECT_EQ((std::vector<std::string>{ "client-s1 statechanged: .uno:Italic=true",
                                         "client-s2 statechanged: .uno:Italic=true",
                                         "client-s3 statechanged: .uno:Italic=true" }),
              f.sent());

    // No session has view 9, so the callback is dropped with an error in the log and nothing is
    // sent.
    f.document->getQueue().putCallback(9, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=false");
    f.document->drainQueue();
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(capture.contains("Document::ViewCallback. Session [9] is no longer active to process "
                                 "[KIT_CALLBACK_STATE_CHANGED] [.uno:Bold=false] message to Master Session."));
}

// Two lines that cannot be delivered come before a good one. The answer to the last shows that a
// dropped line does not stop the drain.
TEST(DocumentDrainTest, UnknownSessionsAndUnexpectedLinesAreDropped)
{
    LogCapture capture("error");
    DrainFixture f;
    f.addSession("s1", 0);
    f.queue("child-zz hello");
    // This line has no "-id" after "child", so it names no session at all and is logged as
    // unexpected, not as a missing session.
    f.queue("child bare");
    f.queue("child-s1 nosuchcommand");

    f.document->drainQueue();
    EXPECT_TRUE(capture.contains("Child session [zz] not found to forward message: hello"));
    EXPECT_TRUE(capture.contains("Unexpected request: [child bare]."));
    EXPECT_EQ(std::vector<std::string>{ "client-s1 error: cmd=nosuchcommand kind=nodocloaded" }, f.sent());
}

TEST(DocumentDrainTest, DisconnectRemovesOnlyThatSession)
{
    DrainFixture f;
    f.addSession("s1", 0);
    f.addSession("s2", 1);
    // addSession() skips the loading that would record a user, so an entry is put in by hand under
    // view 0, the view of s1, for the disconnect to act on.
    DocumentTestAccess::users(*f.document)[0] = UserInfo();
    f.queue("child-s1 disconnect");
    f.queue("child-s2 nosuchcommand");

    f.document->drainQueue();
    const std::vector<std::string> messages = f.sent();
    ASSERT_FALSE(messages.empty());
    // Only the first and last messages are pinned down, which leaves room for others that the
    // disconnect may cause in between. The last one shows that s2 still handles lines after s1 has
    // left.
    EXPECT_EQ("client-s1 disconnected:", messages.front());
    EXPECT_EQ("client-s2 error: cmd=nosuchcommand kind=nodocloaded", messages.back());
    ASSERT_EQ(1u, f.document->getSessions().size());
    EXPECT_TRUE(f.document->getSessions().contains("s2"));
    const UserInfo& user = DocumentTestAccess::users(*f.document)[0];
    EXPECT_FALSE(user.connected);
}

// The tile is queued behind "eof" and is still rendered, because tiles wait apart from the lines.
// The command behind "eof" is not handled in this drain and stays in the queue.
TEST(DocumentDrainTest, EofEndsTheLinesButTilesAreStillRendered)
{
    DrainFixture f;
    ASSERT_TRUE(f.load());
    // Matches the nviewid=0 of goneTile(), so the request finds a session to render for.
    f.addSession("s1", 0)->canonicalViewId = 0;
    f.queue("eof");
    f.queue("child-s1 nosuchcommand");
    f.queue(DrainFixture::goneTile(5));

    f.document->drainQueue();
    const std::vector<std::string> messages = f.sent();
    EXPECT_EQ(1u, countStarting(messages, "tilegone: nviewid=0 part=5 "));
    EXPECT_EQ(0u, countStarting(messages, "client-s1 error:"));
    // The one entry left is the "nosuchcommand" line; the tile has been taken out.
    EXPECT_EQ(1u, f.document->getQueue().size());
}

TEST(DocumentDrainTest, LessUrgentTilesGoOneRequestPerDrain)
{
    DrainFixture f;
    ASSERT_TRUE(f.load());
    // The session shows no part: every tile ranks as another part's.
    f.addSession("s1", 0)->canonicalViewId = 0;
    f.queue(DrainFixture::goneTile(5));
    f.queue(DrainFixture::goneTile(6));

    // Two requests are waiting, but a drain renders just one of this low rank, so lines and
    // callbacks get their turn in between. The second drain needs no new input to render the
    // other.
    f.document->drainQueue();
    EXPECT_EQ(1u, countStarting(f.sent(), "tilegone:"));
    f.document->drainQueue();
    EXPECT_EQ(1u, countStarting(f.sent(), "tilegone:"));
    EXPECT_FALSE(f.document->getQueue().hasTiles());
}

TEST(DocumentDrainTest, TilesWaitWhileLoading)
{
    DrainFixture f;
    ASSERT_TRUE(f.load());
    f.addSession("s1", 0)->canonicalViewId = 0;
    f.queue(DrainFixture::goneTile(5));

    // Sets the document's own field through the returned reference. While it is not zero the drain
    // leaves tiles in the queue; they are kept, not dropped, as the drain after the reset to 0
    // shows.
    DocumentTestAccess::duringLoad(*f.document) = 1;
    f.document->drainQueue();
    EXPECT_TRUE(f.sent().empty());

    DocumentTestAccess::duringLoad(*f.document) = 0;
    f.document->drainQueue();
    EXPECT_EQ(1u, countStarting(f.sent(), "tilegone:"));
}

TEST(DocumentDrainTest, TilesOfAViewThatLeftAreNotRendered)
{
    // In the first case s2 has canonical view 2, so nobody shows view 1 once s1 leaves and its
    // tiles are discarded: 0 answers. In the second s2 also has view 1, so both tiles are still
    // wanted: 2 answers.
    const struct
    {
        bool viewStillShown; // another session has the leaving one's canonical view
        std::size_t rendered;
    } cases[] = { { false, 0 }, { true, 2 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.viewStillShown ? "view still shown" : "view gone");
        DrainFixture f;
        ASSERT_TRUE(f.load());
        f.addSession("s1", 0)->canonicalViewId = 1;
        f.addSession("s2", 1)->canonicalViewId = c.viewStillShown ? 1 : 2;
        // Tiles of a part the document lacks: rendering one answers "tilegone:".
        for (const int x : { 0, 3840 })
            f.queue("tile nviewid=1 part=5 width=256 height=256 tileposx=" + std::to_string(x) +
                    " tileposy=0 tilewidth=3840 tileheight=3840");
        // Queued after the tiles but handled before them, since the drain goes through the lines
        // first. By the time a tile could be rendered, s1 is gone.
        f.queue("child-s1 disconnect");

        // Two drains, because less urgent tiles may need one drain per request.
        f.document->drainQueue();
        f.document->drainQueue();
        const std::vector<std::string> messages = f.sent();
        EXPECT_EQ(c.rendered, countStarting(messages, "tilegone:"));
        EXPECT_EQ(0u, countStarting(messages, "error: cmd=tile kind=nosession"));
        EXPECT_FALSE(f.document->getQueue().hasTiles());
    }
}

TEST(DocumentDrainTest, TileWithoutItsSessionIsAnswered)
{
    LogCapture capture("error");
    DrainFixture f;
    ASSERT_TRUE(f.load());
    f.addSession("s1", 0)->canonicalViewId = 1;

    // Calls renderTiles() directly, past the queue, which would otherwise sort out tiles of views
    // that have left. The request is for view 0 while the only session has canonical view 1, so
    // the server gets an error instead of silence.
    TileCombined request = TileCombined::parse(DrainFixture::goneTile(0));
    f.document->renderTiles(request);
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=tile kind=nosession" }, f.sent());
    EXPECT_TRUE(capture.contains("Session is not found. Maybe exited after rendering request."));
}

TEST(DocumentDrainTest, ExceptionsEndOnlyTheDrain)
{
    LogCapture capture("fatal");
    DrainFixture f;
    f.addSession("s1", 0);
    // An error callback must be JSON: the relay throws.
    f.document->getQueue().putCallback(-1, KIT_CALLBACK_ERROR, "not json");
    // The drain catches the exception itself and logs it; if it got out, the test would fail here.
    f.document->drainQueue();
    EXPECT_TRUE(capture.contains("drainQueue: Exception: JSON Exception: "));

    // The bad callback must not come back: the next drain handles this line as usual and sends
    // nothing else.
    f.queue("child-s1 nosuchcommand");
    f.document->drainQueue();
    EXPECT_EQ(std::vector<std::string>{ "client-s1 error: cmd=nosuchcommand kind=nodocloaded" }, f.sent());
}

TEST(DocumentDrainTest, ModifiedStateFollowsTheCoreAndEveryReportIsForwarded)
{
    struct Case
    {
        const char* payload;
        ModifiedState after;
    };
    // The rows run in order on one document, so each starts from the state the row before left.
    // Repeated rows show that an unchanged state is still forwarded. Only the exact text "true"
    // means modified: "TRUE" and a missing value each follow a modified row, so the fall back to
    // unmodified is visible.
    const Case cases[] = {
        { ".uno:ModifiedStatus=true", ModifiedState::Modified },
        { ".uno:ModifiedStatus=true", ModifiedState::Modified },
        { ".uno:ModifiedStatus=false", ModifiedState::UnModified },
        { ".uno:ModifiedStatus=false", ModifiedState::UnModified },
        { ".uno:ModifiedStatus=true", ModifiedState::Modified },
        { ".uno:ModifiedStatus=TRUE", ModifiedState::UnModified },
        { ".uno:ModifiedStatus=true", ModifiedState::Modified },
        { ".uno:ModifiedStatus", ModifiedState::UnModified },
    };

    DrainFixture f;
    f.addSession("s1", 0);
    EXPECT_EQ(ModifiedState::UnModified, f.document->getModifiedState());
    for (const Case& c : cases)
    {
        f.document->getQueue().putCallback(-1, KIT_CALLBACK_STATE_CHANGED, c.payload);
        f.document->drainQueue();
        EXPECT_EQ(c.after, f.document->getModifiedState()) << c.payload;
        EXPECT_EQ(std::vector<std::string>{ std::string("client-s1 statechanged: ") + c.payload }, f.sent())
            << c.payload;
    }
}

TEST(DocumentDrainTest, TilePriorityIsTheHighestOfTheViewsSessions)
{
    LogCapture capture("warning");
    DrainFixture f;
    const auto s1 = f.addSession("s1", 0);
    const auto s2 = f.addSession("s2", 1);
    s1->canonicalViewId = 4;
    s2->canonicalViewId = 4;
    // Only s2 shows part 0; s1 has no part. The tile must get the rank it has for s2, whichever
    // session is looked at first.
    s2->partId = "0";

    // Far from the (empty) visible area and the cursor.
    const TileDesc tile = TileDesc::parse("tile nviewid=4 part=0 width=256 height=256 tileposx=38400 "
                                          "tileposy=38400 tilewidth=3840 tileheight=3840");
    EXPECT_EQ(TilePrioritizer::Priority::SamePart, f.document->getTilePriority(tile));

    // The warning is given once per process for an id in a row: each run takes an id of its own.
    static int lonelyId = 7776;
    // Raises the number before use, so the first run asks for 7777 and a repeated run in the same
    // process for 7778, which gets a warning of its own.
    const std::string id = std::to_string(++lonelyId);
    const TileDesc lonely = TileDesc::parse("tile nviewid=" + id + " part=0 width=256 height=256 tileposx=0 "
                                            "tileposy=0 tilewidth=3840 tileheight=3840");
    // Asked twice on purpose: both calls return None, but the log must hold the warning once.
    EXPECT_EQ(TilePrioritizer::Priority::None, f.document->getTilePriority(lonely));
    EXPECT_EQ(TilePrioritizer::Priority::None, f.document->getTilePriority(lonely));
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [&id](const std::string& line)
                               { return line.find("No sessions match this viewId " + id) != std::string::npos; }));
}

TEST(DocumentDrainTest, ViewInactivityListsEachViewOnceMostRecentFirst)
{
    DrainFixture f;
    const auto s1 = f.addSession("s1", 0);
    const auto s2 = f.addSession("s2", 1);
    const auto s3 = f.addSession("s3", 2);
    s1->canonicalViewId = 10;
    s2->canonicalViewId = 20;
    // s2 and s3 share canonical view 20, so three sessions make two entries.
    s3->canonicalViewId = 20;

    s2->updateLastActivityTime();
    s1->updateLastActivityTime();
    TilePrioritizer::ViewInactivity views = f.document->getViewInactivity();
    ASSERT_EQ(2u, views.size());
    // The second member is the time without activity, smallest first. Equal values are allowed
    // because the updates above can fall within one clock step.
    EXPECT_LE(views[0].second, views[1].second);

    // A view counts as active as its most recent session: s3 alone moves view 20 to the front,
    // although s2 has done nothing since.
    s3->updateLastActivityTime();
    views = f.document->getViewInactivity();
    ASSERT_EQ(2u, views.size());
    EXPECT_EQ(20, views[0].first);
    EXPECT_EQ(10, views[1].first);
}

TEST(DocumentDrainTest, VectorDeltaGoesToTheSessionsRenderingItsPart)
{
    LogCapture capture("warning");
    DrainFixture f;
    // s1 renders part 2, s2 renders part 3 and s3 has no vector rendering, so a delta for part 2
    // has exactly one receiver.
    const auto vector = f.addSession("s1", 0);
    vector->isVectorRendering = true;
    vector->vectorParts = { "2" };
    const auto other = f.addSession("s2", 1);
    other->isVectorRendering = true;
    other->vectorParts = { "3" };
    f.addSession("s3", 2);

    // The payload begins with the part id, ended by a line break; the delta itself follows. The
    // payload "no part" below has no line break, so no part can be read from it and it is dropped
    // with a warning.
    f.document->getQueue().putCallback(-1, KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA, "2\ndelta bytes");
    f.document->drainQueue();
    const std::vector<std::string> messages = f.sent();
    ASSERT_EQ(1u, messages.size());
    EXPECT_TRUE(messages[0].starts_with("client-s1 zstdvectorprimitivesdelta:"));

    f.document->getQueue().putCallback(-1, KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA, "no part");
    f.document->drainQueue();
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(capture.contains("Vector primitives delta without a part id, dropped"));
}

// The core answers a save with a callback of its view, queued for the next
// drain; the view's "disconnect" read in the same drain lets the view go. The
// answer still goes out, before "disconnected:", so the server can end that save.
TEST(DocumentDrainTest, SaveAnswerQueuedInTheDrainOfItsDisconnectGoesOutFirst)
{
    DrainFixture f;
    // The session is created without addSession(), because here the load line runs the real
    // loading, which gives the session its view.
    f.document->createSession("s1");
    f.queue("child-s1 load url=" + f.url + " jail=" + f.url + " xjail=anon-doc");
    f.document->drainQueue();
    // Reading the output here also clears away the messages of the load, so the later list holds
    // only what the save and the disconnect caused.
    ASSERT_EQ(1u, countStarting(f.sent(), "client-s1 loaded:"));

    f.queue("child-s1 save background= {\"DontTerminateEdit\":{\"type\":\"boolean\",\"value\":\"true\"}}");
    f.queue("child-s1 disconnect");
    f.document->drainQueue();
    const std::vector<std::string> messages = f.sent();
    const auto at = [&](const std::string& prefix)
    {
        return std::find_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.starts_with(prefix); });
    };
    const auto answer = at("client-s1 unocommandresult: {\"commandName\":\".uno:Save\"");
    const auto disconnected = at("client-s1 disconnected:");
    // Both must be found before they are compared: a missing "disconnected:" would give end(),
    // which lies behind every message, and the order check would pass without it.
    ASSERT_NE(messages.end(), answer);
    ASSERT_NE(messages.end(), disconnected);
    EXPECT_LT(answer, disconnected);
    EXPECT_TRUE(f.document->getSessions().empty());
}
