// A document's life through the whole server: pages on its client socket,
// real kits on the stand-in office core, real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/test/EndToEndFixture.hpp"
#include "wsd/test/TileTestUtil.hpp"

namespace
{
using Lines = std::vector<std::string>;

const std::string SaveFailed = "commandresult: { \"command\": \"save\", \"success\": false";

using TileTest::field;

/// True when lines hold a line containing each part, each after the one before.
bool inOrder(const Lines& lines, const Lines& parts)
{
    auto at = lines.begin();
    for (const std::string& part : parts)
    {
        at = std::find_if(at, lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
        if (at == lines.end())
            return false;
        ++at;
    }
    return true;
}

/// True when every part was logged, in that order, among the lines that contain only.
bool loggedInOrder(const LogCapture& capture, const Lines& parts, const std::string& only = std::string())
{
    return waitFor(
        [&]
        {
            Lines lines;
            for (std::string& line : capture.lines())
                if (line.find(only) != std::string::npos)
                    lines.push_back(std::move(line));
            return inOrder(lines, parts);
        });
}

/// The log lines of a broker's thread contain this.
std::string threadOf(const DocumentBroker& broker) { return "[ docbroker_" + broker.getDocId() + " ]"; }

/// The id of the session that a kit was given for the document.
std::string sessionOf(const Lines& logged, const std::string& docKey)
{
    const std::string marker = ": recv [session ";
    for (const std::string& line : logged)
        if (const std::size_t at = line.find(marker); at != std::string::npos && line.find(docKey) != std::string::npos)
        {
            const std::size_t start = at + marker.size();
            return line.substr(start, line.find(' ', start) - start);
        }
    return std::string();
}

/// Two tiles side by side of the page's view.
std::string tileCombine(Page& page, const std::string& oldWireIds = std::string())
{
    const std::string canonical = field(page.find("canonicalidchange:"), "canonicalid");
    EXPECT_FALSE(canonical.empty());
    return "tilecombine nviewid=" + canonical + " part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 "
           "tilewidth=3840 tileheight=3840" + (oldWireIds.empty() ? "" : " oldwid=" + oldWireIds);
}

/// The next two tile messages that start with kind ("tile:" or "delta:"), by
/// their position: the image data, which need not be text.
std::map<std::string, std::string> awaitTiles(Page& page, const std::string& kind)
{
    std::map<std::string, std::string> tiles;
    for (int i = 0; i < 2; ++i)
    {
        const std::string tile = page.await(kind);
        tiles[field(tile, "tileposx")] = tile.substr(std::min(tile.size(), tile.find('\n')));
    }
    return tiles;
}

/// The wire ids of the tiles the page holds, in the order of the tile request.
std::string wireIds(Page& page)
{
    std::map<std::string, std::string> byPosition;
    for (const std::string& message : page.received())
        if (message.starts_with("tile:") || message.starts_with("delta:"))
            byPosition[field(message, "tileposx")] = field(message, "wid");
    return byPosition["0"] + ',' + byPosition["3840"];
}

/// The number of tiles the document's kit was asked to render so far.
std::string renderCount(Page& page)
{
    page.send("ping");
    return page.await("pong ");
}
} // namespace

TEST_F(EndToEndTest, OpeningADocumentAdmitsLoadsAndGoesLive)
{
    const std::string url = writeDocument("a.odt", "Hello");
    LogCapture capture("debug");
    auto page = openPage(url);
    const Lines admitted = page->received();
    ASSERT_GE(admitted.size(), 4u);
    EXPECT_EQ((Lines{"progress: { \"id\":\"find\" }", "progress: { \"id\":\"connect\" }",
                     "progress: { \"id\":\"ready\" }", "perm: edit"}),
              Lines(admitted.begin(), admitted.begin() + 4));
    EXPECT_EQ(1u, page->count("wopi: {\"BaseFileName\":\"a.odt\",\"UserCanWrite\":true}"));
    EXPECT_EQ(1u, page->count("lastmodtime: "));

    // The kit gets the session, then the view's configuration, then the load the server rebuilt.
    const std::shared_ptr<DocumentBroker> broker = registered(url);
    ASSERT_TRUE(broker);
    std::string session;
    ASSERT_TRUE(waitFor([&] { return !(session = sessionOf(capture.lines(), docKey(url))).empty(); }));
    EXPECT_TRUE(loggedInOrder(capture, {": recv [session " + session + ' ' + docKey(url) + ' ' + broker->getDocId(),
                                        ": recv [child-" + session + " addconfig reset ]",
                                        ": recv [child-" + session + " userpersistence true ]",
                                        ": recv [child-" + session + " load "}));
    // Rebuilt by the server: the view's own options added.
    const Lines logged = capture.lines();
    const auto load = std::find_if(logged.begin(), logged.end(), [&](const std::string& line)
                                   { return line.find(": recv [child-" + session + " load ") != std::string::npos; });
    ASSERT_NE(logged.end(), load);
    EXPECT_NE(std::string::npos, load->find(" readonly=0 ")) << *load;

    const std::string loaded = page->await("loaded: ");
    EXPECT_NE(std::string::npos, loaded.find(" isfirst=true")) << loaded;
    EXPECT_TRUE(broker->isLoaded());
    EXPECT_EQ(SessionState::LIVE, onBroker(broker, [&] { return broker->getWriteableSession()->getState(); }));
    EXPECT_EQ("Hello", documentText(*page));
}

TEST_F(EndToEndTest, TilesRenderOnceServeTheCacheAndCatchUpByDeltas)
{
    const std::string url = writeDocument("a.odt", "Hello\nWorld");
    auto first = openLoadedPage(url);
    first->send(tileCombine(*first));
    const auto firstTiles = awaitTiles(*first, "tile:");
    ASSERT_EQ(2u, firstTiles.size());
    const std::string rendered = renderCount(*first);
    EXPECT_EQ("pong rendercount=2", rendered);

    auto second = openLoadedPage(url, 2);
    second->send(tileCombine(*second));
    EXPECT_TRUE(firstTiles == awaitTiles(*second, "tile:"));
    EXPECT_EQ(rendered, renderCount(*second));

    // An edit invalidates them: the first page names the wire ids it holds and gets deltas.
    first->send("key type=input char=97 key=0");
    ASSERT_FALSE(first->await("invalidatetiles:").empty());
    first->send(tileCombine(*first, wireIds(*first)));
    EXPECT_FALSE(first->await("delta:").empty());

    auto third = openLoadedPage(url, 3);
    third->send(tileCombine(*third));
    const auto thirdTiles = awaitTiles(*third, "tile:");
    EXPECT_EQ(2u, thirdTiles.size());
    EXPECT_FALSE(firstTiles == thirdTiles);
    EXPECT_EQ(0u, third->count("delta:"));
}

TEST_F(EndToEndTest, AnEditIsSavedByTheIdleRuleAndTheTimeFollows)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openLoadedPage(url);
    page->send("key type=input char=120 key=0");
    EXPECT_FALSE(page->await("lastmodtime: ").empty());
    EXPECT_EQ("xHello", savedContent(url));
}

/// With no timed saves: only the test's own and the closing ones.
class EndToEndNoTimedSaveTest : public EndToEndTest
{
protected:
    /// A loaded page with one typed character not saved yet.
    std::unique_ptr<Page> openEdited(const std::string& url, char typed)
    {
        std::unique_ptr<Page> page;
        {
            // Read when the broker is made, during admission.
            ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", "1");
            page = openLoadedPage(url);
        }
        page->send("key type=input char=" + std::to_string(int(typed)) + " key=0");
        EXPECT_FALSE(page->await("statechanged: .uno:ModifiedStatus=true").empty());
        const std::shared_ptr<DocumentBroker> broker = registered(url);
        EXPECT_TRUE(broker && waitFor([&] { return broker->isModified(); }));
        return page;
    }
};

TEST_F(EndToEndNoTimedSaveTest, AFailedSaveIsReportedAndKeepsTheFile)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEdited(url, 'a');
    core().failNext(".uno:Save", "disk on fire");
    page->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
    EXPECT_FALSE(page->await(SaveFailed).empty());
    EXPECT_EQ("Hello", savedContent(url));
}

TEST_F(EndToEndNoTimedSaveTest, TheLastEditorLeavingSavesAndAReopenGetsANewBroker)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEdited(url, 'L');
    const std::shared_ptr<DocumentBroker> broker = registered(url);
    ASSERT_TRUE(broker);
    const int id = std::stoi(broker->getDocId(), nullptr, 16);
    const std::string session = onBroker(broker, [&] { return broker->getWriteableSession()->getId(); });
    LogCapture capture("trace");
    page->close();
    EXPECT_TRUE(loggedInOrder(capture,
                              {"suspected final save: don't do background write",
                               "Forwarding payload to child [" + session + "]: disconnect", "by sending 'exit' command"},
                              threadOf(*broker)));
    EXPECT_TRUE(loggedInOrder(capture, {threadOf(*broker) + " DBG  Stopping ChildProcess",
                                        "KitSocketPoll's termination flag due to 'exit' command"}));
    // The prisoner poll prunes it; a wake-up that finds the registry busy skips that, so it is woken again.
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ("LHello", savedContent(url));

    auto again = openLoadedPage(url);
    const std::shared_ptr<DocumentBroker> next = registered(url);
    ASSERT_TRUE(next);
    EXPECT_NE(broker, next);
    EXPECT_EQ(id + 1, std::stoi(next->getDocId(), nullptr, 16));
    EXPECT_EQ("LHello", documentText(*again));
}

// What escapes a callback on the broker's thread is logged with the document, and the broker goes
// on: the edit is still saved, and the window's close still ends it.
TEST_F(EndToEndNoTimedSaveTest, ACallbackThatThrowsIsLoggedWithTheDocumentAndTheBrokerGoesOn)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEdited(url, 'c');
    const std::shared_ptr<DocumentBroker> broker = registered(url);
    ASSERT_TRUE(broker);
    LogCapture capture("error");
    broker->addCallback([] { throw std::runtime_error("thrown by the callback"); });
    EXPECT_TRUE(waitFor(
        [&]
        {
            return capture.contains("Exception in a callback of the broker of docKey [" + docKey(url) +
                                    "]: thrown by the callback");
        }));
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ("cHello", savedContent(url));
}

TEST_F(EndToEndNoTimedSaveTest, ANewcomerDuringTheFinalSaveCancelsTheUnload)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEdited(url, 'N');
    const std::shared_ptr<DocumentBroker> broker = registered(url);
    ASSERT_TRUE(broker);
    // The kit's loop is held, so the final save stays unanswered while the newcomer comes.
    KitLoopHold hold;
    ASSERT_TRUE(hold.held);
    page->close();
    EXPECT_TRUE(waitFor([&] {
        return onBroker(broker, [&] { return broker->isUnloadRequested() && broker->getSaveManager().isSaving(); });
    }));
    auto newcomer = openPage(url, 2);
    EXPECT_EQ(broker, registered(url));
    EXPECT_FALSE(onBroker(broker, [&] { return broker->isUnloadRequested(); }));
    hold.release();

    EXPECT_FALSE(newcomer->await("loaded: ").empty());
    EXPECT_TRUE(waitFor([&] { return onBroker(broker, [&] { return !broker->getSaveManager().isSaving(); }); }));
    EXPECT_TRUE(waitFor([&] { return savedContent(url) == "NHello"; })) << savedContent(url);
    EXPECT_EQ(broker, registered(url));
    EXPECT_TRUE(broker->getCloseReason().empty());
    EXPECT_EQ("NHello", documentText(*newcomer));
}

// A file whose name holds a control character is refused before anything is
// read, and the page hears why in a form it shows: a failed load with its
// reason, not an internal error. No broker is made.
TEST_F(EndToEndTest, ANameWithAControlCharacterIsRefusedWithItsReason)
{
    for (const char* name : {"line\nbreak.odt", "tab\there.odt", "carriage\rreturn.odt"})
    {
        const std::string url = writeDocument(std::string("control/") + name, "Hello");
        Page page(url, 1);
        const std::string refused = page.await("error: ");
        EXPECT_EQ("error: cmd=storage kind=loadfailed errordetail=The%20server%20does%20not%20open%20a%20URI%20with%20"
                  "a%20control%20character%20in%20its%20path",
                  refused)
            << page.describe();
        EXPECT_FALSE(registered(url));
    }
}
