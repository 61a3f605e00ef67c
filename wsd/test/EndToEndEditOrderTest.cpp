// A user's edits through the whole server while the kit is busy: what the page
// sent waits in the kit's queue, and must still be applied in the order sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
class EndToEndEditOrderTest : public EndToEndTest
{
protected:
    /// Sends lines while the kit's loop is held, so that they all wait in its queue
    /// together, then lets the kit go on.
    void sendWhileTheKitIsBusy(Page& page, const std::string& url, const std::vector<std::string>& lines)
    {
        const std::shared_ptr<DocumentBroker> broker = registered(url);
        ASSERT_TRUE(broker);
        LogCapture capture("trace");
        KitLoopHold hold;
        ASSERT_TRUE(hold.held);
        for (const std::string& line : lines)
            page.send(line);
        const std::string last = lines.back().substr(0, lines.back().find('\n'));
        const auto forwarded = [&]
        {
            for (const std::string& logged : capture.lines())
                if (logged.find("Forwarding payload to child [") != std::string::npos &&
                    logged.find(last) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(waitFor(forwarded)) << last;
        // The broker writes to the kit in the loop pass after the one that
        // forwarded; a callback runs before the writes of its pass, so the
        // second one runs after the lines have reached the kit's socket.
        onBroker(broker, [] { return true; });
        onBroker(broker, [] { return true; });
        hold.release();
    }
};

/// One line a page sends.
struct Sent
{
    std::size_t page;
    std::string line;
};

/// How many times the broker forwarded line to a kit, by the trace lines of capture.
std::size_t forwards(const LogCapture& capture, const std::string& line)
{
    std::size_t count = 0;
    for (const std::string& logged : capture.lines())
        count += logged.find("Forwarding payload to child [") != std::string::npos &&
                 logged.find(line) != std::string::npos;
    return count;
}

/// The base64 form of text, as the page sends a paste.
std::string pasteLine(const std::string& text)
{
    return "paste mimetype=text/plain;charset=utf-8\n" + Util::base64Encode(text);
}
} // namespace

TEST_F(EndToEndEditOrderTest, TypingAroundAPasteKeepsTheOrderTyped)
{
    const std::string url = writeDocument("paste.odt", "Hello");
    auto page = openLoadedPage(url);
    sendWhileTheKitIsBusy(*page, url, { "textinput id=0 text=a", pasteLine("X"), "textinput id=0 text=b" });
    EXPECT_FALSE(page->await("pasteresult: success").empty()) << page->describe();
    EXPECT_EQ("aXbHello", documentText(*page));
}

// Two users edit in turn. Sent one by one, each line is applied before the next is sent; sent while the
// kit is busy, they wait in its queue together: the document must end the same. A merge of one
// view's typing past the other's backspace, select-all or undo made the other's edit act on other text.
TEST_F(EndToEndEditOrderTest, TwoViewsEditingInTurnGiveTheSameTextBusyAsIdle)
{
    const std::string backspace = "key type=input char=8 key=1283";
    const struct
    {
        const char* name;
        std::vector<Sent> lines;
        std::string idle;
    } cases[] = {
        {"backspace", {{0, "textinput id=0 text=a"}, {1, backspace}, {0, "textinput id=0 text=b"}}, "bHello"},
        {"removal",
         {{0, "textinput id=0 text=a"}, {1, "removetextcontext id=0 before=1 after=0"}, {0, "textinput id=0 text=b"}},
         "bHello"},
        {"select all and type",
         {{0, "textinput id=0 text=a"}, {1, "uno .uno:SelectAll"}, {1, "textinput id=0 text=x"},
          {0, "textinput id=0 text=b"}},
         "bx"},
        {"undo", {{0, "textinput id=0 text=a"}, {1, "uno .uno:Undo"}, {0, "textinput id=0 text=b"}}, "Hbello"},
        {"typing", {{0, "textinput id=0 text=a"}, {1, "textinput id=0 text=x"}, {0, "textinput id=0 text=b"}},
         "axbHello"},
    };
    int document = 0;
    for (const auto& c : cases)
    {
        // Idle: each line is answered by the kit (a read that changes nothing) before the next goes.
        const std::string idleUrl = writeDocument("idle" + std::to_string(++document) + ".odt", "Hello");
        std::vector<std::unique_ptr<Page>> idle;
        idle.push_back(openLoadedPage(idleUrl));
        idle.push_back(openLoadedPage(idleUrl));
        for (const Sent& sent : c.lines)
        {
            Page& page = *idle[sent.page];
            page.send(sent.line);
            page.send("gettextselection mimetype=text/plain;charset=utf-8");
            ASSERT_FALSE(page.await("textselectioncontent: ").empty()) << c.name << '\n' << page.describe();
        }
        const std::string idleText = documentText(*idle[0]);
        EXPECT_EQ(c.idle, idleText) << c.name;

        // Busy: every line waits in the kit's queue, in the order sent.
        const std::string url = writeDocument("busy" + std::to_string(document) + ".odt", "Hello");
        std::vector<std::unique_ptr<Page>> busy;
        busy.push_back(openLoadedPage(url));
        busy.push_back(openLoadedPage(url));
        const std::shared_ptr<DocumentBroker> broker = registered(url);
        ASSERT_TRUE(broker);
        {
            LogCapture capture("trace");
            KitLoopHold hold;
            ASSERT_TRUE(hold.held);
            for (const Sent& sent : c.lines)
            {
                const std::size_t before = forwards(capture, sent.line);
                busy[sent.page]->send(sent.line);
                // Forwarded before the next is sent: the two pages' lines reach the kit in turn.
                ASSERT_TRUE(waitFor([&] { return forwards(capture, sent.line) > before; })) << sent.line;
            }
            // The broker writes to the kit in the loop pass after the one that forwarded.
            onBroker(broker, [] { return true; });
            onBroker(broker, [] { return true; });
        }
        EXPECT_EQ(idleText, documentText(*busy[0])) << c.name;
    }
}

TEST_F(EndToEndEditOrderTest, TypingAfterSelectAllReplacesEverything)
{
    const std::string url = writeDocument("select.odt", "Hello");
    auto page = openLoadedPage(url);
    sendWhileTheKitIsBusy(*page, url, { "textinput id=0 text=a", "uno .uno:SelectAll", "textinput id=0 text=b" });
    EXPECT_EQ("b", documentText(*page));
}
