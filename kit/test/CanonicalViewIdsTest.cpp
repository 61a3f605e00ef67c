// Canonical view ids: allocation per rendering key, redirection of ids that
// lost their last view, and the "canonicalidchange:" message.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "kit/CanonicalViewIds.hpp"
#include "kit/KitQueue.hpp"
#include "kit/test/FakePrioritizer.hpp"

namespace
{
/// The sessions of a document as canonical ids see them, with the steps a
/// Document takes when a session's rendering key may have changed.
class Views
{
public:
    struct Session
    {
        int viewId;
        std::string watermark;
        std::string renderState;
        // Starts at -1, outside the ids from 1000 up that the tests see handed out, so a session's
        // first invalidateCanonicalId finds a difference and records a message.
        CanonicalViewId canonicalId = -1;
    };

    // Hands out no canonical id: the session holds -1 until invalidateCanonicalId runs for it.
    // Adding the same sessionId again replaces the whole entry, its canonical id included.
    void add(int sessionId, int viewId, const std::string& watermark = "")
    {
        _sessions[sessionId] = Session{ viewId, watermark, "" };
    }

    void setRenderState(int sessionId, const std::string& state) { _sessions.at(sessionId).renderState = state; }

    // Looks up the id for the session's present watermark and render state. If it differs from the
    // one held, the session switches to it, _ids hears of the switch and the client message is
    // kept in _sent. An unchanged id ends the call early.
    void invalidateCanonicalId(int sessionId)
    {
        Session& session = _sessions.at(sessionId);
        const CanonicalViewId newId = _ids.lookupCanonicalId(
            CanonicalViewIds::canonicalViewKey(session.watermark, session.renderState));
        if (newId == session.canonicalId)
            return;

        const CanonicalViewId oldId = session.canonicalId;
        session.canonicalId = newId;
        // The session must already hold newId here, so that carries(oldId) tells whether another
        // session still uses the old id. Asked before the assignment above, it would find this
        // session and be true.
        _ids.replaced(oldId, newId, carries(oldId), _queue);
        _sent.push_back(CanonicalViewIds::canonicalIdChangeMessage(session.viewId, newId, session.renderState));
    }

    bool carries(CanonicalViewId id) const
    {
        for (const auto& [sessionId, session] : _sessions)
            if (session.canonicalId == id)
                return true;
        return false;
    }

    // Lends carries to _ids as its test for live ids, since the sessions are known only here.
    CanonicalViewId resolve(CanonicalViewId id) const
    {
        return _ids.resolveCanonicalViewId(id, [this](CanonicalViewId c) { return carries(c); });
    }

    CanonicalViewId idOf(int sessionId) const { return _sessions.at(sessionId).canonicalId; }

    // Declared before _queue because members are built in declaration order and the queue's
    // initializer uses it.
    FakePrioritizer _prioritizer;
    KitQueue _queue{ _prioritizer };
    CanonicalViewIds _ids;
    std::map<int, Session> _sessions;
    std::vector<std::string> _sent;
};
} // namespace

TEST(CanonicalViewIdsTest, IdsFollowTheOrderOfNewKeys)
{
    CanonicalViewIds ids;
    EXPECT_EQ(ids.lookupCanonicalId("|a"), 1000);
    EXPECT_EQ(ids.lookupCanonicalId("|b"), 1001);
    EXPECT_EQ(ids.lookupCanonicalId("|a"), 1000);
    // Repeating "|a" used up no number, so this third distinct key gets 1002 and the map holds
    // three entries.
    EXPECT_EQ(ids.lookupCanonicalId("mark|a"), 1002);
    EXPECT_EQ(ids.canonicalIdByKey().size(), 3u);
    EXPECT_EQ(CanonicalViewIds::canonicalViewKey("mark", "a"), "mark|a");
}

// Sessions 1 and 2 have the same empty watermark and render state, hence one key and one id. The
// watermark alone gives session 3 another.
TEST(CanonicalViewIdsTest, EqualViewsShareAnIdAndWatermarksSeparateThem)
{
    Views views;
    views.add(1, 0);
    views.add(2, 1);
    views.add(3, 2, "Confidential");
    for (int session : { 1, 2, 3 })
        views.invalidateCanonicalId(session);

    EXPECT_EQ(views.idOf(1), 1000);
    EXPECT_EQ(views.idOf(2), 1000);
    EXPECT_EQ(views.idOf(3), 1001);
    EXPECT_EQ(views._ids.canonicalIdByKey().size(), 2u);
    // A view that joins an existing id still gets its own message, and an empty render state is
    // spelled "Empty".
    EXPECT_EQ(views._sent, (std::vector<std::string>{
                               "canonicalidchange: viewid=0 canonicalid=1000 viewrenderedstate=Empty",
                               "canonicalidchange: viewid=1 canonicalid=1000 viewrenderedstate=Empty",
                               "canonicalidchange: viewid=2 canonicalid=1001 viewrenderedstate=Empty" }));
}

TEST(CanonicalViewIdsTest, UnchangedKeySendsNothing)
{
    Views views;
    views.add(1, 0);
    views.invalidateCanonicalId(1);
    views.invalidateCanonicalId(1);
    EXPECT_EQ(views._sent.size(), 1u);
}

TEST(CanonicalViewIdsTest, LastHolderLeavingRedirectsItsIdAndMovesItsTiles)
{
    Views views;
    views.add(1, 0);
    views.invalidateCanonicalId(1);
    // Queued under 1000 before the key changes, because the move to the new id's queue happens
    // while the switch is reported.
    views._queue.put("tile nviewid=1000 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                     "tileheight=3840");

    views.setRenderState(1, "S");
    views.invalidateCanonicalId(1);
    EXPECT_EQ(views.idOf(1), 1001);
    EXPECT_EQ(views._sent.back(), "canonicalidchange: viewid=0 canonicalid=1001 viewrenderedstate=S");
    EXPECT_EQ(views._queue.getTileQueue(1001).size(), 1u);
    EXPECT_EQ(views._queue.getTileQueue(1001)[0].getCanonicalViewId(), 1001);

    // Capturing starts after the switch, so the expected line must come from resolve.
    LogCapture capture("trace");
    EXPECT_EQ(views.resolve(1000), 1001);
    EXPECT_TRUE(capture.contains("Canonical view id 1000 was left behind, using 1001"));
}

// Session 2 still holds 1000 when session 1 moves to 1001, so no redirection is recorded and both
// ids resolve to themselves.
TEST(CanonicalViewIdsTest, AnotherHolderKeepsTheOldIdLive)
{
    Views views;
    views.add(1, 0);
    views.add(2, 1);
    views.invalidateCanonicalId(1);
    views.invalidateCanonicalId(2);
    views.setRenderState(1, "S");
    views.invalidateCanonicalId(1);

    EXPECT_EQ(views.resolve(1000), 1000);
    EXPECT_EQ(views.resolve(1001), 1001);
    EXPECT_FALSE(views._ids.leftBehindCanonicalIds().contains(1000));
}

// The view goes from 1000 to 1001 to 1002. The second switch must also rewrite the entry for 1000,
// which then points straight at 1002 and not at 1001.
TEST(CanonicalViewIdsTest, RedirectionsNeverChain)
{
    Views views;
    views.add(1, 0);
    views.invalidateCanonicalId(1);
    views.setRenderState(1, "B");
    views.invalidateCanonicalId(1);
    views.setRenderState(1, "C");
    views.invalidateCanonicalId(1);

    EXPECT_EQ(views.idOf(1), 1002);
    EXPECT_EQ(views.resolve(1000), 1002);
    EXPECT_EQ(views.resolve(1001), 1002);
    EXPECT_EQ(views._ids.leftBehindCanonicalIds().at(1000), 1002);
}

// The empty state has its old key again, so the lookup returns 1000. Its redirection to 1001 must
// go, or the two ids would point at each other.
TEST(CanonicalViewIdsTest, ReturningToAnEarlierStateRevivesItsId)
{
    Views views;
    views.add(1, 0);
    views.invalidateCanonicalId(1);
    views.setRenderState(1, "B");
    views.invalidateCanonicalId(1);
    views.setRenderState(1, "");
    views.invalidateCanonicalId(1);

    EXPECT_EQ(views.idOf(1), 1000);
    EXPECT_FALSE(views._ids.leftBehindCanonicalIds().contains(1000));
    EXPECT_EQ(views.resolve(1000), 1000);
    EXPECT_EQ(views.resolve(1001), 1000);
}

TEST(CanonicalViewIdsTest, UnknownIdsResolveToThemselves)
{
    Views views;
    views.add(1, 0);
    views.invalidateCanonicalId(1); // -1 is left behind for 1000
    EXPECT_EQ(views.resolve(-1), 1000);
    EXPECT_EQ(views.resolve(42), 42);

    // Erasing the entry directly keeps the redirection from -1 to 1000, but nobody carries 1000
    // now, so resolve falls back to the id it was given.
    views._sessions.erase(1); // the successor has no session either
    EXPECT_EQ(views.resolve(-1), -1);
}
