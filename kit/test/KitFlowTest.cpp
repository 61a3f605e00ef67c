// A whole kit over its connection, as the server drives it: hello, session,
// load, typing, the core's callbacks relayed to the client, tiles, the
// broker's save and exit, against the stand-in core.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/DocumentKit.hpp"

namespace
{
bool anyStartsWith(const std::vector<std::string>& messages, const std::string& prefix)
{
    return std::any_of(messages.begin(), messages.end(),
                       [&prefix](const std::string& message) { return message.starts_with(prefix); });
}

// The part must stand in the same message as the prefix, not just somewhere in the batch.
bool anyContains(const std::vector<std::string>& messages, const std::string& prefix, const std::string& part)
{
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& message)
                       { return message.starts_with(prefix) && message.find(part) != std::string::npos; });
}

// The character goes as its decimal code: 'T' gives "key type=input char=84 key=0".
std::string characterKey(char c) { return "key type=input char=" + std::to_string(static_cast<int>(c)) + " key=0"; }
} // namespace

TEST(KitFlowTest, TypedEditIsRelayedRenderedAndSaved)
{
    // Set up before the kit, so that errors logged from its start on are held for the check after
    // the refused save.
    LogCapture capture("error");
    DocumentKit kit(0x130, "flow.odt", "hello\n");
    ASSERT_EQ(kitHello(0x130), kit.greeting());

    kit.load("s1");
    const std::vector<std::string> loading = kit.untilPrefix("client-s1 loaded:");
    ASSERT_EQ("client-s1 loaded: viewid=0 views=1 isfirst=true", loading.back());
    // Tiles are asked for by the view's canonical id, which the load announced.
    std::string canonicalId;
    // Counted from 0, the words are the session, the message name, viewid and canonicalid, so the
    // id is in word 3, after the 12 characters of "canonicalid=". If several such messages come,
    // the last one counts.
    for (const std::string& message : loading)
        if (message.starts_with("client-s1 canonicalidchange: viewid=0 canonicalid="))
            canonicalId = StringVector::tokenize(message)[3].substr(12);
    ASSERT_FALSE(canonicalId.empty());

    // Typed keys and one composed word, in the order the client sent them.
    for (const char c : std::string("Tarn"))
        kit.child(characterKey(c));
    // 110 is the code of 'n', the last letter typed; its release must not add a second one.
    kit.child("key type=up char=110 key=0");
    // Blanks part the words of a line, so those of the text travel as %20; decoded, " wick "
    // follows "Tarn".
    kit.child("textinput id=0 text=%20wick%20");
    std::vector<std::string> edited = kit.untilPrefix("client-s1 statechanged: .uno:ModifiedStatus=true");
    ASSERT_EQ("client-s1 statechanged: .uno:ModifiedStatus=true", edited.back());

    // A client may not save through "uno"; tiles are drained after the lines before them.
    kit.child("uno .uno:Save");
    // One request for two tiles: the position lists pair up by index, giving (0, 0) and (3840, 0),
    // side by side.
    kit.send("tilecombine nviewid=" + canonicalId + " part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 tilewidth=3840 "
             "tileheight=3840");
    const std::vector<std::string> rendered = kit.until([](const std::string& message)
                                                        { return message.starts_with("tilecombine:") || message.starts_with("tile:"); });
    // An invalidation may come before or after the modified status, so both batches are searched
    // together.
    edited.insert(edited.end(), rendered.begin(), rendered.end());
    ASSERT_TRUE(rendered.back().starts_with("tilecombine: nviewid=") || rendered.back().starts_with("tile: nviewid="))
        << rendered.back().substr(0, 80);
    EXPECT_TRUE(anyContains(edited, "client-s1 invalidatetiles: ", " wid="));
    EXPECT_TRUE(anyContains(edited, "client-s1 invalidatecursor: ", "\"rectangle\""));
    // The core's document is modified, yet the file keeps its old text: the client's save did not
    // get through.
    EXPECT_EQ("hello\n", readAll(kit.path())) << "nothing saved yet";
    EXPECT_TRUE(capture.contains("Unexpected UNO Save command in client"));

    // The broker's save reaches the core as ".uno:Save" and is answered with its result.
    kit.child("save background=false {\"DontTerminateEdit\":{\"type\":\"boolean\",\"value\":\"true\"}}");
    // The batch ends with the result, so the progress and the cleared status checked below must
    // have come before it.
    const std::vector<std::string> saving = kit.untilPrefix("client-s1 unocommandresult: ");
    ASSERT_TRUE(saving.back().starts_with("client-s1 unocommandresult: ")) << saving.back();
    EXPECT_NE(std::string::npos, saving.back().find("\"commandName\":\".uno:Save\"")) << saving.back();
    EXPECT_NE(std::string::npos, saving.back().find("\"success\":true")) << saving.back();
    EXPECT_TRUE(anyStartsWith(saving, "client-s1 progress: "));
    EXPECT_TRUE(anyStartsWith(saving, "client-s1 statechanged: .uno:ModifiedStatus=false"));
    // "Tarn", " wick " and the old "hello" in one line: the typing went in at the start, in the
    // order sent.
    EXPECT_EQ("Tarn wick hello\n", readAll(kit.path()));

    kit.exit();
}

TEST(KitFlowTest, MalformedInputIsAnsweredWithoutTouchingTheDocument)
{
    DocumentKit kit(0x131, "quiet.odt", "hello\n");
    ASSERT_EQ(kitHello(0x131), kit.greeting());
    // The session is opened without a load, so the key that follows has no document to go to.
    kit.session("s1");
    kit.child("key type=input char=97 key=0");
    EXPECT_EQ("client-s1 error: cmd=key kind=nodocloaded", kit.untilPrefix("client-s1 error:").back());

    kit.child("load url=" + kit.url() + " jail=" + kit.url() + " xjail=" + kit.url());
    ASSERT_TRUE(kit.untilPrefix("client-s1 loaded:").back().starts_with("client-s1 loaded:"));

    // The test above uses the key types "input" and "up"; "down" is refused.
    kit.child("key type=down char=97 key=0");
    EXPECT_EQ("client-s1 error: cmd=key kind=syntax", kit.untilPrefix("client-s1 error:").back());
    kit.child("uno");
    EXPECT_EQ("client-s1 error: cmd=uno kind=syntax", kit.untilPrefix("client-s1 error:").back());
    // The counts are well formed; the negative id makes this a syntax error.
    kit.child("removetextcontext id=-1 before=1 after=0");
    EXPECT_EQ("client-s1 error: cmd=removetextcontext kind=syntax", kit.untilPrefix("client-s1 error:").back());

    // A save with nothing modified still succeeds, and the file then shows that none of the
    // refused lines changed the text.
    kit.child("save background=true {}");
    EXPECT_NE(std::string::npos, kit.untilPrefix("client-s1 unocommandresult: ").back().find("\"success\":true"));
    EXPECT_EQ("hello\n", readAll(kit.path()));
    kit.exit();
}
