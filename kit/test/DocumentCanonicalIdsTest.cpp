#include <string>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
/// Sessions s1 (view 0) and s2 (view 1), no office document needed.
struct TwoSessions : DocumentFixture
{
    TwoSessions()
    {
        s1 = addSession("s1", 0);
        s2 = addSession("s2", 1);
    }

    /// The office reports a render state for a view.
    void renderState(int viewId, const char* state)
    {
        Document::ViewCallback(KIT_CALLBACK_VIEW_RENDER_STATE, state, DocumentTestAccess::descriptor(*document, viewId));
    }

    std::string tile(CanonicalViewId id, int row)
    {
        return "tile nviewid=" + std::to_string(id) + " part=0 width=256 height=256 tileposx=0 tileposy="
               + std::to_string(row * 3840) + " tilewidth=3840 tileheight=3840";
    }

    std::shared_ptr<ChildSession> s1;
    std::shared_ptr<ChildSession> s2;
};
} // namespace

TEST(DocumentCanonicalIdsTest, EqualKeysShareAnId)
{
    TwoSessions f;
    f.document->invalidateCanonicalId("s1");
    f.document->invalidateCanonicalId("s2");
    EXPECT_EQ("client-s1 canonicalidchange: viewid=0 canonicalid=1000 viewrenderedstate=Empty", f.pair.read());
    EXPECT_EQ("client-s2 canonicalidchange: viewid=1 canonicalid=1000 viewrenderedstate=Empty", f.pair.read());
    EXPECT_EQ(1000, f.document->lookupCanonicalId("|")) << "no second entry";
    EXPECT_EQ(1001, f.document->lookupCanonicalId("new|"));

    // An unchanged key sends nothing.
    f.document->invalidateCanonicalId("s1");
    EXPECT_EQ("<timeout>", f.pair.read(0));
}

TEST(DocumentCanonicalIdsTest, WatermarkSeparatesViews)
{
    TwoSessions f;
    f.s2->setWatermarkText("Draft");
    f.renderState(0, "S");
    f.renderState(1, "S");
    EXPECT_EQ("client-s1 canonicalidchange: viewid=0 canonicalid=1000 viewrenderedstate=S", f.pair.read());
    EXPECT_EQ("client-s2 canonicalidchange: viewid=1 canonicalid=1001 viewrenderedstate=S", f.pair.read());
}

TEST(DocumentCanonicalIdsTest, AbandonedIdRedirectsWithItsTiles)
{
    LogCapture capture("trace");
    TwoSessions f;
    f.renderState(0, "A");
    f.renderState(1, "A");
    EXPECT_EQ(1000, f.s1->canonicalViewId);
    f.document->getQueue().put(f.tile(1000, 0));

    // s1 leaves 1000 while s2 still holds it: nothing redirects.
    f.renderState(0, "B");
    EXPECT_EQ(1001, f.s1->canonicalViewId);
    EXPECT_EQ(1000, f.document->resolveCanonicalViewId(1000));
    EXPECT_EQ(1001, f.document->resolveCanonicalViewId(1001));

    // s2 follows: 1000 is abandoned, its tiles move, and it resolves to 1001.
    f.renderState(1, "B");
    EXPECT_EQ(1001, f.s2->canonicalViewId);
    EXPECT_EQ(1001, f.document->resolveCanonicalViewId(1000));
    EXPECT_TRUE(capture.contains("Canonical view id 1000 was left behind, using 1001"));
    EXPECT_EQ(1u, f.document->getQueue().getTileQueue(1001).size());
    EXPECT_TRUE(f.document->getQueue().getTileQueue(1000).empty());

    // Both to a third id: 1000 and 1001 both lead there in one step.
    f.renderState(0, "C");
    f.renderState(1, "C");
    EXPECT_EQ(1002, f.document->resolveCanonicalViewId(1000));
    EXPECT_EQ(1002, f.document->resolveCanonicalViewId(1001));

    // Back to an earlier state: the earlier id returns and no longer redirects.
    f.renderState(0, "A");
    f.renderState(1, "A");
    EXPECT_EQ(1000, f.s1->canonicalViewId);
    EXPECT_EQ(1000, f.document->resolveCanonicalViewId(1000));
    EXPECT_EQ(1000, f.document->resolveCanonicalViewId(1002));
    EXPECT_EQ(1000, f.document->resolveCanonicalViewId(1001));
    // An id nobody carries and nothing redirects stays as it is.
    EXPECT_EQ(4242, f.document->resolveCanonicalViewId(4242));
}

TEST(DocumentCanonicalIdsTest, RenderStateCallbacks)
{
    LogCapture capture("error");
    TwoSessions f;
    f.renderState(0, "");
    EXPECT_EQ("<timeout>", f.pair.read(0)) << "an empty state changes nothing";
    EXPECT_EQ(-1, f.s1->canonicalViewId);

    f.renderState(0, nullptr);
    EXPECT_EQ("(nil)", f.s1->viewRenderedState);
    EXPECT_EQ("client-s1 canonicalidchange: viewid=0 canonicalid=1000 viewrenderedstate=(nil)", f.pair.read());

    f.document->invalidateCanonicalId("nobody");
    EXPECT_TRUE(capture.contains("Session [nobody] not found"));
}
