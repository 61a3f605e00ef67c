/*
 * Checks how a Document handles callbacks from a fake office core: password requests, office-wide
 * and per-view events, save results, and callbacks that arrive during termination, after a failed
 * load or after a close. A test raises a callback, directly or through the fake office, and then
 * reads where the effect lands: the fixture's socket pair, the document's queue, the office's
 * recorded calls or the captured log. Two tests also start a kit on a FakeKitServer, so that
 * callbacks cross from another thread to the run loop. These load the document first, read the
 * kit's hello before raising anything, and stop the kit with exit and a join.
 */
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileStamp.hpp"
#include "common/JsonUtil.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/Kit.hpp"
#include "kit/test/DocumentFixture.hpp"
#include "kit/test/FakeKitServer.hpp"

namespace
{
/// The callbacks waiting on the document's queue, as "view type payload".
std::vector<std::string> queued(Document& document)
{
    std::vector<std::string> result;
    KitQueue::Callback callback;
    // Each callback taken leaves the queue, so the loop ends when it is empty and a second call
    // would return nothing. An entry such as "2 0 0, 0, 10, 10, 0" reads as view 2, type 0 and
    // payload "0, 0, 10, 10, 0".
    while (document.getQueue().getCallback(callback))
        result.push_back(std::to_string(callback._view) + ' ' + std::to_string(static_cast<int>(callback._type)) + ' '
                         + callback._payload);
    return result;
}

// Both pieces must be on the same line. Two separate contains() checks would also pass if the
// thread name and the message came from different lines.
bool lineWith(const LogCapture& capture, const std::string& first, const std::string& second)
{
    for (const std::string& line : capture.lines())
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos)
            return true;
    return false;
}
} // namespace

TEST(DocumentCallbacksTest, PasswordStateDuringTheFirstLoad)
{
    struct Case
    {
        const char* firstLine;
        const char* given; // null: no password given
        bool opens;
        int passwordType;
        std::vector<std::string> answers; // the password answers the core received
    };
    // A missing password to open makes the load fail, while a missing password to modify is also
    // answered with null but still lets the document open. Type 0 goes with the password to open
    // and type 1 with the one to modify, whether or not the load succeeds.
    const Case cases[] = {
        { "%%password: x", nullptr, false, 0, { "(null)" } },
        { "%%password: x", "x", true, 0, { "(given)" } },
        // asked again after a wrong password: refused with null
        { "%%password: x", "y", false, 0, { "(given)", "(null)" } },
        { "%%password-to-modify: m", nullptr, true, 1, { "(null)" } },
        { "%%password-to-modify: m", "m", true, 1, { "(given)" } },
    };

    for (const Case& c : cases)
    {
        DocumentFixture f(std::string(c.firstLine) + "\nHello");
        // The password has to be known before the load, because the core asks for it while
        // loading.
        if (c.given)
            DocumentTestAccess::givePassword(*f.document, c.given);

        EXPECT_EQ(c.opens, f.load()) << c.firstLine << " given " << (c.given ? c.given : "none");
        EXPECT_TRUE(f.document->isDocPasswordProtected());
        EXPECT_EQ(c.passwordType, f.document->getDocPasswordType());

        std::vector<std::string> answers;
        for (const std::string& call : f.office.calls("setDocumentPassword"))
        {
            EXPECT_EQ(0u, call.find(f.url + ' '));
            // A recorded call is the url, a space and the answer, so the text after the last space
            // is "(given)" or "(null)". The password itself does not appear in the record.
            answers.push_back(call.substr(call.rfind(' ') + 1));
        }
        EXPECT_EQ(c.answers, answers) << c.firstLine;
    }
}

TEST(DocumentCallbacksTest, UnprotectedDocumentIsNeverAsked)
{
    DocumentFixture f;
    ASSERT_TRUE(f.load());
    EXPECT_FALSE(f.document->isDocPasswordProtected());
    EXPECT_TRUE(f.office.calls("setDocumentPassword").empty());
}

TEST(DocumentCallbacksTest, PasswordRequestsAfterTheLoad)
{
    DocumentFixture f("%%password-to-modify: m\nHello");
    ASSERT_TRUE(f.load());
    // The load has already asked for the password to modify and got an answer. Without this
    // clearing, that call would stand first in the list compared below.
    f.office.testing->clearCalls();

    // A password to modify given by a session is handed over once.
    f.document->setDocPasswordToModify("m");
    // The first round uses up "m", so the second finds nothing left and answers null.
    for (int i = 0; i < 2; ++i)
        f.office.testing->raiseGlobalCallback(KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY, f.url.c_str(), false);
    // To open: the known password, or none.
    f.office.testing->raiseGlobalCallback(KIT_CALLBACK_DOCUMENT_PASSWORD, f.url.c_str(), false);
    // Unlike the password to modify above, this one is set between two requests to open, so the
    // same request gets null before it and the password after it.
    DocumentTestAccess::givePassword(*f.document, "p");
    f.office.testing->raiseGlobalCallback(KIT_CALLBACK_DOCUMENT_PASSWORD, f.url.c_str(), false);

    // In the order raised: to modify with "m", to modify again, to open with none known, to open
    // with "p".
    const std::vector<std::string> expected{ f.url + " (given)", f.url + " (null)", f.url + " (null)",
                                             f.url + " (given)" };
    EXPECT_EQ(expected, f.office.calls("setDocumentPassword"));
}

TEST(DocumentCallbacksTest, PasswordResetReplacesThePassword)
{
    struct Case
    {
        const char* payload;
        bool protectedAfter;
        const char* passwordAfter;
        int typeAfter;
    };
    // The first three payloads replace the state, and an empty password also ends the protection.
    // The last three must leave it whole: with isToModify null, a password stored before the flag
    // is read would show up as "s3cret" instead of "old".
    const Case cases[] = {
        { R"({"password":"s3cret","isToModify":true})", true, "s3cret", 1 },
        { R"({"password":"s3cret","isToModify":false})", true, "s3cret", 0 },
        { R"({"password":"","isToModify":false})", false, "", 0 },
        { "not json", true, "old", 1 },
        { "[1,2]", true, "old", 1 },
        { R"({"password":"s3cret","isToModify":null})", true, "old", 1 }, // throws inside: caught
    };

    for (const Case& c : cases)
    {
        LogCapture capture("trace");
        DocumentFixture f;
        // Every case starts protected, with password "old" and type 1, so a payload that is
        // ignored has to leave exactly these values behind.
        DocumentTestAccess::givePassword(*f.document, "old");
        f.document->setDocumentPassword(KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY); // protected, to modify
        ASSERT_TRUE(f.document->isDocPasswordProtected());

        Document::ViewCallback(KIT_CALLBACK_DOCUMENT_PASSWORD_RESET, c.payload,
                               DocumentTestAccess::descriptor(*f.document, 0));
        EXPECT_EQ(c.protectedAfter, f.document->isDocPasswordProtected()) << c.payload;
        EXPECT_EQ(c.protectedAfter, f.document->haveDocPassword()) << c.payload;
        EXPECT_EQ(c.passwordAfter, DocumentTestAccess::docPassword(*f.document)) << c.payload;
        EXPECT_EQ(c.typeAfter, DocumentTestAccess::docPasswordType(*f.document)) << c.payload;
        // The log is captured at trace level, so this covers the most detailed output as well as
        // the path where handling throws. The payload may be logged only as "<redacted>".
        EXPECT_FALSE(capture.contains("s3cret")) << c.payload;
        EXPECT_TRUE(capture.contains("Document::ViewCallback [0] [KIT_CALLBACK_DOCUMENT_PASSWORD_RESET] [<redacted>]."));
        // The reset is used up by the document itself and must not be passed on to the views.
        EXPECT_EQ(0u, f.document->getQueue().callbackSize());
    }
}

TEST(DocumentCallbacksTest, GlobalCallbacksAnsweredAtOnce)
{
    LogCapture capture("trace");
    DocumentFixture f;

    // The payload is not sent on: the message is the same for this JSON as for the null payload
    // further down.
    Document::GlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, "{\"any\":1}", f.document.get());
    EXPECT_EQ("userconfigchanged:", f.pair.read());

    Document::GlobalCallback(KIT_CALLBACK_PROFILE_FRAME, "a\nb", f.document.get());
    EXPECT_EQ("traceevent: \na\nb", f.pair.read());
    // The log gives only the size of a profile frame, here 3 bytes for 'a', a newline and 'b',
    // while the socket carries the whole text.
    EXPECT_TRUE(capture.contains("Document::GlobalCallback KIT_CALLBACK_PROFILE_FRAME: 3 bytes."));

    // A null payload must be logged as "(nil)" and still be answered, without being read as a
    // string.
    Document::GlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, nullptr, f.document.get());
    EXPECT_EQ("userconfigchanged:", f.pair.read());
    EXPECT_TRUE(capture.contains("Document::GlobalCallback KIT_CALLBACK_USER_SETTINGS_PERSISTED [(nil)]."));

    // Status indicators go to the sessions at once, never through the queue.
    f.addSession("s1", 0);
    // A session that has its close frame stays in the document but must get no progress messages,
    // so only s1 is addressed below.
    f.addSession("s2", 1)->setCloseFrame();
    Document::GlobalCallback(KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE, "50", f.document.get());
    EXPECT_EQ(0u, f.document->getQueue().callbackSize());
    const std::string progress = f.pair.read();
    EXPECT_EQ(0u, progress.find("client-s1 progress:")) << progress;
    EXPECT_NE(std::string::npos, progress.find("setvalue")) << progress;
    EXPECT_EQ("<timeout>", f.pair.read(0)) << "nothing for the closing session";
}

TEST(DocumentCallbacksTest, GlobalCallbacksQueuedForAllViews)
{
    DocumentFixture f;
    Document::GlobalCallback(KIT_CALLBACK_STATE_CHANGED, ".uno:Bold=true", f.document.get());
    // A dialog or link with no single open session waits in the queue too.
    Document::GlobalCallback(KIT_CALLBACK_JSDIALOG, "{}", f.document.get());
    f.addSession("s1", 0)->setCloseFrame();
    Document::GlobalCallback(KIT_CALLBACK_HYPERLINK_CLICKED, "https://a", f.document.get());
    // Now s2 is open and s1 is closing. The dialog that follows is still queued for all views
    // rather than sent straight to s2, so a closing session beside an open one is enough to
    // prevent direct delivery.
    f.addSession("s2", 1);
    Document::GlobalCallback(KIT_CALLBACK_JSDIALOG, "{\"x\":1}", f.document.get());

    // The view -1 stands for all views. The types are written as plain numbers, so a change to the
    // callback values would fail here.
    const std::vector<std::string> expected{ "-1 8 .uno:Bold=true", "-1 46 {}", "-1 7 https://a", "-1 46 {\"x\":1}" };
    EXPECT_EQ(expected, queued(*f.document));
}

TEST(DocumentCallbacksTest, DialogOfTheOnlySessionDuringLoadSwitchesInputOn)
{
    LogCapture capture("debug");
    DocumentFixture f;
    f.addSession("s1", 0);
    // Input starts switched off, so that switching it on can be seen.
    f.pair.kitEnd()->enableProcessInput(false);

    Document::GlobalCallback(KIT_CALLBACK_JSDIALOG, "{}", f.document.get());
    EXPECT_FALSE(f.document->processInputEnabled()) << "not during a load";

    // The same dialog is raised again with only the load state changed, which shows that the load
    // is what makes it switch input on.
    DocumentTestAccess::duringLoad(*f.document) = 1;
    Document::GlobalCallback(KIT_CALLBACK_JSDIALOG, "{}", f.document.get());
    EXPECT_TRUE(f.document->processInputEnabled());
    EXPECT_TRUE(capture.contains("Enable processing input due to event of KIT_CALLBACK_JSDIALOG during load"));
    // With one open session neither dialog is queued, during a load or outside one.
    EXPECT_EQ(0u, f.document->getQueue().callbackSize());
}

TEST(DocumentCallbacksTest, ViewCallbacksQueuedForTheirView)
{
    LogCapture capture("trace");
    DocumentFixture f;
    CallbackDescriptor* view2 = DocumentTestAccess::descriptor(*f.document, 2);

    Document::ViewCallback(KIT_CALLBACK_INVALIDATE_TILES, "0, 0, 10, 10, 0", view2);
    Document::ViewCallback(KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA, "1\ndata", view2);
    // View cursors that are not JSON cannot be compared: both stay queued.
    Document::ViewCallback(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "not json", view2);
    Document::ViewCallback(KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, "not json", view2);

    // The vector delta came in through view 2's descriptor but is queued under -1, for all views.
    // The tile and cursor callbacks keep view 2.
    const std::vector<std::string> expected{ "2 0 0, 0, 10, 10, 0", "-1 75 1\ndata", "2 24 not json",
                                             "2 24 not json" };
    EXPECT_EQ(expected, queued(*f.document));
    EXPECT_TRUE(capture.contains("Document::ViewCallback [2] [KIT_CALLBACK_INVALIDATE_VIEW_CURSOR] [not json]."));
    EXPECT_TRUE(capture.contains("Document::ViewCallback end."));
    // A cursor payload that is not JSON is an expected input and must not be handled by way of an
    // exception.
    EXPECT_FALSE(capture.contains("exception"));
}

// A save's result goes on with the stamp of the file the core wrote, taken when the kit hears of it, so
// that the server can tell another program's later write from the document's own. Other results, and
// a result that is not one, go on as they came.
TEST(DocumentCallbacksTest, SaveResultCarriesTheSavedFileStamp)
{
    DocumentFixture f;
    CallbackDescriptor* view = DocumentTestAccess::descriptor(*f.document, 1);
    const std::string saved = "{\"commandName\":\".uno:Save\",\"success\":true,\"result\":{\"type\":\"string\","
                              "\"value\":\"\"},\"wasModified\":true}";
    // Near misses that must stay unstamped: a command that merely begins with ".uno:Save", a
    // result that names it in another field, and text that is not JSON. A plain search for
    // ".uno:Save" would match all three.
    const std::string others[] = {
        "{\"commandName\":\".uno:SaveAs\",\"success\":true}",
        "{\"commandName\":\".uno:Bold\",\"success\":true,\"note\":\".uno:Save\"}",
        ".uno:Save but no JSON",
    };
    Document::ViewCallback(KIT_CALLBACK_UNO_COMMAND_RESULT, saved.c_str(), view);
    for (const std::string& other : others)
        Document::ViewCallback(KIT_CALLBACK_UNO_COMMAND_RESULT, other.c_str(), view);

    // Nothing writes to the file between the callback and this line, so the stamp read here must
    // equal the one the document added.
    const std::optional<FileStamp> stamp = FileStamp::of(f.path);
    ASSERT_TRUE(stamp);
    const std::string type = std::to_string(static_cast<int>(KIT_CALLBACK_UNO_COMMAND_RESULT));
    std::vector<std::string> expected{"1 " + type + ' ' + stamp->addedTo(saved)};
    for (const std::string& other : others)
        expected.push_back("1 " + type + ' ' + other);
    EXPECT_EQ(expected, queued(*f.document));

    // The stamped text must still parse, give back the same stamp, and keep the fields the core
    // had put in.
    JsonUtil::ObjectPtr result;
    ASSERT_TRUE(JsonUtil::parseJSON(stamp->addedTo(saved), result));
    EXPECT_EQ(stamp, FileStamp::from(result));
    EXPECT_TRUE(result->has("wasModified"));
}

TEST(DocumentCallbacksTest, ViewRenderStateOfAViewWithoutSession)
{
    LogCapture capture("error");
    DocumentFixture f;
    f.addSession("s1", 0);
    // Only s1 exists, with view 0. View 9 must lead to a logged error, not to a message for some
    // other session.
    Document::ViewCallback(KIT_CALLBACK_VIEW_RENDER_STATE, "S", DocumentTestAccess::descriptor(*f.document, 9));
    EXPECT_TRUE(capture.contains("Cannot find session for viewId: 9"));
    EXPECT_EQ("<timeout>", f.pair.read(0));

    // A descriptor without a document must be noticed and logged before anything is called through
    // it.
    CallbackDescriptor orphan{ nullptr, 0 };
    Document::ViewCallback(KIT_CALLBACK_VIEW_RENDER_STATE, "S", &orphan);
    EXPECT_TRUE(capture.contains("Failed to downcast DocumentManagerInterface to Document"));
}

TEST(DocumentCallbacksTest, CallbacksDroppedWhileTerminating)
{
    DocumentFixture f;
    // The flag is shared by the whole process, so it is reset before the checks; left set, it
    // would make later tests drop their callbacks too.
    ShutdownFlags::setTerminationFlag();
    // One callback would normally write to the socket and the other would join the queue, so the
    // checks below cover both ways out.
    Document::GlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, "", f.document.get());
    Document::ViewCallback(KIT_CALLBACK_INVALIDATE_TILES, "EMPTY", DocumentTestAccess::descriptor(*f.document, 0));
    ShutdownFlags::resetShutdownState();

    EXPECT_EQ("<timeout>", f.pair.read(0));
    EXPECT_EQ(0u, f.document->getQueue().callbackSize());
}

TEST(DocumentCallbacksTest, CoreThreadCallbacksAreHandledOnTheRunLoop)
{
    DocumentFixture f;
    ASSERT_TRUE(f.load()); // before the kit runs: the load's own callbacks stay on this thread
    f.core().setViewCallback(Document::ViewCallback, DocumentTestAccess::descriptor(*f.document, 0));

    FakeKitServer server;
    server.startKit(61);
    const int fd = server.acceptKit();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kitHello(61), server.read(fd));

    LogCapture capture("trace");
    // Raised from another thread, the callback has to be carried over to the run loop. A null
    // payload must arrive there still null, which the "(nil)" in the log shows.
    f.office.testing->raiseGlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, nullptr, /*foreignThread=*/true);
    EXPECT_EQ("userconfigchanged:", f.pair.read());
    EXPECT_TRUE(lineWith(capture, "qvkit_runloop",
                         "Document::GlobalCallback KIT_CALLBACK_USER_SETTINGS_PERSISTED [(nil)]."));

    // What the handling throws is logged on the run loop and goes no further.
    f.office.testing->raiseViewCallback(&f.core(), 0, KIT_CALLBACK_DOCUMENT_PASSWORD_RESET,
                                        R"({"password":"s3cret","isToModify":null})", /*foreignThread=*/true);
    // Queued after the callback that throws, so its answer proves both that the earlier one has
    // been handled and that the run loop survived it.
    f.office.testing->raiseGlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, "", /*foreignThread=*/true);
    EXPECT_EQ("userconfigchanged:", f.pair.read());
    EXPECT_TRUE(lineWith(capture, "qvkit_runloop",
                         "Document::ViewCallback: exception while handling KIT_CALLBACK_DOCUMENT_PASSWORD_RESET"));
    EXPECT_FALSE(capture.contains("s3cret"));

    server.send(fd, "exit");
    server.joinKit(61);
    // Cleared only after the kit has ended, so that the core no longer holds the document's
    // descriptor when the fixture is torn down.
    f.core().setViewCallback(nullptr, nullptr);
}

TEST(DocumentCallbacksTest, FailedFirstLoadLeavesNoOfficeWideCallback)
{
    DocumentFixture f;
    std::shared_ptr<ChildSession> session = f.addSession("s1", -1);
    std::string part;
    session->parseLoadCommand(StringVector::tokenize("load url=" + f.url + " jail=" + f.url + " xjail=anon-doc"),
                              part);
    f.office.testing->failNext("documentLoad", "broken");
    ASSERT_FALSE(f.document->onLoad("s1", "anon-doc"));
    EXPECT_EQ(-1, session->viewId);
    // Reads away whatever the failed load sent, so that the last check sees only what the callback
    // raised after it would send.
    while (f.pair.read(0) != "<timeout>")
    {
    }

    session.reset();
    // Destroying the document must take back its registration. Otherwise the core would keep a
    // pointer to a document that is gone and use it at the next office-wide callback.
    f.document.reset();
    const std::vector<std::string> registrations = f.office.calls("setGlobalCallback");
    ASSERT_FALSE(registrations.empty());
    // The callback and its data are both null in the last registration.
    EXPECT_EQ("(null) (null)", registrations.back());

    f.office.testing->raiseGlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, "", /*foreignThread=*/false);
    EXPECT_EQ("<timeout>", f.pair.read(0));
}

TEST(DocumentCallbacksTest, OnlyTheRegisteredDocumentClearsTheOfficeWideCallback)
{
    DocumentFixture f;
    // There is one office-wide registration, and the later document takes it over below. Both
    // documents write to the same socket end, so the later one's answer can be read from f.pair.
    f.document->takeGlobalCallback();
    constexpr unsigned LaterId = DocumentFixture::AppDocId + 1;
    AppDocRegistry::allocate(LaterId);
    auto later = std::make_shared<Document>(f.office.office, "jailid", "later-key", "6", f.url, f.pair.kitEnd(), LaterId);
    later->takeGlobalCallback();
    // Removes the registrations made by the two documents, so that any call recorded from here on
    // comes from a document being destroyed.
    f.office.testing->clearCalls();

    f.document.reset();
    EXPECT_TRUE(f.office.calls("setGlobalCallback").empty()) << "the later document's registration stays";
    // The answer shows that the later document is still registered and reachable, not just that no
    // clearing call was made.
    f.office.testing->raiseGlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, "", /*foreignThread=*/false);
    EXPECT_EQ("userconfigchanged:", f.pair.read());

    later.reset();
    EXPECT_EQ(std::vector<std::string>{ "(null) (null)" }, f.office.calls("setGlobalCallback"));
}

namespace
{
/// A run-loop call that closes a document, as a tab closing would: data is its holder.
void closeDocument(TOKitCallbackType, const char*, void* data) { static_cast<std::shared_ptr<Document>*>(data)->reset(); }

/// A run-loop call that tells the test that the calls before it have run: data is the promise.
void signalDone(TOKitCallbackType, const char*, void* data) { static_cast<std::promise<void>*>(data)->set_value(); }

/// A run-loop call that holds the run loop until the test lets it go: data is the future.
void holdRunLoop(TOKitCallbackType, const char*, void* data) { static_cast<std::shared_future<void>*>(data)->wait(); }
} // namespace

TEST(DocumentCallbacksTest, QueuedCallbackOfAClosedDocumentIsDropped)
{
    DocumentFixture f;
    ASSERT_TRUE(f.load()); // before the kit runs: the load's own callbacks stay on this thread
    // Moved out of the fixture, so that the reset in closeDocument drops the pointer held here and
    // the fixture keeps none of its own.
    std::shared_ptr<Document> closing = std::move(f.document);

    FakeKitServer server;
    server.startKit(62);
    const int fd = server.acceptKit();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kitHello(62), server.read(fd));
    CallbackDescriptor* view = DocumentTestAccess::descriptor(*closing, 0);
    // Taken before the close is queued: the run loop empties closing when it runs it.
    Document* const document = closing.get();

    LogCapture capture("warning");
    // Given up so that this thread no longer counts as the run loop, which the queuing below
    // depends on.
    f.office.runLoop.reset();
    std::promise<void> done;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This thread is not the run loop: every call below is queued, in order, while the
    // run loop is held, so that the close cannot run before the calls after it are queued.
    ASSERT_TRUE(KitSocketPoll::pushToMainThread(holdRunLoop, KIT_CALLBACK_STATE_CHANGED, nullptr, &released));
    ASSERT_TRUE(KitSocketPoll::pushToMainThread(closeDocument, KIT_CALLBACK_STATE_CHANGED, nullptr, &closing));
    // Both calls are made while the held run loop keeps the document alive. Only their handling
    // comes after the close, and by then view and document point to something destroyed, so the
    // run loop must drop them without using either.
    Document::ViewCallback(KIT_CALLBACK_INVALIDATE_TILES, "EMPTY", view);
    Document::GlobalCallback(KIT_CALLBACK_USER_SETTINGS_PERSISTED, "", document);
    ASSERT_TRUE(KitSocketPoll::pushToMainThread(signalDone, KIT_CALLBACK_STATE_CHANGED, nullptr, &done));
    release.set_value();
    // The signal is last in the queue, so once it arrives the close and both callbacks have been
    // dealt with, and the checks below need no further waiting. The limit turns a stuck run loop
    // into a failure instead of a hang.
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(10)));

    EXPECT_EQ(nullptr, closing);
    EXPECT_TRUE(capture.contains("Dropping queued core callback KIT_CALLBACK_INVALIDATE_TILES"));
    EXPECT_TRUE(capture.contains("Dropping queued core callback KIT_CALLBACK_USER_SETTINGS_PERSISTED"));
    EXPECT_EQ("<timeout>", f.pair.read(0));

    server.send(fd, "exit");
    server.joinKit(62);
}
