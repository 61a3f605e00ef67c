// Document loading driven directly on a Document, without a kit connection.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/AppDocRegistry.hpp"
#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/HostHooks.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
/// Creates session sid and parses its load line for the fixture's file.
std::shared_ptr<ChildSession> loadingSession(DocumentFixture& f, const std::string& sid,
                                             const std::string& options = std::string())
{
    // Stops short of loading: the tests call onLoad() themselves, so they can change the session
    // or the registry between parsing and loading. The options are added at the end of the load
    // line, and the part that the parser hands back is not needed.
    f.document->createSession(sid);
    std::shared_ptr<ChildSession> session = f.document->getSessions().at(sid);
    std::string part;
    session->parseLoadCommand(StringVector::tokenize("load url=" + f.url + " jail=" + f.url + " xjail=anon-doc "
                                                     + options),
                              part);
    return session;
}
} // namespace

TEST(DocumentLoadTest, LoadsWhenTheTabsRegistryEntryIsGone)
{
    DocumentFixture f;
    // The fixture has already allocated this entry, so it is taken away before the load. Loading
    // must then do without it and still create the first view, with id 0.
    AppDocRegistry::deallocate(DocumentFixture::AppDocId);
    const auto session = loadingSession(f, "s1");

    EXPECT_TRUE(f.document->onLoad("s1", "anon-doc"));
    EXPECT_EQ(0, session->viewId);
    EXPECT_EQ(1, f.document->countViews());
}

// The tab's id may hold a later entry when the document ends (the tab went on to another
// document): the end removes only the entry that its load filled.
TEST(DocumentLoadTest, AtItsEndTheDocumentRemovesOnlyTheEntryItFilled)
{
    // Once with the load's own entry still in place when the document ends, and once with a newer
    // entry under the same id.
    for (const bool replaced : { false, true })
    {
        DocumentFixture f;
        loadingSession(f, "s1");
        ASSERT_TRUE(f.document->onLoad("s1", "anon-doc"));
        // Holding this pointer keeps the old entry alive to the end of the round, so a new entry
        // cannot turn up at the same address and be mistaken for it.
        const std::shared_ptr<AppDocEntry> filled = AppDocRegistry::get(DocumentFixture::AppDocId);
        ASSERT_TRUE(filled);
        EXPECT_TRUE(filled->getDocument());
        const std::shared_ptr<AppDocEntry> later =
            replaced ? AppDocRegistry::allocate(DocumentFixture::AppDocId) : nullptr;

        f.document.reset();
        const std::shared_ptr<AppDocEntry> now = AppDocRegistry::get(DocumentFixture::AppDocId);
        // True in both rounds for different reasons: the document removed its entry, or the later
        // one had already taken its place.
        EXPECT_NE(filled, now) << replaced;
        if (replaced)
        {
            EXPECT_EQ(later, now) << "the later entry was removed";
        }
        // The registry outlives the fixture, so a later entry that was rightly left alone is
        // removed here before the next round uses the same id.
        AppDocRegistry::deallocate(DocumentFixture::AppDocId);
    }
}

TEST(DocumentLoadTest, ViewSetUpOfFirstAndFurtherViews)
{
    LogCapture capture("trace");
    DocumentFixture f;
    // These options must each reach the office as a call for view 0. No option about managing
    // redlines is given, and the check below expects no such call.
    const auto first = loadingSession(f, "s1", "lang=de readonly=1 isAllowChangeComments=true");
    // Mode 2 arrives at the office as "otheruser"; mode 7, used for the second session, arrives as
    // "false".
    first->setUserPersistenceMode(2);
    ASSERT_TRUE(f.document->onLoad("s1", "anon-doc"));

    EXPECT_TRUE(capture.contains("Loading url [anon-doc] for session [s1] which has 0 sessions."));
    EXPECT_TRUE(capture.contains("Loading new document from URI: [anon-doc] for session [s1]."));
    EXPECT_TRUE(capture.contains("Document url [" + f.url + "] for session [s1] loaded view [0]. Have 1 view."));
    EXPECT_EQ((std::vector<std::string>{ "0 de" }), f.office.calls("changeViewLanguage"));
    EXPECT_EQ((std::vector<std::string>{ "0 true" }), f.office.calls("setViewReadOnlyFlag"));
    EXPECT_EQ((std::vector<std::string>{ "0 true" }), f.office.calls("setAllowChangeCommentsFlag"));
    EXPECT_TRUE(f.office.calls("setAllowManageRedlinesFlag").empty());
    EXPECT_EQ((std::vector<std::string>{ "userpersistence otheruser" }), f.office.calls("setViewOptionValue"));

    // The second session brings no options. The office's call lists keep growing over both loads,
    // so a count that stays at 1 means that this load made no such call.
    const auto second = loadingSession(f, "s2");
    second->setUserPersistenceMode(7);
    ASSERT_TRUE(f.document->onLoad("s2", "anon-doc"));

    EXPECT_TRUE(capture.contains("Loading url [anon-doc] for session [s2] which has 1 sessions."));
    EXPECT_TRUE(capture.contains("Document with url [anon-doc] already loaded. Need to create new view for session [s2]."));
    EXPECT_TRUE(capture.contains("Document url [" + f.url + "] for session [s2] loaded view [1]. Have 2 views."));
    EXPECT_EQ(1u, f.office.calls("changeViewLanguage").size()) << "no language, no call";
    EXPECT_EQ(2u, f.office.calls("changeViewTimezone").size()) << "the time zone is set even when empty";
    EXPECT_EQ(1u, f.office.calls("setViewReadOnlyFlag").size()) << "a writable session gets no read-only call";
    EXPECT_EQ("userpersistence false", f.office.calls("setViewOptionValue").back());
    // The file is opened once; the second session only gets a new view on the document already
    // loaded.
    EXPECT_EQ(1u, f.office.calls("documentLoad").size());
}

// A file that fails to load must not hold back the files the host queued after it.
TEST(DocumentLoadTest, EveryLoadLetsTheHostOpenItsNextFile)
{
    int posts = 0;
    setOpenNextQueuedFileHook([&posts] { ++posts; });
    DocumentFixture f;
    // Nothing is written under this name, so the office has no file to open.
    const std::string missing = "file://" + f.folder.path() + "/missing.odt";
    f.document->createSession("s1");
    std::string part;
    // Parsed by hand because loadingSession() puts the fixture's own, existing file in the load
    // line.
    f.document->getSessions().at("s1")->parseLoadCommand(
        StringVector::tokenize("load url=" + missing + " jail=" + missing + " xjail=anon-missing"), part);
    EXPECT_FALSE(f.document->onLoad("s1", "anon-missing"));
    EXPECT_EQ(1, posts) << "a failed load";

    // The same document is used again, so this also shows that a failed load does not block a
    // later one.
    loadingSession(f, "s2");
    EXPECT_TRUE(f.document->onLoad("s2", "anon-doc"));
    EXPECT_EQ(2, posts) << "a load that worked";
    // No session "gone" was ever created, so onLoad() fails before there is anything to load, and
    // the hook must run even then.
    EXPECT_FALSE(f.document->onLoad("gone", "anon-doc"));
    EXPECT_EQ(3, posts) << "a session that is gone";
    // The hook refers to the local counter and is kept outside the fixture, so it is cleared
    // before the counter goes away.
    setOpenNextQueuedFileHook({});
}
