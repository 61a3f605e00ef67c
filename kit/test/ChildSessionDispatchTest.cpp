/*
 * Feeds protocol lines through a document's queue to a session and checks what comes back to the
 * client and what reaches the office core. A test usually loads the document, clears the recorded
 * core calls, sends one line, then reads the replies and the calls that line caused. Both records
 * pile up until they are read or cleared, so that order matters. The cases cover lines before and
 * after loading, activity and replay of missed events, rewriting of commands, and refusals for
 * views that may not edit.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
/// A document with one session "s1" on view 0, fed through the document's queue.
struct DispatchFixture : DocumentFixture
{
    explicit DispatchFixture(const std::string& content = "Hello")
        : DocumentFixture(content)
    {
        // The id and view number recur below: lines are addressed to child-s1, replies come from
        // client-s1, and view calls carry 0.
        session = addSession("s1", 0);
    }

    /// Loads the office document and marks the session loaded, as a "load" would.
    void loaded()
    {
        // A failed ASSERT leaves only this helper, not the calling test, and it needs a function
        // that returns void.
        ASSERT_TRUE(load());
        session->isDocLoaded = true;
        // What the load itself reported is not under test.
        document->drainQueue();
        // Reading takes the messages off the connection, so a test's next sent() starts empty.
        sent();
    }

    // Draining here runs the handler before send() returns, so a test can check replies and core
    // calls at once, without waiting.
    void send(const std::string& line)
    {
        const std::string message = "child-s1 " + line;
        document->queueMessage(std::vector<char>(message.begin(), message.end()));
        document->drainQueue();
    }

    /// Every message the kit sent so far.
    std::vector<std::string> sent()
    {
        std::vector<std::string> messages;
        // The zero wait makes read() give "<timeout>" as soon as nothing is pending. Messages are
        // consumed, so a second call returns only what was sent since the first.
        for (std::string message = pair.read(0); message != "<timeout>"; message = pair.read(0))
            messages.push_back(message);
        return messages;
    }

    std::shared_ptr<ChildSession> session;
};

/// True when expected appear in messages in this order (others may come between).
bool inOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected)
{
    // Each wanted text is matched as a prefix, searching onward from the last match. Wanting b, a,
    // c in the messages b, x, a, c succeeds; in a, b, c it fails, as no a follows b. An empty list
    // of wanted texts gives true.
    auto at = messages.begin();
    for (const std::string& want : expected)
    {
        at = std::find_if(at, messages.end(), [&](const std::string& got) { return got.starts_with(want); });
        if (at == messages.end())
            return false;
        // Steps past the match so that one message cannot satisfy two entries.
        ++at;
    }
    return true;
}
} // namespace

// Two kinds of refusal are told apart. Most keywords get nodocloaded whatever their arguments,
// while the extract, transform and thumbnail commands check their arguments first and then answer
// docnotloaded. A line that starts with a line break has an empty keyword, hence "cmd=" with
// nothing after it.
TEST(ChildSessionDispatchTest, BeforeLoadOnlyTheFirstKeywordsAnswer)
{
    struct Case
    {
        const char* line;
        const char* reply; // "" for none
    };
    const Case cases[] = {
        { "tile nviewid=0 part=0", "client-s1 error: cmd=tile kind=nodocloaded" },
        { "nosuchcommand a b", "client-s1 error: cmd=nosuchcommand kind=nodocloaded" },
        { "\nsecond line", "client-s1 error: cmd= kind=nodocloaded" },
        { "useractive", "client-s1 error: cmd=useractive kind=nodocloaded" },
        { "downloadas format=pdf", "client-s1 error: cmd=downloadas kind=nodocloaded" },
        { "setclientpart part=1", "client-s1 error: cmd=setclientpart kind=nodocloaded" },
        { "dummymsg", "" },
        { "userpersistence true", "" },
        { "extractlinktargets", "client-s1 error: cmd=extractlinktargets kind=syntax" },
        { "extractlinktargets url=x", "client-s1 error: cmd=extractlinktargets kind=docnotloaded" },
        { "extractdocumentstructure url=x", "client-s1 error: cmd=extractdocumentstructure kind=docnotloaded" },
        { "transformdocumentstructure url=x", "client-s1 error: cmd=transformdocumentstructure kind=syntax" },
        { "getthumbnail x=500", "client-s1 error: cmd=getthumbnail kind=syntax" },
        { "getthumbnail x=500 y=1000", "client-s1 error: cmd=getthumbnail kind=docnotloaded" },
    };

    // One fixture serves all rows, so a refused line must also leave the session fit to answer the
    // next one.
    DispatchFixture f;
    for (const Case& c : cases)
    {
        f.send(c.line);
        const std::vector<std::string> replies = f.sent();
        if (*c.reply)
            EXPECT_EQ(std::vector<std::string>{ c.reply }, replies) << c.line;
        else
            EXPECT_TRUE(replies.empty()) << c.line;
    }
    EXPECT_FALSE(f.session->isDocLoaded);
    // The "userpersistence true" row got no reply, but its mode was stored even without a
    // document.
    EXPECT_EQ(1, f.session->userPersistenceMode());
}

// The same unknown, tile and downloadas lines that drew an error before loading are now met with
// silence; only the log tells that downloadas was ignored.
TEST(ChildSessionDispatchTest, AfterLoadUnknownAndIgnoredKeywordsGetNoReply)
{
    LogCapture capture("warning");
    DispatchFixture f;
    f.loaded();

    for (const char* line : { "nosuchcommand a b", "tile nviewid=0 part=0", "tilecombine x", "\nsecond line",
                              "blockingcommandstatus", "downloadas format=pdf" })
    {
        f.send(line);
        EXPECT_TRUE(f.sent().empty()) << line;
    }
    EXPECT_TRUE(capture.contains("Ignoring downloadas"));

    // A second load is the exception: it is answered with an error instead of replacing the
    // document.
    f.send("load url=file:///tmp/x.odt");
    EXPECT_EQ(std::vector<std::string>{ "client-s1 error: cmd=load kind=docalreadyloaded" }, f.sent());
}

// An unknown keyword counts as activity, so the quiet ones have to be exempted by name. A new
// command that clients send without the user acting would otherwise keep the session looking busy.
TEST(ChildSessionDispatchTest, OnlyUserCommandsCountAsActivity)
{
    struct Case
    {
        const char* line;
        bool activity;
    };
    const Case cases[] = {
        { "outlinestate type=column level=0 index=0 hide=true", false },
        { "clientvisiblearea x=0 y=0 width=100 height=100", true },
        { "userinactive", false },
        { "tilecombine x", false },
        { "status", false },
        { "useractive", true },
        { "nosuchcommand", true },
    };

    DispatchFixture f;
    f.loaded();
    for (const Case& c : cases)
    {
        // Taken anew for each row, since earlier rows may have moved the time already.
        const auto before = f.session->lastActivityTime();
        f.send(c.line);
        if (c.activity)
            EXPECT_GT(f.session->lastActivityTime(), before) << c.line;
        else
            EXPECT_EQ(f.session->lastActivityTime(), before) << c.line;
    }
}

TEST(ChildSessionDispatchTest, UserActiveReplaysMissedEventsInOrder)
{
    DispatchFixture f;
    // A spreadsheet with three sheets, showing the third.
    const std::string sheetPath = f.folder.write("sheet.ods", "A\n\f\nB\n\f\nC");
    TOKitDocument* sheet = f.office.office->documentLoad(("file://" + sheetPath).c_str(), "");
    ASSERT_NE(nullptr, sheet);
    // Puts the spreadsheet in place directly instead of through loaded(), so the session's own
    // flag has to be set by hand as well.
    DocumentTestAccess::setLoaded(*f.document, sheet);
    f.session->isDocLoaded = true;
    sheet->switchToView(0);
    // Parts count from 0, so "2" is the third sheet; the replay must name this part and not the
    // first.
    sheet->changePart("2");
    f.sent();

    f.send("userinactive");
    EXPECT_FALSE(f.session->isActive());
    // The missed state is filled in by hand through this reference, which makes the expected
    // replay exact.
    ChildSession::MissedEvents& missed = f.session->missedEvents;
    missed.tilesInvalidated = true;
    missed.stateChanges[".uno:Bold"] = ".uno:Bold=true";
    // The two kinds are interleaved on purpose: a replay grouped by kind would send both modified
    // entries together and fail the order check.
    missed.events = { { KIT_CALLBACK_REDLINE_TABLE_ENTRY_MODIFIED, "b" },
                      { KIT_CALLBACK_REDLINE_TABLE_SIZE_CHANGED, "a" },
                      { KIT_CALLBACK_REDLINE_TABLE_ENTRY_MODIFIED, "c" } };
    f.sent();

    f.send("useractive");
    const std::vector<std::string> messages = f.sent();
    // The current part has to come before the invalidation that refers to it, and the stored
    // events follow in the order they were recorded. The text after "wid=" is left open, as only
    // prefixes are compared.
    EXPECT_TRUE(inOrder(messages, { "client-s1 curpart: part=2", "client-s1 setpart: part=2",
                                    "client-s1 invalidatetiles: part=2 mode=0 x=0 y=0 width=1000000000 "
                                    "height=1000000000 wid=",
                                    "client-s1 redlinetablemodified: b", "client-s1 redlinetablechanged: a",
                                    "client-s1 redlinetablemodified: c" }))
        << ::testing::PrintToString(messages);
    // Checked separately, so the place of state changes among the other messages is not fixed
    // here.
    EXPECT_TRUE(inOrder(messages, { "client-s1 statechanged: .uno:Bold=true" }));

    EXPECT_TRUE(f.session->isActive());
    // The store has to be empty after the replay, or the next activation would send the same
    // events again.
    EXPECT_FALSE(f.session->missedEvents.tilesInvalidated);
    EXPECT_TRUE(f.session->missedEvents.events.empty());
    EXPECT_TRUE(f.session->missedEvents.stateChanges.empty());
}

// The flag is true if either the line or the session says read-only. A missing value counts as
// false, which still gives "0 true" on a read-only session, as in the fourth row.
TEST(ChildSessionDispatchTest, SetViewReadOnlyNeverMakesAReadOnlySessionWritable)
{
    struct Case
    {
        const char* line;
        bool readOnlySession;
        const char* flag;
    };
    const Case cases[] = {
        { "setviewreadonly value=true", false, "0 true" },
        { "setviewreadonly value=false", false, "0 false" },
        { "setviewreadonly", false, "0 false" },
        { "setviewreadonly value=false", true, "0 true" },
        { "setviewreadonly value=true", true, "0 true" },
    };

    for (const Case& c : cases)
    {
        DispatchFixture f;
        f.loaded();
        f.session->setReadOnly(c.readOnlySession);
        // Cleared after setReadOnly so that only calls caused by the line itself are compared.
        f.office.testing->clearCalls();

        f.send(c.line);
        EXPECT_EQ(std::vector<std::string>{ c.flag }, f.office.calls("setViewReadOnlyFlag")) << c.line;
        // Both permissions are the opposite of the flag: "0 true" for read-only must come with "0
        // false" for comments and for redlines.
        const std::string allowed = std::string("0 ") + (std::strcmp(c.flag, "0 true") == 0 ? "false" : "true");
        EXPECT_EQ(std::vector<std::string>{ allowed }, f.office.calls("setAllowChangeCommentsFlag")) << c.line;
        EXPECT_EQ(std::vector<std::string>{ allowed }, f.office.calls("setAllowManageRedlinesFlag")) << c.line;
    }
}

TEST(ChildSessionDispatchTest, TransformJsonTravelsEscapedInTheArguments)
{
    DispatchFixture f;
    f.loaded();
    f.office.testing->clearCalls();

    // The quotes, backslashes and braces are chosen so that text pasted in unescaped would close
    // the JSON string early and add a key x. It holds no blank, so it travels as one token.
    const std::string transform = R"({"Text":"a\"},\"x\":{\"y"})";
    f.send("transformdocumentstructure url=interactive transform=" + transform);

    const std::vector<CoreCall> calls = f.office.testing->calls();
    const auto call = std::find_if(calls.begin(), calls.end(),
                                   [](const CoreCall& c) { return c.name == "postUnoCommand"; });
    // Stops here when nothing was posted, since the lines below dereference the iterator.
    ASSERT_NE(calls.end(), call);
    ASSERT_EQ(3u, call->args.size());
    EXPECT_EQ(".uno:TransformDocumentStructure", call->args[0]);
    EXPECT_EQ("true", call->args[2]);
    // A blank in the arguments could be taken for a separator, so none may appear.
    EXPECT_EQ(std::string::npos, call->args[1].find(' '));

    // The arguments are one JSON object whose DataJson value is the client's text, unchanged.
    Poco::JSON::Parser parser;
    const auto arguments = parser.parse(call->args[1]).extract<Poco::JSON::Object::Ptr>();
    // One key proves that nothing in the client's text broke out of its string.
    ASSERT_EQ(1u, arguments->size());
    const auto data = arguments->getObject("DataJson");
    ASSERT_TRUE(data);
    EXPECT_EQ("string", data->getValue<std::string>("type"));
    EXPECT_EQ(transform, data->getValue<std::string>("value"));
    EXPECT_TRUE(f.sent().empty());
}

// An empty transform and an absent one are both dropped in silence. Both lines have a token after
// the url; the bare "url=x" line in the test before loading gets a syntax error instead.
TEST(ChildSessionDispatchTest, TransformWithoutJsonPostsNothing)
{
    DispatchFixture f;
    f.loaded();
    f.office.testing->clearCalls();

    f.send("transformdocumentstructure url=x transform=");
    f.send("transformdocumentstructure url=x other=1");
    EXPECT_TRUE(f.office.calls("postUnoCommand").empty());
    EXPECT_TRUE(f.sent().empty());
}

// The client gets no reply, so the error in the log is the only trace of the dropped command.
TEST(ChildSessionDispatchTest, SaveCommandsFromTheClientAreDropped)
{
    LogCapture capture("error");
    DispatchFixture f;
    f.loaded();
    f.office.testing->clearCalls();

    f.send("uno .uno:SaveAs URL=x");
    EXPECT_TRUE(capture.contains("Unexpected UNO Save command in client"));
    EXPECT_TRUE(f.office.calls("postUnoCommand").empty());
    EXPECT_TRUE(f.sent().empty());
}

// One argument too many, none, and a value that is not a number all give the same syntax error.
TEST(ChildSessionDispatchTest, ViewParkedNeedsExactlyOneIntegerValue)
{
    DispatchFixture f;
    f.loaded();
    for (const char* line : { "viewparked value=1 extra", "viewparked", "viewparked value=x" })
    {
        f.send(line);
        EXPECT_EQ(std::vector<std::string>{ "client-s1 error: cmd=viewparked kind=syntax" }, f.sent()) << line;
    }

    // The parked mark is kept in the document's user table under the view's number, so view 0
    // needs an entry first.
    DocumentTestAccess::users(*f.document)[0] = UserInfo();
    f.send("viewparked value=1");
    EXPECT_TRUE(DocumentTestAccess::users(*f.document)[0].parked);
}

// The word default reaches the core as a null value, shown as (null), and off becomes a filter
// string. Other text passes through unchanged.
TEST(ChildSessionDispatchTest, SalLogOverrideValues)
{
    struct Case
    {
        const char* line;
        const char* value;
    };
    const Case cases[] = {
        { "sallogoverride default", "sallogoverride (null)" },
        { "sallogoverride off", "sallogoverride -WARN-INFO" },
        { "sallogoverride +INFO", "sallogoverride +INFO" },
        { "sallogoverride", "sallogoverride" },
    };

    DispatchFixture f;
    f.loaded();
    for (const Case& c : cases)
    {
        f.office.testing->clearCalls();
        f.send(c.line);
        const std::vector<std::string> options = f.office.calls("setOfficeOption");
        ASSERT_EQ(1u, options.size()) << c.line;
        // An empty value leaves no argument text after the name.
        EXPECT_EQ(c.value, options[0].substr(0, std::strlen(c.value))) << c.line;
    }
}

// The fixture has a single session, so its going inactive leaves no active one and the document
// trims at once. The reply has no client-s1 prefix: it is not addressed to a session.
TEST(ChildSessionDispatchTest, InactiveSessionLetsTheDocumentTrim)
{
    DispatchFixture f;
    f.loaded();
    f.office.testing->clearCalls();

    f.send("userinactive");
    EXPECT_FALSE(f.session->isActive());
    EXPECT_EQ(std::vector<std::string>{ "4096" }, f.office.calls("releaseMemory"));
    EXPECT_EQ(std::vector<std::string>{ "memorytrimmed:" }, f.sent());
}

// The number only grows: from 5, 17 raises it and a later 3 is ignored. Even an unknown keyword
// raises it, to 41, because the sequence is read whatever the keyword turns out to be.
TEST(ChildSessionDispatchTest, InputSequenceRisesOnlyForLaterCommands)
{
    DispatchFixture f;
    f.loaded();
    f.session->inputSequence = 5;

    f.send("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840 sequence=17");
    EXPECT_EQ(17, f.session->inputSequence);
    f.send("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840 sequence=3");
    EXPECT_EQ(17, f.session->inputSequence);
    // Part and window commands are dispatched before the sequence is read.
    f.send("setclientpart part=0 sequence=40");
    EXPECT_EQ(17, f.session->inputSequence);
    f.send("nosuchcommand sequence=41");
    EXPECT_EQ(41, f.session->inputSequence);
}

// The painted area starts 225 units left of and above the point: 500 gives 275 and 1000 gives 775.
// It covers 9000 by 4725 units on 1200 by 630 pixels, 7.5 units a pixel both ways, so the picture
// is not stretched.
TEST(ChildSessionDispatchTest, ThumbnailPaintsTheAreaAroundThePoint)
{
    DispatchFixture f;
    f.loaded();
    f.office.testing->clearCalls();

    f.send("getthumbnail x=500 y=1000");
    const std::vector<std::string> paints = f.office.calls("paintTileArea");
    ASSERT_EQ(1u, paints.size());
    // The buffer's address comes first.
    EXPECT_TRUE(paints[0].ends_with(" 1200 630 275 775 9000 4725")) << paints[0];

    const std::vector<std::string> replies = f.sent();
    ASSERT_EQ(1u, replies.size());
    // The picture follows the header line as raw bytes. The escape ends after 89 because P is not
    // a hexadecimal digit.
    EXPECT_TRUE(replies[0].starts_with("client-s1 sendthumbnail:\n\x89PNG")) << replies[0].substr(0, 40);

    f.office.testing->clearCalls();
    // Subtracting 225 from either coordinate would pass the smallest 32-bit value; -2147483600
    // would become -2147483825. Both have to stop at -2147483648 instead of wrapping round to a
    // large positive position.
    f.send("getthumbnail x=-2147483648 y=-2147483600");
    ASSERT_EQ(1u, f.office.calls("paintTileArea").size());
    EXPECT_TRUE(f.office.calls("paintTileArea")[0].ends_with(" 1200 630 -2147483648 -2147483648 9000 4725"));
}

TEST(ChildSessionDispatchTest, FailedLoadGivesInputBack)
{
    LogCapture capture("error");
    DispatchFixture f;
    // Makes sure input is on to begin with, or the same check after the failure would prove
    // nothing.
    ASSERT_TRUE(f.pair.kitEnd()->processInputEnabled());

    // The load line is refused while it is read: the load ends with an exception.
    f.send("load url=" + f.url + " watermarkOpacity=abc");
    EXPECT_TRUE(capture.contains("Exception while handling [load "));
    EXPECT_FALSE(f.session->isDocLoaded);
    // The exception skips the normal end of the load, so input has to be on again on this path as
    // well.
    EXPECT_TRUE(f.pair.kitEnd()->processInputEnabled());

    // The session outlives the exception and goes on answering as one without a document.
    f.send("nosuchcommand");
    EXPECT_EQ(std::vector<std::string>{ "client-s1 error: cmd=nosuchcommand kind=nodocloaded" }, f.sent());
}

// Sent without loaded(), so these lines have to work before any document exists. The word reset
// changes the option's name, not its value: both name the same folder as a file URL.
TEST(ChildSessionDispatchTest, AddConfigNamesTheUserConfigurationFolder)
{
    DispatchFixture f;
    const std::pair<const char*, const char*> cases[] = { { "addconfig", "addconfig " },
                                                          { "addconfig reset", "resetconfig " } };
    for (const auto& [line, name] : cases)
    {
        f.office.testing->clearCalls();
        f.send(line);
        const std::vector<std::string> options = f.office.calls("setOfficeOption");
        ASSERT_EQ(1u, options.size()) << line;
        EXPECT_TRUE(options[0].starts_with(std::string(name) + "file:///")) << options[0];
        EXPECT_TRUE(options[0].ends_with("/settings/userconfig/")) << options[0];
    }
    EXPECT_TRUE(f.sent().empty());
}

TEST(ChildSessionDispatchTest, UserPersistenceTellsTheCoreTheSessionsMode)
{
    struct Case
    {
        const char* line;
        const char* option;
    };
    // A line without a value keeps the mode and still tells the core.
    const Case cases[] = {
        { "userpersistence otheruser", "userpersistence otheruser" },
        { "userpersistence", "userpersistence otheruser" },
        { "userpersistence noowner", "userpersistence noowner" },
        { "userpersistence maybe", "userpersistence false" },
        { "userpersistence true", "userpersistence true" },
        { "userpersistence", "userpersistence true" },
    };

    DispatchFixture f;
    f.loaded();
    for (const Case& c : cases)
    {
        f.office.testing->clearCalls();
        f.send(c.line);
        EXPECT_EQ(std::vector<std::string>{ c.option }, f.office.calls("setViewOptionValue")) << c.line;
        EXPECT_TRUE(f.sent().empty()) << c.line;
    }
}

// The recorded arguments are joined with blanks, so two blanks after a command mean that its
// arguments were empty. SaveGraphic passes while Save and SaveAs do not, which shows that the
// filter does not stop everything beginning with ".uno:Save". A real save has to come through the
// save keyword.
TEST(ChildSessionDispatchTest, UnoAndSaveLinesReachTheCoreAsTheDispatcherRewritesThem)
{
    struct Case
    {
        const char* line;
        const char* posted; // "" when nothing reaches the core
    };
    const Case cases[] = {
        // The blank inside the arguments stays within the command.
        { "uno .uno:SpellCheckApplySuggestion?ApplyRule:string=Replace_with_a b",
          ".uno:SpellCheckApplySuggestion?ApplyRule:string=Replace_with_a b  " },
        { "uno .uno:SaveGraphic", ".uno:SaveGraphic " },
        { "uno .uno:SaveAs {}", "" },
        { "uno .uno:Save {}", "" },
        // The background flag is the server's; the rest follows ".uno:Save".
        { "save background=true {}", ".uno:Save {} " },
        { "save background=false", ".uno:Save  " },
    };

    DispatchFixture f;
    f.loaded();
    for (const Case& c : cases)
    {
        f.office.testing->clearCalls();
        f.send(c.line);
        const std::vector<std::string> posted = f.office.calls("postUnoCommand");
        if (!*c.posted)
            EXPECT_TRUE(posted.empty()) << c.line;
        else
        {
            ASSERT_EQ(1u, posted.size()) << c.line;
            // Only the beginning is compared, as the last argument of the call follows it.
            EXPECT_TRUE(posted[0].starts_with(c.posted)) << c.line << " gave " << posted[0];
        }
        // Drops any replies, which this test does not judge.
        f.sent();
    }
}

TEST(ChildSessionDispatchTest, SetDocumentPropertiesCarriesTheSizeOfTheJailedFile)
{
    struct Case
    {
        const char* suffix; // the one file that exists; nullptr for none
        std::string posted;
    };
    // The file written below holds "12345", so its size is 5. A file known only under the
    // .uploading name counts as well, and with neither present the command goes out without a
    // FileSize parameter.
    const Case cases[] = {
        { "", ".uno:SetDocumentProperties?FileSize:string=5" },
        { ".uploading", ".uno:SetDocumentProperties?FileSize:string=5" },
        { nullptr, ".uno:SetDocumentProperties" },
    };
    for (const Case& c : cases)
    {
        // A fresh fixture for each row, so a file written for one does not satisfy the next.
        DispatchFixture f;
        f.loaded();
        const std::string file = f.folder / "jailed.odt";
        if (c.suffix)
            f.folder.write(std::string("jailed.odt") + c.suffix, "12345");
        f.session->setJailedFilePath("file://" + file);
        f.office.testing->clearCalls();

        f.send("uno .uno:SetDocumentProperties");
        std::vector<std::string> posted;
        // Looks at the first argument alone, which allows an exact match of the command without
        // the arguments that follow it.
        for (const CoreCall& call : f.office.testing->calls())
            if (call.name == "postUnoCommand")
                posted.push_back(call.args.at(0));
        EXPECT_EQ(std::vector<std::string>{ c.posted }, posted) << (c.suffix ? c.suffix : "(none)");
    }
}

// A view that may not edit (read-only, switched to viewing, or short of the
// password to modify) sends what changes everybody's document: each is
// refused as any refused command is, the core never sees it, and the file
// keeps its bytes. A copy elsewhere it may still save.
TEST(ChildSessionDispatchTest, AViewThatMayNotEditIsRefusedWhatChangesTheDocument)
{
    enum class Why
    {
        ReadOnly,
        ViewMode,
        PasswordToModify,
    };
    // Each row names the keyword expected in the refusal and the core call that must not happen.
    // The lower-case undo and the Redo with a parameter show that neither spelling gets past the
    // check. PATH and FOLDER are filled in below, once the fixture's file is known.
    const struct
    {
        std::string line;
        const char* command;
        const char* coreCall;
    } cases[] = {
        { "uno .uno:Undo", "uno", "postUnoCommand" },
        { "uno .uno:Redo?Repeat:short=1", "uno", "postUnoCommand" },
        { "uno .uno:undo {}", "uno", "postUnoCommand" },
        { "uno .uno:TransformDocumentStructure {}", "uno", "postUnoCommand" },
        { "transformdocumentstructure url=interactive transform=%7B%7D", "transformdocumentstructure",
          "postUnoCommand" },
        { "moveselectedclientparts position=1", "moveselectedclientparts", "moveSelectedPartsTo" },
        { "saveas url=file://PATH format=pdf", "saveas", "saveAs" },
        { "saveas url=file://FOLDER/./doc.odt format=odt", "saveas", "saveAs" },
        { "saveas url=file://FOLDER/other.odt format=odt options=TakeOwnership", "saveas", "saveAs" },
    };
    for (const Why why : { Why::ReadOnly, Why::ViewMode, Why::PasswordToModify })
        for (const auto& c : cases)
        {
            DispatchFixture f;
            f.loaded();
            // The session has to know its own file, so that a saveas aimed at it can be told from
            // a copy elsewhere.
            f.session->setJailedFilePath(f.url);
            if (why == Why::ReadOnly)
                f.session->setReadOnly(true);
            else if (why == Why::ViewMode)
                f.send("setviewreadonly value=true");
            else
                DocumentTestAccess::setHasPasswordToModify(*f.document, true);
            // Drops what the setup above sent, so that the refusal must be the one and only reply.
            f.sent();
            f.office.testing->clearCalls();

            std::string line = c.line;
            // Only the first occurrence is replaced, which is enough because a row uses at most
            // one of the two names, once.
            for (const auto& [name, value] : { std::pair<std::string, std::string>{ "PATH", f.path },
                                               { "FOLDER", std::filesystem::path(f.path).parent_path().string() } })
                if (const std::size_t at = line.find(name); at != std::string::npos)
                    line.replace(at, name.size(), value);
            f.send(line);
            EXPECT_EQ(std::vector<std::string>{ std::string("client-s1 error: cmd=") + c.command + " kind=notallowed" },
                      f.sent())
                << static_cast<int>(why) << ' ' << line;
            for (const CoreCall& call : f.office.testing->calls())
                EXPECT_NE(call.name, c.coreCall) << static_cast<int>(why) << ' ' << line;
            // Reads the file itself, which would catch a write that went round the recorded calls.
            EXPECT_EQ("Hello", readAll(f.path)) << static_cast<int>(why) << ' ' << line;
        }

    // The counterpart: a read-only session may save under another name in the same folder. Unlike
    // the refused other.odt row, this line does not ask for TakeOwnership.
    DispatchFixture f;
    f.loaded();
    f.session->setJailedFilePath(f.url);
    f.session->setReadOnly(true);
    const std::string copy = std::filesystem::path(f.path).parent_path().string() + "/copy.odt";
    f.send("saveas url=file://" + copy + " format=odt");
    EXPECT_TRUE(inOrder(f.sent(), { "client-s1 saveas: url=file://" + copy })) << copy;
    EXPECT_EQ("Hello", readAll(copy));
}

// A view refused at its load (for want of the password) asks for command
// values: nothing of the document that another view loaded comes back.
TEST(ChildSessionDispatchTest, CommandValuesBeforeTheLoadAnswerNothingOfTheDocument)
{
    DispatchFixture f;
    f.loaded();
    const std::shared_ptr<ChildSession> stranger = f.addSession("s2", 1);
    // The document stays loaded through s1 while s2 counts as not loaded, so the check has to look
    // at the session's own flag and not at the document.
    stranger->isDocLoaded = false;
    f.office.testing->clearCalls();
    for (const char* command : { ".uno:AllPageSize", ".uno:Undo", ".uno:DocumentRepair" })
    {
        // Built by hand because send() always addresses s1.
        const std::string message = std::string("child-s2 commandvalues command=") + command;
        f.document->queueMessage(std::vector<char>(message.begin(), message.end()));
        f.document->drainQueue();
        EXPECT_EQ(std::vector<std::string>{ "client-s2 error: cmd=commandvalues kind=nodocloaded" }, f.sent())
            << command;
    }
    // The calls were cleared once before the loop, so this covers all three commands: the core was
    // not even asked.
    for (const CoreCall& call : f.office.testing->calls())
        EXPECT_NE(call.name, "commandValues");
}
