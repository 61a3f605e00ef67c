/*
 * Checks how a new view is brought back to where the last one was, with the broker running on its
 * own thread and a scripted kit at the other end. Lines sent as the kit travel through the broker
 * to a recording client, and what the broker sends back is read from the kit's received lines.
 * Because the threads run side by side, the tests touch broker and sessions through onBroker() and
 * wait for a visible result before they compare. The first test sets the remembered position
 * directly; the second lets a leaving view produce it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"
#include "wsd/test/ScriptedKitBrokerTest.hpp"

namespace
{
using Lines = std::vector<std::string>;
using ViewRect = DocumentBroker::ViewPosition::Rect;

bool hasLine(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
} // namespace

/// A broker on its own thread with a scripted kit; the test plays the kit's side.
class LastViewKitTest : public ScriptedKitBrokerTest
{
protected:
    // The script answers the disconnect of session 5 with "disconnected:", which lets that session
    // finish leaving in the last test.
    LastViewKitTest()
        : ScriptedKitBrokerTest("a.ods", {{"child-5 disconnect", {"client-5 disconnected:"}}})
    {
    }

    std::shared_ptr<ClientSession> join(const std::string& id)
    {
        auto handler = std::make_shared<ClientRecorder>();
        // Kept under the session id so that clientLines() can find the recorder again.
        _handlers[id] = handler;
        return onBroker(
            [&]
            {
                auto session = _broker->createNewClientSession(handler, id, Poco::URI(_uri), false,
                                                               RequestDetails(_uri));
                _broker->addSession(session, nullptr);
                return session;
            });
    }

    /// The kit's lines for session id, up to the marker the test sends it after what it checks.
    Lines kitLinesFor(const std::shared_ptr<ClientSession>& session)
    {
        const std::string prefix = "child-" + session->getId() + ' ';
        // Lines reach the kit in order, so once the marker has arrived, whatever was sent earlier
        // is there too. This also makes an empty result meaningful without a fixed delay.
        onBroker([&] { _broker->forwardToChild(session, "marker"); });
        EXPECT_TRUE(_kit->waitFor(prefix + "marker"));
        Lines lines;
        // Setup lines about user persistence and configuration are left out, as they say nothing
        // about the restored position.
        for (const std::string& line : _kit->received())
            if (line.starts_with(prefix) && line != prefix + "marker" && !line.starts_with(prefix + "userpersistence") &&
                !line.starts_with(prefix + "addconfig"))
                lines.push_back(line.substr(prefix.size()));
        return lines;
    }

    /// What the session's client received so far.
    Lines clientLines(const std::shared_ptr<ClientSession>& session)
    {
        return onBroker(
            [&]
            {
                // Flushes the queue first, since the recorder sees only what was written. The
                // result is the full history, not just the lines since the last call.
                session->writeQueuedMessages(1u << 30);
                return _handlers[session->getId()]->sent();
            });
    }

    std::map<std::string, std::shared_ptr<ClientRecorder>> _handlers;
};

TEST_F(LastViewKitTest, TheKitGetsBackTheLastSelectionCursorOrCell)
{
    const ViewRect none;
    struct Case
    {
        std::string cell;
        // The selection starts at the left edge, halfway down: {100, 200, 300, 240} gives x=100
        // and y=(200 + 240) / 2 = 220.
        ViewRect start;
        // The selection ends at the right edge, halfway down and rounded down: {400, 500, 600,
        // 541} gives x=600 and y=520.
        ViewRect end;
        // Used when there is no complete selection, with start and end at the same point: {50, 60,
        // 50, 101} gives x=50 and y=80. Zero width is fine for a cursor, but a right edge left of
        // the left one is not.
        ViewRect cursor;
        Lines expected;
    };
    // The rows fix the precedence: a cell address wins over a selection, and a selection with an
    // end of no height falls back to the cursor.
    const std::vector<Case> cases = {
        {"", none, none, none, {}},
        {"B2", {100, 200, 300, 240}, {400, 500, 600, 540}, none,
         {R"(uno .uno:GoToCell {"ToPoint":{"type":"string","value":"B2"}})"}},
        {"A\"1", none, none, none, {R"(uno .uno:GoToCell {"ToPoint":{"type":"string","value":"A\"1"}})"}},
        {"", {100, 200, 300, 240}, {400, 500, 600, 541}, none,
         {"selecttext type=start x=100 y=220", "selecttext type=end x=600 y=520"}},
        {"", {100, 200, 300, 240}, {400, 500, 600, 500}, {50, 60, 50, 101},
         {"selecttext type=start x=50 y=80", "selecttext type=end x=50 y=80"}},
        {"", none, none, {50, 60, 40, 100}, {}},
    };
    int id = 10;
    for (const Case& c : cases)
    {
        DocumentBroker::ViewPosition last;
        last.cellAddress = c.cell;
        last.selectionStart = c.start;
        last.selectionEnd = c.end;
        last.cursor = c.cursor;
        onBroker([&] { _broker->rememberViewPosition(last); });
        auto session = join(std::to_string(++id));
        _kit->send("client-" + session->getId() + " status: {\"viewid\":1}");
        // A second status restores nothing more.
        _kit->send("client-" + session->getId() + " status: {\"viewid\":1}");
        // Both statuses must have passed through the broker before the kit's lines are read, or a
        // second restore could be missed.
        ASSERT_TRUE(waitFor(
            [&]
            {
                const Lines lines = clientLines(session);
                return std::count(lines.begin(), lines.end(), "status: {\"viewid\":1}") == 2;
            }));
        EXPECT_EQ(c.expected, kitLinesFor(session)) << c.cell;
    }
}

// A view opened after another left: the page gets the status, then the
// position; the kit puts the selection back.
TEST_F(LastViewKitTest, ANewViewGetsWhereTheLastOneWas)
{
    auto leaving = join("5");
    const auto staying = join("6"); // keeps the document open
    for (const char* line : {"loaded: viewid=0 isfirst=true", "status: {\"viewid\":0,\"type\":\"text\"}",
                                    "textselectionstart: 100, 200, 200, 40", "textselectionend: 400, 500, 200, 40"})
        _kit->send(std::string("client-5 ") + line);
    // The kit's lines are handled in order, so the last one arriving means that the earlier ones
    // have taken effect.
    ASSERT_TRUE(waitFor([&] { return hasLine(clientLines(leaving), "textselectionend: 400, 500, 200, 40"); }));
    ASSERT_EQ(SessionState::LIVE, onBroker([&] { return leaving->getState(); }));
    // The page of the leaving view zoomed and scrolled.
    onBroker(
        [&]
        {
            for (const std::string line : {"clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 "
                                           "tiletwipheight=3840 dpiscale=1 zoompercent=150",
                                           "clientvisiblearea x=0 y=0 width=12000 height=8000"})
            {
                const StringVector tokens = StringVector::tokenize(line);
                if (line.starts_with("clientzoom"))
                    leaving->handleClientZoom(line, line, tokens, _broker);
                else
                    leaving->handleClientVisibleArea(line, line, tokens, _broker);
            }
        });
    onBroker([&] { _broker->removeSession(leaving); });
    // Removal is finished only after the kit's answer; until then the leaving session would still
    // be counted.
    ASSERT_TRUE(_kit->waitFor("child-5 disconnect"));
    ASSERT_TRUE(waitFor([&] { return onBroker([&] { return _broker->getSessionsCount(); }) == 1; }));

    auto newcomer = join("7");
    // Lines from joining are not under test, so the comparison starts after them.
    const std::size_t before = clientLines(newcomer).size();
    _kit->send("client-7 loaded: viewid=2");
    _kit->send("client-7 status: {\"viewid\":2,\"type\":\"text\"}");
    ASSERT_TRUE(waitFor([&] { return clientLines(newcomer).size() >= before + 3; }));
    const Lines lines = clientLines(newcomer);
    EXPECT_EQ((Lines{"loaded: viewid=2", "status: {\"viewid\":2,\"type\":\"text\"}",
                     "viewposition: zoompercent=150 x=0 y=0 width=12000 height=8000"}),
              Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()));
    // The kit gave position and size, so the start 100, 200, 200, 40 covers 200 to 240 vertically
    // with its middle at 220; the end reaches 400 + 200 = 600 with its middle at 520.
    EXPECT_EQ((Lines{"selecttext type=start x=100 y=220", "selecttext type=end x=600 y=520"}),
              kitLinesFor(newcomer));
}
