/*
 * Drives sessions with single kit messages and checks what each one causes. A test joins one or
 * more sessions to the fixture's broker, passes a line through kit(), then compares the returned
 * boolean, the lines that fresh() reports for the client, and the state left in the session, the
 * broker or the tile cache. Since fresh() hands over just what arrived since its previous call,
 * the order of kit() and fresh() calls matters. Table-driven tests reuse one session across rows,
 * so a row may depend on the state left by the row before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/HostHooks.hpp"
#include "wsd/AIChatSession.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"

namespace
{
/// An assistant that records what it is offered and claims the kinds (or error commands) it was given.
class RecordingAssistant final : public AIChatSession
{
public:
    // The claims mix two forms of key: a bare command name such as "extractlinktargets" matches an
    // error, while a first token with its colon, such as "extractedlinktargets:", matches a
    // message.
    RecordingAssistant(ClientSession& owner, std::set<std::string> claims)
        : AIChatSession(owner)
        , _claims(std::move(claims))
    {
    }

    // The kind is recorded but has no say in the decision: "error: cmd=extractlinktargets
    // kind=failed" is noted as "extractlinktargets failed" and claimed on the command alone.
    bool tryConsumeKitError(const std::string& command, const std::string& kind) override
    {
        offered.push_back(command + ' ' + kind);
        return _claims.count(command) > 0;
    }
    bool tryConsumeCommandValues(const std::shared_ptr<Message>& message) override { return claim(message); }
    bool tryConsumeDesignTemplates(const std::shared_ptr<Message>& message) override { return claim(message); }
    bool tryConsumeLinkTargets(const std::shared_ptr<Message>& message) override { return claim(message); }
    bool tryConsumeDocumentStructure(const std::shared_ptr<Message>& message) override { return claim(message); }
    bool tryConsumeTransformedDocumentStructure(const std::shared_ptr<Message>& message) override
    {
        return claim(message);
    }

    // Holds declined offers as well as claimed ones, in the order they came, and is public so that
    // a test can read it while the session owns the assistant.
    std::vector<std::string> offered;

private:
    // Shared by the message overrides, so they differ only in which one the session calls. The
    // message must have at least one token, because the first is read without a check.
    bool claim(const std::shared_ptr<Message>& message)
    {
        offered.push_back(message->firstLine());
        return _claims.count(message->tokens()[0]) > 0;
    }

    std::set<std::string> _claims;
};

// Skips a prefix such as "graphicselection: 10, 20, 30, 40, 0, " by parsing from the first brace
// to the end. Without a brace, find() gives npos and substr() throws std::out_of_range, so callers
// check the line's beginning first.
Poco::JSON::Object::Ptr jsonAfterBrace(const std::string& text)
{
    return Poco::JSON::Parser().parse(text.substr(text.find('{'))).extract<Poco::JSON::Object::Ptr>();
}

using Lines = std::vector<std::string>;
} // namespace

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class KitToClientTest : public BrokerSessionTest
{
};

// The returned value and the forwarding are separate outcomes, hence two columns: a wrong password
// returns false yet reaches the client, while "curpart: part=3" returns true and goes nowhere.
TEST_F(KitToClientTest, KindsAreForwardedDroppedOrRefused)
{
    auto session = join("5");
    struct Case
    {
        // Serves as input and as expected output, so a forwarded row also proves that the text was
        // passed on unchanged.
        std::string message;
        bool result;
        bool forwarded;
        // Text that has to occur somewhere in the captured log; rows with nothing particular to
        // look for leave it empty.
        std::string log;
    };
    const std::vector<Case> cases = {
        {"error: cmd=load kind=wrongpassword", false, true, "Document load failed: wrongpassword"},
        {"error: cmd=load kind=passwordrequired:to-view", false, true, "Document load failed: "},
        {"error: cmd=load kind=faileddocloading", true, true, "Document load failed: faileddocloading"},
        {"error: cmd=load", true, true, ""},
        {"error: cmd=save kind=failed", true, true, "save error failure: failed"},
        {"downloadas: downloadid=1 port=0 id=export", true, true, ""},
        {"downloadas: downloadid=1 port=0 id=other", false, false, "Ignoring kit to client message of: downloadas:"},
        {"downloadas: downloadid=1 port=0", false, false, "No value of id in downloadas message"},
        {"curpart: part=3", true, false, ""},
        {"curpart: three", false, false, ""},
        {"saveas: url=a filename=b", true, true, ""},
        {"saveas: url=a", true, true, ""},
        {"clipboardcontent: x", true, false, ""},
        {"slidelinks: []", true, true, ""},
        {"whatever: 1", true, true, ""},
        {"unocommandresult:", true, true, "Expected json unocommandresult. Ignoring: unocommandresult:"},
        {"unocommandresult: {bad", true, true, "Failed to handle [unocommandresult: {bad]: "},
        {"unocommandresult: {\"commandName\":\".uno:Bold\"}", true, true, ""},
        {"status: {bad", false, false, "Dropping unreadable kit-to-client message [status: {bad]"},
        {"statusupdate: [1]", false, false, "Dropping unreadable kit-to-client message"},
    };
    for (const Case& c : cases)
    {
        // A new capture for each row keeps text logged by an earlier row from satisfying a later
        // one.
        LogCapture capture("trace");
        EXPECT_EQ(c.result, kit("5", c.message)) << c.message;
        EXPECT_EQ(c.forwarded ? Lines{c.message} : Lines{}, fresh(session)) << c.message;
        EXPECT_TRUE(capture.contains(c.log)) << c.message;
        // This row names no text to look for, so it needs a check of its own: a load error without
        // a kind must not be logged as a failed load.
        if (c.message == "error: cmd=load")
        {
            EXPECT_FALSE(capture.contains("Document load failed")) << c.message;
        }
    }
    // Neither the load errors nor the unreadable messages above may move the session out of
    // loading or remove it from the broker.
    EXPECT_EQ(SessionState::LOADING, session->getState());
    EXPECT_EQ(1u, _broker->getSessionsCount());
}

// Nothing passes the clipboard content on: the kit's file of document content
// goes as its answer arrives, and only such a file.
TEST_F(KitToClientTest, TheClipboardFileGoesWithItsAnswer)
{
    auto session = join("5");
    // The names below are appended by plain concatenation, so the root has to end with a
    // separator; otherwise the files would land beside it.
    const std::string root = getJailDocRoot();
    std::filesystem::create_directories(root + "insertfile");
    TempDirectory elsewhere;
    const std::string clipboard = root + "clipboard.t1";
    // Each of these misses one condition for removal: the first lies outside the document root,
    // the second in a subdirectory of it, and the third has the wrong name.
    const std::vector<std::string> kept = {elsewhere.write("clipboard.t2", "x"), root + "insertfile/clipboard.t3",
                                           root + "other.t4"};
    // kept[0] is left out because elsewhere.write() has created it already. The rest must exist
    // beforehand, or the existence checks below would prove nothing.
    for (const std::string& path : std::vector<std::string>{clipboard, kept[1], kept[2]})
        std::ofstream(path) << "text/plain\n5\nhello\n";

    EXPECT_TRUE(kit("5", "clipboardcontent: file=" + clipboard));
    EXPECT_FALSE(std::filesystem::exists(clipboard));
    for (const std::string& path : kept)
    {
        // The answer is accepted even when its file is left alone, so the returned value can't
        // show the difference; the file itself has to be checked.
        EXPECT_TRUE(kit("5", "clipboardcontent: file=" + path));
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    // The path starts just like the removable file but ends at other.t4 once ".." is resolved, so
    // matching the beginning alone would not be enough.
    EXPECT_TRUE(kit("5", "clipboardcontent: file=" + root + "clipboard.t1/../other.t4"));
    EXPECT_TRUE(std::filesystem::exists(kept[2]));
    // Covers all five messages at once: not one of them reached the client.
    EXPECT_EQ(Lines{}, fresh(session));
}

TEST_F(KitToClientTest, SaveResultCarriesAutosave)
{
    auto session = join("5");
    EXPECT_TRUE(kit("5", "unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true}"));
    const Lines lines = fresh(session);
    // Asserted rather than expected, since lines[0] is read next and would be out of bounds on an
    // empty list.
    ASSERT_EQ(1u, lines.size());
    ASSERT_TRUE(lines[0].starts_with("unocommandresult: {"));
    const auto result = jsonAfterBrace(lines[0]);
    EXPECT_EQ(".uno:Save", result->getValue<std::string>("commandName"));
    // The kit's message had no such field, so it was added on the way to the client. The fields
    // are compared after parsing, which keeps the test independent of their order in the text.
    EXPECT_FALSE(result->getValue<bool>("isAutosave"));
    EXPECT_TRUE(result->getValue<bool>("success"));

    // From here on messages are still accepted, but nothing goes out to the client, whether it is
    // the rewritten save result or the plainly forwarded slidelinks.
    session->setCloseFrame();
    EXPECT_TRUE(kit("5", "unocommandresult: {\"commandName\":\".uno:Save\",\"success\":true}"));
    EXPECT_TRUE(kit("5", "slidelinks: []"));
    EXPECT_EQ(Lines{}, fresh(session));
}

TEST_F(KitToClientTest, AssistantIsOfferedItsAnswersFirst)
{
    auto session = join("5");
    // Names one error command and two message kinds. Whatever is missing from this set is offered,
    // declined, and then handled as if no assistant were there.
    auto owned = std::make_unique<RecordingAssistant>(
        *session, std::set<std::string>{"extractlinktargets", "extractedlinktargets:", "commandvalues:"});
    // Taken before the move, because the session owns the assistant afterwards; the reference
    // holds for as long as the session keeps it.
    RecordingAssistant& assistant = *owned;
    session->setAIChatSession(std::move(owned));

    EXPECT_TRUE(kit("5", "error: cmd=extractlinktargets kind=failed"));
    EXPECT_TRUE(kit("5", "extractedlinktargets: {}"));
    EXPECT_TRUE(kit("5", "commandvalues: {\"commandName\":\".uno:CharFontName\"}"));
    // A claimed answer ends with the assistant, so the client must see none of the three.
    EXPECT_EQ(Lines{}, fresh(session));
    EXPECT_EQ((Lines{"extractlinktargets failed", "extractedlinktargets: {}",
                     "commandvalues: {\"commandName\":\".uno:CharFontName\"}"}),
              assistant.offered);
    std::string cached;
    ASSERT_TRUE(_broker->getTileCache());
    // Claiming also keeps the answer out of the cache. The same command is stored when no
    // assistant takes it, as CommandValuesAreCachedByLanguage shows.
    EXPECT_FALSE(_broker->getTileCache()->getTextStream(TileCache::StreamType::CommandValues,
                                                        session->getCommandValuesCacheKey(".uno:CharFontName"),
                                                        cached));

    // Answers nobody waits for: dropped or forwarded, the document stays open.
    LogCapture capture("trace");
    EXPECT_TRUE(kit("5", "extracteddocumentstructure: {}"));
    EXPECT_TRUE(kit("5", "transformeddocumentstructure: {}"));
    EXPECT_TRUE(kit("5", "sendthumbnail: data"));
    EXPECT_TRUE(kit("5", "error: cmd=transformdocumentstructure kind=bad"));
    // The two document structures are missing here because they were dropped with a log line; the
    // thumbnail and the unclaimed error went on to the client.
    EXPECT_EQ((Lines{"sendthumbnail: data", "error: cmd=transformdocumentstructure kind=bad"}), fresh(session));
    EXPECT_TRUE(capture.contains("Error in extracteddocumentstructure: not in isConvertTo mode"));
    EXPECT_TRUE(capture.contains("Error in transformeddocumentstructure: not in isConvertTo mode"));
    EXPECT_TRUE(capture.contains("transformdocumentstructure error failure: bad"));
    EXPECT_FALSE(_broker->isCloseRequested());
}

TEST_F(KitToClientTest, PartsAndDocumentStates)
{
    auto session = join("5");
    auto other = join("6");
    struct Case
    {
        std::string message;
        bool result;
        // The selected part after the row, which for a refused message is the part of the row
        // before: "part=a" leaves "3" in place. The rows therefore can't be reordered freely.
        std::string part;
    };
    for (const Case& c : std::vector<Case>{{"setpart: part=2", true, "2"},
                                           {"setpart: 3", true, "3"},
                                           {"setpart: part=a", false, "3"},
                                           {"setpart: part={01234567-89ab-cdef-0123-456789abcdef}", true,
                                            "{01234567-89ab-cdef-0123-456789abcdef}"}})
    {
        EXPECT_EQ(c.result, kit("5", c.message)) << c.message;
        // A refused part is also kept from the client, so here, unlike in the first test, the
        // result and the forwarding go together.
        EXPECT_EQ(c.result ? Lines{c.message} : Lines{}, fresh(session)) << c.message;
        EXPECT_EQ(c.part, session->getClientSelectedPart()) << c.message;
    }

    // The status makes this view a text document with part "0". After that "setpart: part=7" is
    // still accepted but no longer changes the selected part.
    EXPECT_TRUE(kit("6", "status: {\"type\":\"text\",\"selectedpart\":\"0\"}"));
    EXPECT_TRUE(kit("6", "setpart: part=7"));
    EXPECT_EQ("0", other->getClientSelectedPart());

    EXPECT_TRUE(kit("5", "statechanged: .uno:ModifiedStatus=true"));
    EXPECT_TRUE(_broker->isModified());
    EXPECT_TRUE(kit("5", "statechanged: .uno:ModifiedStatus=false"));
    EXPECT_FALSE(_broker->isModified());
    EXPECT_TRUE(kit("5", "statechanged: .uno:Bold=true"));
    // Ordinary command states are kept as initial states, while the modified status is reflected
    // in isModified() and must not show up among them.
    EXPECT_TRUE(_broker->isInitialStateSet(".uno:Bold"));
    EXPECT_FALSE(_broker->isInitialStateSet(".uno:ModifiedStatus"));
    EXPECT_EQ((Lines{"statechanged: .uno:ModifiedStatus=true", "statechanged: .uno:ModifiedStatus=false",
                     "statechanged: .uno:Bold=true"}),
              fresh(session));

    // Discards the status and setpart lines of the second view, so that the comparison below sees
    // nothing but the label.
    fresh(other);
    // The security label goes to every view once.
    const std::string label = R"(statechanged: {"commandName":".uno:SecurityLabel","state":{"action":"removed"}})";
    EXPECT_TRUE(kit("5", label));
    EXPECT_EQ(Lines{label}, fresh(session));
    EXPECT_EQ(Lines{label}, fresh(other));

    EXPECT_TRUE(kit("5", "haspasswordtomodify:"));
    EXPECT_TRUE(session->isLockedByPassword());
    // A failed attempt has to leave the lock in place; the success that follows releases it.
    EXPECT_TRUE(kit("5", "editwithpassword: failure"));
    EXPECT_TRUE(session->isLockedByPassword());
    EXPECT_TRUE(kit("5", "editwithpassword: success"));
    EXPECT_FALSE(session->isLockedByPassword());

    EXPECT_TRUE(kit("5", "canonicalidchange: viewid=0 canonicalid=1004"));
    EXPECT_EQ(1004, session->getCanonicalViewId());
    // An id that isn't a number is accepted without effect: the 1004 set before must survive.
    EXPECT_TRUE(kit("5", "canonicalidchange: viewid=0 canonicalid=x"));
    EXPECT_EQ(1004, session->getCanonicalViewId());
}

TEST_F(KitToClientTest, RepeatedFormFieldButtonIsDropped)
{
    auto session = join("5");
    const std::string first = "formfieldbutton: {\"action\":\"show\",\"id\":1}";
    const std::string second = "formfieldbutton: {\"action\":\"hide\",\"id\":1}";
    // Each message is compared with the one just before it, not with all earlier ones. Of first,
    // first, second, first, first the second and fifth are dropped, while the fourth passes
    // because "hide" came in between. Dropped ones still return true.
    for (const std::string& message : {first, first, second, first, first})
        EXPECT_TRUE(kit("5", message));
    EXPECT_EQ((Lines{first, second, first}), fresh(session));
}

TEST_F(KitToClientTest, MediaInASelectionGetsTheViewsMediaUrl)
{
    auto session = join("5");
    const std::string json = R"({"id":"m1","url":"file:///tmp/m1.mp4"})";
    LogCapture capture("trace");
    // The JSON comes after five numbers, which have to reach the client as they are; only the
    // object is rewritten.
    EXPECT_TRUE(kit("5", "graphicselection: 10, 20, 30, 40, 0, " + json));
    const Lines lines = fresh(session);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(lines[0].starts_with("graphicselection: 10, 20, 30, 40, 0, {"));
    const auto object = jsonAfterBrace(lines[0]);
    // The kit's file URL gives way to one made for this view, and a subtitle URL and a MIME type
    // that the kit didn't send are added. The id stays, as both URLs are built from it.
    EXPECT_EQ(session->buildMediaUrl("media", "m1"), object->getValue<std::string>("url"));
    EXPECT_EQ(session->buildMediaUrl("mediavtt", "m1"), object->getValue<std::string>("srt"));
    EXPECT_EQ("video/mp4", object->getValue<std::string>("mimeType"));
    EXPECT_EQ("m1", object->getValue<std::string>("id"));
    // What gets registered is the kit's own JSON with the file URL, not the rewritten object that
    // the client receives.
    EXPECT_TRUE(capture.contains("Adding embeddedmedia with id [m1]: " + json));

    // The host finds the medium's file through the registration.
    const std::string video = _dir.write("v2.mp4", "video");
    EXPECT_TRUE(kit("5", "graphicselection: 1, 2, 3, 4, 0, {\"id\":\"v2\",\"url\":\"file://" + video + "\"}"));
    EXPECT_EQ(1u, fresh(session).size());
    EXPECT_EQ(video, _broker->getEmbeddedMediaPath("v2", "url"));

    // Each of these lacks something the rewriting needs: a JSON object, a non-empty URL, an id,
    // and JSON that parses. They must reach the client untouched instead of being dropped.
    for (const std::string& unchanged :
         {std::string("graphicselection: 10, 20, 30, 40, 0"), std::string("graphicviewselection: {\"url\":\"\"}"),
          std::string("graphicselection: 1, 2 {\"url\":\"file:///tmp/x.mp4\"}"),
          std::string("graphicselection: url {bad")})
    {
        EXPECT_TRUE(kit("5", unchanged));
        EXPECT_EQ(Lines{unchanged}, fresh(session)) << unchanged;
    }
    // Belongs to the third message above, the one with a URL but no id.
    EXPECT_TRUE(capture.contains("Invalid embeddedmedia json without id: {\"url\":\"file:///tmp/x.mp4\"}"));
}

TEST_F(KitToClientTest, PasswordProtectedDocumentSkipsOpenDocumentHandling)
{
    auto session = join("5");
    session->setDocPwdProtected(true);
    LogCapture capture("information");
    const std::string status = "status: {\"viewid\":3}";
    EXPECT_TRUE(kit("5", status));
    EXPECT_TRUE(kit("5", "loaded: isfirst=true"));
    // Both lines still reach the client; it is just the session's own handling that is skipped.
    EXPECT_EQ((Lines{status, "loaded: isfirst=true"}), fresh(session));
    // The view id 3 from the status was not taken over, and "loaded:" did not make the session
    // live.
    EXPECT_EQ(-1, session->getKitViewId());
    EXPECT_EQ(SessionState::LOADING, session->getState());
    EXPECT_TRUE(capture.contains("Ignoring notification on password protected document: " + status));
}

TEST_F(KitToClientTest, LoadCompletion)
{
    auto first = join("5");
    auto second = join("6");
    // A dialog that arrives before the load has finished marks the document as interactive; the
    // completed load below clears the mark.
    EXPECT_TRUE(kit("5", "jsdialog: {}"));
    EXPECT_TRUE(_broker->getDocState().isInteractive());

    // The second view's line has no isfirst=true. It makes that session live but doesn't count as
    // the document being loaded.
    EXPECT_TRUE(kit("6", "loaded: viewid=1"));
    EXPECT_EQ(SessionState::LIVE, second->getState());
    EXPECT_FALSE(_broker->isLoaded());

    EXPECT_TRUE(kit("5", "loaded: viewid=0 isfirst=true"));
    EXPECT_EQ(SessionState::LIVE, first->getState());
    EXPECT_TRUE(_broker->isLoaded());
    EXPECT_FALSE(_broker->getDocState().isInteractive());

    // Once live, a dialog or a late "loaded:" changes nothing but still reaches the client.
    LogCapture capture("warning");
    EXPECT_TRUE(kit("5", "jsdialog: {}"));
    EXPECT_FALSE(_broker->getDocState().isInteractive());
    EXPECT_TRUE(kit("5", "loaded: viewid=0"));
    EXPECT_TRUE(capture.contains("Document loaded while we are not loading."));
    // Covers the whole test for the first session, since fresh() wasn't called earlier; the line
    // for session 6 must not turn up here.
    EXPECT_EQ((Lines{"jsdialog: {}", "loaded: viewid=0 isfirst=true", "jsdialog: {}", "loaded: viewid=0"}),
              fresh(first));
}

TEST_F(KitToClientTest, FirstStatusThenTheLastViewsPositionOnce)
{
    DocumentBroker::ViewPosition last;
    last.zoom = 150;
    last.editMode = true;
    last.area = {0, 0, 12000, 8000};
    // Remembered before the session joins, so that its first status finds a position to send.
    _broker->rememberViewPosition(last);
    auto session = join("5");
    const std::string status = R"(status: {"viewid":2,"selectedpart":1,"mode":0,"type":"spreadsheet"})";
    EXPECT_TRUE(kit("5", status));
    // The repeat shows that the position is sent once: the expected order is status, position,
    // status.
    EXPECT_TRUE(kit("5", status));
    EXPECT_EQ((Lines{status, "viewposition: editmode=1 zoompercent=150 x=0 y=0 width=12000 height=8000", status}),
              fresh(session));
    EXPECT_EQ(2, session->getKitViewId());
    EXPECT_EQ("1", session->getClientSelectedPart());
    EXPECT_EQ(0, session->getClientSelectedMode());
    EXPECT_FALSE(session->isTextDocument());

    // Another view's update changes nothing here; one without a view id does.
    EXPECT_TRUE(kit("5", R"(statusupdate: {"viewid":5,"selectedpart":4,"mode":1})"));
    EXPECT_EQ("1", session->getClientSelectedPart());
    // The mode is a string here, with a leading space and a trailing letter, and must still be
    // read as 1.
    EXPECT_TRUE(kit("5", R"(statusupdate: {"selectedpart":4,"mode":" 1x"})"));
    EXPECT_EQ("4", session->getClientSelectedPart());
    EXPECT_EQ(1, session->getClientSelectedMode());
    // Both updates were forwarded, including the one that had no effect on this session.
    EXPECT_EQ(2u, fresh(session).size());
}

TEST_F(KitToClientTest, LastViewPositionMessages)
{
    struct Case
    {
        // Zero means that no zoom is known, and the message then has no zoompercent.
        int zoom;
        bool edit;
        // Holds two corners, while the message gives a size: {100, 200, 1100, 700} becomes width
        // 1100 - 100 = 1000 and height 700 - 200 = 500. An area without width, like {5, 5, 5, 10},
        // is left out. In the last row the width would be 4294967295, which is beyond int, so it
        // is capped at 2147483647.
        DocumentBroker::ViewPosition::Rect area;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, false, {}, ""},
        {0, false, {100, 200, 1100, 700}, "viewposition: x=100 y=200 width=1000 height=500"},
        {0, true, {}, "viewposition: editmode=1"},
        {0, false, {5, 5, 5, 10}, ""},
        {90, false, {-2147483647 - 1, 0, 2147483647, 10},
         "viewposition: zoompercent=90 x=-2147483648 y=0 width=2147483647 height=10"},
    };
    for (const Case& c : cases)
    {
        DocumentBroker::ViewPosition last;
        last.zoom = c.zoom;
        last.editMode = c.edit;
        last.area = c.area;
        _broker->rememberViewPosition(last);
        // A new session for each row, since the position is meant to be sent once to a view.
        auto session = join("s" + std::to_string(_seen.size()));
        session->sendLastViewPosition(_broker);
        EXPECT_EQ(c.expected.empty() ? Lines{} : Lines{c.expected}, fresh(session)) << c.expected;
    }
}

TEST_F(KitToClientTest, CommandValuesAreCachedByLanguage)
{
    auto session = join("5");
    // The language is part of the cache key, so it has to be set before the values arrive; the
    // lookup further down uses the same key.
    session->setLang("en-US");
    EXPECT_EQ(".uno:CharFontName lang=en-US", session->getCommandValuesCacheKey(".uno:CharFontName"));
    const std::string fonts = R"(commandvalues: {"commandName":".uno:CharFontName","commandValues":{}})";
    const std::string other = R"(commandvalues: {"commandName":".uno:LanguageStatus","commandValues":[]})";
    LogCapture capture("error");
    // Of the four messages only the font names end up in the cache. The other command and the two
    // that can't be parsed are still forwarded.
    for (const std::string& message : {fonts, other, std::string("commandvalues: {bad"), std::string("commandvalues:")})
        EXPECT_TRUE(kit("5", message)) << message;
    EXPECT_EQ(4u, fresh(session).size());
    EXPECT_TRUE(capture.contains("commandvalues parsing failure: "));

    TileCache& cache = *_broker->getTileCache();
    std::string text;
    ASSERT_TRUE(cache.getTextStream(TileCache::StreamType::CommandValues, ".uno:CharFontName lang=en-US", text));
    // The cache holds the entire line including its "commandvalues:" prefix, not just the JSON.
    EXPECT_EQ(fonts, text);
    EXPECT_FALSE(cache.getTextStream(TileCache::StreamType::CommandValues, ".uno:LanguageStatus lang=en-US", text));
}

TEST_F(KitToClientTest, BrokerWithoutTileCacheCachesNothing)
{
    // A broker that has not downloaded its document has no cache yet.
    auto bare = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/b", "", 2);
    auto handler = std::make_shared<ClientRecorder>();
    auto session = std::make_shared<ClientSession>(handler, "9", bare, Poco::URI(_uri), false, RequestDetails(_uri));
    session->initialize();
    ASSERT_FALSE(bare->getTileCache());
    // Called on the session directly, because it belongs to the bare broker and not to the one the
    // fixture's helpers work with.
    EXPECT_TRUE(session->handleKitToClientMessage(
        kitMessage(R"(commandvalues: {"commandName":".uno:StyleApply","commandValues":{}})")));
    // Messages wait in the session's queue until they are written; the very large limit lets the
    // whole queue through.
    session->writeQueuedMessages(1u << 30);
    EXPECT_EQ(1u, handler->sent().size());
    // This session was set up by hand outside join(), so the test also ends it by hand.
    session->dispose();
}

TEST_F(KitToClientTest, CursorAndSelectionRectangles)
{
    auto session = join("5");
    // An inverted rectangle, with left and top at the largest int and right and bottom at the
    // smallest, stands for "no selection". The smallest int is written as a subtraction because
    // 2147483648 doesn't fit an int.
    const ClientSession::Rect empty{2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1};
    struct Case
    {
        std::string rectangle;
        // Two corners: "100, 200, 10, 300" gives {100, 200, 110, 500}, as 100 + 10 = 110 and 200 +
        // 300 = 500. In the last row 2147483647 + 10 would overflow, so the right edge stays at
        // 2147483647.
        ClientSession::Rect cursor;
        // The broker keeps the same cursor as position and size, so its last two numbers differ
        // from the session's corners.
        std::array<int, 4> broker;
        std::string log;
    };
    // The order counts: the two rows that fail to parse expect the values left by "7, 8, x, 4". A
    // bad width there counts as 0, whereas with the fourth number missing, as in "1, 2, 3", both
    // width and height are 0. An origin that is missing or not a number rejects the message.
    const std::vector<Case> cases = {
        {"100, 200, 10, 300", {100, 200, 110, 500}, {100, 200, 10, 300}, ""},
        {"1, 2, 3", {1, 2, 1, 2}, {1, 2, 0, 0}, ""},
        {"7, 8, x, 4", {7, 8, 7, 12}, {7, 8, 0, 4}, ""},
        {"100, 200", {7, 8, 7, 12}, {7, 8, 0, 4}, "Unable to parse invalidatecursor:"},
        {"a, 2, 3, 4", {7, 8, 7, 12}, {7, 8, 0, 4}, "Unable to parse invalidatecursor:"},
        {"2147483647, 0, 10, 10", {2147483647, 0, 2147483647, 10}, {2147483647, 0, 10, 10}, ""},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("error");
        const std::string message = R"(invalidatecursor: {"viewId":"0","rectangle":")" + c.rectangle + "\"}";
        EXPECT_TRUE(kit("5", message));
        EXPECT_EQ(c.cursor, session->getClientCursor()) << c.rectangle;
        EXPECT_EQ(c.broker, _broker->getCursorPosition()) << c.rectangle;
        EXPECT_TRUE(c.log.empty() || capture.contains(c.log)) << c.rectangle;
    }
    LogCapture capture("error");
    EXPECT_TRUE(kit("5", "invalidatecursor: none"));
    EXPECT_TRUE(capture.contains("invalidatecursor parsing failure: "));

    EXPECT_TRUE(kit("5", "textselectionstart: 100, 200, 300, 40"));
    EXPECT_EQ((ClientSession::Rect{100, 200, 400, 240}), session->getClientSelectionStart());
    EXPECT_TRUE(kit("5", "textselectionend: 1, 2, 3, 4"));
    // Sent after a valid end so that there is something to lose: unlike the cursor, a selection
    // edge that can't be parsed is reset to empty instead of keeping its old value.
    EXPECT_TRUE(kit("5", "textselectionend: 1, 2, x, 4"));
    EXPECT_EQ(empty, session->getClientSelectionEnd());
    EXPECT_TRUE(kit("5", "textselectionstart:"));
    EXPECT_EQ(empty, session->getClientSelectionStart());
    // The surrounding spaces are trimmed from the stored address but stay in the line sent to the
    // client.
    EXPECT_TRUE(kit("5", "celladdress:  B12 "));
    EXPECT_EQ("B12", session->getCellAddress());
    const Lines lines = fresh(session);
    // Lines caused by the cursor messages above may come first, so only the last five are
    // compared; with fewer than five, end() - 5 would point before the list.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ((Lines{"textselectionstart: 100, 200, 300, 40", "textselectionend: 1, 2, 3, 4",
                     "textselectionend: 1, 2, x, 4", "textselectionstart:", "celladdress:  B12 "}),
              Lines(lines.end() - 5, lines.end()));
}

TEST(TextSelectionRectangle, Parses)
{
    struct Case
    {
        std::string text;
        bool parses;
        ClientSession::Rect rect;
    };
    // A recognizable starting value: after a failed parse the rectangle must still hold it, so
    // nothing may be written until all four numbers are known.
    const ClientSession::Rect before{1, 2, 3, 4};
    // The numbers are x, y, width and height, turned into corners: "-5, 0, 5, 1" gives a right
    // edge of -5 + 5 = 0. Doubled commas are skipped and a fifth number is ignored, but a newline
    // after a number is an error. In the last row -2147483648 - 1 would underflow and is held at
    // the smallest int.
    for (const Case& c : std::vector<Case>{{"100, 200, 300, 40", true, {100, 200, 400, 240}},
                                           {"100,,200,300,40,9", true, {100, 200, 400, 240}},
                                           {"-5, 0, 5, 1", true, {-5, 0, 0, 1}},
                                           {"100,200,300", false, before},
                                           {"100,200,x,40", false, before},
                                           {"1,2,3\n,4", false, before},
                                           {"0, -2147483648, 0, -1", true, {0, -2147483647 - 1, 0, -2147483647 - 1}}})
    {
        // Reset for each row, since a successful parse overwrites it.
        ClientSession::Rect rect = before;
        EXPECT_EQ(c.parses, parseTextSelectionRectangle(c.text, rect)) << c.text;
        EXPECT_EQ(c.rect, rect) << c.text;
    }
}
