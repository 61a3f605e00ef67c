/*
 * Feeds core callbacks to ChildSession::qvKitCallback and checks what the client would receive,
 * what the log says and what the session remembers. The fixture's take() drains the sent messages,
 * so one session can serve several steps, while tests of leftover state build a fresh one per
 * case. Its docs member records what the session reports to the document, and core the calls made
 * on the editor. An active session sends at once; an inactive one mostly stores events in
 * missedEvents for a later replay, and a closing one skips them.
 */
#include "kit/ChildSession.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/TOKitCallbackNames.hpp"
#include "kit/WireId.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Messages = std::vector<std::string>;
// Reads the wire id at the moment of the call, so the expected suffix follows the current value
// and no test depends on a fixed number.
std::string wid() { return " wid=" + std::to_string(getCurrentWireId(false)); }
} // namespace

// These types need no handling of their own: the payload follows the prefix unchanged. Some
// prefixes differ from the callback's name, such as "context: " for KIT_CALLBACK_CONTEXT_CHANGED,
// so the table spells each one out.
TEST(ChildSessionCallbacksTest, ForwardedTypesSendTheirPrefixAndThePayload)
{
    const std::vector<std::pair<TOKitCallbackType, std::string>> table = {
        { KIT_CALLBACK_TEXT_SELECTION, "textselection: " },
        { KIT_CALLBACK_TEXT_SELECTION_START, "textselectionstart: " },
        { KIT_CALLBACK_TEXT_SELECTION_END, "textselectionend: " },
        { KIT_CALLBACK_CURSOR_VISIBLE, "cursorvisible: " },
        { KIT_CALLBACK_GRAPHIC_SELECTION, "graphicselection: " },
        { KIT_CALLBACK_HYPERLINK_CLICKED, "hyperlinkclicked: " },
        { KIT_CALLBACK_SEARCH_NOT_FOUND, "searchnotfound: " },
        { KIT_CALLBACK_SEARCH_RESULT_SELECTION, "searchresultselection: " },
        { KIT_CALLBACK_MOUSE_POINTER, "mousepointer: " },
        { KIT_CALLBACK_CELL_FORMULA, "cellformula: " },
        { KIT_CALLBACK_CONTEXT_MENU, "contextmenu: " },
        { KIT_CALLBACK_TEXT_VIEW_SELECTION, "textviewselection: " },
        { KIT_CALLBACK_GRAPHIC_VIEW_SELECTION, "graphicviewselection: " },
        { KIT_CALLBACK_VIEW_CURSOR_VISIBLE, "viewcursorvisible: " },
        { KIT_CALLBACK_VIEW_LOCK, "viewlock: " },
        { KIT_CALLBACK_REDLINE_TABLE_SIZE_CHANGED, "redlinetablechanged: " },
        { KIT_CALLBACK_REDLINE_TABLE_ENTRY_MODIFIED, "redlinetablemodified: " },
        { KIT_CALLBACK_INVALIDATE_HEADER, "invalidateheader: " },
        { KIT_CALLBACK_CELL_ADDRESS, "celladdress: " },
        { KIT_CALLBACK_RULER_UPDATE, "hrulerupdate: " },
        { KIT_CALLBACK_WINDOW, "window: " },
        { KIT_CALLBACK_VALIDITY_LIST_BUTTON, "validitylistbutton: " },
        { KIT_CALLBACK_CONTEXT_CHANGED, "context: " },
        { KIT_CALLBACK_SIGNATURE_STATUS, "signaturestatus: " },
        { KIT_CALLBACK_CELL_SELECTION_AREA, "cellselectionarea: " },
        { KIT_CALLBACK_CELL_AUTO_FILL_AREA, "cellautofillarea: " },
        { KIT_CALLBACK_TABLE_SELECTED, "tableselected: " },
        { KIT_CALLBACK_REFERENCE_MARKS, "referencemarks: " },
        { KIT_CALLBACK_JSDIALOG, "jsdialog: " },
        { KIT_CALLBACK_CALC_FUNCTION_LIST, "calcfunctionlist: " },
        { KIT_CALLBACK_TAB_STOP_LIST, "tabstoplistupdate: " },
        { KIT_CALLBACK_FORM_FIELD_BUTTON, "formfieldbutton: " },
        { KIT_CALLBACK_INVALIDATE_SHEET_GEOMETRY, "invalidatesheetgeometry: " },
        { KIT_CALLBACK_VALIDITY_INPUT_HELP, "validityinputhelp: " },
        { KIT_CALLBACK_DOCUMENT_BACKGROUND_COLOR, "documentbackgroundcolor: " },
        { KIT_CALLBACK_CONTENT_CONTROL, "contentcontrol: " },
        { KIT_CALLBACK_PRINT_RANGES, "printranges: " },
        { KIT_CALLBACK_MEDIA_SHAPE, "mediashape: " },
        { KIT_CALLBACK_APPLICATION_BACKGROUND_COLOR, "applicationbackgroundcolor: " },
        { KIT_CALLBACK_A11Y_FOCUS_CHANGED, "a11yfocuschanged: " },
        { KIT_CALLBACK_A11Y_CARET_CHANGED, "a11ycaretchanged: " },
        { KIT_CALLBACK_A11Y_TEXT_SELECTION_CHANGED, "a11ytextselectionchanged: " },
        { KIT_CALLBACK_COLOR_PALETTES, "colorpalettes: " },
        { KIT_CALLBACK_A11Y_FOCUSED_CELL_CHANGED, "a11yfocusedcellchanged: " },
        { KIT_CALLBACK_A11Y_EDITING_IN_SELECTION_STATE, "a11yeditinginselectionstate: " },
        { KIT_CALLBACK_A11Y_SELECTION_CHANGED, "a11yselectionchanged: " },
        { KIT_CALLBACK_CORE_LOG, "corelog: " },
        { KIT_CALLBACK_TOOLTIP, "tooltip: " },
        { KIT_CALLBACK_SHAPE_INNER_TEXT, "graphicinnertextarea: " },
        { KIT_CALLBACK_VERTICAL_RULER_UPDATE, "vrulerupdate: " },
        { KIT_CALLBACK_SHAPE_DRAG_PREVIEW, "shapedragpreview: " },
        { KIT_CALLBACK_REDLINE_RECORDING_FOR_ALL_VIEWS, "redlinerecordingforallviews: " },
    };
    SessionFixture relay("7");
    for (const auto& [type, prefix] : table)
    {
        // Quotes, braces and inner spaces would reveal a relay that parsed, escaped or reformatted
        // the payload.
        const std::string payload = "{ \"viewId\": 0, \"x\": \"a b\" }";
        relay.session->qvKitCallback(type, payload);
        EXPECT_EQ(Messages{ prefix + payload }, relay.take()) << callbackTypeToString(type);
    }
}

// The raw frame starts with "client-" and the session id given to the fixture. The other tests
// compare messages without that part.
TEST(ChildSessionCallbacksTest, MessagesCarryTheSessionPrefix)
{
    SessionFixture relay("7");
    relay.session->qvKitCallback(KIT_CALLBACK_TEXT_SELECTION, "1, 2, 3, 4");
    EXPECT_EQ(std::vector<std::string>{ "client-7 textselection: 1, 2, 3, 4" }, relay.framesOf(WSOpCode::Text));
}

// These types are recognised but not meant for the client. The log check tells a deliberate drop
// from the fallback for unknown types, which also sends nothing but logs an error.
TEST(ChildSessionCallbacksTest, DroppedTypesSendAndLogNothing)
{
    LogCapture capture("error");
    SessionFixture relay("7");
    for (const TOKitCallbackType type :
         { KIT_CALLBACK_DOCUMENT_PASSWORD, KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY, KIT_CALLBACK_PROFILE_FRAME,
           KIT_COMMAND_BLOCKED, KIT_CALLBACK_FONTS_MISSING, KIT_CALLBACK_DOCUMENT_PASSWORD_RESET,
           KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA, KIT_CALLBACK_USER_SETTINGS_PERSISTED })
        relay.session->qvKitCallback(type, "payload");
    EXPECT_TRUE(relay.take().empty());
    EXPECT_FALSE(capture.contains("Unknown callback event"));
}

// A type can have a name and still have no handling, as the first two rows show. For numbers
// without a name the log prints the number itself, such as KIT_CALLBACK_#80.
TEST(ChildSessionCallbacksTest, UnknownTypesAreLoggedAndNotSent)
{
    const std::vector<std::pair<int, std::string>> table = {
        { KIT_CALLBACK_SC_FOLLOW_JUMP, "Unknown callback event (KIT_CALLBACK_SC_FOLLOW_JUMP): jump" },
        { KIT_CALLBACK_VIEW_RENDER_STATE, "Unknown callback event (KIT_CALLBACK_VIEW_RENDER_STATE): jump" },
        { 80, "Unknown callback event (KIT_CALLBACK_#80): jump" },
        { 1000, "Unknown callback event (KIT_CALLBACK_#1000): jump" },
    };
    SessionFixture relay("7");
    for (const auto& [type, line] : table)
    {
        // A new capture per row, so that a line logged for an earlier row cannot satisfy this one.
        LogCapture capture("error");
        relay.session->qvKitCallback(static_cast<TOKitCallbackType>(type), "jump");
        EXPECT_TRUE(relay.take().empty()) << type;
        EXPECT_TRUE(capture.contains(line)) << type;
    }
}

// The payload reads x, y, width, height, part and an optional mode, which defaults to 0. Text
// documents report part 0 whatever the payload says: "0, 0, 1000, 2000, 3" gives part=3 for a
// spreadsheet but part=0 for text. Numbers are read leniently, so "45px" is 45, and the part may
// be text such as {A}. Payloads of another shape, like "1, 2, 3", pass through unchanged.
TEST(ChildSessionCallbacksTest, TileInvalidationsCarryThePartAndTheWireId)
{
    getCurrentWireId(true);
    getCurrentWireId(true);
    struct Case
    {
        const char* docType;
        const char* payload;
        std::string message;
    };
    // A number too large for an int, such as 99999999999, makes the relay invalidate the largest
    // possible area instead. Part and mode then fall back to 0, even where the payload named part
    // 2.
    const std::string all = "part=0 mode=0 x=0 y=0 width=2147483647 height=2147483647";
    const std::vector<Case> table = {
        { "spreadsheet", "0, 0, 1000, 2000, 3", "part=3 mode=0 x=0 y=0 width=1000 height=2000" },
        { "text", "0, 0, 1000, 2000, 3", "part=0 mode=0 x=0 y=0 width=1000 height=2000" },
        { "presentation", "-15, +30, 45px, 60, {A}, 1", "part={A} mode=1 x=-15 y=30 width=45 height=60" },
        { "presentation", "EMPTY, 2, 1", "EMPTY, 2, 1" },
        { "text", "EMPTY, 2, 1", "EMPTY, 0, 1" },
        { "drawing", "EMPTY,  4 ", "EMPTY, 4, 0" },
        { "drawing", "EMPTY, 4, x", "EMPTY, 4, 0" },
        { "drawing", "EMPTY", "EMPTY" },
        { "drawing", "", "" },
        { "drawing", "1, 2, 3", "1, 2, 3" },
        { "drawing", "FULL, 2", "FULL, 2" },
        { "spreadsheet", "0, 0, 99999999999, 10, 2", all },
        { "spreadsheet", "0, 0, 10, 10, 2, 99999999999", all },
    };
    for (const Case& c : table)
    {
        // The document type decides how the part is treated, so each row gets a session of its
        // own.
        SessionFixture relay("7");
        relay.session->docType = c.docType;
        relay.session->qvKitCallback(KIT_CALLBACK_INVALIDATE_TILES, c.payload);
        EXPECT_EQ("invalidatetiles: " + c.message + wid(), relay.only()) << c.payload;
    }
}

// A field without leading digits is treated differently from one that is too large: the exception
// reaches the caller and no message goes out, not even one for the whole area.
TEST(ChildSessionCallbacksTest, TileInvalidationWithoutNumbersFails)
{
    SessionFixture relay("7");
    relay.session->docType = "spreadsheet";
    EXPECT_THROW(relay.session->qvKitCallback(KIT_CALLBACK_INVALIDATE_TILES, "a, 0, 10, 10, 2"),
                 std::invalid_argument);
    EXPECT_TRUE(relay.take().empty());
}

// Most states are forwarded as they come, but a few turn into other messages. The match on
// NotesMode is exact: with a trailing space it is forwarded like any other state, without it a
// status update is sent. A page zoom that is not a number leaves the value after "changepagezoom:"
// empty.
TEST(ChildSessionCallbacksTest, StateChanges)
{
    SessionFixture relay("7");
    relay.load("relay-test.odt", "First\fSecond\fThird\n");
    const std::vector<std::pair<std::string, std::string>> table = {
        { ".uno:Bold=true", "statechanged: .uno:Bold=true" },
        { ".uno:NotesMode=true ", "statechanged: .uno:NotesMode=true " },
        { ".uno:PageZoomChange=120", "changepagezoom:120" },
        { ".uno:PageZoomChange=x", "changepagezoom:" },
        { "{\"commandName\":\".uno:Save\",\"state\":\"enabled\"}",
          "statechanged: {\"commandName\":\".uno:Save\",\"state\":\"enabled\"}" },
    };
    for (const auto& [payload, message] : table)
    {
        relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, payload);
        EXPECT_EQ(message, relay.only()) << payload;
    }

    // The resize state itself is not forwarded; the client gets the part status in its place.
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:CurrentPageResize=1");
    EXPECT_TRUE(relay.only().starts_with("partstatus:"));

    for (const char* payload : { ".uno:NotesMode=true", ".uno:RedlineRenderMode=false" })
    {
        // Forgets the calls made so far, so that front() below is the first call this callback
        // causes. It has to be switchToView, because the status must be read from this session's
        // view.
        relay.core->clearCalls();
        relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, payload);
        EXPECT_TRUE(relay.only().starts_with("statusupdate: {\"")) << payload;
        // Stops the test here if no call was made, since front() on an empty list is undefined.
        ASSERT_FALSE(relay.core->calls().empty());
        EXPECT_EQ("switchToView", relay.core->calls().front().name);
    }
}

// The document is told of each modified state before the session decides whether to forward it.
// Its answer rules: once dropModified is set, the client hears nothing, yet the state is still in
// the tracked list.
TEST(ChildSessionCallbacksTest, ModifiedStatusFollowsTheDocumentsTracking)
{
    LogCapture capture("trace");
    SessionFixture relay("7");
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:ModifiedStatus=true");
    EXPECT_EQ("statechanged: .uno:ModifiedStatus=true", relay.only());
    EXPECT_TRUE(capture.contains("Forwarding .uno:ModifiedStatus=true after tracking modified state"));

    relay.docs.dropModified = true;
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:ModifiedStatus=false");
    EXPECT_TRUE(relay.take().empty());
    EXPECT_TRUE(capture.contains("Ignoring .uno:ModifiedStatus=false after tracking modified state"));
    EXPECT_EQ((std::vector<std::string>{ ".uno:ModifiedStatus=true", ".uno:ModifiedStatus=false" }),
              relay.docs.tracked);
}

// The text sits inside JSON, so its quotes and backslashes are escaped, while the value 40 goes
// out as a bare number without quotes.
TEST(ChildSessionCallbacksTest, ProgressMessages)
{
    SessionFixture relay("7");
    relay.session->qvKitCallback(KIT_CALLBACK_STATUS_INDICATOR_START, "Loading \"a\\b\"");
    relay.session->qvKitCallback(KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE, "40");
    relay.session->qvKitCallback(KIT_CALLBACK_STATUS_INDICATOR_FINISH, "");
    EXPECT_EQ((Messages{ "progress: { \"id\":\"start\", \"text\": \"Loading \\\"a\\\\b\\\"\" }",
                         "progress: { \"id\":\"setvalue\", \"value\": 40 }", "progress: { \"id\":\"finish\" }" }),
              relay.take());
}

// An empty part is still sent to the client, but it neither overwrites the remembered part "2" nor
// reaches the other views, so viewParts holds a single entry.
TEST(ChildSessionCallbacksTest, PartChangesOfPresentationsTellTheOtherViews)
{
    SessionFixture relay("7");
    relay.session->docType = "presentation";
    relay.load("relay-test.odp", "First\fSecond\fThird\n");
    relay.session->qvKitCallback(KIT_CALLBACK_SET_PART, "2");
    relay.session->qvKitCallback(KIT_CALLBACK_SET_PART, "");
    EXPECT_EQ((Messages{ "setpart: part=2", "setpart: part=" }), relay.take());
    EXPECT_EQ("2", relay.session->partId);
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{ { 0, "2" } }), relay.docs.viewParts);
}

TEST(ChildSessionCallbacksTest, PartChangesOfTextDocumentsOnlyReachThisView)
{
    SessionFixture relay("7");
    relay.load("relay-test.odt", "First\fSecond\fThird\n");
    // Set beforehand so that the check below can tell an untouched part from one overwritten with
    // "3".
    relay.session->partId = "0";
    relay.session->qvKitCallback(KIT_CALLBACK_SET_PART, "3");
    EXPECT_EQ("setpart: part=3", relay.only());
    EXPECT_EQ("0", relay.session->partId);
    EXPECT_TRUE(relay.docs.viewParts.empty());
}

// Setting docType alone does not load anything. The exception must come before the message, or the
// client would follow a part change that the session never completed.
TEST(ChildSessionCallbacksTest, PartChangeWithoutALoadedDocumentFails)
{
    SessionFixture relay("7");
    relay.session->docType = "presentation";
    EXPECT_THROW(relay.session->qvKitCallback(KIT_CALLBACK_SET_PART, "2"), std::runtime_error);
    EXPECT_TRUE(relay.take().empty());
}

// Results are forwarded verbatim except for TransformDocumentStructure, which has its own message.
// A non-empty value of type "string" is unpacked and sent as it is, so the escaped {"done":1}
// arrives as plain JSON. An empty value or another type gives just {"success":true}, and a missing
// success member counts as false.
TEST(ChildSessionCallbacksTest, CommandResults)
{
    const std::string transform = "{\"commandName\":\".uno:TransformDocumentStructure\",\"success\":";
    const std::vector<std::pair<std::string, std::string>> table = {
        { "{\"commandName\":\".uno:Bold\",\"success\":true}",
          "unocommandresult: {\"commandName\":\".uno:Bold\",\"success\":true}" },
        { "{\"success\":false}", "unocommandresult: {\"success\":false}" },
        { transform + "true,\"result\":{\"type\":\"string\",\"value\":\"{\\\"done\\\":1}\"}}",
          "transformeddocumentstructure: {\"done\":1}" },
        { transform + "true,\"result\":{\"type\":\"string\",\"value\":\"\"}}",
          "transformeddocumentstructure: {\"success\":true}" },
        { transform + "true,\"result\":{\"type\":\"long\",\"value\":\"7\"}}",
          "transformeddocumentstructure: {\"success\":true}" },
        { transform + "false}", "transformeddocumentstructure: {\"success\":false}" },
        { "{\"commandName\":\".uno:TransformDocumentStructure\"}", "transformeddocumentstructure: {\"success\":false}" },
    };
    SessionFixture relay("7");
    for (const auto& [payload, message] : table)
    {
        relay.session->qvKitCallback(KIT_CALLBACK_UNO_COMMAND_RESULT, payload);
        EXPECT_EQ(message, relay.only()) << payload;
    }
    // Only the fact that it throws is checked, as the kind of exception is left to the JSON
    // parser.
    EXPECT_ANY_THROW(relay.session->qvKitCallback(KIT_CALLBACK_UNO_COMMAND_RESULT, "not json"));
}

// The code is copied as written, whether it is the number 1234 or the string "0x1a". The message
// becomes errordetail with its space encoded as %20, which keeps the line splittable at spaces. An
// absent or empty message leaves errordetail out.
TEST(ChildSessionCallbacksTest, ErrorsBecomeErrorLinesWithTheirCode)
{
    const std::vector<std::pair<std::string, std::string>> table = {
        { "{\"cmd\":\"load\",\"kind\":\"faulty\",\"code\":1234,\"message\":\"bad thing\"}",
          "error: cmd=load kind=faulty errordetail=bad%20thing code=1234" },
        { "{\"cmd\":\"saveas\",\"kind\":\"io\",\"code\":\"0x1a\"}", "error: cmd=saveas kind=io code=0x1a" },
        { "{\"cmd\":\"x\",\"kind\":\"y\",\"code\":0,\"message\":\"\"}", "error: cmd=x kind=y code=0" },
    };
    SessionFixture relay("7");
    for (const auto& [payload, message] : table)
    {
        LogCapture capture("error");
        relay.session->qvKitCallback(KIT_CALLBACK_ERROR, payload);
        EXPECT_EQ(message, relay.only()) << payload;
        EXPECT_TRUE(capture.contains("CALLBACK_ERROR: " + payload));
        EXPECT_TRUE(capture.contains("ToMaster-7: " + message));
    }
}

// The payloads lack the code, lack the cmd, and are not JSON at all. Each throws before anything
// is sent, so the client never sees a partly filled error line.
TEST(ChildSessionCallbacksTest, ErrorsWithoutTheirMembersFail)
{
    SessionFixture relay("7");
    for (const char* payload : { "{\"cmd\":\"load\",\"kind\":\"faulty\"}", "{\"kind\":\"a\",\"code\":1}", "oops" })
        EXPECT_ANY_THROW(relay.session->qvKitCallback(KIT_CALLBACK_ERROR, payload)) << payload;
    EXPECT_TRUE(relay.take().empty());
}

// The flag copyingToClipboard lets one change through and is cleared by it, so the second
// identical callback is not sent.
TEST(ChildSessionCallbacksTest, ClipboardChangesOnlyAfterThisViewCopied)
{
    SessionFixture relay("7");
    relay.load("relay-test.odt", "First\fSecond\fThird\n");
    relay.session->qvKitCallback(KIT_CALLBACK_CLIPBOARD_CHANGED, "text/plain");
    EXPECT_TRUE(relay.take().empty());

    relay.session->copyingToClipboard = true;
    relay.session->qvKitCallback(KIT_CALLBACK_CLIPBOARD_CHANGED, "text/plain");
    relay.session->qvKitCallback(KIT_CALLBACK_CLIPBOARD_CHANGED, "text/plain");
    EXPECT_EQ(Messages{ "clipboardchanged: text/plain" }, relay.take());
    EXPECT_FALSE(relay.session->copyingToClipboard);

    // An empty payload sends nothing but still uses up the flag, so a later change is not taken
    // for the answer to this copy.
    relay.session->copyingToClipboard = true;
    relay.session->qvKitCallback(KIT_CALLBACK_CLIPBOARD_CHANGED, "");
    EXPECT_TRUE(relay.take().empty());
    EXPECT_FALSE(relay.session->copyingToClipboard);
}

// PENDING starts the progress display and blocks the interface; the other payloads end an export.
// A stored name selects "exportas:" with that name, no stored name "exportfile:". ABORT sends the
// finish alone, without unblocking. The markers are case-sensitive, so "done" is taken for a url.
// An end removes the stored name, also for ERROR, DONE and ABORT.
TEST(ChildSessionCallbacksTest, ExportResults)
{
    const std::string start = "progress: { \"id\":\"start\", \"forceid\": \"exporting\" }";
    const std::string finish = "progress: { \"id\":\"finish\", \"forceid\": \"exporting\" }";
    struct Case
    {
        const char* stored;
        const char* payload;
        Messages messages;
    };
    const std::vector<Case> table = {
        { "", "PENDING", { "blockui: ", start } },
        { "", "file:///tmp/out.pdf", { "unblockui: ", finish, "exportfile: url=file:///tmp/out.pdf" } },
        { "out.pdf", "file:///tmp/x.pdf", { "unblockui: ", finish, "exportas: url=file:///tmp/x.pdf filename=out.pdf" } },
        { "out.pdf", "ERROR", { "unblockui: ", finish, "error: cmd=exportas kind=saveasfailed" } },
        { "out.pdf", "DONE", { "unblockui: ", finish } },
        { "out.pdf", "ABORT", { finish } },
        { "out.pdf", "done", { "unblockui: ", finish, "exportas: url=done filename=out.pdf" } },
    };
    for (const Case& c : table)
    {
        SessionFixture relay("7");
        // An empty string in the table means that no export is waiting, not one with an empty
        // name.
        if (*c.stored)
            relay.session->pendingExports.push_back(c.stored);
        relay.session->qvKitCallback(KIT_CALLBACK_EXPORT_FILE, c.payload);
        EXPECT_EQ(c.messages, relay.take()) << c.payload;
        const bool kept = std::string(c.payload) == "PENDING" && *c.stored;
        EXPECT_EQ(kept ? std::deque<std::string>{ c.stored } : std::deque<std::string>{},
                  relay.session->pendingExports)
            << c.payload;
    }
}

// Exports asked one after the other end in that order: each end answers the
// oldest, with its own name, also while the view is inactive; none is
// offered under the name of another.
TEST(ChildSessionCallbacksTest, EachExportEndAnswersTheOldestExport)
{
    SessionFixture relay("7");
    // Four names meet five ends. The first url takes /p.pdf, ERROR takes /p.epub, the callback
    // during inactivity takes /p.png and ABORT takes /q.pdf. The fifth finds the queue empty and
    // is therefore answered with "exportfile:".
    relay.session->pendingExports = { "/p.pdf", "/p.epub", "/p.png", "/q.pdf" };
    relay.session->qvKitCallback(KIT_CALLBACK_EXPORT_FILE, "file:///x/p.pdf");
    relay.session->qvKitCallback(KIT_CALLBACK_EXPORT_FILE, "ERROR");
    relay.session->setActive(false);
    relay.session->qvKitCallback(KIT_CALLBACK_EXPORT_FILE, "file:///x/p.png");
    relay.session->setActive(true);
    relay.session->qvKitCallback(KIT_CALLBACK_EXPORT_FILE, "ABORT");
    relay.session->qvKitCallback(KIT_CALLBACK_EXPORT_FILE, "file:///x/other.pdf");
    Messages answers;
    // Progress and unblocking messages are left out so that only the answers remain. ABORT
    // produces none of those, which is why five ends give four answers.
    for (const std::string& message : relay.take())
        if (!message.starts_with("progress:") && !message.starts_with("unblockui:"))
            answers.push_back(message);
    EXPECT_EQ((Messages{ "exportas: url=file:///x/p.pdf filename=/p.pdf", "error: cmd=exportas kind=saveasfailed",
                         "exportas: url=file:///x/p.png filename=/p.png", "exportfile: url=file:///x/other.pdf" }),
              answers);
    EXPECT_TRUE(relay.session->pendingExports.empty());
}

// Payload rectangles are x, y, width and height, while the session keeps two corners: "100, 200,
// 10, 300" becomes 100, 200, 110, 500. The client's message for the visible cursor also gets the
// session's input sequence appended inside the JSON object.
TEST(ChildSessionCallbacksTest, CursorCallbacksMoveTheCursorRectangle)
{
    SessionFixture relay("7");
    relay.session->inputSequence = 5;
    relay.session->qvKitCallback(KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR,
                                 "{\"viewId\":0,\"rectangle\":\"100, 200, 10, 300\"}");
    EXPECT_EQ("invalidatecursor: {\"viewId\":0,\"rectangle\":\"100, 200, 10, 300\",\"inputSequence\":5}",
              relay.only());
    EXPECT_EQ((Util::Rectangle{ 100, 200, 110, 500 }), relay.session->cursor);
    EXPECT_EQ((std::vector<std::pair<int, int>>{ { 0, 1 } }), relay.docs.editorReports);

    // The cell cursor payload is a bare rectangle, not JSON, and goes out without an input
    // sequence. Its corners are 1 + 3 = 4 and 2 + 4 = 6.
    relay.session->qvKitCallback(KIT_CALLBACK_CELL_CURSOR, "1, 2, 3, 4");
    EXPECT_EQ("cellcursor: 1, 2, 3, 4", relay.only());
    EXPECT_EQ((Util::Rectangle{ 1, 2, 4, 6 }), relay.session->cursor);

    relay.session->qvKitCallback(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "{\"viewId\":3,\"rectangle\":\"5, 6, 7, 8\"}");
    EXPECT_EQ("invalidateviewcursor: {\"viewId\":3,\"rectangle\":\"5, 6, 7, 8\"}", relay.only());
    relay.session->qvKitCallback(KIT_CALLBACK_CELL_VIEW_CURSOR, "{\"viewId\":3,\"rectangle\":\"EMPTY\"}");
    EXPECT_EQ("cellviewcursor: {\"viewId\":3,\"rectangle\":\"EMPTY\"}", relay.only());
    // This is still the rectangle from the view cursor before it, 5 + 7 = 12 and 6 + 8 = 14.
    // "EMPTY" is forwarded but does not move the cursor.
    EXPECT_EQ((Util::Rectangle{ 5, 6, 12, 14 }), relay.session->cursor);

    // A missing rectangle throws before sending, unlike "EMPTY", which is a valid value.
    EXPECT_ANY_THROW(relay.session->qvKitCallback(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "{\"viewId\":3}"));
    EXPECT_TRUE(relay.take().empty());
}

// A comment sends its own line and then the status. A size change sends the status alone and its
// payload appears nowhere. The document is the same for both, so the two status messages must be
// equal.
TEST(ChildSessionCallbacksTest, CommentsAndSizeChangesSendTheStatus)
{
    SessionFixture relay("7");
    relay.load("relay-test.odt", "First\fSecond\fThird\n");
    relay.session->qvKitCallback(KIT_CALLBACK_COMMENT, "{\"comment\":{}}");
    relay.session->qvKitCallback(KIT_CALLBACK_DOCUMENT_SIZE_CHANGED, "ignored");
    const Messages messages = relay.take();
    // Has to stop the test on failure, as the lines below index three elements.
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("comment: {\"comment\":{}}", messages[0]);
    EXPECT_TRUE(messages[1].starts_with("status: {\"")) << messages[1];
    EXPECT_EQ(messages[1], messages[2]);
}

// The closing check comes before everything else: even a modified state, which passes on an
// inactive session, is neither sent nor tracked by the document here.
TEST(ChildSessionCallbacksTest, ClosingSessionsReceiveNothing)
{
    LogCapture capture("trace");
    SessionFixture relay("7");
    relay.session->setCloseFrame();
    relay.session->qvKitCallback(KIT_CALLBACK_TEXT_SELECTION, "1, 2, 3, 4");
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:ModifiedStatus=true");
    EXPECT_TRUE(relay.take().empty());
    EXPECT_TRUE(capture.contains("Skipping callback [KIT_CALLBACK_TEXT_SELECTION] on closing session ToMaster-7"));
    EXPECT_TRUE(relay.docs.tracked.empty());
}

TEST(ChildSessionCallbacksTest, InactiveSessionsRecordInsteadOfSending)
{
    LogCapture capture("trace");
    SessionFixture relay("7");
    relay.session->docType = "spreadsheet";
    relay.session->setActive(false);
    relay.session->qvKitCallback(KIT_CALLBACK_CELL_FORMULA, "=A1");
    // For tiles just the fact is kept, in tilesInvalidated, and not the rectangle.
    relay.session->qvKitCallback(KIT_CALLBACK_INVALIDATE_TILES, "0, 0, 10, 10, 1");
    relay.session->qvKitCallback(KIT_CALLBACK_HYPERLINK_CLICKED, "https://example.org");
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true");
    EXPECT_TRUE(relay.take().empty());
    EXPECT_TRUE(capture.contains("Skipping callback [KIT_CALLBACK_CELL_FORMULA] on inactive session ToMaster-7"));

    // A save's result and the modified state still reach the client.
    relay.session->qvKitCallback(KIT_CALLBACK_UNO_COMMAND_RESULT, "{\"commandName\":\".uno:Save\",\"success\":true}");
    // This result is not let through, because the exception for inactive sessions looks at the
    // command name and Bold is not a save.
    relay.session->qvKitCallback(KIT_CALLBACK_UNO_COMMAND_RESULT, "{\"commandName\":\".uno:Bold\",\"success\":true}");
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:ModifiedStatus=true");
    EXPECT_EQ((Messages{ "unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true}",
                         "statechanged: .uno:ModifiedStatus=true" }),
              relay.take());

    const ChildSession::MissedEvents& missed = relay.session->missedEvents;
    EXPECT_TRUE(missed.tilesInvalidated);
    EXPECT_EQ(1u, missed.eventsByType.count(KIT_CALLBACK_CELL_FORMULA));
    // State changes are stored under the text before "=", with the whole payload as the value.
    EXPECT_EQ(".uno:Bold=true", missed.stateChanges.at(".uno:Bold"));
    // The modified state is recorded as well as sent, so being forwarded does not keep an event
    // out of missedEvents.
    EXPECT_EQ(".uno:ModifiedStatus=true", missed.stateChanges.at(".uno:ModifiedStatus"));
}

// Selections are kept per type, so "2, 2, 2, 2" replaces "1, 1, 1, 1". Comments and redline
// changes are kept one by one, and both comments survive with the redline change between them.
TEST(ChildSessionCallbacksTest, MissedEventsReplayThroughTheRelayAndClear)
{
    SessionFixture relay("7");
    relay.load("relay-test.odt", "First\fSecond\fThird\n");
    relay.session->setActive(false);
    relay.session->qvKitCallback(KIT_CALLBACK_COMMENT, "{\"c\":1}");
    relay.session->qvKitCallback(KIT_CALLBACK_TEXT_SELECTION, "1, 1, 1, 1");
    relay.session->qvKitCallback(KIT_CALLBACK_REDLINE_TABLE_SIZE_CHANGED, "{\"r\":2}");
    relay.session->qvKitCallback(KIT_CALLBACK_TEXT_SELECTION, "2, 2, 2, 2");
    relay.session->qvKitCallback(KIT_CALLBACK_COMMENT, "{\"c\":3}");
    EXPECT_TRUE(relay.take().empty());

    // The order of a replay: per type, then in arrival order.
    relay.session->setActive(true);
    // The session must be active again by now, or the replay would be recorded a second time.
    // Looping over a copy keeps the iterators valid whatever the callbacks do to the session's own
    // record.
    ChildSession::MissedEvents missed = relay.session->missedEvents;
    for (const auto& [type, event] : missed.eventsByType)
        relay.session->qvKitCallback(static_cast<TOKitCallbackType>(event.first), event.second);
    for (const auto& [type, payload] : missed.events)
        relay.session->qvKitCallback(static_cast<TOKitCallbackType>(type), payload);
    // Replaying through qvKitCallback leaves the record as it is, so it has to be emptied
    // explicitly.
    relay.session->clearMissedEvents();

    // A comment is followed by the status, which is not what this test is about.
    Messages messages;
    for (const std::string& message : relay.take())
        if (!message.starts_with("status: "))
            messages.push_back(message);
    EXPECT_EQ((Messages{ "textselection: 2, 2, 2, 2", "comment: {\"c\":1}", "redlinetablechanged: {\"r\":2}",
                         "comment: {\"c\":3}" }),
              messages);

    const ChildSession::MissedEvents& cleared = relay.session->missedEvents;
    EXPECT_FALSE(cleared.tilesInvalidated);
    EXPECT_TRUE(cleared.stateChanges.empty() && cleared.viewEvents.empty() && cleared.eventsByType.empty()
                && cleared.events.empty());
}

// Sends private text down several paths: dropped types, an unknown type, an error and a state
// change with an access token in a url. Capturing at trace level includes the line that logs each
// callback on arrival, not just the errors.
TEST(ChildSessionCallbacksTest, SecretsStayOutOfTheLog)
{
    LogCapture capture("trace");
    SessionFixture relay("7");
    relay.session->qvKitCallback(KIT_CALLBACK_DOCUMENT_PASSWORD, "file:///tmp/secret-doc.odt");
    relay.session->qvKitCallback(KIT_CALLBACK_DOCUMENT_PASSWORD_RESET, "{\"password\":\"hunter2\"}");
    // An unknown type normally has its payload written to the error log, so a password inside it
    // needs masking there too.
    relay.session->qvKitCallback(KIT_CALLBACK_SC_FOLLOW_JUMP, "{\"password\":\"swordfish\"}");
    relay.session->qvKitCallback(KIT_CALLBACK_ERROR,
                                 "{\"cmd\":\"load\",\"kind\":\"wrongpassword\",\"code\":1,\"password\":\"opensesame\"}");
    relay.session->qvKitCallback(KIT_CALLBACK_STATE_CHANGED, "url=file:///a.odt?access_token=tok123");
    // Proves that the callback was logged, with a placeholder for its payload. Without this check
    // the loop below would also pass on an empty log.
    EXPECT_TRUE(capture.contains("KIT_CALLBACK_DOCUMENT_PASSWORD [<redacted>]"));
    for (const char* secret : { "secret-doc", "hunter2", "swordfish", "opensesame", "tok123" })
        EXPECT_FALSE(capture.contains(secret)) << secret;
}
