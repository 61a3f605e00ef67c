// Protocol lines, text merging and core callback elision of KitQueue.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "kit/KitQueue.hpp"
#include "kit/test/FakePrioritizer.hpp"

namespace
{
std::string text(const KitQueue::Payload& payload) { return std::string(payload.begin(), payload.end()); }

// Stops on the size, not on an empty payload: popping an empty queue gives an empty payload rather
// than an end signal.
std::vector<std::string> drainLines(KitQueue& queue)
{
    std::vector<std::string> lines;
    while (queue.size() > 0)
        lines.push_back(text(queue.pop()));
    return lines;
}

// A callback as plain values, so that the tables below can state a whole queue as { view, type,
// payload } and compare it in one step. The type is an int because the tables write it as a
// number.
struct QueuedCallback
{
    QueuedCallback(int v, int t, std::string p)
        : view(v)
        , type(t)
        , payload(std::move(p))
    {
    }

    int view;
    int type;
    std::string payload;
    // Compares view, type and payload; a vector comparison therefore checks the order of the
    // callbacks as well as their content.
    bool operator==(const QueuedCallback&) const = default;
};

// Found by the test library through the argument's namespace, so a failed comparison prints
// readable callbacks instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const QueuedCallback& c)
{
    return os << '{' << c.view << ", " << c.type << ", '" << c.payload << "'}";
}

// Takes callbacks until getCallback returns false. The one Callback object is filled anew on each
// pass, so its fields are copied out before the next call.
std::vector<QueuedCallback> drainCallbacks(KitQueue& queue)
{
    std::vector<QueuedCallback> result;
    KitQueue::Callback callback;
    while (queue.getCallback(callback))
        result.push_back({ callback._view, static_cast<int>(callback._type), callback._payload });
    return result;
}

// The cast also lets a test pass a number that has no name, as the test of the text form does with
// 93.
TOKitCallbackType type(int value) { return static_cast<TOKitCallbackType>(value); }

// The queue is built on the prioritizer, so the prioritizer must be declared first: members are
// built in this order and destroyed in reverse.
class KitQueueTest : public ::testing::Test
{
protected:
    FakePrioritizer _prioritizer;
    KitQueue _queue{ _prioritizer };
};
} // namespace

TEST_F(KitQueueTest, LinesLeaveInArrivalOrder)
{
    // Lines with and without a session, of one word and of several: none of them is merged or
    // moved, so they leave just as they came.
    for (const char* line : { "child-1 uno .uno:Bold", "eof", "child-2 key type=input char=97 key=0", "a" })
        _queue.put(std::string(line));

    EXPECT_EQ(_queue.size(), 4u);
    EXPECT_EQ(drainLines(_queue), (std::vector<std::string>{ "child-1 uno .uno:Bold", "eof",
                                                             "child-2 key type=input char=97 key=0", "a" }));
    // The queue is drained by now; a further pop gives an empty payload and does not throw.
    EXPECT_TRUE(_queue.pop().empty());
}

TEST_F(KitQueueTest, EmptyLineIsRefusedAndCallbackLinesAreDropped)
{
    // Caught by hand rather than with a throw macro, so that the message can be checked as well as
    // the type.
    try
    {
        _queue.put(std::string());
        FAIL() << "an empty line was queued";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Cannot queue empty item.");
    }
    // Lines that begin with "callback" are dropped without an exception; callbacks enter through
    // putCallback instead.
    _queue.put(std::string("callback 0 1 payload"));
    EXPECT_EQ(_queue.size(), 0u);
}

TEST_F(KitQueueTest, LinesKeepTheirBinaryTail)
{
    // The length is given because a string made from the literal alone would end before the zero
    // byte, after 36 characters, and the test would no longer cover binary data.
    const std::string line("child-1 paste mimetype=text/plain\nab\0cd", 38);
    _queue.put(line);
    EXPECT_EQ(text(_queue.pop()), line);
}

// One row of the table: the lines queued first, the line put last, and the whole queue expected
// afterwards, in order.
struct MergeCase
{
    const char* name;
    std::vector<std::string> queued;
    std::string line;
    std::vector<std::string> expected;
};

// Without this, the test library would print the parameter as its bytes when a case fails.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class TextMergeTest : public KitQueueTest, public ::testing::WithParamInterface<MergeCase>
{
};

// The first lines pass through the same put as the last one, so a row must not list lines there
// that would merge with each other.
TEST_P(TextMergeTest, QueueAfterPut)
{
    for (const std::string& line : GetParam().queued)
        _queue.put(line);
    _queue.put(GetParam().line);
    EXPECT_EQ(drainLines(_queue), GetParam().expected);
}

// The walk goes from the newest line back to an older one of the same session, command and window,
// and ends at a line that may not be passed. In the first row it passes the other session's
// clientzoom, reaches "a" and joins it with "b". The older line is taken out, and "ab" goes to the
// end with the new line's sequence=7. Removals add their counts: before 2 + 1 = 3 and after 1 + 4
// = 5. Two counts of 2147483647 give 4294967294, which needs more than a signed 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    KitQueue, TextMergeTest,
    ::testing::Values(
        MergeCase{ "joinsTextAtTheEnd",
                   { "child-1 textinput id=0 text=a", "child-2 clientzoom tilepixelwidth=256" },
                   "child-1 textinput id=0 text=b sequence=7",
                   { "child-2 clientzoom tilepixelwidth=256", "child-1 textinput id=0 text=ab sequence=7" } },
        MergeCase{ "ownKeyBlocks",
                   { "child-1 textinput id=0 text=a", "child-1 key type=input char=97 key=0" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=0 text=a", "child-1 key type=input char=97 key=0",
                     "child-1 textinput id=0 text=b" } },
        MergeCase{ "otherSessionsKeyIsNotOvertaken",
                   { "child-1 textinput id=0 text=a", "child-2 key type=input char=97 key=0" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=0 text=a", "child-2 key type=input char=97 key=0",
                     "child-1 textinput id=0 text=b" } },
        MergeCase{ "otherWindowIsNotOvertaken",
                   { "child-1 textinput id=0 text=a", "child-1 textinput id=5 text=x" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=0 text=a", "child-1 textinput id=5 text=x",
                     "child-1 textinput id=0 text=b" } },
        MergeCase{ "otherWindowOfTheNewestLineIsNotMerged",
                   { "child-1 textinput id=5 text=x" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=5 text=x", "child-1 textinput id=0 text=b" } },
        MergeCase{ "otherSessionsViewLinesArePassedOver",
                   { "child-1 textinput id=0 text=a", "child-2 clientvisiblearea x=0 y=0 width=10 height=10",
                     "child-2 clientzoom tilepixelwidth=256", "child-2 useractive", "child-2 userinactive",
                     "remotedocevent x" },
                   "child-1 textinput id=0 text=b",
                   { "child-2 clientvisiblearea x=0 y=0 width=10 height=10", "child-2 clientzoom tilepixelwidth=256",
                     "child-2 useractive", "child-2 userinactive", "remotedocevent x",
                     "child-1 textinput id=0 text=ab" } },
        MergeCase{ "oneWordLineEndsTheWalk",
                   { "child-1 textinput id=0 text=a", "eof" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=0 text=a", "eof", "child-1 textinput id=0 text=b" } },
        MergeCase{ "removalBlocksTextInput",
                   { "child-1 textinput id=0 text=a", "child-1 removetextcontext id=0 before=1 after=0" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=0 text=a", "child-1 removetextcontext id=0 before=1 after=0",
                     "child-1 textinput id=0 text=b" } },
        MergeCase{ "objectCommandBlocks",
                   { "child-1 textinput id=0 text=a", "child-1 setobjectpoints x=1" },
                   "child-1 textinput id=0 text=b",
                   { "child-1 textinput id=0 text=a", "child-1 setobjectpoints x=1",
                     "child-1 textinput id=0 text=b" } },
        MergeCase{ "withoutTextNothingMerges",
                   { "child-1 textinput id=0 text=a" },
                   "child-1 textinput id=0",
                   { "child-1 textinput id=0 text=a", "child-1 textinput id=0" } },
        MergeCase{ "removalsAddUp",
                   { "child-1 removetextcontext id=0 before=1 after=0" },
                   "child-1 removetextcontext id=0 before=1 after=0",
                   { "child-1 removetextcontext id=0 before=2 after=0" } },
        MergeCase{ "removalsKeepSequence",
                   { "child-1 removetextcontext id=3 before=2 after=1" },
                   "child-1 removetextcontext id=3 before=1 after=4 sequence=9",
                   { "child-1 removetextcontext id=3 before=3 after=5 sequence=9" } },
        MergeCase{ "textInputBlocksRemoval",
                   { "child-1 removetextcontext id=0 before=1 after=0", "child-1 textinput id=0 text=a" },
                   "child-1 removetextcontext id=0 before=1 after=0",
                   { "child-1 removetextcontext id=0 before=1 after=0", "child-1 textinput id=0 text=a",
                     "child-1 removetextcontext id=0 before=1 after=0" } },
        MergeCase{ "removalOfOtherWindowIsNotOvertaken",
                   { "child-1 removetextcontext id=0 before=1 after=0",
                     "child-1 removetextcontext id=1 before=1 after=0" },
                   "child-1 removetextcontext id=0 before=2 after=1",
                   { "child-1 removetextcontext id=0 before=1 after=0",
                     "child-1 removetextcontext id=1 before=1 after=0",
                     "child-1 removetextcontext id=0 before=2 after=1" } },
        MergeCase{ "largeRemovalsDoNotOverflow",
                   { "child-1 removetextcontext id=0 before=2147483647 after=0" },
                   "child-1 removetextcontext id=0 before=2147483647 after=0",
                   { "child-1 removetextcontext id=0 before=4294967294 after=0" } },
        MergeCase{ "otherCommandsAreNotMerged",
                   { "child-1 uno .uno:Bold" },
                   "child-1 uno .uno:Bold",
                   { "child-1 uno .uno:Bold", "child-1 uno .uno:Bold" } }),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Every queued line of the same session stands between a new text input or
// removal and the session's older one of its kind: the merged line goes to the
// end, so merging across would apply the user's edits out of order.
TEST_F(KitQueueTest, AMergeNeverCrossesALineOfItsSession)
{
    // Lines of the same session that must each stop the walk. Both mergeable commands are here for
    // window 5 and for window 0, so that text is tried against removals in either direction.
    const char* const between[] = {
        "paste mimetype=text/plain;charset=utf-8\nWA==",
        "uno .uno:SelectAll",
        "uno .uno:Undo",
        "selecttext type=start x=0 y=0",
        "resetselection",
        "insertfile name=a.png type=graphic data=AAAA",
        "windowmouse id=5 type=buttondown x=1 y=1 count=1 buttons=1 modifier=0",
        "windowkey id=5 type=input char=97 key=0",
        "key type=input char=97 key=0",
        "mouse type=buttondown x=1 y=1 count=1 buttons=1 modifier=0",
        "textcursor x=1 y=1",
        "setobjectpoints x=1",
        "textinput id=5 text=x",
        "removetextcontext id=5 before=1 after=0",
        "textinput id=0 text=x",
        "removetextcontext id=0 before=1 after=0",
        "useractive",
    };
    const char* const merged[] = { "textinput id=0 text=a", "removetextcontext id=0 before=1 after=0" };
    for (const char* first : merged)
    {
        for (const char* line : between)
        {
            // The same command for the same window merges, as it should.
            const std::string_view merging(first);
            // Cuts the command down to its name and window: "textinput id=0" is 10 + 4 = 14
            // characters. "textinput id=5" does not start with that, so it is still tested as a
            // blocking line.
            const std::string_view sameWindow = merging.substr(0, merging.find("id=0") + 4);
            if (std::string_view(line).starts_with(sameWindow))
                continue;
            const std::string older = std::string("child-1 ") + first;
            const std::string middle = std::string("child-1 ") + line;
            // A new queue for each pair, so that a line left over from a failed pair cannot
            // disturb the next one.
            FakePrioritizer prioritizer;
            KitQueue queue(prioritizer);
            queue.put(older);
            queue.put(middle);
            // The older line is put a second time. A wrong merge would show as two lines, the
            // middle one and then text=aa or before=2; the expected result is all three,
            // unchanged.
            queue.put(older);
            EXPECT_EQ(drainLines(queue), (std::vector<std::string>{ older, middle, older })) << line;
        }
    }
}

// Another view's line that may edit the document or a selection stands between a new text input or
// removal and its view's older one: merged past it, the edit would act on other text than it did
// when sent (A's "a", B's backspace, A's "b" gave "abHello", not "bHello").
TEST_F(KitQueueTest, AMergeNeverCarriesALinePastAnotherViewsEdit)
{
    // Here the same command for the same window is listed too and no pair is skipped: coming from
    // another session, it must block the walk instead of merging. This differs from lines such as
    // clientzoom or useractive of another session, which the table above shows being passed over.
    const char* const between[] = {
        "removetextcontext id=0 before=1 after=0",
        "textinput id=0 text=x",
        "key type=input char=8 key=1283",
        "windowkey id=5 type=input char=97 key=0",
        "mouse type=buttondown x=1 y=1 count=1 buttons=1 modifier=0",
        "windowmouse id=5 type=buttondown x=1 y=1 count=1 buttons=1 modifier=0",
        "paste mimetype=text/plain;charset=utf-8\nWA==",
        "uno .uno:SelectAll",
        "uno .uno:Undo",
        "selecttext type=start x=0 y=0",
        "resetselection",
        "textcursor x=1 y=1",
        "insertfile name=a.png type=graphic data=AAAA",
        "setobjectpoints x=1",
        "completefunction name=SUM",
        "uno .uno:Bold",
        "disconnect",
    };
    // Both mergeable kinds are tried against each line, since either of them would move to the end
    // of the queue if merged.
    const char* const merged[] = { "textinput id=0 text=a", "removetextcontext id=0 before=1 after=0" };
    for (const char* first : merged)
        for (const char* line : between)
        {
            const std::string older = std::string("child-1 ") + first;
            const std::string other = std::string("child-2 ") + line;
            FakePrioritizer prioritizer;
            KitQueue queue(prioritizer);
            // With the first pair, child-1 sends "a", child-2 removes a character and child-1
            // sends "a" again. Joined to "aa" after the removal, the first "a" would no longer be
            // there for the removal to act on.
            queue.put(older);
            queue.put(other);
            queue.put(older);
            EXPECT_EQ(drainLines(queue), (std::vector<std::string>{ older, other, older })) << first << " / " << line;
        }
}

TEST_F(KitQueueTest, SecretsNeverReachTheTrace)
{
    // The most detailed level, so that lines traced by put, merge and pop are all caught.
    LogCapture capture("trace");
    _queue.put(std::string("child-1 load url=file:///a.odt password=hunter2 serverprivateinfo=spi42 "
                           "signatureconfig=sig99"));
    _queue.put(std::string("child-1 textinput id=0 text=a"));
    // Same session, command and window as the line before it, so the password also goes by way of
    // the merge.
    _queue.put(std::string("child-1 textinput id=0 text=b password=hunter2"));
    // Here the secret stands in the first line of a message with a body, and that first line is
    // what the trace shows.
    _queue.put(std::string("child-2 paste signatureconfig=sig99\nbody"));
    std::ostringstream dump;
    // Dumped before the drain, while the lines with the secrets are still queued; afterwards the
    // dump would have nothing to hide.
    _queue.dumpState(dump);
    // Popping writes the "- pop" traces that are checked next.
    drainLines(_queue);

    // These two checks prove that the lines were traced at all. Without them, an empty trace would
    // pass the search for secrets below.
    EXPECT_TRUE(capture.contains("- pop child-1 load"));
    EXPECT_TRUE(capture.contains("- pop child-2 paste signatureconfig=***..."));
    for (const char* secret : { "hunter2", "spi42", "sig99" })
    {
        EXPECT_FALSE(capture.contains(secret)) << secret;
        EXPECT_EQ(dump.str().find(secret), std::string::npos) << secret;
    }
}

TEST_F(KitQueueTest, DumpStateListsEveryQueue)
{
    // One line and one callback, but no tile, so the dump shows two filled queues and one count of
    // 0.
    _queue.put(std::string("child-1 uno .uno:Bold"));
    _queue.putCallback(2, type(5), "true");
    std::ostringstream dump;
    _queue.dumpState(dump);
    // Each list counts its entries from 0. The callback is written as view, type name and payload,
    // so type 5 appears as KIT_CALLBACK_CURSOR_VISIBLE.
    EXPECT_EQ(dump.str(), "\tIncoming Queue size: 1\n\t\t0: child-1 uno .uno:Bold\n\tTile Queues count: 0\n"
                          "\tCallbacks size: 1\n\t\t0: 2 KIT_CALLBACK_CURSOR_VISIBLE true\n");
}

// One row: the callbacks queued first, the one added last, and the whole queue expected
// afterwards. A callback that replaces an older one does not take over its place but goes to the
// end, so the order in the last field matters.
struct ElisionCase
{
    const char* name;
    std::vector<QueuedCallback> queued;
    QueuedCallback added;
    std::vector<QueuedCallback> expected;
};

void PrintTo(const ElisionCase& c, std::ostream* os) { *os << c.name; }

class ElisionTest : public KitQueueTest, public ::testing::WithParamInterface<ElisionCase>
{
};

// The set-up uses the ordinary putCallback, so the rows must list entries that do not replace or
// join each other.
TEST_P(ElisionTest, CallbacksAfterPut)
{
    // Queued entries are set up without elision between themselves.
    for (const QueuedCallback& c : GetParam().queued)
        _queue.putCallback(c.view, type(c.type), c.payload);
    _queue.putCallback(GetParam().added.view, type(GetParam().added.type), GetParam().added.payload);
    EXPECT_EQ(drainCallbacks(_queue), GetParam().expected);
}

// The first two share the view id and differ in the rectangle; the third has the first one's
// rectangle under another view id. Together they show that the id in the payload decides what is
// replaced.
const std::string ViewCursor2 = R"({"viewId":"2","rectangle":"1, 2, 3, 4"})";
const std::string ViewCursor2b = R"({"viewId":"2","rectangle":"5, 6, 7, 8"})";
const std::string ViewCursor3 = R"({"viewId":"3","rectangle":"1, 2, 3, 4"})";

// Invalidations join when they overlap or touch and the union is at most 15360 by 7680. From 0 to
// 100, joined with x=100 and width 15260, makes 15360 and merges; width 15261 makes 15361 and
// stays apart. A union goes on growing: 0 to 100 with 100 to 300 gives 0 to 300, which then
// touches the entry at 300 and ends at 400. A payload without a mode counts as mode 0, so "EMPTY,
// 0, 0" removes it but leaves mode 1. Entries of other views and parts are left alone.
INSTANTIATE_TEST_SUITE_P(
    KitQueue, ElisionTest,
    ::testing::Values(
        ElisionCase{ "sameTypeReplacesWhateverPayload",
                     { { 1, 5, "true" }, { 1, 2, "sel" } },
                     { 1, 5, "false" },
                     { { 1, 2, "sel" }, { 1, 5, "false" } } },
        ElisionCase{ "sameTypeOtherViewStays",
                     { { 2, 17, "1, 2, 3, 4" } },
                     { 1, 17, "5, 6, 7, 8" },
                     { { 2, 17, "1, 2, 3, 4" }, { 1, 17, "5, 6, 7, 8" } } },
        ElisionCase{ "typesAbove28AreKept",
                     { { 1, 29, "a" } },
                     { 1, 29, "a" },
                     { { 1, 29, "a" }, { 1, 29, "a" } } },
        ElisionCase{ "viewCursorOfSameViewIdReplaced",
                     { { 1, 24, ViewCursor2 }, { 1, 24, ViewCursor3 } },
                     { 1, 24, ViewCursor2b },
                     { { 1, 24, ViewCursor3 }, { 1, 24, ViewCursor2b } } },
        ElisionCase{ "viewCursorNotJsonQueuedWithoutElision",
                     { { 1, 28, ViewCursor2 } },
                     { 1, 28, "not json" },
                     { { 1, 28, ViewCursor2 }, { 1, 28, "not json" } } },
        ElisionCase{ "viewCursorWithoutViewIdQueuedWithoutElision",
                     { { 1, 26, R"({"rectangle":"1"})" } },
                     { 1, 26, R"({"rectangle":"1"})" },
                     { { 1, 26, R"({"rectangle":"1"})" }, { 1, 26, R"({"rectangle":"1"})" } } },
        ElisionCase{ "stateReplacesSameCommandOnly",
                     { { 1, 8, ".uno:Bold=false" }, { 1, 8, ".uno:BoldItalic=true" }, { 2, 8, ".uno:Bold=false" } },
                     { 1, 8, ".uno:Bold=true" },
                     { { 1, 8, ".uno:BoldItalic=true" }, { 2, 8, ".uno:Bold=false" }, { 1, 8, ".uno:Bold=true" } } },
        ElisionCase{ "modifiedStatusNeverElided",
                     { { 1, 8, ".uno:ModifiedStatus=true" } },
                     { 1, 8, ".uno:ModifiedStatus=false" },
                     { { 1, 8, ".uno:ModifiedStatus=true" }, { 1, 8, ".uno:ModifiedStatus=false" } } },
        ElisionCase{ "stateWithoutValueNotElided",
                     { { 1, 8, ".uno:Bold=true" } },
                     { 1, 8, ".uno:Bold" },
                     { { 1, 8, ".uno:Bold=true" }, { 1, 8, ".uno:Bold" } } },
        ElisionCase{ "stateJsonNotElided",
                     { { 1, 8, R"({"commandName":".uno:Bold"})" } },
                     { 1, 8, R"({"commandName":".uno:Bold"})" },
                     { { 1, 8, R"({"commandName":".uno:Bold"})" }, { 1, 8, R"({"commandName":".uno:Bold"})" } } },
        ElisionCase{ "emptyInvalidationRemovesAllOfItsPartAndMode",
                     { { 1, 0, "0, 0, 100, 100, 0" },
                       { 1, 0, "5000, 5000, 10, 10, 0" },
                       { 1, 0, "0, 0, 100, 100, 1" },
                       { 2, 0, "0, 0, 100, 100, 0" },
                       { 1, 0, "0, 0, 100, 100, 0, 1" } },
                     { 1, 0, "EMPTY, 0, 0" },
                     { { 1, 0, "0, 0, 100, 100, 1" },
                       { 2, 0, "0, 0, 100, 100, 0" },
                       { 1, 0, "0, 0, 100, 100, 0, 1" },
                       { 1, 0, "EMPTY, 0, 0" } } },
        ElisionCase{ "emptyInvalidationWithModeRemovesThatMode",
                     { { 1, 0, "0, 0, 100, 100, 0, 1" }, { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "EMPTY, 0, 1" },
                     { { 1, 0, "0, 0, 100, 100, 0" }, { 1, 0, "EMPTY, 0, 1" } } },
        ElisionCase{ "touchingInvalidationsMerge",
                     { { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "100, 0, 100, 100, 0" },
                     { { 1, 0, "0, 0, 200, 100, 0" } } },
        ElisionCase{ "mergedKeepsPartAndModeAsWritten",
                     { { 1, 0, "0, 0, 100, 100, 2, 1" } },
                     { 1, 0, "50, 50, 100, 100, 2, 1" },
                     { { 1, 0, "0, 0, 150, 150, 2, 1" } } },
        ElisionCase{ "unionTooWideStaysApart",
                     { { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "100, 0, 15261, 100, 0" },
                     { { 1, 0, "0, 0, 100, 100, 0" }, { 1, 0, "100, 0, 15261, 100, 0" } } },
        ElisionCase{ "unionAtTheLimitMerges",
                     { { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "100, 0, 15260, 7680, 0" },
                     { { 1, 0, "0, 0, 15360, 7680, 0" } } },
        ElisionCase{ "unionTooHighStaysApart",
                     { { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "0, 100, 100, 7581, 0" },
                     { { 1, 0, "0, 0, 100, 100, 0" }, { 1, 0, "0, 100, 100, 7581, 0" } } },
        ElisionCase{ "coveredOnlyIsRemovedAndNewAppended",
                     { { 1, 0, "10, 10, 10, 10, 0" }, { 1, 2, "sel" } },
                     { 1, 0, "0, 0, 100, 100, 0" },
                     { { 1, 2, "sel" }, { 1, 0, "0, 0, 100, 100, 0" } } },
        ElisionCase{ "apartRectanglesStay",
                     { { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "101, 0, 100, 100, 0" },
                     { { 1, 0, "0, 0, 100, 100, 0" }, { 1, 0, "101, 0, 100, 100, 0" } } },
        ElisionCase{ "growingUnionMeetsLaterEntries",
                     { { 1, 0, "0, 0, 100, 100, 0" }, { 1, 0, "300, 0, 100, 100, 0" } },
                     { 1, 0, "100, 0, 200, 100, 0" },
                     { { 1, 0, "0, 0, 400, 100, 0" } } },
        ElisionCase{ "notARectangleIsQueuedAsItIs",
                     { { 1, 0, "0, 0, 100, 100, 0" } },
                     { 1, 0, "garbage" },
                     { { 1, 0, "0, 0, 100, 100, 0" }, { 1, 0, "garbage" } } },
        ElisionCase{ "hugeRectangleEdgesDoNotOverflow",
                     { { 1, 0, "2147483000, 0, 2147483000, 100, 0" } },
                     { 1, 0, "0, 0, 2147483647, 100, 0" },
                     { { 1, 0, "2147483000, 0, 2147483000, 100, 0" }, { 1, 0, "0, 0, 2147483647, 100, 0" } } }),
    [](const ::testing::TestParamInfo<ElisionCase>& info) { return std::string(info.param.name); });

TEST_F(KitQueueTest, ElisionIsTracedWithBothCallbacks)
{
    LogCapture capture("trace");
    // The same view and command with another value: the second callback replaces the first, and
    // the trace names both, old before new.
    _queue.putCallback(1, type(8), ".uno:Bold=false");
    _queue.putCallback(1, type(8), ".uno:Bold=true");
    EXPECT_TRUE(capture.contains("Remove obsolete uno command: 1 KIT_CALLBACK_STATE_CHANGED .uno:Bold=false -> "
                                 "1 KIT_CALLBACK_STATE_CHANGED .uno:Bold=true"));

    // The rectangles share the edge at x=100, so they join into one from 0 to 200, which the trace
    // gives in payload form.
    _queue.putCallback(1, type(0), "0, 0, 100, 100, 0");
    _queue.putCallback(1, type(0), "100, 0, 100, 100, 0");
    EXPECT_TRUE(capture.contains("Merge result: 0, 0, 200, 100, 0"));
}

TEST_F(KitQueueTest, CallbackTextFormHidesPasswordsAndNamesUnknownTypes)
{
    // Types 20 and 66 must not show their payload, whatever the view is, since this text form may
    // end up in a log.
    EXPECT_EQ(KitQueue::Callback(-1, type(20), "secret").toString().find("secret"), std::string::npos);
    EXPECT_EQ(KitQueue::Callback(3, type(66), "secret").toString().find("secret"), std::string::npos);
    // A payload of several lines is cut after the first, and "..." marks the cut.
    EXPECT_EQ(KitQueue::Callback(3, type(2), "one\ntwo").toString(), "3 KIT_CALLBACK_TEXT_SELECTION one...");
    // A type without a name is shown by its number, so it can still be told apart in a dump.
    EXPECT_EQ(KitQueue::Callback(3, type(93), "x").toString(), "3 KIT_CALLBACK_#93 x");
}

namespace
{
// The invalidation rule read plainly: one walk through every queued entry.
struct Rect
{
    // 64 bits, so that the edges x + w and y + h can be added up without overflow.
    int64_t x, y, w, h;
    // Rectangles of different parts are kept apart, however they lie.
    int part;
};

// Gives the queue left after all arrivals, as a reference for KitQueue. Each arrival walks the
// queue once from the oldest entry, takes in what it covers or may join, and is appended. An entry
// already passed is not looked at again, even if a later join reaches it. With (150, 0, 100, 100)
// and (0, 200, 200, 100) queued, (0, 50, 100, 200) passes the first, then joins the second to (0,
// 50, 200, 250). This overlaps the first, which stays all the same.
std::vector<Rect> mergedPlainly(const std::vector<Rect>& arrivals)
{
    std::vector<Rect> queued;
    for (const Rect& fresh : arrivals)
    {
        // A copy that grows with each join, so later entries are measured against the union and
        // not against the arrival.
        Rect current = fresh;
        bool merged = false;
        // No step in the loop head: after an erase the next entry has moved to index i, and
        // stepping on would skip it.
        for (std::size_t i = 0; i < queued.size();)
        {
            const Rect& q = queued[i];
            // The comparisons include equality, so an identical rectangle counts as covered and is
            // replaced.
            const bool covered = current.x <= q.x && q.x + q.w <= current.x + current.w && current.y <= q.y
                                 && q.y + q.h <= current.y + current.h;
            // Touching is enough: for 0 to 100 and 100 to 200 the greater left edge is 100 and the
            // smaller right edge is 100, so they meet. From 101 on they are apart.
            const bool meets = std::max(current.x, q.x) <= std::min(current.x + current.w, q.x + q.w)
                               && std::max(current.y, q.y) <= std::min(current.y + current.h, q.y + q.h);
            if (q.part != current.part || (!covered && !meets))
            {
                ++i;
                continue;
            }
            if (!covered)
            {
                // The smallest rectangle around both. It may take in area that neither had, as
                // when two of them meet only at a corner.
                const Rect joined{ std::min(current.x, q.x), std::min(current.y, q.y),
                                   std::max(current.x + current.w, q.x + q.w) - std::min(current.x, q.x),
                                   std::max(current.y + current.h, q.y + q.h) - std::min(current.y, q.y), q.part };
                // Too large a union leaves both as they are, but the walk goes on, since a later
                // entry may still fit.
                if (joined.w > 15360 || joined.h > 7680)
                {
                    ++i;
                    continue;
                }
                current = joined;
                merged = true;
            }
            // q refers into the vector and is no longer valid after this; the union was made as a
            // value of its own before.
            queued.erase(queued.begin() + i);
        }
        // Covered entries alone do not change the arrival, so it goes in as it came; after a join
        // the union goes in instead.
        queued.push_back(merged ? current : fresh);
    }
    return queued;
}

// Writes the payload without a mode: { 0, 0, 200, 100, 0 } becomes "0, 0, 200, 100, 0". The blanks
// must match those the queue writes for a merged rectangle, as payloads are compared as text.
std::string payloadOf(const Rect& r)
{
    return std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.w) + ", "
           + std::to_string(r.h) + ", " + std::to_string(r.part);
}
} // namespace

// Small and large, touching and far-apart rectangles of two parts: the
// indexed walk keeps exactly the queue that a walk through every entry keeps.
TEST_F(KitQueueTest, InvalidationsMergeAsAPlainWalkWould)
{
    // The seed is fixed and the generator's sequence is set by the standard, so a failing round
    // can be repeated.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round)
    {
        // Each round starts with an empty queue; only the prioritizer is shared between them.
        KitQueue queue(_prioritizer);
        std::vector<Rect> arrivals;
        for (int i = 0; i < 150; ++i)
        {
            // About one in ten is large. Small widths run from 100 to 3099 and large ones from
            // 5000 to 24999, so some pass the limit of 15360 by themselves. Large heights run from
            // 3000 to 11999, on both sides of 7680.
            const bool large = rng() % 10 == 0;
            const int64_t w = large ? 5000 + rng() % 20000 : 100 + rng() % 3000;
            const int64_t h = large ? 3000 + rng() % 9000 : 100 + rng() % 2000;
            // The cast comes before the subtraction, as the generator's numbers are unsigned and
            // would wrap below 0. This way x runs from -2000 to 37999. The values in the braces
            // are evaluated from left to right, which keeps the sequence the same everywhere.
            arrivals.push_back({ int64_t(rng() % 40000) - 2000, int64_t(rng() % 40000), w, h, int(rng() % 2) });
        }
        for (const Rect& r : arrivals)
            queue.putCallback(0, KIT_CALLBACK_INVALIDATE_TILES, payloadOf(r));

        std::vector<QueuedCallback> expected;
        for (const Rect& r : mergedPlainly(arrivals))
            expected.emplace_back(0, KIT_CALLBACK_INVALIDATE_TILES, payloadOf(r));
        // Compares content and order, and stops at the first round that differs.
        ASSERT_EQ(drainCallbacks(queue), expected) << "round " << round;
    }
}

TEST_F(KitQueueTest, ElisionFindsOnlyWhatIsStillQueued)
{
    // Taken and elided callbacks leave the lookup of their kind; the rest keep their order.
    _queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");
    _queue.putCallback(1, KIT_CALLBACK_CURSOR_VISIBLE, "true");
    _queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Italic=true");
    KitQueue::Callback taken;
    // Takes the oldest callback out in the ordinary way, not by elision.
    ASSERT_TRUE(_queue.getCallback(taken));
    EXPECT_EQ(taken._payload, ".uno:Bold=true");
    // The older Bold has been taken, so there is nothing to replace and this one is simply
    // appended.
    _queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=false");
    // Italic is replaced twice in a row: the second time the lookup must find the callback just
    // added, not the one it had replaced.
    _queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Italic=false");
    _queue.putCallback(0, KIT_CALLBACK_STATE_CHANGED, ".uno:Italic=mixed");
    // The cursor callback of view 1 has moved forward since it was queued, as entries before it
    // were removed; it must still be found, and its replacement goes to the end.
    _queue.putCallback(1, KIT_CALLBACK_CURSOR_VISIBLE, "false");
    EXPECT_EQ(drainCallbacks(_queue),
              (std::vector<QueuedCallback>{ { 0, 8, ".uno:Bold=false" },
                                            { 0, 8, ".uno:Italic=mixed" },
                                            { 1, 5, "false" } }));
    // After a full drain the lookup must be empty too, so the same kind can be queued again and
    // comes out once.
    _queue.putCallback(1, KIT_CALLBACK_CURSOR_VISIBLE, "true");
    EXPECT_EQ(drainCallbacks(_queue), (std::vector<QueuedCallback>{ { 1, 5, "true" } }));
}
