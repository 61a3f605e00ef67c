/*
 * Tests how a document window answers the text messages its web page sends: opening, saving,
 * exporting, creating and closing documents, tab status, thumbnails, clipboard text and calls that
 * expect a reply. A test adds a tab, scripts what the faked file dialog will return, and passes
 * the message through the fixture's command helper or straight to a handler. The outcome is then
 * read from the places an answer can surface: dialog records, posted window messages, the queue of
 * files to open, the fake server socket, captured logs, or files on disk. Dialog scripts must be
 * pushed before the command that opens the dialog. Posted messages and dialog records pile up
 * within a test, so tests that issue several commands either clear them or compare running totals.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "common/DataFolder.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/TaskMemoryString.hpp"
#include "windows/nimb/CoreThreadCall.hpp"
#include "windows/nimb/PageCommandRows.hpp"
#include "windows/nimb/WebViews.hpp"
#include "windows/nimb/test/HostCommandFixture.hpp"
#include "windows/nimb/test/WebViewFixture.hpp"
#include "wsd/MIRLWSD.hpp"

using namespace Platform;

namespace
{
// Adds to the host command fixture the dialog shortcuts and the strip view that the tests below
// share. Nothing here creates a strip view by default; a test that wants to see tab list updates
// calls loadStrip first.
class PageCommandsTest : public HostCommandFixture
{
protected:
    // Builds the expected URI with the product's own path encoder, so these expectations don't
    // test the encoding itself. Tests that care about escapes spell them out, such as %20 or %5C.
    std::string uriOf(const std::string& name) const { return fileUriOfPath(folder() / name); }

    // Returns a copy of the newest record. With no dialog shown it returns a default record, so
    // the expectations that follow fail instead of reading past the end of an empty list.
    static FileDialogRecord lastDialog()
    {
        const std::vector<FileDialogRecord> records = fileDialogRecords();
        return records.empty() ? FileDialogRecord() : records.back();
    }

    // Scripts one dialog that returns a single path. A dialog for which nothing was scripted
    // behaves as cancelled, which the open test uses on purpose.
    static void choose(const std::string& path) { pushFileDialogScript(FileDialogScript{ { Util::utf8ToWide(path) }, "", FOS_PATHMUSTEXIST }); }

    // Reads in binary mode, so line ends and control bytes compare exactly. A file that can't be
    // opened reads as an empty string.
    static std::string contentOf(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // The window state is global and holds its own reference to the strip view. The destructor
    // body runs before the members are destroyed, so that reference is dropped while _strip still
    // exists.
    ~PageCommandsTest() override { gWindows[window()].stripWebView.Reset(); }

    /// Gives the document window a loaded strip view.
    void loadStrip()
    {
        // Call this once per test: a second call would replace the view but leave _stripPostsSeen
        // at the count of the old one, and takeTabsChanged would skip the new view's first posts.
        _strip.emplace();
        WindowState& state = gWindows[window()];
        state.stripWebView = _strip->webView();
        state.stripLoaded = true;
    }

    /// The tab lists ("tabsChanged" arguments) the strip view received since the last call.
    std::vector<std::string> takeTabsChanged()
    {
        // The record holds the posts since the view was made, not just the new ones. The position
        // kept in _stripPostsSeen turns that history into what arrived since the last call.
        std::vector<std::u16string> posts;
        for (const WebViewRecord& record : webViews())
            if (_strip && record.id == _strip->viewId())
                posts = record.postedJson;
        std::vector<std::string> lists;
        for (std::size_t i = _stripPostsSeen; i < posts.size(); ++i)
        {
            JsonUtil::ObjectPtr object;
            // Posts that don't parse or carry another signal are left out of the result. The order
            // of the two conditions matters, because object is set only when parsing succeeds.
            if (JsonUtil::parseJSON(Util::wideToUtf8(posts[i]), object) &&
                object->getValue<std::string>("signal") == "tabsChanged")
                lists.push_back(object->getArray("args")->getElement<std::string>(0));
        }
        // Moves past the skipped posts too, so they aren't looked at again. Without a strip view,
        // posts is empty and the position stays 0.
        _stripPostsSeen = posts.size();
        return lists;
    }

private:
    std::optional<WebViewFixture> _strip;
    // Index of the first strip post that takeTabsChanged has not yet examined.
    std::size_t _stripPostsSeen = 0;
};

// Three files are chosen in one dialog, yet one open message is expected: the files wait in
// gFilesToOpen and the message just starts the work on that queue.
TEST_F(PageCommandsTest, OpenQueuesEveryChosenFileAndClosesAStartPage)
{
    DocumentTab& start = addDocumentTab("", Starter);
    pushFileDialogScript(FileDialogScript{ { u"/d/a.odt", u"/d/b c.ods", u"/d/d.pptx" }, "", FOS_PATHMUSTEXIST });
    ASSERT_TRUE(command(start, u"uno .uno:Open"));

    ASSERT_EQ(gFilesToOpen.size(), 3u);
    // The space shows the two forms kept for a file: the name stays readable as "b c.ods" while
    // the URI escapes it as b%20c.ods.
    EXPECT_EQ(gFilesToOpen[1].name, "b c.ods");
    EXPECT_EQ(gFilesToOpen[1].uri, "file:///d/b%20c.ods");
    EXPECT_EQ(postedOf(WM_APP_OPEN_NEXT_FILE).size(), 1u);
    ASSERT_EQ(postedOf(WM_APP_CLOSE_TAB).size(), 1u);
    EXPECT_EQ(postedOf(WM_APP_CLOSE_TAB)[0].wParam, static_cast<WPARAM>(start.viewId));
    // A start page is closed after the choice, so there is no document view to return to and no
    // script is sent to it.
    EXPECT_TRUE(postedOf(WM_APP_EXECUTE_SCRIPT).empty());
    const FileDialogRecord dialog = lastDialog();
    EXPECT_FALSE(dialog.save);
    EXPECT_EQ(dialog.filters, openFilters());
    EXPECT_TRUE(dialog.options & FOS_ALLOWMULTISELECT);
}

// The first command has no scripted dialog and so counts as cancelled: nothing is queued or
// posted. The second chooses a file, and the document tab stays open with its page sent back from
// the backstage view.
TEST_F(PageCommandsTest, OpenFromADocumentReturnsToItAndCancelledOpenDoesNothing)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    ASSERT_TRUE(command(tab, u"uno .uno:Open"));
    EXPECT_TRUE(gFilesToOpen.empty());
    EXPECT_TRUE(posted().empty());

    choose("/d/x.odt");
    ASSERT_TRUE(command(tab, u"uno .uno:Open"));
    EXPECT_EQ(gFilesToOpen.size(), 1u);
    EXPECT_TRUE(postedOf(WM_APP_CLOSE_TAB).empty());
    ASSERT_EQ(postedOf(WM_APP_EXECUTE_SCRIPT).size(), 1u);
    EXPECT_EQ(postedOf(WM_APP_EXECUTE_SCRIPT)[0].text, "window.app?.map?.backstageView?.returnToDocumentView()");
    EXPECT_EQ(postedOf(WM_APP_EXECUTE_SCRIPT)[0].lParam, tab.viewId);
}

// The filter is picked by the title's extension, regardless of case. "Notes.DOCX" matches the
// third of the four standard rows. "report.md" matches none, so a fifth row, MD, is appended and
// selected. "untitled" has no extension and falls back to row 1, *.odt.
TEST_F(PageCommandsTest, SaveAsPreselectsTheFilterOfTheTitle)
{
    struct Case
    {
        std::string title;
        UINT typeIndex; // one-based, as the dialog takes it
        std::size_t filterCount;
    };
    for (const Case& c : { Case{ "Notes.DOCX", 3, 4 }, Case{ "report.md", 5, 5 }, Case{ "untitled", 1, 4 } })
    {
        DocumentTab& tab = addDocumentTab(c.title);
        const auto document = loadCoreDocument(tab, "doc.odt");
        // Drops the records of the previous case. If a command then opened no dialog, lastDialog
        // would return an empty record rather than the last case's values.
        resetFileDialogs();
        ASSERT_TRUE(command(tab, u"uno .uno:SaveAs"));
        const FileDialogRecord dialog = lastDialog();
        EXPECT_TRUE(dialog.save) << c.title;
        EXPECT_EQ(dialog.fileName, Util::utf8ToWide(c.title));
        EXPECT_EQ(dialog.typeIndex, c.typeIndex) << c.title;
        ASSERT_EQ(dialog.filters.size(), c.filterCount) << c.title;
        EXPECT_EQ(dialog.filters[0].second, u"*.odt");
        if (c.filterCount == 5)
        {
            EXPECT_EQ(dialog.filters[4], (std::pair<std::u16string, std::u16string>(u"MD", u"*.md")));
        }
    }
}

// The format is taken from the extension of the chosen path as it was typed, so "a.PDF" sends
// format=PDF, not pdf.
TEST_F(PageCommandsTest, SaveAsSendsTheChosenUrlAndFormat)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(tab, "a.odt");
    const int server = connectToTestServer(tab);
    choose(folder() / "a.PDF");
    ASSERT_TRUE(command(tab, u"uno .uno:SaveAs"));
    EXPECT_EQ(readServer(server), "saveas url=" + uriOf("a.PDF") + " format=PDF options=");

    LogCapture log("error");
    choose(folder() / "noextension");
    ASSERT_TRUE(command(tab, u"uno .uno:SaveAs"));
    EXPECT_EQ(readServer(server), "<none>");
    EXPECT_TRUE(log.contains("No file name extension in 'noextension'"));
    fakeSocketClose(server);
}

// The tab has a document id, but nothing was loaded under it. Having an id is therefore not
// enough: the commands must find a document before they act.
TEST_F(PageCommandsTest, WithoutALoadedDocumentSavesAndPrintsOnlyLog)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    tab.appDocId = newAppDocId();
    for (const std::u16string text : { u"uno .uno:SaveAs", u"downloadas name=x.pdf", u"PRINT" })
        expectError(tab, text, "no document is loaded");
    // The check for a document comes before the dialog, so the user isn't asked for a name that
    // can't be used.
    EXPECT_TRUE(fileDialogRecords().empty());
}

// Covers two ways to have no document: a start page that never had one, and a tab whose document
// was released while the tab stayed open.
TEST_F(PageCommandsTest, DocumentCommandsOfAStartPageOrAReleasedDocumentOnlyLog)
{
    DocumentTab& start = addDocumentTab("", Starter);
    DocumentTab& released = addDocumentTab("a.odt");
    const auto document = loadCoreDocument(released, "a.odt");
    // As the kit does when it drops the document while the tab stays.
    AppDocRegistry::deallocate(released.appDocId);
    // Forgets the office calls made while loading, so the later check sees just what the commands
    // caused.
    sharedTestOffice().testing->clearCalls();
    for (DocumentTab* tab : { &start, &released })
        for (const std::u16string text : { u"PRINT", u"downloadas name=x.pdf", u"uno .uno:SaveAs" })
            expectError(*tab, text, "no document is loaded in view " + std::to_string(tab->viewId));
    EXPECT_TRUE(fileDialogRecords().empty());
    EXPECT_TRUE(sharedTestOffice().calls("saveAs").empty());
    // Looking up a missing document must not register one. Both ids still lead to nothing after
    // the six commands.
    EXPECT_EQ(AppDocRegistry::get(start.appDocId), nullptr);
    EXPECT_EQ(AppDocRegistry::get(released.appDocId), nullptr);
}

// The name parameter contributes its extension alone; the base comes from the tab title.
// "Report.odt" with name=x.pdf therefore suggests "Report.pdf".
TEST_F(PageCommandsTest, DownloadAsSuggestsTheTitleWithTheNewExtension)
{
    DocumentTab& tab = addDocumentTab("Report.odt");
    const auto document = loadCoreDocument(tab, "Report.odt");
    sharedTestOffice().testing->clearCalls();
    choose(folder() / "Report.pdf");
    ASSERT_TRUE(command(tab, u"downloadas name=x.pdf id=export"));
    const FileDialogRecord dialog = lastDialog();
    EXPECT_EQ(dialog.fileName, u"Report.pdf");
    EXPECT_EQ(dialog.filters, (FileFilters{ { u"pdf", u"*.pdf" } }));
    const std::vector<std::string> saves = sharedTestOffice().calls("saveAs");
    ASSERT_EQ(saves.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // Whatever follows the URL and format in the recorded call is left open.
    EXPECT_EQ(saves[0].rfind(uriOf("Report.pdf") + " pdf", 0), 0u) << saves[0];
    EXPECT_TRUE(std::filesystem::exists(folder() / "Report.pdf"));

    expectError(tab, u"downloadas name=x", "No file name extension in 'downloadas name=x'");
    expectError(tab, u"downloadas id=x", "No name parameter in message 'downloadas id=x'");
    // Both malformed messages fail before a dialog is shown, so the count stays at the one from
    // the successful export.
    EXPECT_EQ(fileDialogRecords().size(), 1u);
}

// The source URL comes from the page, so a file is copied only when it lies in an export folder.
// The temporary folder set here is such a folder; outside.png sits one level above it.
TEST_F(PageCommandsTest, ExportFileCopiesOnlyFromTheTemporaryFolder)
{
    useTemporaryFolder();
    const std::string image = folder().write("tmp/img.png", "PNG");
    const std::string outside = folder().write("outside.png", "secret");
    DocumentTab& tab = addDocumentTab("a.odt");
    LogCapture log("information");

    choose(folder() / "saved.png");
    ASSERT_TRUE(command(tab, u"exportfile url=" + Util::utf8ToWide(fileUriOfPath(image))));
    // The suggested name is "image" plus the source's extension, and does not reuse the source
    // name img.png.
    EXPECT_EQ(lastDialog().fileName, u"image.png");
    EXPECT_EQ(lastDialog().filters, (FileFilters{ { u"png", u"*.png" } }));
    std::ifstream copied(folder() / "saved.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "PNG");
    EXPECT_TRUE(log.contains("exportfile: saved image to " + (folder() / "saved.png")));

    ASSERT_TRUE(command(tab, u"exportfile url=" + Util::utf8ToWide(fileUriOfPath(outside))));
    EXPECT_TRUE(log.contains("exportfile: refused to copy a file outside the export folders: " + outside));
    ASSERT_TRUE(command(tab, u"exportfile url=" + Util::utf8ToWide(uriOf("tmp/missing.png"))));
    EXPECT_TRUE(log.contains("exportfile: source file not found: " + (folder() / "tmp/missing.png")));
    // The source is checked before the user is asked for a target, so the refused file and the
    // missing one open no dialog.
    EXPECT_EQ(fileDialogRecords().size(), 1u);
    // The copy is not told; the refusal and the missing source are, as failed exports.
    EXPECT_EQ(pageHeard(), std::vector<std::string>(2, "error: cmd=exportas kind=saveasfailed"));
}

// Without a name the dialog suggests "file" and offers no filter. With "dir/notes.txt" the folder
// part is dropped and the extension supplies the filter.
TEST_F(PageCommandsTest, ExtensionSaveFileWritesTheDecodedData)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    choose(folder() / "out.bin");
    ASSERT_TRUE(command(tab, u"extensionsavefile data=aGVsbG8="));
    EXPECT_EQ(lastDialog().fileName, u"file");
    EXPECT_TRUE(lastDialog().filters.empty());
    std::ifstream written(folder() / "out.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "hello");

    choose(folder() / "notes.txt");
    ASSERT_TRUE(command(tab, u"extensionsavefile name=dir/notes.txt data=aGk="));
    EXPECT_EQ(lastDialog().fileName, u"notes.txt");
    EXPECT_EQ(lastDialog().filters, (FileFilters{ { u"txt", u"*.txt" } }));

    expectError(tab, u"extensionsavefile name=x.txt", "extensionsavefile: no data= in message 'extensionsavefile name=x.txt'");
    // Data that is not base64 is found before the dialog opens. Together with the message that has
    // no data, it leaves the dialog count at 2.
    expectError(tab, u"extensionsavefile data=*&^", "extensionsavefile: base64 decode sizing failed: ");
    EXPECT_EQ(fileDialogRecords().size(), 2u);
}

// The strip gets a new tab list when the modified flag changes, not whenever a status message
// arrives. Two "true" messages, an unrelated command and text that isn't JSON therefore give one
// list between them.
TEST_F(PageCommandsTest, ModifiedStatusFollowsTheEditorAndRefreshesTheStripOnChange)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    loadStrip();
    // The fragment ties the flag to this tab's id, so it relies on "modified" directly following
    // "id" in the serialized tab.
    const std::string modifiedTab = "\"id\":" + std::to_string(tab.viewId) + ",\"modified\":";
    const std::u16string modified = u"COMMANDSTATECHANGED {\"commandName\":\".uno:ModifiedStatus\",\"state\":\"true\"}";
    ASSERT_TRUE(command(tab, modified));
    ASSERT_TRUE(command(tab, modified));
    ASSERT_TRUE(command(tab, u"COMMANDSTATECHANGED {\"commandName\":\".uno:Bold\",\"state\":\"false\"}"));
    ASSERT_TRUE(command(tab, u"COMMANDSTATECHANGED not json"));
    EXPECT_TRUE(tab.modified);
    std::vector<std::string> lists = takeTabsChanged();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_NE(lists[0].find(modifiedTab + "true"), std::string::npos) << lists[0];
    // Here the state is a JSON boolean, while the earlier messages carried the string "true". Both
    // forms must be understood.
    ASSERT_TRUE(command(tab, u"COMMANDSTATECHANGED {\"commandName\":\".uno:ModifiedStatus\",\"state\":false}"));
    EXPECT_FALSE(tab.modified);
    lists = takeTabsChanged();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_NE(lists[0].find(modifiedTab + "false"), std::string::npos) << lists[0];
}

// The strip is told whether a tab has a thumbnail, so the first PNG refreshes it. A later PNG
// replaces the bytes but leaves that fact unchanged, and no list is sent.
TEST_F(PageCommandsTest, OnlyPngThumbnailsAreKeptAndTheFirstRefreshesTheStrip)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    loadStrip();
    ASSERT_TRUE(command(tab, u"TABTHUMBNAIL data:image/jpeg;base64,/9j/4AAQ"));
    EXPECT_TRUE(tab.thumbnail.empty());
    EXPECT_TRUE(takeTabsChanged().empty());
    ASSERT_TRUE(command(tab, u"TABTHUMBNAIL data:image/png;base64,iVBORw0KGgo="));
    // The hex escape ends at the P, which is not a hex digit, so this is byte 0x89 followed by
    // "PNG". The bytes contain no zero, so comparing with a plain literal is exact.
    EXPECT_EQ(tab.thumbnail, "\x89PNG\r\n\x1a\n");
    const std::vector<std::string> lists = takeTabsChanged();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_NE(lists[0].find("\"hasThumbnail\":true"), std::string::npos) << lists[0];
    ASSERT_TRUE(command(tab, u"TABTHUMBNAIL data:image/png;base64,iVBORw=="));
    EXPECT_EQ(tab.thumbnail, "\x89PNG");
    EXPECT_TRUE(takeTabsChanged().empty());
}

// Both commands post the same close message; the difference is the closing flag, which CloseWin
// leaves unset and BYE sets. The final count of 2 includes the message posted by CloseWin.
TEST_F(PageCommandsTest, CloseWinAsksThePageWhileByeClosesAtOnce)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    ASSERT_TRUE(command(tab, u"uno .uno:CloseWin"));
    ASSERT_EQ(postedOf(WM_APP_CLOSE_TAB).size(), 1u);
    EXPECT_EQ(postedOf(WM_APP_CLOSE_TAB)[0].wParam, static_cast<WPARAM>(tab.viewId));
    EXPECT_FALSE(tab.closing);
    ASSERT_TRUE(command(tab, u"BYE"));
    EXPECT_TRUE(tab.closing);
    EXPECT_EQ(postedOf(WM_APP_CLOSE_TAB).size(), 2u);
}

// A handler returning false means the message is not the window's own business. Extra arguments,
// another letter case or missing arguments are each enough for that, as in "uno .uno:Open x",
// "bye" and "newdoc".
TEST_F(PageCommandsTest, OnlyTheExactRowsAreClaimedAndTheRestIsForwarded)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    for (const std::u16string text :
         { u"uno .uno:Open x", u"uno .uno:SaveAs {}", u"PRINTX", u"bye", u"newdoc", u"SAVEFAILED later" })
        EXPECT_FALSE(handlePageCommand(tab, text)) << Util::wideToUtf8(text);
    EXPECT_TRUE(handlePageCommand(tab, u"SAVECOMPLETED"));

    const int server = connectToTestServer(tab);
    const std::u16string line = u"MSG uno .uno:SaveAs {\"URL\":\"x\"}";
    // The message string takes ownership and releases its buffer as task memory, so the buffer has
    // to come from that allocator. The extra element holds the terminating zero.
    char16_t* copy = static_cast<char16_t*>(coTaskMemAlloc((line.size() + 1) * sizeof(char16_t)));
    std::copy(line.c_str(), line.c_str() + line.size() + 1, copy);
    unique_cotaskmem_string message(copy);
    // The hooks must be set before processMessage runs, so the page handlers get to decline this
    // line. It then goes to the server without its "MSG " prefix.
    setPageCommandHooks(handlePageCommand, handlePageCall);
    processMessage(tab, message);
    EXPECT_EQ(readServer(server), "uno .uno:SaveAs {\"URL\":\"x\"}");
    fakeSocketClose(server);
}

TEST_F(PageCommandsTest, TextGoesToTheClipboardAsUnicodeText)
{
    DocumentTab& tab = addDocumentTab("a.odt");
    ASSERT_TRUE(command(tab, u"TEXTCLIPBOARD h\u00e9llo w\u00f6rld"));
    ASSERT_TRUE(openClipboard(nullptr));
    const HGLOBAL block = getClipboardData(CF_UNICODETEXT);
    ASSERT_NE(block, nullptr);
    // The text has 11 UTF-16 units, two of them accented letters, plus the terminating zero: 12
    // units of 2 bytes, or 24 bytes. A UTF-8 byte count would give a different size.
    EXPECT_EQ(globalSize(block), 12u * 2);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(globalLock(block))), u"h\u00e9llo w\u00f6rld");
    // The block belongs to the clipboard, so it is unlocked but not freed, and this happens before
    // the clipboard is closed.
    globalUnlock(block);
    closeClipboard();
}

// The new file is a copy named after its template, so type=impress gives "Presentation.odp" and
// the basename parameter has no effect here.
TEST_F(PageCommandsTest, NewDocumentFromTheStartPageOpensATabAndClosesTheStartPage)
{
    folder().write("templates/TextDocument.odt", "text template");
    folder().write("templates/Presentation.odp", "slide");
    DocumentTab& start = addDocumentTab("", Starter);
    const int startId = start.viewId;
    ASSERT_TRUE(command(start, u"newdoc type=impress basename=Ignored"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "docs/Presentation.odp"));
    ASSERT_EQ(gTabs.size(), 2u);
    // Tabs are ordered by view id, so the last entry is the tab just made.
    const DocumentTab& made = gTabs.rbegin()->second;
    EXPECT_EQ(made.type, NewDocument);
    EXPECT_EQ(made.title, "Presentation.odp");
    EXPECT_EQ(made.docType, "impress");
    EXPECT_EQ(made.url, uriOf("docs/Presentation.odp"));
    EXPECT_NE(made.appDocId, 0u);
    ASSERT_EQ(postedOf(WM_APP_CLOSE_TAB).size(), 1u);
    EXPECT_EQ(postedOf(WM_APP_CLOSE_TAB)[0].wParam, static_cast<WPARAM>(startId));

    expectError(gTabs.at(startId), u"newdoc type=base basename=x", "Unexpected type in newdoc message");
    expectError(gTabs.at(startId), u"newdoc basename=x", "No type parameter in message 'newdoc basename=x'");
    // A failed request must leave the start page open: neither a close message nor a tab is added
    // by the two errors.
    EXPECT_EQ(postedOf(WM_APP_CLOSE_TAB).size(), 1u);
    EXPECT_EQ(gTabs.size(), 2u);
}

// The parameter is decoded once to get the URI and the URI's last part once more to get the name:
// a%2520b.odt becomes a%20b.odt, then "a b.odt".
TEST_F(PageCommandsTest, OpenDocQueuesTheDecodedFile)
{
    DocumentTab& start = addDocumentTab("", Starter);
    ASSERT_TRUE(command(start, u"opendoc file=file%3A%2F%2F%2Fd%2Fa%2520b.odt"));
    ASSERT_EQ(gFilesToOpen.size(), 1u);
    EXPECT_EQ(gFilesToOpen[0].name, "a b.odt");
    EXPECT_EQ(gFilesToOpen[0].uri, "file:///d/a%20b.odt");
    EXPECT_EQ(postedOf(WM_APP_OPEN_NEXT_FILE).size(), 1u);
    EXPECT_EQ(postedOf(WM_APP_CLOSE_TAB).size(), 1u);

    // Decoded, this is a lone slash, which names no file. The error quotes the message as it was
    // sent, still encoded.
    expectError(start, u"opendoc file=%2F", "Weird file parameter in message 'opendoc file=%2F'");
    expectError(start, u"opendoc name=x", "No file parameter in message 'opendoc name=x'");
    EXPECT_EQ(gFilesToOpen.size(), 1u);
}

// Control characters are legal in file names here. They must be escaped again in the URI that is
// queued and stored, or a raw line feed could end up in the saved list.
TEST_F(PageCommandsTest, OpenDocWithLineBreaksInTheNameKeepsTheRecentListWhole)
{
    folder().write("earlier.odt", "x");
    // Added first, so it must come second once the newer document is listed, and must survive
    // being stored next to the odd name.
    gRecentFiles.add(uriOf("earlier.odt"), "");
    folder().write("a\nb\tc.odt", "x");
    DocumentTab& start = addDocumentTab("", Starter);
    // Encoded once: decoded, the URI holds a raw line feed and tab.
    ASSERT_TRUE(command(start, u"opendoc file=" + Util::utf8ToWide(fileUriOfPath(folder().path())) + u"/a%0Ab%09c.odt"));
    ASSERT_EQ(gFilesToOpen.size(), 1u);
    const std::string wellFormed = fileUriOfPath(folder().path()) + "/a%0Ab%09c.odt";
    EXPECT_EQ(gFilesToOpen[0].uri, wellFormed);
    EXPECT_EQ(gFilesToOpen[0].name, "a\nb\tc.odt");
    // The document's view puts it on the list.
    DocumentTab& opened = addTab(gWindows[window()], gFilesToOpen[0], File);
    EXPECT_EQ(opened.url, wellFormed);
    // Called for its side effect of recording the document as recent; the returned address is not
    // needed.
    documentPageAddress(opened);

    // A restart reads every entry back.
    RecentFiles restarted;
    // A separate object reads the file from disk, so the checks see what was really stored and not
    // what gRecentFiles holds in memory.
    restarted.load(folder() / "recentFiles.txt", 10);
    JsonUtil::ObjectPtr reply;
    // The list serializes as a bare array, so it is wrapped in an object for a parser that yields
    // objects.
    const std::string json = "{\"list\":" + restarted.serializeAsJSON({}) + "}";
    ASSERT_TRUE(JsonUtil::parseJSON(json, reply)) << json;
    const Poco::JSON::Array::Ptr list = reply->getArray("list");
    ASSERT_EQ(list->size(), 2u) << json;
    EXPECT_EQ(list->getObject(0)->getValue<std::string>("uri"), wellFormed);
    EXPECT_EQ(list->getObject(0)->getValue<std::string>("name"), "a\nb\tc.odt");
    EXPECT_EQ(list->getObject(1)->getValue<std::string>("uri"), uriOf("earlier.odt"));
}

// Documents already open in a tab are left out of the recent list, so closed.odt is offered and
// open.odt is not.
TEST_F(PageCommandsTest, CallsAnswerRecentDocumentsAndSettingsFiles)
{
    setDataFolderPath(Poco::Path::forDirectory(folder().path()));
    folder().write("open.odt", "x");
    folder().write("closed.odt", "x");
    gRecentFiles.add(uriOf("closed.odt"), "");
    gRecentFiles.add(uriOf("open.odt"), "");
    DocumentTab& tab = addDocumentTab("open.odt");
    std::filesystem::create_directories(folder() / "settings/wordbook");
    folder().write("settings/wordbook/en.dic", "words");

    EXPECT_TRUE(handlePageCall(tab, 7, u"GETRECENTDOCS"));
    EXPECT_TRUE(handlePageCall(tab, 8, u"FETCHSETTINGSFILE settings/wordbook/en.dic"));
    // A missing settings file is still claimed but gets no reply. A call with trailing text is not
    // claimed at all, so four calls give two replies.
    EXPECT_TRUE(handlePageCall(tab, 9, u"FETCHSETTINGSFILE settings/wordbook/none.dic"));
    EXPECT_FALSE(handlePageCall(tab, 10, u"GETRECENTDOCS now"));
    // Lets the pending work finish, so the replies have been posted before they are counted.
    drain();
    const std::vector<PostedMessage> replies = postedOf(WM_APP_POST_JSON);
    ASSERT_EQ(replies.size(), 2u);
    JsonUtil::ObjectPtr recent;
    ASSERT_TRUE(JsonUtil::parseJSON(replies[0].text, recent));
    // This reply is a string that itself contains JSON, unlike the settings file reply below,
    // which is a nested object.
    const std::string list = recent->getValue<std::string>("reply");
    EXPECT_NE(list.find("closed.odt"), std::string::npos);
    EXPECT_EQ(list.find("open.odt"), std::string::npos);
    EXPECT_EQ(replies[1].text,
              R"({"id":8,"reply":{"content":"words","fileName":"en.dic","mimeType":"text/plain"}})");
}

// Loading a document into an existing tab replaces its connection: the tab gets a new document id,
// title and type, and loses its modified flag. The first line on a new connection names the URL
// and the id.
TEST_F(PageCommandsTest, LoadDocumentReconnectsTheTabToTheNewDocument)
{
    const int listener = fakeSocketSocket();
    fakeSocketListen(listener);
    MIRLWSD::ClientListenFD = listener;
    int accepted[2] = { -1, -1 };
    // Accepts on its own thread because the commands connect from this one. The descriptors are
    // read only after the join, so the two threads don't touch them at once.
    std::thread acceptor([&] {
        accepted[0] = fakeSocketAccept4(listener);
        accepted[1] = fakeSocketAccept4(listener);
    });
    folder().write("TextDocument.odt", "x");
    const std::string oldUri = uriOf("TextDocument.odt");
    gRecentFiles.add(oldUri, "");
    DocumentTab& tab = addDocumentTab("TextDocument.odt", NewDocument);
    tab.modified = true;
    const std::u16string load = u"loaddocument url=file:///d/data.ods";
    ASSERT_TRUE(command(tab, load));
    // Kept because the second load gives the tab the next id, and the first connection must still
    // be matched to the old one.
    const unsigned firstId = tab.appDocId;
    ASSERT_TRUE(command(tab, u"loaddocument url=file:///d/next.odp")); // joins the first reader
    acceptor.join();
    EXPECT_EQ(readServer(accepted[0]), "file:///d/data.ods " + std::to_string(firstId));
    EXPECT_EQ(readServer(accepted[1]), "file:///d/next.odp " + std::to_string(firstId + 1));
    EXPECT_EQ(tab.title, "next.odp");
    EXPECT_EQ(tab.docType, "impress");
    EXPECT_EQ(tab.type, File);
    EXPECT_FALSE(tab.modified);
    const std::string recent = gRecentFiles.serializeAsJSON({});
    // The recent entry of the unsaved new document goes away once another document takes over its
    // tab.
    EXPECT_EQ(recent.find("TextDocument.odt"), std::string::npos);

    expectError(tab, u"loaddocument name=x", "No url parameter in message 'loaddocument name=x'");
    // The reader must stop before the sockets it uses are closed.
    stopReaderThread(tab);
    for (const int fd : accepted)
        fakeSocketClose(fd);
    // The listening socket is a global, so it is reset before the descriptor is closed and can't
    // lead a later test to it.
    MIRLWSD::ClientListenFD = -1;
    fakeSocketClose(listener);
}
} // namespace

// Files may not grow past 16 bytes, as on a disk that fills: the file the user chose to
// replace stays whole, nothing is logged as saved, and the page hears of the failure.
TEST_F(PageCommandsTest, AWriteThatFailsKeepsTheFileItWouldReplace)
{
    // The sources are 1024 bytes, so neither write fits in the 16 allowed. The old content is 48
    // bytes and written before the limit applies; a target truncated in place could not come back
    // whole.
    useTemporaryFolder();
    const std::string image = folder().write("tmp/img.png", std::string(1024, 'P'));
    const std::string old(48, 'o');
    struct Case
    {
        std::string target;
        std::u16string text;
        std::string failed; // the start of the logged failure
        std::string told;
    };
    const Case cases[] = {
        { "kept 100% #1.txt", u"extensionsavefile name=e.txt data=" + Util::utf8ToWide(Util::base64Encode(std::string(1024, 'n'))),
          "extensionsavefile: failed to write '", "error: cmd=saveas kind=savefailed filename=kept%20100%25%20%231.txt" },
        { "kept.png", u"exportfile url=" + Util::utf8ToWide(fileUriOfPath(image)), "exportfile: failed to copy to '",
          "error: cmd=exportas kind=saveasfailed" },
    };
    DocumentTab& tab = addDocumentTab("a.odt");
    for (const Case& c : cases)
    {
        const std::string target = folder().write(c.target, old);
        choose(target);
        // Clears what earlier cases posted, so the page is expected to have heard exactly one
        // message.
        posted().clear();
        LogCapture log("information");
        {
            // The limit applies to file writes in general, so it is held for the command alone and
            // lifted before the results are checked.
            FileSizeLimitScope limit(16);
            ASSERT_TRUE(limit.held());
            ASSERT_TRUE(command(tab, c.text));
        }
        EXPECT_EQ(contentOf(target), old) << c.target;
        EXPECT_FALSE(log.contains(": saved")) << c.target;
        EXPECT_TRUE(log.contains(c.failed + target + "': write: EFBIG")) << c.target;
        EXPECT_EQ(pageHeard(), std::vector<std::string>{ c.told }) << c.target;
    }
    // No temporary file is left beside them.
    std::vector<std::string> names;
    // Looks at the top folder without descending, so the source image under tmp is not listed.
    // Directory order is unspecified, hence the sort before comparing.
    for (const auto& entry : std::filesystem::directory_iterator(folder().path()))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "kept 100% #1.txt", "kept.png" }));
}

// The first export fails in the core because the target's folder does not exist, and the folder
// must not be created on the way. The second runs out of time. The page is told the same in both
// cases; the log tells them apart.
TEST_F(PageCommandsTest, AnExportThatFailsOrDoesNotEndIsLoggedAndTold)
{
    DocumentTab& tab = addDocumentTab("Report.odt");
    const auto document = loadCoreDocument(tab, "Report.odt");
    const std::string gone = folder() / "gone/Report.pdf";
    choose(gone);
    LogCapture log("error");
    ASSERT_TRUE(command(tab, u"downloadas name=x.pdf id=export"));
    EXPECT_TRUE(log.contains("downloadas: failed to save '" + gone + "' as pdf: the office core could not save it"));
    EXPECT_EQ(pageHeard(), std::vector<std::string>{ "error: cmd=exportas kind=saveasfailed" });
    EXPECT_FALSE(std::filesystem::exists(folder() / "gone"));

    // A core that does not finish in time: the work stays held, as on a core that hangs.
    std::vector<std::function<void()>> held;
    // Returning true reports the work as accepted, so the caller waits for it instead of failing
    // at once.
    setCoreThreadPoster([&held](std::function<void()> work) {
        held.push_back(std::move(work));
        return true;
    });
    posted().clear();
    choose(folder() / "late.pdf");
    // Called directly in order to pass a wait of 20 ms, which also appears in the logged text.
    downloadAs(tab, PageCommand(u"downloadas name=x.pdf", u"name=x.pdf"), std::chrono::milliseconds(20));
    drain();
    // Restores the default poster before held goes out of scope, since the replacement refers to
    // it.
    setCoreThreadPoster({});
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(log.contains("downloadas: failed to save '" + (folder() / "late.pdf") +
                             "' as pdf: the office core did not finish within 20 ms"));
    EXPECT_EQ(pageHeard(), std::vector<std::string>{ "error: cmd=exportas kind=saveasfailed" });
}

// Here a backslash can be part of a name: the file chosen is the one written, not one in a folder.
TEST_F(PageCommandsTest, ABackslashInAChosenNameIsPartOfIt)
{
    // The folder "report" contains an old.txt, so treating the backslash as a separator would find
    // a real file and overwrite it. That file must keep its text while the one with the backslash
    // in its name gets "hi".
    std::filesystem::create_directories(folder() / "report");
    const std::string inFolder = folder().write("report/old.txt", "keep");
    const std::string chosen = folder() / "report\\old.txt";
    DocumentTab& tab = addDocumentTab("a.odt");
    choose(chosen);
    ASSERT_TRUE(command(tab, u"extensionsavefile name=old.txt data=aGk="));
    EXPECT_EQ(contentOf(chosen), "hi");
    EXPECT_EQ(contentOf(inFolder), "keep");

    const auto document = loadCoreDocument(tab, "a.odt");
    const int server = connectToTestServer(tab);
    choose(folder() / "report\\new.odt");
    ASSERT_TRUE(command(tab, u"uno .uno:SaveAs"));
    // In the URL the backslash is escaped as %5C, so it can't be read as a separator further on.
    EXPECT_EQ(readServer(server), "saveas url=file://" + folder().path() + "/report%5Cnew.odt format=odt options=");
    fakeSocketClose(server);
}

// What the user picks may be no file: a FIFO no one reads is not waited on, a folder stays one.
TEST_F(PageCommandsTest, AWriteToWhatIsNoFileIsToldWithoutWaiting)
{
    // Opening a FIFO for writing normally blocks until someone reads. Opened without blocking it
    // fails with ENXIO, which is the error expected in the log.
    const std::string fifo = folder() / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(folder() / "folder.txt");
    const std::pair<std::string, std::string> cases[] = { { fifo, "open: ENXIO" },
                                                          { folder() / "folder.txt", "open: EISDIR" } };
    DocumentTab& tab = addDocumentTab("a.odt");
    for (const auto& [target, failure] : cases)
    {
        choose(target);
        posted().clear();
        LogCapture log("information");
        ASSERT_TRUE(command(tab, u"extensionsavefile name=x.txt data=aGk="));
        EXPECT_TRUE(log.contains("extensionsavefile: failed to write '" + target + "': " + failure)) << target;
        EXPECT_FALSE(log.contains(": saved")) << target;
        EXPECT_EQ(pageHeard().size(), 1u) << target;
    }
    // Both targets must survive as they were: the FIFO is not replaced by a regular file and
    // nothing is written into the folder.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_TRUE(std::filesystem::is_empty(folder() / "folder.txt"));
}

// Replacing a file keeps what the user has of it: its name however odd, its permissions, a
// link that leads to it.
TEST_F(PageCommandsTest, AReplacedFileKeepsItsNamePermissionsAndLink)
{
    useTemporaryFolder();
    const std::string image = folder().write("tmp/img.png", "new picture");
    const std::string linked = folder().write("linked.png", "old");
    std::filesystem::create_symlink(linked, folder() / "link.png");
    // The second name is 251 + 4 = 255 bytes, the usual limit for a file name, so a temporary name
    // made by adding to it would be too long. The first name mixes characters special in URLs with
    // a non-ASCII letter.
    const std::string targets[] = { folder().write("100% #1 ü.png", "old"),
                                    folder().write(std::string(251, 'n') + ".png", "old"), folder() / "link.png" };
    DocumentTab& tab = addDocumentTab("a.odt");
    for (const std::string& target : targets)
    {
        // Both chmod and the status check below follow links, so for link.png they act on
        // linked.png. Mode 0640 differs from the 0644 a new file gets under the common umask 022,
        // so a freshly made file would show.
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        choose(target);
        posted().clear();
        ASSERT_TRUE(command(tab, u"exportfile url=" + Util::utf8ToWide(fileUriOfPath(image))));
        EXPECT_EQ(contentOf(target), "new picture") << target;
        EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read)
            << target;
        EXPECT_TRUE(pageHeard().empty()) << target;
    }
    // The write must go through the link: link.png is still a link, and the file it leads to has
    // the new content.
    EXPECT_TRUE(std::filesystem::is_symlink(folder() / "link.png"));
    EXPECT_EQ(contentOf(linked), "new picture");
}
