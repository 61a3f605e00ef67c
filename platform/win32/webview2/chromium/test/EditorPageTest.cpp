// The stand-in editor page in a real headless Chromium: what it says to the host, and the
// tiles it draws from keyframes and deltas.

#include "platform/win32/webview2/chromium/Page.hpp"
#include "platform/win32/webview2/chromium/PageShim.hpp"
#include "platform/win32/webview2/chromium/test/ChromiumTestSupport.hpp"

#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Object.h>

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>

namespace Platform::Chromium::Test
{
namespace
{
using Pixel = std::array<unsigned char, 4>;
constexpr int Size = 256;

std::string fzstdPath()
{
    const char* given = std::getenv("TARNWICK_FZSTD_JS");
    return given && *given ? given : FZSTD_JS;
}

std::string base64(const std::string& data)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << data;
    encoder.close();
    return out.str();
}

/// Streamed, so that the frame carries no content size (as the kit writes keyframes).
std::string zstdStream(const std::string& data)
{
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer buffer{out.data(), out.size(), 0};
    while (ZSTD_compressStream2(context, &buffer, &in, ZSTD_e_end) != 0)
    {
    }
    ZSTD_freeCCtx(context);
    out.resize(buffer.pos);
    return out;
}

std::string pixelBytes(const Pixel& p)
{
    return std::string(reinterpret_cast<const char*>(p.data()), 4);
}

/// A keyframe of a tile whose pixel (x, y) is colour(x, y).
template <typename Colour> std::string keyframe(Colour colour)
{
    std::string rows;
    for (int y = 0; y < Size; ++y)
    {
        std::string mask(32, '\0');
        std::string stored;
        Pixel previous{0, 0, 0, 0};
        for (int x = 0; x < Size; ++x)
        {
            const Pixel p = colour(x, y);
            if (p == previous)
                mask[x / 8] = static_cast<char>(mask[x / 8] | (1 << (x % 8)));
            else
                stored += pixelBytes(p);
            previous = p;
        }
        const std::size_t count = stored.size() / 4;
        rows += static_cast<char>(count & 0xff);
        rows += static_cast<char>(count >> 8);
        rows += mask + stored;
    }
    return "Z" + zstdStream(rows);
}

const Pixel Grey{200, 200, 200, 255};
const Pixel Blue{0, 0, 255, 255};
const Pixel Red{255, 0, 0, 255};

// What the server says of the document's saving.
const std::string Modified = "statechanged: .uno:ModifiedStatus=true";
const std::string Conflict =
    "error: cmd=storage kind=documentconflict errordetail=Document%20changed%20in%20storage.%0AChoose%20one.";
const std::string Refused =
    R"(commandresult: { "command": "save", "success": false, "result": "Not saved", "errorMsg": ""})";
const std::string Saved = R"(unocommandresult: {"commandName":".uno:Save","success":true})";
const std::string SaveAsked = "MSG save dontTerminateEdit=0 dontSaveIfUnmodified=1";

Pixel stripes(int, int y)
{
    return y % 2 ? Blue : Grey;
}

class EditorPageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(fzstdPath()))
        {
            skipReason = "the npm package fzstd is not installed (" + fzstdPath() + ")";
            return;
        }
        folder = std::make_unique<Folder>();
        std::string why;
        devTools = startBrowser(loop, (folder->path / "UDF").string(), why);
        if (!devTools)
            skipReason = "Chromium cannot run here: " + why;
    }
    static void TearDownTestSuite()
    {
        devTools.reset();
        folder.reset();
    }

    void SetUp() override
    {
        if (!devTools || !devTools->alive())
            GTEST_SKIP() << skipReason;
        for (const char* name : {"mirl.html", "mirl.js", "tiles.js"})
            std::filesystem::copy_file(std::filesystem::path(EDITOR_PAGE_DIR) / name, folder->path / name,
                                       std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(fzstdPath(), folder->path / "fzstd.js",
                                   std::filesystem::copy_options::overwrite_existing);
        bool made = false;
        Page::create(devTools, [&](std::shared_ptr<Page> created, const std::string& error) {
            EXPECT_TRUE(created) << error;
            page = created;
            made = true;
        });
        ASSERT_TRUE(loop.runUntil([&] { return made; }));
        ASSERT_TRUE(page);
        page->events.webMessage = [this](const std::string&, const std::optional<std::string>& text) {
            messages.push_back(text.value_or("(not a string)"));
        };
        bool loaded = false;
        page->events.navigationCompleted = [&loaded](bool) { loaded = true; };
        page->setBounds(0, 0, 512, 256);
        page->navigate("file://" + (folder->path / "mirl.html").string() +
                       "?file_path=file:///docs/My%20Notes.odt&permission=edit&appdocid=3&lang=en-US");
        ASSERT_TRUE(loop.runUntil([&] { return loaded; }));
    }

    void TearDown() override
    {
        if (page)
            page->close();
        page.reset();
    }

    void run(const std::string& script)
    {
        bool done = false;
        page->evaluate(script, [&](bool ok, const std::string& error) {
            EXPECT_TRUE(ok) << error;
            done = true;
        });
        ASSERT_TRUE(loop.runUntil([&] { return done; }));
    }

    std::string value(const std::string& script)
    {
        std::optional<std::string> result;
        page->evaluate(script, [&](bool, const std::string& text) { result = text; });
        loop.runUntil([&] { return result.has_value(); });
        return result.value_or("");
    }

    void serverText(const std::string& text)
    {
        run("window.TheFakeWebSocket.onmessage({'data': window.b64d('" + base64(text) + "')});");
    }
    void serverBinary(const std::string& bytes)
    {
        run("window.TheFakeWebSocket.onmessage({'data': window.atob('" + base64(bytes) + "')});");
    }

    /// Waits for a page message that begins with the text; gives it, or "" when none came.
    std::string awaitMessage(const std::string& prefix)
    {
        std::string found;
        loop.runUntil([&] {
            for (std::size_t i = seen; i < messages.size(); ++i)
            {
                if (messages[i].rfind(prefix, 0) == 0)
                {
                    found = messages[i];
                    seen = i + 1;
                    return true;
                }
            }
            return false;
        }, std::chrono::seconds(10));
        return found;
    }

    /// The canvas pixel at (x, y) as "[r,g,b,a]".
    std::string canvasPixel(int x, int y)
    {
        return value("Array.from(document.getElementById('document').getContext('2d').getImageData(" +
                     std::to_string(x) + "," + std::to_string(y) + ",1,1).data)");
    }

    void openDocument()
    {
        serverText(R"(status: {"type":"text","partscount":"1","selectedpart":"0","width":"7680","height":"3840"})");
        ASSERT_EQ(awaitMessage("MSG clientzoom"),
                  "MSG clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
        ASSERT_EQ(awaitMessage("MSG clientvisiblearea"), "MSG clientvisiblearea x=0 y=0 width=7680 height=3840");
        ASSERT_EQ(awaitMessage("MSG tilecombine"),
                  "MSG tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 "
                  "oldwid=0,0 tilewidth=3840 tileheight=3840");
    }

    /// Both tiles as keyframes: grey on the left (as the kit marks it), stripes on the right
    /// (as the server sends it, unmarked), wire ids 1 and 2.
    void sendFirstTiles()
    {
        const std::string left = keyframe([](int, int) { return Grey; });
        const std::string right = keyframe(stripes).substr(1);
        serverBinary("tilecombine: nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 imgsize=" +
                     std::to_string(left.size()) + "," + std::to_string(right.size()) +
                     " tilewidth=3840 tileheight=3840 ver=1,1 wid=1,2\n" + left + right);
        ASSERT_EQ(awaitMessage("MSG tileprocessed"), "MSG tileprocessed wids=1,2");
    }

    /// The server tells the page the document is modified; once the page has passed that on, it
    /// has handled every message before it.
    void settle()
    {
        serverText(Modified);
        ASSERT_EQ(awaitMessage("MSG COMMANDSTATECHANGED"),
                  R"(MSG COMMANDSTATECHANGED {"commandName":".uno:ModifiedStatus","state":"true"})");
    }

    bool shown(const std::string& id) { return value("document.getElementById('" + id + "').hidden") == "false"; }

    static inline Loop loop;
    static inline std::unique_ptr<Folder> folder;
    static inline std::shared_ptr<DevTools> devTools;
    static inline std::string skipReason;
    std::shared_ptr<Page> page;
    std::vector<std::string> messages;
    std::size_t seen = 0;
};

TEST_F(EditorPageTest, ConnectsAndLoadsTheDocumentItWasGiven)
{
    EXPECT_EQ(awaitMessage("MSG HULLO"), "MSG HULLO");
    EXPECT_EQ(awaitMessage("MSG mirlclient 0.1 ").empty(), false);
    EXPECT_EQ(awaitMessage("MSG load"), "MSG load url=file:///docs/My%20Notes.odt");
}

TEST_F(EditorPageTest, DrawsKeyframesAndAppliesDeltasOverThem)
{
    openDocument();
    sendFirstTiles();
    EXPECT_EQ(canvasPixel(10, 10), "[200,200,200,255]");
    EXPECT_EQ(canvasPixel(256 + 3, 0), "[200,200,200,255]");
    EXPECT_EQ(canvasPixel(256 + 3, 1), "[0,0,255,255]");

    // Row 7 of the right tile takes row 0's pixels; three pixels of row 5 turn red.
    std::string commands = std::string("c\x01\x00\x07", 4) + std::string("d\x05\x0a\x03", 4);
    for (int i = 0; i < 3; ++i)
        commands += pixelBytes(Red);
    commands += "t";
    const std::string delta = "D" + zstdStream(commands);
    serverBinary("tile: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=0 tilewidth=3840 "
                 "tileheight=3840 oldwid=2 wid=3 ver=2 imgsize=" + std::to_string(delta.size()) + "\n" + delta);
    ASSERT_EQ(awaitMessage("MSG tileprocessed"), "MSG tileprocessed wids=3");
    EXPECT_EQ(canvasPixel(256 + 3, 7), "[200,200,200,255]");
    EXPECT_EQ(canvasPixel(256 + 10, 5), "[255,0,0,255]");
    EXPECT_EQ(canvasPixel(256 + 12, 5), "[255,0,0,255]");
    EXPECT_EQ(canvasPixel(256 + 13, 5), "[0,0,255,255]");
    EXPECT_EQ(canvasPixel(256 + 3, 6), "[200,200,200,255]");

    // The server's form: two deltas in a row, unmarked; the second copies the first's row 5.
    const std::string first = zstdStream(std::string("d\x00\x00\x01", 4) + pixelBytes(Red) + "t");
    const std::string second = zstdStream(std::string("c\x01\x05\x09", 4) + "t");
    serverBinary("delta: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=0 tilewidth=3840 "
                 "tileheight=3840 oldwid=3 wid=4 ver=3\n" + first + second);
    ASSERT_EQ(awaitMessage("MSG tileprocessed"), "MSG tileprocessed wids=4");
    EXPECT_EQ(canvasPixel(256, 0), "[255,0,0,255]");
    EXPECT_EQ(canvasPixel(256 + 11, 9), "[255,0,0,255]");
    EXPECT_EQ(canvasPixel(256 + 11, 8), "[200,200,200,255]");

    // A page that asks for a keyframe gets the server's keyframe with the deltas kept behind it.
    const std::string kept = keyframe([](int, int) { return Grey; }).substr(1) +
                             zstdStream(std::string("d\x02\x04\x01", 4) + pixelBytes(Blue) + "t");
    serverBinary("tile: nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                 "tileheight=3840 wid=9 ver=4 imgsize=" + std::to_string(kept.size()) + "\n" + kept);
    ASSERT_EQ(awaitMessage("MSG tileprocessed"), "MSG tileprocessed wids=9");
    EXPECT_EQ(canvasPixel(4, 2), "[0,0,255,255]");
    EXPECT_EQ(canvasPixel(5, 2), "[200,200,200,255]");

    // An unchanged tile: 'D' alone keeps the image under its new wire id.
    serverBinary("tile: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=0 tilewidth=3840 "
                 "tileheight=3840 oldwid=4 wid=5 ver=3 imgsize=1\nD");
    ASSERT_EQ(awaitMessage("MSG tileprocessed"), "MSG tileprocessed wids=5");
    EXPECT_EQ(canvasPixel(256 + 10, 5), "[255,0,0,255]");
    serverText("invalidatetiles: part=0 mode=0 x=4000 y=0 width=100 height=100");
    EXPECT_EQ(awaitMessage("MSG tilecombine"),
              "MSG tilecombine nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=0 "
              "oldwid=5 tilewidth=3840 tileheight=3840");
}

TEST_F(EditorPageTest, ATileItCannotDecodeIsAskedForAgainAsAKeyframe)
{
    openDocument();
    sendFirstTiles();
    const std::string delta = "D" + zstdStream(std::string("d\x00\x00\x02", 4) + pixelBytes(Red) + pixelBytes(Red) + "t");
    struct Case
    {
        int x; // the tile's place
        std::string descriptor;
        std::string image;
    };
    const std::vector<Case> cases{
        {0, "oldwid=0 wid=5", "Z\x01\x02\x03"}, // broken zstd
        {0, "oldwid=1 wid=6", "Q123"},             // unknown kind
        {7680, "oldwid=3 wid=7", delta},           // a place the page has no tile for
    };
    for (const Case& c : cases)
    {
        const std::string place = "tileposx=" + std::to_string(c.x) + " tileposy=0";
        serverBinary("tile: nviewid=0 part=0 width=256 height=256 " + place + " tilewidth=3840 tileheight=3840 " +
                     c.descriptor + " ver=2 imgsize=" + std::to_string(c.image.size()) + "\n" + c.image);
        EXPECT_EQ(awaitMessage("ERR Cannot decode the tile at " + std::to_string(c.x) + ",0").empty(), false)
            << c.descriptor;
        EXPECT_EQ(awaitMessage("MSG tilecombine"), "MSG tilecombine nviewid=0 part=0 width=256 height=256 " + place +
                                                       " oldwid=0 tilewidth=3840 tileheight=3840")
            << c.descriptor;
        awaitMessage("MSG tileprocessed");
    }
    // The tile that failed is dropped: a later delta has nothing to draw over either.
    serverBinary("delta: nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                 "tileheight=3840 oldwid=1 wid=9 ver=3 imgsize=" + std::to_string(delta.size() - 1) + "\n" + delta.substr(1));
    EXPECT_EQ(awaitMessage("ERR Cannot decode the tile at 0,0").empty(), false);
    EXPECT_NE(canvasPixel(0, 0), "[255,0,0,255]");
}

TEST_F(EditorPageTest, TypedKeysAndClosingSpeakTheProtocol)
{
    openDocument();
    Json params = new Poco::JSON::Object;
    params->set("text", "a");
    devTools->call("Input.insertText", params, page->sessionId()); // no key event: nothing sent
    for (const char* type : {"keyDown", "keyUp"})
    {
        Json key = new Poco::JSON::Object;
        key->set("type", type);
        key->set("key", "q");
        key->set("text", "q");
        key->set("windowsVirtualKeyCode", 81);
        devTools->call("Input.dispatchKeyEvent", key, page->sessionId());
    }
    EXPECT_EQ(awaitMessage("MSG key"), "MSG key type=input char=113 key=0");

    // Unmodified, closing needs no save.
    run("window.app.map._saveAndClose()");
    EXPECT_EQ(awaitMessage("MSG BYE"), "MSG BYE");

    serverText("statechanged: .uno:ModifiedStatus=true");
    EXPECT_EQ(awaitMessage("MSG COMMANDSTATECHANGED"),
              R"(MSG COMMANDSTATECHANGED {"commandName":".uno:ModifiedStatus","state":"true"})");
    run("window.app.map._saveAndClose()");
    EXPECT_EQ(awaitMessage("MSG save"), "MSG save dontTerminateEdit=0 dontSaveIfUnmodified=1");
    serverText(R"(unocommandresult: {"commandName":".uno:Save","success":true})");
    EXPECT_EQ(awaitMessage("MSG SAVECOMPLETED"), "MSG SAVECOMPLETED");
    EXPECT_EQ(awaitMessage("MSG BYE"), "MSG BYE");

    run("window.app.map.requestTabThumbnail()");
    EXPECT_EQ(awaitMessage("MSG TABTHUMBNAIL data:image/png;base64,").empty(), false);
}
TEST_F(EditorPageTest, AConflictShowsItsAnswersAndARefusedSaveIsNotSaved)
{
    settle();
    const auto text = [this] { return value("document.getElementById('notice-text').textContent"); };
    serverText(Conflict);
    serverText(Refused);
    EXPECT_EQ(awaitMessage("ERR "), "ERR The document was not saved");
    EXPECT_TRUE(shown("notice"));
    EXPECT_TRUE(shown("answers"));
    EXPECT_EQ(text(), R"("Document changed in storage.\nChoose one.")");

    run("document.getElementById('keep-mine').click()");
    EXPECT_EQ(awaitMessage("MSG savetostorage"), "MSG savetostorage");
    EXPECT_FALSE(shown("answers"));
    serverText(Saved);
    settle();
    EXPECT_FALSE(shown("notice"));

    serverText("error: cmd=storage kind=documentconflict");
    settle();
    EXPECT_EQ(text(), R"("Another program changed the document.")");
    run("document.getElementById('reload').click()");
    EXPECT_EQ(awaitMessage("MSG closedocument"), "MSG closedocument");
    serverText("close: documentconflict");
    settle();
    EXPECT_FALSE(shown("notice"));

    serverText("error: cmd=storage kind=conflictcopy errordetail=My%20Notes%20(changed%20elsewhere%202026-12-15%2021-22-43).odt");
    settle();
    EXPECT_TRUE(shown("notice"));
    EXPECT_FALSE(shown("answers"));
    EXPECT_EQ(text(), R"("The other program's version was kept as My Notes (changed elsewhere 2026-12-15 21-22-43).odt.")");

    // Where the other version could not be copied, the user's is kept apart, or is lost, and the page says so.
    serverText("error: cmd=storage kind=usercopy errordetail=/home/u/My%20Notes%20(not%20saved%20over%20a%20newer%20"
               "version%202026-12-15%2021-22-43).odt");
    settle();
    EXPECT_FALSE(shown("answers"));
    EXPECT_EQ(text(),
              R"("Your version was kept as /home/u/My Notes (not saved over a newer version 2026-12-15 21-22-43).odt.")");
    serverText("error: cmd=storage kind=editslost errordetail=open:%20ENOSPC:%20No%20space%20left%20on%20device");
    settle();
    EXPECT_EQ(text(), R"("Your changes could not be saved anywhere: open: ENOSPC: No space left on device.")");
    // No save was told as done.
    for (const std::string& message : messages)
        EXPECT_NE(message, "MSG SAVECOMPLETED");
}

TEST_F(EditorPageTest, AfterReloadTheViewOpensTheFileAgainUnmodified)
{
    openDocument();
    sendFirstTiles();
    settle();
    serverText(Conflict);
    run("document.getElementById('reload').click()");
    ASSERT_EQ(awaitMessage("MSG closedocument"), "MSG closedocument");
    serverText("close: documentconflict me");
    // The host keeps one connection per view: a new one is asked for, not a second HULLO.
    EXPECT_EQ(awaitMessage("MSG loaddocument"), "MSG loaddocument url=file:///docs/My%20Notes.odt");
    EXPECT_FALSE(awaitMessage("MSG mirlclient 0.1 ").empty());
    EXPECT_EQ(awaitMessage("MSG load "), "MSG load url=file:///docs/My%20Notes.odt");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "MSG HULLO"), 1);
    // The old tiles are gone and asked for afresh once the document has loaded again.
    EXPECT_EQ(canvasPixel(10, 10), "[232,232,232,255]");
    openDocument();
    const std::size_t from = messages.size();
    run("window.app.map._saveAndClose()");
    ASSERT_EQ(awaitMessage("MSG BYE"), "MSG BYE");
    EXPECT_EQ(std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()),
              std::vector<std::string>{"MSG BYE"});
}

/// A close of the window: what the server says before it, the user's answer to a conflict (the
/// button's id, or none) and the server's reply, what the server says to the close's save, and
/// what the page then says to the host.
struct CloseCase
{
    const char* name;
    std::vector<std::string> before;
    std::string answer;
    std::vector<std::string> reply;
    std::vector<std::string> atSave;
    std::vector<std::string> answers;
};

void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.name;
}

class EditorPageCloseTest : public EditorPageTest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(EditorPageCloseTest, AgreesOrCancels)
{
    const CloseCase& c = GetParam();
    settle();
    for (const std::string& line : c.before)
        serverText(line);
    if (!c.answer.empty())
    {
        const std::string command = c.answer == "keep-mine" ? "MSG savetostorage" : "MSG closedocument";
        run("document.getElementById('" + c.answer + "').click()");
        ASSERT_EQ(awaitMessage(command), command);
    }
    for (const std::string& line : c.reply)
        serverText(line);
    settle();
    const std::size_t from = messages.size();
    run("window.app.map._saveAndClose()");
    if (!c.atSave.empty())
    {
        ASSERT_EQ(awaitMessage("MSG save"), SaveAsked);
        for (const std::string& line : c.atSave)
            serverText(line);
    }
    settle();
    const std::vector<std::string> said(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end() - 1);
    EXPECT_EQ(said, c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Closing, EditorPageCloseTest,
    ::testing::Values(
        // The conflict is shown and unanswered: the save would be refused; the server's end keeps both.
        CloseCase{"ConflictUnanswered", {Conflict}, "", {}, {}, {"MSG BYE"}},
        // The close's own save meets the conflict: it is told, then the save refused.
        CloseCase{"ConflictAtTheSave", {}, "", {}, {Conflict, Refused},
                  {SaveAsked, "MSG BYE"}},
        CloseCase{"SaveFailed", {}, "", {}, {Refused},
                  {SaveAsked, "ERR The document could not be saved", "MSG SAVEFAILED", "MSG CLOSE_CANCELLED"}},
        CloseCase{"KitSaveFailed", {}, "", {}, {R"(unocommandresult: {"commandName":".uno:Save","success":false})"},
                  {SaveAsked, "ERR The document could not be saved", "MSG SAVEFAILED", "MSG CLOSE_CANCELLED"}},
        // Answered "Keep mine": the close saves as usual.
        CloseCase{"KeptMine", {Conflict}, "keep-mine", {}, {Saved}, {SaveAsked, "MSG SAVECOMPLETED", "MSG BYE"}},
        // Reloaded: the view has the file again and saves its edits as usual.
        CloseCase{"Reloaded", {Conflict}, "reload", {"close: documentconflict me"}, {Saved},
                  {SaveAsked, "MSG SAVECOMPLETED", "MSG BYE"}},
        // Closed by the server for another reason: nothing is left to save.
        CloseCase{"ClosedAtTheSave", {}, "", {}, {"close: shuttingdown"}, {SaveAsked, "MSG BYE"}}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });
} // namespace
} // namespace Platform::Chromium::Test
