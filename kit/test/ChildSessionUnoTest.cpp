/*
 * Feeds command lines to a session's unoCommand and checks what reaches the core: the command
 * name, its raw arguments and the notify flag, preceded by a switch to the session's view. A table
 * covers how the name alone decides the flag and the clipboard mark. The other tests cover the
 * trace log, refused or unloaded use, and a save whose result travels back from the core through
 * the view callback to the client.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
struct UnoCase
{
    const char* line;
    const char* command;
    const char* arguments;
    // Kept as text because the call log records arguments as strings.
    const char* notify;
    bool copying;
};

// Names are matched whole: CopyText and SaveAs get neither the flag nor the mark of Copy and Save.
// AddToWordbook shows that a query part after the name does not prevent the match. The last row
// shows that arguments are the untouched rest of the line, with double and trailing blanks kept.
const UnoCase Posted[] = {
    { "uno .uno:Bold", ".uno:Bold", "", "false", false },
    { "uno .uno:Save {\"DontTerminateEdit\":{\"type\":\"boolean\",\"value\":\"true\"}}", ".uno:Save",
      "{\"DontTerminateEdit\":{\"type\":\"boolean\",\"value\":\"true\"}}", "true", false },
    { "uno .uno:CopyHyperlinkLocation", ".uno:CopyHyperlinkLocation", "", "false", true },
    { "uno .uno:Copy", ".uno:Copy", "", "true", true },
    { "uno .uno:Cut", ".uno:Cut", "", "true", true },
    { "uno .uno:CopySlide", ".uno:CopySlide", "", "true", true },
    { "uno .uno:CopyText", ".uno:CopyText", "", "false", false },
    { "uno .uno:SaveAs", ".uno:SaveAs", "", "false", false },
    { "uno .uno:Undo", ".uno:Undo", "", "true", false },
    { "uno .uno:Redo", ".uno:Redo", "", "true", false },
    { "uno .uno:OpenHyperlink", ".uno:OpenHyperlink", "", "true", false },
    { "uno .uno:PasteSpecial", ".uno:PasteSpecial", "", "true", false },
    { "uno .uno:CalculateSheet", ".uno:CalculateSheet", "", "true", false },
    { "uno .uno:CalculateHard", ".uno:CalculateHard", "", "true", false },
    { "uno .uno:AddToWordbook?Word:string=tarn", ".uno:AddToWordbook?Word:string=tarn", "", "true", false },
    { "uno vnd.kelt.varn.script:Lib.Mod.Run?language=Basic", "vnd.kelt.varn.script:Lib.Mod.Run?language=Basic", "",
      "true", false },
    { "uno .uno:save", ".uno:save", "", "false", false }, // names are case-sensitive
    { "uno .uno:Bold {\"a\":  {\"b\" : 1}}   ", ".uno:Bold", "{\"a\":  {\"b\" : 1}}   ", "false", false },
};
} // namespace

TEST(ChildSessionUnoTest, CommandsArePostedWithTheirNotifyFlagAndClipboardMark)
{
    for (const UnoCase& c : Posted)
    {
        // A new session for each row, since copyingToClipboard stays on the session and a copy row
        // could otherwise mark the row after it.
        SessionFixture f("a.odt", "hello\n");
        // A view other than 0, so that the expected switch cannot come from a default id.
        f.session->viewId = 2;
        EXPECT_TRUE(f.session->unoCommand(SessionFixture::tokens(c.line))) << c.line;
        EXPECT_EQ("switchToView 2", f.calls().front()) << c.line;
        EXPECT_EQ((std::vector<std::vector<std::string>>{ { c.command, c.arguments, c.notify } }),
                  f.callsOf("postUnoCommand"))
            << c.line;
        EXPECT_EQ(c.copying, f.session->copyingToClipboard) << c.line;
    }
}

TEST(ChildSessionUnoTest, CallsAreTracedWithCommandArgumentsAndFlag)
{
    LogCapture capture("trace");
    SessionFixture f("a.odt", "hello\n");
    f.session->unoCommand(SessionFixture::tokens("uno .uno:Save {\"x\":1}"));
    EXPECT_TRUE(capture.contains("uno command .uno:Save {\"x\":1} notify: true"));
}

TEST(ChildSessionUnoTest, SecretArgumentsReachTheCoreButNotTheLog)
{
    // Both values share one ending, so a single search of the log finds a leak of either.
    const std::string arguments = "{\"SignatureKey\":{\"type\":\"string\",\"value\":\"key-5EC2E7\"},"
                                  "\"Password\":{\"type\":\"string\",\"value\":\"pw-5EC2E7\"}}";
    LogCapture capture("trace");
    SessionFixture f("a.odt", "hello\n");
    f.session->unoCommand(SessionFixture::tokens("uno .uno:Signature " + arguments));
    EXPECT_EQ((std::vector<std::vector<std::string>>{ { ".uno:Signature", arguments, "false" } }),
              f.callsOf("postUnoCommand"));
    // Proves that the line was logged at all; otherwise the absence check below would also pass on
    // an empty log.
    EXPECT_TRUE(capture.contains("uno command .uno:Signature {\"SignatureKey\":"));
    EXPECT_FALSE(capture.contains("5EC2E7"));
}

TEST(ChildSessionUnoTest, KeywordAloneIsASyntaxError)
{
    SessionFixture f("a.odt", "hello\n");
    EXPECT_FALSE(f.session->unoCommand(SessionFixture::tokens("uno")));
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=uno kind=syntax" }, f.texts());
    // Not even the view switch is recorded, so the token count is checked before the core is
    // touched.
    EXPECT_TRUE(f.calls().empty());
}

TEST(ChildSessionUnoTest, PasteWithoutClipboardFilesIsPosted)
{
    SessionFixture f("a.odt", "hello\n");
    EXPECT_TRUE(f.session->unoCommand(SessionFixture::tokens("uno .uno:Paste")));
    EXPECT_EQ((std::vector<std::vector<std::string>>{ { ".uno:Paste", "", "true" } }), f.callsOf("postUnoCommand"));
    // Paste gets the notify flag like Copy and Cut but must leave the clipboard mark off.
    EXPECT_FALSE(f.session->copyingToClipboard);
}

TEST(ChildSessionUnoTest, UnloadedDocumentThrowsAndRepliesNothing)
{
    SessionFixture f;
    // The exception leaves unoCommand and the caller has to handle it, unlike renderThumbnails,
    // which turns the same condition into a log line.
    EXPECT_THROW(f.session->unoCommand(SessionFixture::tokens("uno .uno:Bold")), std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}

TEST(ChildSessionUnoTest, SaveResultComesBackAsUnoCommandResult)
{
    SessionFixture f("a.odt", "hello\n");
    f.session->isDocLoaded = true;
    // The core's view callback reaches the session through the document; relay it by hand.
    f.docs.document->setViewCallback(
        [](TOKitCallbackType type, const char* payload, void* data)
        { static_cast<ChildSession*>(data)->qvKitCallback(type, payload ? payload : ""); },
        f.session.get());
    const std::string line = "save background=false {\"DontSaveIfUnmodified\":{\"type\":\"boolean\",\"value\":false}}";
    f.session->handleMessage(std::vector<char>(line.begin(), line.end()));
    // The save result arrives from the core's own thread, so the texts may be read only after this
    // wait.
    f.core->waitForCoreThread();
    // The callback holds a plain pointer to the session and has to be gone before the fixture
    // destroys it.
    f.docs.document->setViewCallback(nullptr, nullptr);

    // The background option is consumed by the save handler; just the JSON part is passed on, with
    // the notify flag that makes the core report a result.
    EXPECT_EQ((std::vector<std::vector<std::string>>{
                  { ".uno:Save", "{\"DontSaveIfUnmodified\":{\"type\":\"boolean\",\"value\":false}}", "true" } }),
              f.callsOf("postUnoCommand"));
    bool answered = false;
    // Other texts may be sent as well, so one match among them is enough. The quotes around the
    // name keep a result for .uno:SaveAs from counting.
    for (const std::string& text : f.texts())
        answered |= text.starts_with("unocommandresult: ") && text.find("\".uno:Save\"") != std::string::npos;
    EXPECT_TRUE(answered);
}
