// The callback relay behind a real Document: the core's callbacks go through
// the document's queue and reach the server's end of the kit connection.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/WireId.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
/// What the server received for session s1, without its prefix, until the
/// connection stays quiet; other sessions' and document-wide lines are left out.
std::vector<std::string> clientMessages(SocketPair& pair)
{
    // The prefix with its space is 10 characters long, which is what substr cuts off. The loop
    // ends on a read that times out, so each call waits out one full timeout.
    std::vector<std::string> messages;
    for (std::string line = pair.read(200); line != "<timeout>"; line = pair.read(200))
        if (line.starts_with("client-s1 "))
            messages.push_back(line.substr(10));
    return messages;
}

void handle(ChildSession& session, const std::string& line)
{
    session.handleMessage(std::vector<char>(line.begin(), line.end()));
}

// Enters where the core would, with the descriptor of view 0 as the callback's data. The event
// then waits in the document's queue, so a test must call drainCallbacks before it reads.
void raise(DocumentFixture& f, TOKitCallbackType type, const char* payload)
{
    Document::ViewCallback(type, payload, DocumentTestAccess::descriptor(*f.document, 0));
}
} // namespace

TEST(ChildSessionRelayDocumentTest, QueuedCallbacksReachTheClient)
{
    DocumentFixture f;
    ASSERT_TRUE(f.load());
    const auto session = f.addSession("s1", 0);
    session->docType = "text";

    raise(f, KIT_CALLBACK_INVALIDATE_TILES, "0, 0, 1000, 2000, 0");
    raise(f, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");
    raise(f, KIT_CALLBACK_ERROR, "{\"cmd\":\"save\",\"kind\":\"io\",\"code\":283,\"message\":\"disk full\"}");
    f.document->drainCallbacks();
    // The id is asked for at run time, so the expected text does not rest on a fixed number.
    const std::string wid = std::to_string(getCurrentWireId(false));
    // The messages keep the order in which they were raised. The space in "disk full" is sent as
    // %20, since spaces part the fields of the line.
    EXPECT_EQ((std::vector<std::string>{ "invalidatetiles: part=0 mode=0 x=0 y=0 width=1000 height=2000 wid=" + wid,
                                         "statechanged: .uno:Bold=true",
                                         "error: cmd=save kind=io errordetail=disk%20full code=283" }),
              clientMessages(f.pair));

    // Progress of the whole office reaches every session at once.
    Document::GlobalCallback(KIT_CALLBACK_STATUS_INDICATOR_START, "Saving", f.document.get());
    // The office-wide callback takes the document itself as its data, not a view's descriptor, and
    // needs no drain before the messages are read.
    Document::GlobalCallback(KIT_CALLBACK_STATUS_INDICATOR_FINISH, "", f.document.get());
    EXPECT_EQ((std::vector<std::string>{ "progress: { \"id\":\"start\", \"text\": \"Saving\" }",
                                         "progress: { \"id\":\"finish\" }" }),
              clientMessages(f.pair));
}

TEST(ChildSessionRelayDocumentTest, MissedEventsAreReplayedInOrderWhenTheUserComesBack)
{
    DocumentFixture f;
    ASSERT_TRUE(f.load());
    const auto session = f.addSession("s1", 0);
    session->docType = "text";
    // Set by hand, because the fixture loaded the document and no load message went through this
    // session.
    session->isDocLoaded = true;

    handle(*session, "userinactive");
    raise(f, KIT_CALLBACK_COMMENT, "{\"comment\":{\"id\":\"1\"}}");
    raise(f, KIT_CALLBACK_TEXT_SELECTION, "1, 2, 3, 4");
    // Only the fact that tiles changed is kept, not this small rectangle: the replay below
    // invalidates the whole area.
    raise(f, KIT_CALLBACK_INVALIDATE_TILES, "0, 0, 10, 10, 0");
    raise(f, KIT_CALLBACK_STATE_CHANGED, ".uno:Italic=true");
    // The click is not among the replayed messages: opening a link long after the event would make
    // no sense to the user.
    raise(f, KIT_CALLBACK_HYPERLINK_CLICKED, "https://example.org");
    f.document->drainCallbacks();
    // The queue has been drained, so silence here means that the session itself held the events
    // back.
    EXPECT_TRUE(clientMessages(f.pair).empty());

    handle(*session, "useractive");
    const std::string wid = std::to_string(getCurrentWireId(false));
    std::vector<std::string> replayed;
    // Coming back may also send the view list and the status; they are left out to compare just
    // the replay.
    for (const std::string& message : clientMessages(f.pair))
        if (!message.starts_with("viewinfo: ") && !message.starts_with("status: "))
            replayed.push_back(message);
    // The order is the replay's own, not that of arrival: tiles first, then the selection and the
    // state, and the comment last although it was raised first.
    EXPECT_EQ((std::vector<std::string>{
                  "invalidatetiles: part=0 mode=0 x=0 y=0 width=1000000000 height=1000000000 wid=" + wid,
                  "textselection: 1, 2, 3, 4", "statechanged: .uno:Italic=true",
                  "comment: {\"comment\":{\"id\":\"1\"}}" }),
              replayed);
    EXPECT_TRUE(session->isActive());
    // The store must be empty after the replay, or the next return would send the same events
    // again.
    EXPECT_FALSE(session->missedEvents.tilesInvalidated);
    EXPECT_TRUE(session->missedEvents.events.empty());
}
