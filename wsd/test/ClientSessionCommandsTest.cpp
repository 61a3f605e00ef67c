// The page's view and document commands, command values and slides, each
// handler called as the dispatcher calls it, over a broker and its cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Authorization.hpp"
#include "common/StringVector.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/test/TileBrokerFixture.hpp"

namespace
{
using Handler = bool (ClientSession::*)(std::string_view, const std::string&, const StringVector&,
                                        const std::shared_ptr<DocumentBroker>&);

// Maps a command's first word to the member function that handles it. The entries share one
// signature; commandvalues is absent because getCommandValues takes the raw bytes and their length
// instead, so handle() treats it apart. A test for another command needs its entry here first.
const std::map<std::string, Handler> Handlers = {
    { "closedocument", &ClientSession::handleCloseDocument },
    { "versionrestore", &ClientSession::handleVersionRestore },
    { "save", &ClientSession::handleSave },
    { "savetostorage", &ClientSession::handleSaveToStorage },
    { "clientvisiblearea", &ClientSession::handleClientVisibleArea },
    { "setclientpart", &ClientSession::handleSetClientPart },
    { "selectclientpart", &ClientSession::handleSelectClientPart },
    { "moveselectedclientparts", &ClientSession::handleMoveSelectedClientParts },
    { "clientzoom", &ClientSession::handleClientZoom },
    { "tileprocessed", &ClientSession::handleTileProcessed },
    { "removesession", &ClientSession::handleRemoveSession },
    { "renamefile", &ClientSession::handleRenameFile },
    { "setviewreadonly", &ClientSession::handleSetViewReadOnly },
    { "resetaccesstoken", &ClientSession::handleResetAccessToken },
    { "slidelink", &ClientSession::handleSlideLink },
    { "executescript", &ClientSession::handleExecuteScript },
};

// Runs one message at a time through handle() and then reads both ends: forwarded() for the lines
// that reached the kit, received() for the lines that reached a view. Both readings use up what
// they return, so a line left unread in one step turns up in the next one's comparison. The broker
// and _log also live through a whole test, which is why table loops clear the log, and often make
// a new view, for each case.
class ClientSessionCommandsTest : public TileBrokerFixture
{
protected:
    void SetUp() override
    {
        // The base goes first: session() and toKit() below work on what it sets up.
        TileBrokerFixture::SetUp();
        // The id matters to the tests: it appears in expected log lines such as "Token refreshed
        // for session [s1]".
        _view = session("s1");
        // Without the right to write, a save is answered with a savefailed error instead of
        // reaching the kit.
        _view->setWritable(true);
        // A page whose view the kit has loaded: saves go only through such a view.
        _view->setState(SessionState::LIVE);
        // Discards what the setup itself sent to the kit, so that a test's first forwarded() holds
        // only what its own messages caused.
        toKit();
    }

    /// The message handled by its command's handler, as the dispatcher hands it on.
    bool handle(const std::string& message, const std::shared_ptr<ClientSession>& view = nullptr)
    {
        // Only the first line is split into tokens; the handler still gets the whole message
        // beside it. Without a newline find() gives npos and substr() keeps everything. "slidelink
        // update a b c\nmore" thus has five tokens, and "more" is not one of them.
        const std::string firstLine = message.substr(0, message.find('\n'));
        const StringVector tokens = StringVector::tokenize(firstLine, ' ');
        const std::shared_ptr<ClientSession>& target = view ? view : _view;
        if (tokens.equals(0, "commandvalues"))
            return target->getCommandValues(message.data(), static_cast<int>(message.size()), tokens, _broker);
        // at() throws for a command the map lacks, so a misspelt command fails the test instead of
        // passing as one that did nothing.
        return ((*target).*Handlers.at(tokens[0]))(message, firstLine, tokens, _broker);
    }

    /// What the handled messages brought to the kit for the view.
    std::vector<std::string> forwarded()
    {
        // Keeps the lines with a "child-" prefix and cuts it off up to the first space: "child-s1
        // slidelink list" becomes "slidelink list". The id in the prefix is not compared, so lines
        // sent for other views come back too, which the tests that pass their own view to handle()
        // rely on.
        std::vector<std::string> lines;
        for (const std::string& line : toKit())
            if (line.rfind("child-", 0) == 0)
                lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

    // The view handle() uses when a test names no other.
    std::shared_ptr<ClientSession> _view;
};

// The arguments are read by position: x, y, width and height in that order, then either both
// splitx and splity or neither. That makes five or seven tokens; the six of a lone splitx are
// refused, as is the right count with a wrong name.
TEST_F(ClientSessionCommandsTest, visibleAreaIsStoredAndForwardedOnlyWhenWellFormed)
{
    using Rect = ClientSession::Rect;
    struct Case
    {
        std::string message;
        // Held as edges, not as a size: x=-20 y=-30 width=100 height=50 gives right -20+100=80 and
        // bottom -30+50=20. A negative width counts as 0, so width=-5 at x=0 leaves the right edge
        // at 0, and the message is still forwarded as it came.
        Rect area; // the stored area after the message
        bool forwarded;
    };
    // What a new view holds, and so what a refused message must leave behind.
    const Rect initial{ 0, 0, 0, 0 };
    for (const Case& c : std::vector<Case>{
             { "clientvisiblearea x=0 y=0 width=-5 height=100", { 0, 0, 0, 100 }, true },
             { "clientvisiblearea x=0 y=0 width=10 height=10 extra", initial, false },
             { "clientvisiblearea x=0 y=0 width=10 height=10 splitx=1", initial, false },
             { "clientvisiblearea x=0 y=0 width=10 height=10 splitx=1 spl=2", initial, false },
             { "clientvisiblearea x=0 y=abc width=10 height=10", initial, false },
             { "clientvisiblearea y=0 x=0 width=10 height=10", initial, false },
             { "clientvisiblearea x=-20 y=-30 width=100 height=50", { -20, -30, 80, 20 }, true },
             // Edges are clamped instead of overflowing.
             { "clientvisiblearea x=2147483000 y=0 width=1000 height=10", { 2147483000, 0, 2147483647, 10 }, true },
         })
    {
        // A new view for each case, or a refused message would be compared with the area the case
        // before it stored.
        auto view = session("area");
        _log.clear();
        // The handler returns true for a refused message as well, so acceptance has to be read
        // from the area, the log and the kit.
        EXPECT_TRUE(handle(c.message, view)) << c.message;
        EXPECT_EQ(c.area, view->getVisibleArea()) << c.message;
        EXPECT_EQ(!c.forwarded, _log.contains("Invalid syntax for 'clientvisiblearea' message: [" + c.message + "]"));
        EXPECT_EQ(c.forwarded ? std::vector<std::string>{ c.message } : std::vector<std::string>{}, forwarded());
    }
}

// The part is recorded together with the area, so the order of the messages matters: part 2 is
// chosen before the area is sent, and part 3 only afterwards.
TEST_F(ClientSessionCommandsTest, visibleAreaRemembersThePartAndTheSplit)
{
    EXPECT_TRUE(handle("setclientpart part=2"));
    EXPECT_TRUE(handle("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840"));
    // The area spans 100000 to 115360 across and 200000 to 207680 down. The split adds a frozen
    // corner of 1000 by 500 at the origin, which the tile at 0,0 overlaps.
    EXPECT_TRUE(handle("clientvisiblearea x=100000 y=200000 width=15360 height=7680 splitx=1000 splity=500"));
    EXPECT_EQ("2", _view->getVisibleAreaPart());
    ClientSessionTestPeer::setSelected(*_view, "2", 0);
    // The frozen corner ranks as visible though far from the scrolled area.
    EXPECT_EQ(4, _view->getTileVisibility(TileDesc(0, "2", 0, 256, 256, 0, 0, 3840, 3840, 1, 0, -1)));
    // This tile has the same part and size but starts at 500000,500000, beyond both the area and
    // the frozen corner, so it ranks lower.
    EXPECT_EQ(2, _view->getTileVisibility(TileDesc(0, "2", 0, 256, 256, 500000, 500000, 3840, 3840, 1, 0, -1)));

    // A later part change leaves the recorded part behind.
    EXPECT_TRUE(handle("setclientpart part=3"));
    // Two values are kept apart: the part the area was sent for, and the part the client chose
    // last.
    EXPECT_EQ("2", _view->getVisibleAreaPart());
    EXPECT_EQ("3", _view->getClientSelectedPart());
}

TEST_F(ClientSessionCommandsTest, partCommandsCheckTheirArguments)
{
    // A part may be named by a braced identifier as well as by a number.
    const std::string guid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
    struct Case
    {
        std::string message;
        bool result;
        bool forwarded;
        std::string reply; // the error line, if any
    };
    // A malformed setclientpart is refused without a reply, while the other two commands answer
    // with a syntax error. Numbers must parse to their end ("2a" fails) and surplus tokens are
    // refused.
    for (const Case& c : std::vector<Case>{
             { "setclientpart part=2", true, true, "" },
             { "setclientpart part=" + guid, true, true, "" },
             { "setclientpart part=2a", false, false, "" },
             { "setclientpart part=2 extra", false, false, "" },
             { "selectclientpart part=1 how=1", true, true, "" },
             { "selectclientpart part=1", false, false, "error: cmd=selectclientpart kind=syntax" },
             { "selectclientpart part=x how=1", false, false, "error: cmd=selectclientpart kind=syntax" },
             { "moveselectedclientparts position=2", true, true, "" },
             { "moveselectedclientparts position=2 intoSection=1", true, true, "" },
             { "moveselectedclientparts position=x", false, false, "error: cmd=moveselectedclientparts kind=syntax" },
             { "moveselectedclientparts position=2 intoSection=x", false, false,
               "error: cmd=moveselectedclientparts kind=syntax" },
             { "moveselectedclientparts position=2 intoSection=1 x", false, false,
               "error: cmd=moveselectedclientparts kind=syntax" },
         })
    {
        EXPECT_EQ(c.result, handle(c.message)) << c.message;
        EXPECT_EQ(c.forwarded ? std::vector<std::string>{ c.message } : std::vector<std::string>{}, forwarded());
        EXPECT_EQ(c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.reply },
                  received(_view))
            << c.message;
    }
    // The identifier was the last part setclientpart accepted. Neither the refused "2a" nor the
    // select and move commands after it replaced it.
    EXPECT_EQ(guid, _view->getClientSelectedPart());

    // A text document has one part: the commands are ignored, silently.
    ClientSessionTestPeer::setTextDocument(*_view, true);
    // The bare moveselectedclientparts would be a syntax error in another kind of document. Its
    // silence here shows that the document kind is checked before the arguments.
    for (const std::string message : { "setclientpart part=5", "selectclientpart part=1", "moveselectedclientparts" })
        EXPECT_FALSE(handle(message)) << message;
    EXPECT_TRUE(forwarded().empty());
    EXPECT_TRUE(received(_view).empty());
    EXPECT_EQ(guid, _view->getClientSelectedPart());
}

// Counting the command itself, the tile sizes fill tokens two to five, so "x" is the sixth and
// zoompercent the seventh.
TEST_F(ClientSessionCommandsTest, zoomReadsTheSeventhToken)
{
    const std::string tiles = "clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840";
    struct Case
    {
        std::string tail;
        int zoom;
    };
    // The cases share one view and build on each other. " zoompercent=120" stands sixth and is not
    // read, and a value of 0 is ignored, so both keep the 150 of the first case; 80 then replaces
    // it. The message is forwarded in each case, whether or not a zoom was taken from it.
    for (const Case& c : std::vector<Case>{ { " x zoompercent=150", 150 },
                                            { " zoompercent=120", 150 },
                                            { " x zoompercent=0", 150 },
                                            { " x zoompercent=80", 80 } })
    {
        EXPECT_TRUE(handle(tiles + c.tail));
        EXPECT_EQ(c.zoom, _view->getClientZoomPercent()) << c.tail;
        EXPECT_EQ(std::vector<std::string>{ tiles + c.tail }, forwarded());
    }
    _log.clear();
    // Four tokens, one tile size short: nothing is forwarded, yet the handler returns true.
    EXPECT_TRUE(handle("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840"));
    EXPECT_TRUE(_log.contains("Invalid syntax for 'clientzoom' message: [clientzoom tilepixelwidth=256"));
    EXPECT_TRUE(forwarded().empty());
}

// The cases sit on both sides of the limits: 64 to 2048 pixels and 240 to 384000 twips are
// accepted, while 2049 pixels, 239 twips and 384001 twips are refused.
TEST_F(ClientSessionCommandsTest, zoomRefusesTileSizesNoScreenUses)
{
    // Varies only the widths and keeps the heights valid, so a refusal can come only from the
    // width under test. The two cases written out in full do the same for the heights. The filler
    // "x" puts zoompercent in the seventh place, where it is read.
    const auto zoom = [](const std::string& pixels, const std::string& twips)
    {
        return "clientzoom tilepixelwidth=" + pixels + " tilepixelheight=256 tiletwipwidth=" + twips +
               " tiletwipheight=3840 x zoompercent=150";
    };
    struct Case
    {
        std::string message;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             // Tiles of 1 and 100 twips would make an invalidation walk an endless grid.
             { zoom("256", "1"), false },
             { zoom("256", "100"), false },
             { zoom("256", "239"), false },
             { zoom("256", "0"), false },
             { zoom("256", "-3840"), false },
             { zoom("256", "384001"), false },
             { zoom("1", "3840"), false },
             { zoom("0", "3840"), false },
             { zoom("2049", "3840"), false },
             { "clientzoom tilepixelwidth=256 tilepixelheight=63 tiletwipwidth=3840 tiletwipheight=3840", false },
             { "clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=1", false },
             { zoom("64", "240"), true },
             { zoom("2048", "384000"), true },
         })
    {
        auto view = session("zoom");
        _log.clear();
        EXPECT_TRUE(handle(c.message, view)) << c.message;
        // A new view reports 0, so 150 shows that the message was taken and 0 that a refusal
        // stored nothing of it, not even its valid zoom.
        EXPECT_EQ(c.accepted ? 150 : 0, view->getClientZoomPercent()) << c.message;
        EXPECT_EQ(!c.accepted, _log.contains("Invalid syntax for 'clientzoom' message: [" + c.message + "]"));
        EXPECT_EQ(c.accepted ? std::vector<std::string>{ c.message } : std::vector<std::string>{}, forwarded());
        EXPECT_EQ(c.accepted ? std::vector<std::string>{} : std::vector<std::string>{ "error: cmd=clientzoom kind=syntax" },
                  received(view))
            << c.message;
    }
}

// Each save runs to the point where the kit gets its command. The handlers return false even when
// the save was started, so the line sent or the log text is what counts.
TEST_F(ClientSessionCommandsTest, saveAndUploadPassTheirFlags)
{
    // Builds the exact text the kit should get, spaces included, since it is compared as a whole
    // string.
    const auto saveLine = [](bool dontTerminateEdit, bool dontSaveIfUnmodified)
    {
        const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
        // DontSaveIfUnmodified goes only when set.
        return "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":" +
               flag(dontTerminateEdit) + " }" +
               (dontSaveIfUnmodified
                    ? ",\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }"
                    : std::string()) +
               "}";
    };
    struct Case
    {
        std::string message;
        std::string expected; // the save line the kit gets, or a log text of the upload
    };
    // Flags left out count as true, and so does force for savetostorage. A value that is no number
    // counts as false. Just three arguments are read: the second dontTerminateEdit=0 in the third
    // case comes fourth and changes nothing.
    for (const Case& c : std::vector<Case>{
             { "save", saveLine(true, true) },
             { "save dontTerminateEdit=0 dontSaveIfUnmodified=0 extendedData=a%20b", saveLine(false, false) },
             { "save dontTerminateEdit=1 dontSaveIfUnmodified=1 extendedData=x dontTerminateEdit=0",
               saveLine(true, true) },
             { "save dontTerminateEdit=abc", saveLine(false, true) },
             { "savetostorage", "Force: true" },
             { "savetostorage force=0", "Force: false" },
         })
    {
        _log.clear();
        EXPECT_FALSE(handle(c.message));
        if (c.message.starts_with("savetostorage"))
            EXPECT_TRUE(_log.contains(c.expected)) << c.message;
        else
        {
            const std::vector<std::string> got = forwarded();
            // An assertion that ends the test, because back() on an empty vector is undefined.
            ASSERT_FALSE(got.empty()) << c.message;
            EXPECT_EQ(c.expected, got.back()) << c.message;
        }
        _broker->endActivity(); // the kit never answers: each save starts afresh
    }

    // Locked by a password: the page hears the document is unmodified; nothing is saved.
    _log.clear();
    _view->setLockedByPassword(true);
    EXPECT_FALSE(handle("save"));
    const std::vector<std::string> got = received(_view);
    ASSERT_EQ(1u, got.size());
    // The 109 bytes are 18 for "unocommandresult: " and 91 for the JSON, so no newline or
    // terminating zero went out with them.
    EXPECT_EQ(109u, got[0].size());
    EXPECT_EQ("unocommandresult: {\"commandName\":\".uno:Save\",\"success\":false,\"result\":{\"type\":\"string\","
              "\"value\":\"unmodified\"}}",
              got[0]);
    EXPECT_FALSE(_log.contains("Manual save by"));

    // The view is still locked by the password here. That it now gets an error instead of the
    // "unmodified" result shows that the write permission is checked before the lock.
    _view->setWritable(false);
    EXPECT_FALSE(handle("save"));
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=save kind=savefailed" }, received(_view));
    EXPECT_TRUE(_log.contains("has no write permissions in Storage and cannot save."));
}

// The order matters because the broker keeps its state between the steps: the bare versionrestore
// has to be checked before anything that could ask for a close.
TEST_F(ClientSessionCommandsTest, versionRestoreAndCloseDocument)
{
    EXPECT_FALSE(handle("versionrestore"));
    EXPECT_FALSE(_broker->isCloseRequested());
    EXPECT_TRUE(handle("closedocument"));
    EXPECT_FALSE(_broker->isMarkedToDestroy()); // the document did not change in storage
    // Returns false although it acts, just like the bare command that does nothing; the close
    // reason tells the two apart.
    EXPECT_FALSE(handle("versionrestore prerestore"));
    EXPECT_TRUE(_broker->isCloseRequested());
    EXPECT_EQ("versionrestore: prerestore_ack", _broker->getCloseReason());
}

// Each acknowledged id takes one matching entry off the list of tiles on the fly. A list that is
// malformed as a whole changes nothing and is logged.
TEST_F(ClientSessionCommandsTest, tileAcknowledgementsWalkTheWireIds)
{
    struct Case
    {
        std::string message;
        std::vector<TileWireId> left; // on the fly afterwards
        std::string warning;
    };
    // Empty entries are skipped, so "5,,7," removes 5 and one 7. An entry is read up to its first
    // non-digit, so "9x" counts as 9, while "abc" has no number to read and 99999999999 is too
    // large for a wire id. A repeated wids or another argument name voids the message.
    for (const Case& c : std::vector<Case>{
             { "tileprocessed wids=5,,7,", { 7, 9 }, "" },
             { "tileprocessed wids=abc", { 5, 7, 7, 9 }, "Invalid syntax for tileprocessed wireid 'abc'" },
             { "tileprocessed wids=7", { 5, 7, 9 }, "" }, // the older of two entries goes
             { "tileprocessed wids=9x", { 5, 7, 7 }, "" },
             { "tileprocessed wids=99999999999", { 5, 7, 7, 9 }, "Invalid syntax for tileprocessed wireid" },
             { "tileprocessed", { 5, 7, 7, 9 }, "Invalid syntax for 'tileprocessed' message: [tileprocessed]" },
             { "tileprocessed wids=5 wids=7", { 5, 7, 7, 9 }, "Invalid syntax for tileprocessed" },
             { "tileprocessed wid=5", { 5, 7, 7, 9 }, "Invalid syntax for tileprocessed" },
         })
    {
        auto view = session("acks");
        int x = 0;
        // Queues four tiles, two of them with wire id 7. The x position grows by 3840 each time
        // (0, 3840, 7680, 11520), so they are four different tiles even where the id repeats.
        for (const TileWireId wid : { 5, 7, 7, 9 })
        {
            // A tile message is a header line, a newline and the image bytes, here the single byte
            // "Z".
            const std::string text = "tile: nviewid=0 part=0 width=256 height=256 tileposx="
                                     + std::to_string(3840 * x++)
                                     + " tileposy=0 tilewidth=3840 tileheight=3840 ver=1 wid=" + std::to_string(wid)
                                     + "\nZ";
            view->enqueueSendMessage(std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out));
        }
        _log.clear();
        EXPECT_TRUE(handle(c.message, view));
        std::vector<TileWireId> left;
        // Read in order, so the comparison covers the sequence of the remaining ids and not just
        // which ones are left.
        for (const auto& [wid, when] : view->getTilesOnFly())
            left.push_back(wid);
        EXPECT_EQ(c.left, left) << c.message;
        // An empty warning means the log is not examined for that case, not that it must be
        // silent.
        if (!c.warning.empty())
        {
            EXPECT_TRUE(_log.contains(c.warning)) << c.message;
        }
    }
}

TEST_F(ClientSessionCommandsTest, removeSessionRemovesTheNamedView)
{
    auto other = session("s2");
    // The command names a view by the kit's number, not by its session id: "removesession 3" means
    // s2 here.
    ClientSessionTestPeer::setKitViewId(*_view, 0);
    ClientSessionTestPeer::setKitViewId(*other, 3);

    // A read-only view may not; nor may a command without a view.
    auto reader = session("s3");
    reader->setState(SessionState::LIVE);
    reader->Session::setReadOnly(true);
    EXPECT_FALSE(handle("removesession 3", reader));
    EXPECT_FALSE(handle("removesession"));
    EXPECT_TRUE(_log.contains("Readonly session 's3' trying to kill another view"));
    EXPECT_EQ(3u, _broker->getSessionsCount());
    // A refused command is not passed on to the other views either.
    EXPECT_TRUE(received(other).empty());

    // An unknown view: every view hears it, nobody is removed.
    EXPECT_FALSE(handle("removesession 7"));
    // The exact match also shows that the two refusals above sent nothing to _view or the reader,
    // whose lines had not been read until now.
    for (const auto& view : { _view, other, reader })
        EXPECT_EQ(std::vector<std::string>{ "removesession 7" }, received(view));
    EXPECT_EQ(3u, _broker->getSessionsCount());

    EXPECT_FALSE(handle("removesession 3"));
    // The removal's disconnect handshake also tells the others the settings are live.
    for (const auto& view : { _view, reader })
        EXPECT_EQ((std::vector<std::string>{ "removesession 3", "documentsettingslive: true" }), received(view));
    EXPECT_EQ(2u, _broker->getSessionsCount());
    // The broker's map is keyed by session id, so this confirms that the kit's number 3 led to s2
    // and not just to some view.
    EXPECT_EQ(0u, _broker->sessions().count("s2"));
}

TEST_F(ClientSessionCommandsTest, renameTokenSlidesAndScripts)
{
    struct Case
    {
        std::string message;
        bool result;
        std::vector<std::string> replies;
        std::vector<std::string> forwarded;
    };
    // The file name is decoded before it is judged: "a%2Fb.odt" becomes "a/b.odt" and is invalid,
    // whereas a missing or misnamed argument is a syntax error. For slidelink, list takes no
    // argument, break one and update three; only the first line goes to the kit, so "more" is
    // dropped.
    for (const Case& c : std::vector<Case>{
             // The rename starts: the views are blocked and the document saved first.
             { "renamefile filename=new%20name.odt", true, { "blockui: rename" },
               { "save background= {\"DontTerminateEdit\" : { \"type\":\"boolean\", \"value\":false },"
                 "\"DontSaveIfUnmodified\" : { \"type\":\"boolean\", \"value\":true }}" } },
             { "renamefile", false, { "error: cmd=renamefile kind=syntax" }, {} },
             { "renamefile name=x.odt", false, { "error: cmd=renamefile kind=syntax" }, {} },
             { "renamefile filename=a%2Fb.odt", false, { "error: cmd=renamefile kind=invalid" }, {} },
             { "slidelink list", true, {}, { "slidelink list" } },
             { "slidelink break a", true, {}, { "slidelink break a" } },
             { "slidelink update a b c\nmore", true, {}, { "slidelink update a b c" } },
             { "slidelink list x", false, { "error: cmd=slidelink kind=syntax" }, {} },
             { "slidelink update", false, { "error: cmd=slidelink kind=syntax" }, {} },
             { "slidelink", false, { "error: cmd=slidelink kind=syntax" }, {} },
             { "executescript a=1", true, {}, { "executescript a=1" } },
             { "resetaccesstoken", false, { "error: cmd=resetaccesstoken kind=syntax" }, {} },
             { "resetaccesstoken a b c", false, { "error: cmd=resetaccesstoken kind=syntax" }, {} },
         })
    {
        _log.clear();
        EXPECT_EQ(c.result, handle(c.message)) << c.message;
        // Replies and kit lines are both read in every case, even when none are expected, so that
        // nothing spills over into the next one.
        EXPECT_EQ(c.replies, received(_view)) << c.message;
        EXPECT_EQ(c.forwarded, forwarded()) << c.message;
    }

    // A read-only view's scripts are dropped.
    _view->Session::setReadOnly(true);
    // The handler returns true here just as it does when the script is forwarded, so only the
    // kit's side shows the difference.
    EXPECT_TRUE(handle("executescript a=1"));
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(ClientSessionCommandsTest, newAccessTokenIsNeverLogged)
{
    EXPECT_TRUE(handle("resetaccesstoken s3cr3t-token 1700000000000"));
    EXPECT_EQ("s3cr3t-token", _view->getAuthorization().getValue());
    EXPECT_EQ(Authorization::Type::Token, _view->getAuthorization().getType());
    // The expiry argument is in milliseconds and is stored unchanged.
    EXPECT_EQ(std::chrono::milliseconds(1700000000000), _view->getAuthorization().getExpiryEpoch());
    EXPECT_TRUE(_log.contains("with expiry at 1700000000000ms"));
    EXPECT_TRUE(_log.contains("Token refreshed for session [s1]"));

    // An expiry that does not parse takes the default lifetime.
    const auto before = Authorization::adjustExpiryEpoch(std::chrono::milliseconds(0));
    // The default lifetime counts from the moment of the call, so the exact expiry can't be
    // predicted. Taking the default just before and just after gives the bounds it must lie
    // between.
    EXPECT_TRUE(handle("resetaccesstoken other junk"));
    const auto after = Authorization::adjustExpiryEpoch(std::chrono::milliseconds(0));
    EXPECT_EQ("other", _view->getAuthorization().getValue());
    EXPECT_LE(before, _view->getAuthorization().getExpiryEpoch());
    EXPECT_GE(after, _view->getAuthorization().getExpiryEpoch());
    // The log has not been cleared since the test began, so this covers both resets. Searching for
    // only the start of the token also catches a shortened one.
    EXPECT_FALSE(_log.contains("s3cr3t"));
    // "other" is an ordinary word that log text may contain, so it is looked for only where it
    // follows a colon.
    EXPECT_FALSE(_log.contains(": other"));
}

// Leaving editing first saves and then tells the kit of the switch; returning to editing only
// tells the kit.
TEST_F(ClientSessionCommandsTest, viewReadOnlySwitchSavesWhenLeavingEditing)
{
    struct Case
    {
        std::string message;
        bool edit;
        bool saved;
    };
    // One view goes through the cases in order. Only the value "true" means viewing, so "yes" puts
    // the view back into editing, and the third case has an editing state to leave again. Its
    // second line is not forwarded.
    for (const Case& c : std::vector<Case>{ { "setviewreadonly value=true", false, true },
                                            { "setviewreadonly value=yes", true, false },
                                            { "setviewreadonly value=true\nmore", false, true } })
    {
        _log.clear();
        handle(c.message);
        EXPECT_EQ(std::optional<bool>(c.edit), _view->getClientEditMode()) << c.message;
        const std::vector<std::string> got = forwarded();
        ASSERT_FALSE(got.empty()) << c.message;
        EXPECT_EQ(c.message.substr(0, c.message.find('\n')), got.back()) << c.message;
        // The save must come directly before the switch. The size is tested first because with a
        // single line size() - 2 would wrap around to a huge index.
        EXPECT_EQ(c.saved, got.size() > 1 && got[got.size() - 2].starts_with("save background= ")) << c.message;
        // Ends the save the broker still counts as running, so that the next case can start its
        // own.
        _broker->endActivity();
    }

    // Without the right to write nothing happens.
    auto reader = session("r");
    // The storage right is granted on purpose, so the refusal can come only from the view being
    // read-only.
    reader->setWritable(true);
    reader->Session::setReadOnly(true);
    EXPECT_FALSE(handle("setviewreadonly value=true", reader));
    // The mode stays unset, which is not the same as false: false would mean the view had been
    // switched to viewing.
    EXPECT_FALSE(reader->getClientEditMode().has_value());
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(ClientSessionCommandsTest, commandValuesComeFromTheCacheOfTheirLanguage)
{
    // Three ways to be malformed: no argument, a wrong argument name, and one token too many.
    for (const std::string message : { "commandvalues", "commandvalues cmd=.uno:StyleApply",
                                       "commandvalues command=.uno:StyleApply extra" })
    {
        handle(message);
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=commandvalues kind=syntax" }, received(_view)) << message;
    }
    EXPECT_TRUE(forwarded().empty());

    _view->setLang("de-DE");
    const std::string fonts = "commandvalues: {\"commandName\":\".uno:CharFontName\"}";
    // Fills the cache directly under the key of _view, which joins the command and the language,
    // so that an answer to a view can be recognised as the cached text.
    _broker->getTileCache()->saveTextStream(TileCache::StreamType::CommandValues,
                                            _view->getCommandValuesCacheKey(".uno:CharFontName"),
                                            std::vector<char>(fonts.begin(), fonts.end()));
    EXPECT_EQ(".uno:CharFontName lang=de-DE", _view->getCommandValuesCacheKey(".uno:CharFontName"));

    // A view that has not loaded (refused for want of the password, say) gets nothing of the document's
    // cache: its request goes to the kit, which answers for that view alone.
    auto notLoaded = session("s4");
    notLoaded->setLang("de-DE");
    EXPECT_TRUE(handle("commandvalues command=.uno:CharFontName", notLoaded));
    EXPECT_TRUE(received(notLoaded).empty());
    EXPECT_EQ(std::vector<std::string>{ "commandvalues command=.uno:CharFontName" }, forwarded());

    // Another view, but with the same language and therefore the same key; being live, it is
    // answered from the cache and the kit is not asked.
    auto sameLanguage = session("s2");
    sameLanguage->setLang("de-DE");
    sameLanguage->setState(SessionState::LIVE);
    EXPECT_TRUE(handle("commandvalues command=.uno:CharFontName", sameLanguage));
    EXPECT_EQ(std::vector<std::string>{ fonts }, received(sameLanguage));
    EXPECT_TRUE(forwarded().empty());

    auto otherLanguage = session("s3");
    otherLanguage->setLang("fr-FR");
    EXPECT_TRUE(handle("commandvalues command=.uno:CharFontName", otherLanguage));
    EXPECT_TRUE(received(otherLanguage).empty());
    EXPECT_EQ(std::vector<std::string>{ "commandvalues command=.uno:CharFontName" }, forwarded());

    // Without a cache every request goes to the kit.
    auto bare = std::make_shared<TileBroker>();
    // The second broker talks to the same scripted kit, so forwarded() sees its lines too.
    bare->setChildProcess(_line.child());
    auto lone = std::make_shared<ClientSession>(std::make_shared<ClientRecorder>(), "lone", bare,
                                                Poco::URI(TileBroker::Doc), false, _request);
    bare->sessions()["lone"] = lone;
    lone->setLang("de-DE");
    const std::string request = "commandvalues command=.uno:CharFontName";
    // Called directly because handle() would pass the fixture's broker, which has a cache.
    lone->getCommandValues(request.data(), static_cast<int>(request.size()), StringVector::tokenize(request, ' '),
                           bare);
    EXPECT_EQ(std::vector<std::string>{ request }, forwarded());
    // The child comes from the fixture, so this broker lets go of it before going out of scope.
    bare->setChildProcess(nullptr);
}

TEST_F(ClientSessionCommandsTest, commandValuesSwitchVectorRendering)
{
    struct Case
    {
        std::string command;
        bool vector;
    };
    // The flag stays with the view, so the order counts. DrawFromTiles turns it off and
    // VectorPrimitives turns it on again. The two commands before them leave it on: StyleApply has
    // nothing to do with it, and DrawFromTilesNow shows that the whole name must match.
    for (const Case& c : std::vector<Case>{ { ".uno:VectorPrimitivesDelta", true },
                                            { ".uno:DrawFromTilesNow", true },
                                            { ".uno:StyleApply", true },
                                            { ".uno:DrawFromTiles", false },
                                            { ".uno:VectorPrimitives", true } })
    {
        handle("commandvalues command=" + c.command);
        EXPECT_EQ(c.vector, _view->isVectorRendering()) << c.command;
    }
}
} // namespace

// A view that may only read (read-only, or switched to viewing) sends what ends or changes the document for
// everybody: each is refused as a refused command is, and nothing reaches the kit or the broker.
TEST_F(ClientSessionCommandsTest, AViewThatMayOnlyReadChangesNothingForOthers)
{
    // The commands are well formed, so a refusal can't be for syntax. Both ways of being limited
    // to reading are tried with each: a view set read-only, and one that switched itself to
    // viewing.
    for (const bool viewMode : { false, true })
        for (const std::string message : { "closedocument", "versionrestore prerestore",
                                           "moveselectedclientparts position=1", "renamefile filename=b.odt" })
        {
            auto view = session(viewMode ? "viewing" : "reading");
            // With the storage right granted, being limited to reading is the only reason left for
            // a refusal.
            view->setWritable(true);
            view->setState(SessionState::LIVE);
            if (viewMode)
                handle("setviewreadonly value=true", view);
            else
                view->setReadOnly(true);
            // Switching to viewing saves the document and forwards the command, so both ends are
            // emptied before the command under test is sent.
            received(view);
            toKit();
            handle(message, view);
            const std::string command = message.substr(0, message.find(' '));
            EXPECT_EQ(std::vector<std::string>{ "error: cmd=" + command + " kind=notallowed" }, received(view))
                << viewMode << ' ' << message;
            EXPECT_TRUE(forwarded().empty()) << viewMode << ' ' << message;
            // An accepted "versionrestore prerestore" would leave its reason here.
            EXPECT_TRUE(_broker->getCloseReason().empty()) << viewMode << ' ' << message;
        }
}
