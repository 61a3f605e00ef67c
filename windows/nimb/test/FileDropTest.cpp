/*
 * Checks what happens to files dropped on a document window, either directly or through the
 * overlay that covers the document during a drag. Pictures and videos for a document that can take
 * them are posted as WM_APP_POST_JSON messages with Base64 content; other files are queued in
 * gFilesToOpen. Both routes work through the message queue, so a test drops, drains and then looks
 * at the recorded messages and the queue. The overlay is created by the FILEDRAGENTER command,
 * which must come before its drop target is used.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Input.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/FileDrop.hpp"
#include "windows/nimb/test/HostCommandFixture.hpp"

using namespace Platform;
namespace fs = std::filesystem;

namespace
{
class FileDropTest : public HostCommandFixture
{
protected:
    FileDropTest()
    {
        // The map gives odt a media type as well, so a dropped document shows that having a known
        // type is not enough to be inserted.
        setMimeTypesFile(folder().write("mime.types", "image/png png\nvideo/mp4 mp4\n"
                                                      "application/vnd.oasis.opendocument.text odt\n"));
        showWindow(window(), SW_SHOWNORMAL);
        // A window receives shell drops only after it has asked for them.
        dragAcceptFiles(window(), TRUE);
    }

    // The map is set outside the fixture object, so it is taken back here to keep it from reaching
    // later tests.
    ~FileDropTest() override { setMimeTypesFile(""); }

    std::u16string file(const std::string& name, const std::string& content = "bytes")
    {
        return Util::utf8ToWide(folder().write(name, content));
    }

    /// A shell drop on the document window at a client point.
    void shellDrop(const std::vector<std::u16string>& paths, POINT at = { 100, 300 }, bool outside = false)
    {
        // A failed assertion here leaves just this helper; the calling test goes on.
        ASSERT_TRUE(dropFiles(window(), paths, at, outside));
        drain();
    }

    // Returns the parsed message at that position, counted from 0 over the whole test, or null if
    // fewer were posted. Callers check for null before they read a value.
    JsonUtil::ObjectPtr insertMessage(std::size_t index = 0)
    {
        const std::vector<PostedMessage> inserts = postedOf(WM_APP_POST_JSON);
        JsonUtil::ObjectPtr message;
        if (index < inserts.size())
            JsonUtil::parseJSON(inserts[index].text, message);
        return message;
    }

    // Gives the height in client pixels at which the document area starts. Posted y values count
    // from there, so tests subtract it from the drop point.
    int documentTop() const
    {
        RECT area;
        documentRect(area, gWindows.at(window()));
        return area.top;
    }
};

TEST_F(FileDropTest, APictureIsInsertedAndADocumentOpened)
{
    const DocumentTab& tab = addDocumentTab("a.odt");
    shellDrop({ file("pic.png", "PNGDATA"), file("doc.odt") });

    const std::vector<PostedMessage> inserts = postedOf(WM_APP_POST_JSON);
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(inserts[0].hwnd, window());
    EXPECT_EQ(inserts[0].lParam, tab.viewId);
    // The seven bytes "PNGDATA" encode in groups of three: "PNG" is UE5H, "DAT" is REFU and the
    // single "A" is padded to QQ==. Here x stays 100, while y is measured from the top of the
    // document area.
    EXPECT_EQ(inserts[0].text, R"({"command":"insertdroppedfile","data":"UE5HREFUQQ==","mimetype":"image/png",)"
                               R"("name":"pic.png","x":100,"y":)"
                                   + std::to_string(300 - documentTop()) + "}");
    ASSERT_EQ(gFilesToOpen.size(), 1u);
    EXPECT_EQ(gFilesToOpen[0].name, "doc.odt");
    EXPECT_EQ(gFilesToOpen[0].uri, fileUriOfPath(folder() / "doc.odt"));
    EXPECT_EQ(postedOf(WM_APP_OPEN_NEXT_FILE).size(), 1u);
}

TEST_F(FileDropTest, PointsOutsideStayAndRightToLeftCountsFromTheRight)
{
    addDocumentTab("a.odt");
    // A drop outside the client area has no usable position and is sent as -1, -1, whatever point
    // came with it.
    shellDrop({ file("a.png") }, { 0, 0 }, true);
    ASSERT_TRUE(insertMessage(0));
    EXPECT_EQ(insertMessage(0)->getValue<int>("x"), -1);
    EXPECT_EQ(insertMessage(0)->getValue<int>("y"), -1);

    // With a right-to-left layout x is measured from the right edge: in a client area 800 wide,
    // 100 would become 700.
    setWindowLongPtr(window(), GWL_EXSTYLE, getWindowLongPtr(window(), GWL_EXSTYLE) | WS_EX_LAYOUTRTL);
    RECT client;
    getClientRect(window(), &client);
    shellDrop({ file("a.png") }, { 100, 300 });
    // The message of the first drop is still recorded, so the second one is at index 1.
    ASSERT_TRUE(insertMessage(1));
    EXPECT_EQ(insertMessage(1)->getValue<int>("x"), client.right - 100);
}

TEST_F(FileDropTest, PicturesOpenWhereTheyCannotBeInserted)
{
    struct Case
    {
        int type;
        bool secondary;
    };
    // The first three tab types cannot take a picture; the last case has an ordinary file type and
    // is ruled out by being secondary.
    for (const Case c : { Case{ NewDocument, false }, Case{ Starter, false }, Case{ Welcome, false }, Case{ File, true } })
    {
        DocumentTab& tab = addDocumentTab("a.odt", c.type);
        tab.isSecondary = c.secondary;
        shellDrop({ file("pic.png") });
    }
    // Leaves the window without an active document. This drop and the four in the loop make the
    // five files expected below.
    gWindows.at(window()).activeViewId = 0;
    shellDrop({ file("pic.png") });
    EXPECT_TRUE(postedOf(WM_APP_POST_JSON).empty());
    EXPECT_EQ(gFilesToOpen.size(), 5u);
}

TEST_F(FileDropTest, FilesWithoutAKnownMediaTypeOpenAndEmptyPicturesAreSkipped)
{
    addDocumentTab("a.odt");
    LogCapture log("error");
    // The first two have no media type and are opened. The empty picture is neither inserted nor
    // opened, and no error is logged for it. The video is inserted like a picture.
    shellDrop({ file("noextension"), file("x.unknown"), file("empty.png", ""), file("clip.mp4", "MP4") });
    EXPECT_EQ(gFilesToOpen.size(), 2u);
    ASSERT_EQ(postedOf(WM_APP_POST_JSON).size(), 1u);
    EXPECT_EQ(insertMessage()->getValue<std::string>("mimetype"), "video/mp4");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FileDropTest, InsertionStopsAboveTwoHundredAndFiftySixMebibytes)
{
    const DocumentTab& tab = addDocumentTab("a.odt");
    // The limit is inclusive: 256 * 1024 * 1024 is 268435456 bytes, and one byte more is refused.
    for (const auto& [name, size] : { std::pair<const char*, std::uintmax_t>{ "limit.png", 268435456 },
                                      std::pair<const char*, std::uintmax_t>{ "over.png", 268435457 } })
    {
        // The file has to exist before it can be resized. Growing it this way adds zero bytes
        // without a buffer of that size in the test.
        std::ofstream(folder() / name).close();
        fs::resize_file(folder() / name, size);
    }
    LogCapture log("error");
    insertDroppedFile(window(), tab.viewId, folder() / "over.png", "image/png", POINT{ 1, 2 });
    EXPECT_TRUE(log.contains("Dropped file [over.png] is too large to insert, 268435457 bytes"));
    insertDroppedFile(window(), tab.viewId, folder() / "limit.png", "image/png", POINT{ 1, 2 });
    // A file that cannot be opened is logged and posts nothing, so the limit-sized file accounts
    // for the single message below.
    insertDroppedFile(window(), tab.viewId, folder() / "missing.png", "image/png", POINT{ 1, 2 });
    EXPECT_TRUE(log.contains("Cannot open dropped file [" + (folder() / "missing.png") + "]"));
    drain();
    const std::vector<PostedMessage> inserts = postedOf(WM_APP_POST_JSON);
    ASSERT_EQ(inserts.size(), 1u);
    // Base64 turns three bytes into four characters. 268435456 leaves a remainder of 1, which
    // takes one more padded group, hence the + 4. The other 95 characters are the JSON around the
    // data.
    EXPECT_EQ(inserts[0].text.size(), 268435456u / 3 * 4 + 4 + 95);
    // Zero bytes encode as 'A'. Searching backwards from position 0 tests for a prefix without
    // scanning the huge text.
    EXPECT_EQ(inserts[0].text.rfind(R"({"command":"insertdroppedfile","data":"AAAA)", 0), 0u);
}

TEST_F(FileDropTest, TheOverlayTakesFileDragsAndHidesWhenTheMouseIsUp)
{
    addDocumentTab("a.odt");
    DocumentTab& tab = gTabs.begin()->second;
    ASSERT_TRUE(command(tab, u"FILEDRAGENTER"));
    // This is a reference, so the later checks see the overlay handle and state as the code
    // changes them.
    const WindowState& state = gWindows.at(window());
    ASSERT_NE(state.dropOverlay, nullptr);
    EXPECT_TRUE(isWindowVisible(state.dropOverlay));
    // An alpha of 1 out of 255 makes the overlay practically invisible although it is shown.
    EXPECT_EQ(layeredAlpha(state.dropOverlay), 1);
    const auto exStyle = static_cast<DWORD>(getWindowLongPtr(state.dropOverlay, GWL_EXSTYLE));
    // Masking tests that the three styles are set and ignores others. WS_EX_NOACTIVATE keeps the
    // overlay from taking the activation, and WS_EX_TOOLWINDOW keeps it off the taskbar.
    EXPECT_EQ(exStyle & (WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW),
              WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW);
    RECT overlay;
    getWindowRect(state.dropOverlay, &overlay);
    // The window rectangle is in screen coordinates, so the document's corner is converted before
    // the two are compared.
    POINT documentCorner{ 0, documentTop() };
    clientToScreen(window(), &documentCorner);
    EXPECT_EQ(overlay.left, documentCorner.x);
    EXPECT_EQ(overlay.top, documentCorner.y);

    // A drag that is still held keeps the overlay; released, the next tick hides it.
    setKeyDown(VK_LBUTTON, true);
    // The test moves the clock itself, so the overlay's timer comes due without real waiting.
    advanceClock(500);
    drain();
    EXPECT_TRUE(isWindowVisible(state.dropOverlay));
    setKeyDown(VK_LBUTTON, false);
    advanceClock(500);
    drain();
    EXPECT_FALSE(isWindowVisible(state.dropOverlay));

    // The hidden overlay is kept, and a new drag shows the same window instead of creating
    // another.
    const HWND first = state.dropOverlay;
    ASSERT_TRUE(command(tab, u"FILEDRAGENTER"));
    EXPECT_EQ(state.dropOverlay, first);
    EXPECT_TRUE(isWindowVisible(first));
}

TEST_F(FileDropTest, TheDropTargetAcceptsOnlyFileListsAndHandsThemOn)
{
    const DocumentTab& tab = addDocumentTab("a.odt");
    ASSERT_TRUE(command(gTabs.at(tab.viewId), u"FILEDRAGENTER"));
    const WindowState& state = gWindows.at(window());
    const ComPtr<IDropTarget> target = dropTargetOf(state.dropOverlay);
    ASSERT_TRUE(target);

    DWORD effect = DROPEFFECT_COPY;
    // Without a data object the target still returns S_OK; the refusal is expressed by the effect,
    // which must change from copy to none.
    EXPECT_EQ(target->DragEnter(nullptr, 0, POINTL{}, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    const ComPtr<IDataObject> files = makeFileDataObject({ file("pic.png", "P"), file("doc.odt") });
    EXPECT_EQ(target->DragEnter(files.Get(), 0, POINTL{}, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    // Set back so that DragOver has to write the effect itself. It gets no data object, so it must
    // rely on what DragEnter found.
    effect = DROPEFFECT_NONE;
    EXPECT_EQ(target->DragOver(0, POINTL{}, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);

    // Drop takes a screen point. This one is 40 across and 60 below the top of the document area,
    // which are the values expected in the message.
    POINT screen{ 40, documentTop() + 60 };
    clientToScreen(window(), &screen);
    EXPECT_EQ(target->Drop(files.Get(), 0, POINTL{ screen.x, screen.y }, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    // The overlay is hidden within Drop itself, before the queue is drained.
    EXPECT_FALSE(isWindowVisible(state.dropOverlay));
    drain();
    ASSERT_TRUE(insertMessage());
    EXPECT_EQ(insertMessage()->getValue<int>("x"), 40);
    EXPECT_EQ(insertMessage()->getValue<int>("y"), 60);
    EXPECT_EQ(gFilesToOpen.size(), 1u);

    ComPtr<IUnknown> unknown;
    EXPECT_EQ(target->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(unknown.GetAddressOf())), S_OK);
    // An interface the target does not implement must be refused with E_NOINTERFACE.
    void* other = nullptr;
    EXPECT_EQ(target->QueryInterface(IDataObject::iid, &other), E_NOINTERFACE);
}

TEST_F(FileDropTest, OverlayFailuresAreLoggedAndLeaveNoOverlay)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    LogCapture log("error");
    // Makes one call of that name fail. The command still counts as handled, while both the
    // overlay and its drop target must be gone afterwards.
    failCall("RegisterDragDrop");
    ASSERT_TRUE(command(tab, u"FILEDRAGENTER"));
    EXPECT_TRUE(log.contains("RegisterDragDrop() failed: "));
    EXPECT_EQ(gWindows.at(window()).dropOverlay, nullptr);
    EXPECT_EQ(gWindows.at(window()).dropTarget, nullptr);

    // This failure can be reached only if the previous attempt kept no overlay, since an existing
    // one would be reused without creating a window.
    failCall("CreateWindowExW");
    ASSERT_TRUE(command(tab, u"FILEDRAGENTER"));
    EXPECT_TRUE(log.contains("CreateWindowExW() for the drop overlay failed: "));
    EXPECT_EQ(gWindows.at(window()).dropOverlay, nullptr);

    // With no failure set, the next drag succeeds, so earlier failures do not block the overlay
    // for good.
    ASSERT_TRUE(command(tab, u"FILEDRAGENTER"));
    EXPECT_NE(gWindows.at(window()).dropOverlay, nullptr);
}
} // namespace
