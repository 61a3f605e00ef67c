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

TEST_F(EndToEndEditOrderTest, TypingAfterSelectAllReplacesEverything)
{
    const std::string url = writeDocument("select.odt", "Hello");
    auto page = openLoadedPage(url);
    sendWhileTheKitIsBusy(*page, url, { "textinput id=0 text=a", "uno .uno:SelectAll", "textinput id=0 text=b" });
    EXPECT_EQ("b", documentText(*page));
}
