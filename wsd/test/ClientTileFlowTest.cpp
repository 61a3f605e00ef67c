// A page's tiles end to end over a real kit on the stand-in core: the page
// sets its zoom and visible area, asks for a row of tiles, gets no more
// unacknowledged ones than its limit, acknowledges and asks again; after an
// edit the kit's invalidation reaches it before the fresh tiles it causes.
// And the cache budget the broker's loop keeps for its sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/StringVector.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"
#include "wsd/test/TileTestUtil.hpp"

namespace
{
bool isTile(const std::string& message) { return message.starts_with("tile:") || message.starts_with("delta:"); }

using TileTest::field;

class ClientTileFlowTest : public KitServerTest
{
protected:
    void SetUp() override
    {
        KitServerTest::SetUp();
        StorageBase::initialize();
    }

    void open(const std::string& content)
    {
        _uri = "file://" + _files.write("a.odt", content);
        _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 5);
        _poll = _broker->getPoll().lock();
        _poll->startThread();
        ASSERT_TRUE(waitFor([&] { return _broker->getPid() > 1; }));
    }

    void TearDown() override
    {
        if (_broker)
        {
            _broker->stop("test");
            _broker->joinThread();
        }
        KitServerTest::TearDown();
    }

    std::shared_ptr<ClientSession> join(const std::string& id, const std::shared_ptr<ClientRecorder>& page, bool load = true)
    {
        return runOn(*_poll,
                     [&]
                     {
                         auto made = _broker->createNewClientSession(page, id, Poco::URI(_uri), false,
                                                                     RequestDetails(_uri));
                         _broker->addSession(made, nullptr);
                         if (load)
                             _broker->forwardToChild(made, "load url=" + _uri);
                         return made;
                     });
    }

    /// The page's command, on the broker's thread as the dispatcher runs it.
    void command(const std::shared_ptr<ClientSession>& session, const std::string& message)
    {
        runOn(*_poll,
              [&]
              {
                  const StringVector tokens = StringVector::tokenize(message, ' ');
                  if (tokens.equals(0, "clientzoom"))
                      session->handleClientZoom(message, message, tokens, _broker);
                  else if (tokens.equals(0, "clientvisiblearea"))
                      session->handleClientVisibleArea(message, message, tokens, _broker);
                  else if (tokens.equals(0, "tileprocessed"))
                      session->handleTileProcessed(message, message, tokens, _broker);
                  else if (tokens.equals(0, "tilecombine"))
                      session->sendCombinedTiles(message.data(), static_cast<int>(message.size()), tokens, _broker);
              });
    }

    /// Everything the page received so far, its queue written out.
    std::vector<std::string> received(const std::shared_ptr<ClientSession>& session, const ClientRecorder& page)
    {
        return runOn(*_poll,
                     [&]
                     {
                         session->writeQueuedMessages(1u << 30);
                         return page.sent();
                     });
    }

    std::size_t onFly(const std::shared_ptr<ClientSession>& session)
    {
        return runOn(*_poll, [&] { return session->getTilesOnFly().size(); });
    }

    TempDirectory _files;
    std::string _uri;
    std::shared_ptr<DocumentBroker> _broker;
    std::shared_ptr<TerminatingPoll> _poll;
};

/// "tilecombine" of the tiles at the given x positions of the first row.
std::string rowRequest(const std::vector<int>& xs)
{
    std::string x, y;
    for (const int position : xs)
    {
        x += (x.empty() ? "" : ",") + std::to_string(position);
        y += (y.empty() ? "" : ",") + std::string("0");
    }
    return "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=" + x + " tileposy=" + y
           + " tilewidth=3840 tileheight=3840";
}

TEST_F(ClientTileFlowTest, pageGetsItsTilesUnderFlowControlAndFreshOnesAfterAnEdit)
{
    open("Hello\nWorld");
    auto page = std::make_shared<ClientRecorder>();
    const auto session = join("1", page);
    ASSERT_TRUE(waitFor([&] { return _broker->isLoaded(); }));
    // As a page does once the kit has named its view.
    ASSERT_TRUE(waitFor(
        [&]
        {
            const auto lines = received(session, *page);
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.starts_with("canonicalidchange:"); });
        }));

    // Twenty tiles in a row for a view of one tile: four are near it, the limit is 10.
    command(session, "clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    command(session, "clientvisiblearea x=0 y=0 width=3840 height=3840");
    std::vector<int> row;
    for (int i = 0; i < 20; ++i)
        row.push_back(3840 * i);
    command(session, rowRequest(row));

    const auto tiles = [&] {
        std::vector<std::string> found;
        for (const std::string& message : received(session, *page))
            if (isTile(message))
                found.push_back(message);
        return found;
    };
    ASSERT_TRUE(waitFor([&] { return tiles().size() >= 10; }));
    // Every tile rendered has arrived at the cache by now.
    ASSERT_TRUE(waitFor([&] { return runOn(*_poll, [&] { return _broker->getTileCache()->getTileCount(); }) >= 20; }));
    // Past the limit only the tiles near the view went out; the far ones wait in the cache.
    std::vector<std::string> first = tiles();
    EXPECT_LT(first.size(), 20u);
    EXPECT_EQ(first.size(), onFly(session));
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_TRUE(first[i].starts_with("tile:")) << first[i].substr(0, 60);
        if (i >= 10)
        {
            EXPECT_LE(std::stoi(field(first[i], "tileposx")), 11520) << first[i].substr(0, 60);
        }
    }

    // Acknowledged, the page asks again for what it lacks and gets it from the cache.
    std::string wids;
    std::vector<int> missing = row;
    for (const std::string& tile : first)
    {
        wids += (wids.empty() ? "" : ",") + field(tile, "wid");
        missing.erase(std::remove(missing.begin(), missing.end(), std::stoi(field(tile, "tileposx"))), missing.end());
    }
    command(session, "tileprocessed wids=" + wids);
    EXPECT_EQ(0u, onFly(session));
    ASSERT_EQ(20u - first.size(), missing.size());
    command(session, rowRequest(missing));
    EXPECT_EQ(20u, tiles().size());

    // An edit: the invalidation reaches the page before the tile it brings.
    const std::size_t before = received(session, *page).size();
    runOn(*_poll, [&] { _broker->forwardToChild(session, "key type=input char=97 key=0"); });
    std::vector<std::string> after;
    ASSERT_TRUE(waitFor(
        [&]
        {
            after = received(session, *page);
            return std::any_of(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(),
                               [](const std::string& m) { return isTile(m) && field(m, "tileposx") == "0"; });
        }));
    const auto from = after.begin() + static_cast<std::ptrdiff_t>(before);
    const auto invalidation =
        std::find_if(from, after.end(), [](const std::string& m) { return m.starts_with("invalidatetiles:"); });
    const auto fresh =
        std::find_if(from, after.end(), [](const std::string& m) { return isTile(m) && field(m, "tileposx") == "0"; });
    EXPECT_LT(invalidation, fresh);
    ASSERT_NE(after.end(), fresh);
    const auto origin =
        std::find_if(first.begin(), first.end(), [](const std::string& m) { return field(m, "tileposx") == "0"; });
    ASSERT_NE(first.end(), origin);
    EXPECT_LT(std::stoul(field(*origin, "wid")), std::stoul(field(*fresh, "wid")));
}

// The cache may hold 4 MiB for every session of the document.
TEST_F(ClientTileFlowTest, cacheBudgetFollowsTheSessionCount)
{
    ScriptedKits kits;
    open("text");
    join("1", std::make_shared<ClientRecorder>(), false);
    join("2", std::make_shared<ClientRecorder>(), false);
    runOn(*_poll, [&] { _broker->createTileCache(_uri, std::chrono::system_clock::now()); });
    EXPECT_TRUE(waitFor(
        [&]
        {
            return runOn(*_poll, [&] { return _broker->getTileCache()->getMaxCacheSize(); }) == 8388608u;
        }));
}
} // namespace
