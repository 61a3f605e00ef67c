/*
 * Checks the conversions between file URIs and paths, and the open, save and show-in-folder calls
 * built on them, against a scripted platform layer. A test queues an outcome with
 * pushFileDialogScript before it calls the code; a dialog takes the next outcome, in order, and
 * leaves a record of how it was set up. With no outcome left, a dialog counts as cancelled but is
 * still recorded. Scripts, records, message boxes and shown folders live outside the fixture, so
 * it resets them around a test.
 */
#include "windows/nimb/FileDialogs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Utf16.hpp"
#include "windows/nimb/test/HostWindowFixture.hpp"

using namespace Platform;

namespace
{
class FileDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Sets up COM on the test's thread, which calls most of the dialog functions itself.
        oleInitialize(nullptr);
        resetFileDialogs();
        resetShell();
    }
    void TearDown() override
    {
        resetFileDialogs();
        resetShell();
    }

    // Returns a copy of the newest record, or a default one if no dialog was shown, so that a
    // missing dialog fails the caller's expectations instead of reading past an empty list.
    static FileDialogRecord lastDialog()
    {
        const std::vector<FileDialogRecord> records = fileDialogRecords();
        return records.empty() ? FileDialogRecord() : records.back();
    }
};

/// What the save-as callback writes into a buffer of that size.
std::string saveAs(const std::string& suggestedUri, std::size_t size)
{
    // Filling with 'X' shows whether the callback wrote a terminator: if it left the buffer alone,
    // find() gives npos and the result is a run of 'X' instead of an empty string.
    std::string buffer(size, 'X');
    saveAsDialogCallback(suggestedUri.c_str(), buffer.data(), size);
    return buffer.substr(0, buffer.find('\0'));
}

// What a request's callback reported. The callback runs on the owner window's thread while the
// test polls from its own, so the fields are read and written under the mutex.
struct Answer
{
    std::mutex mutex;
    bool called = false;
    // Kept apart from uri, because a cancelled request passes null and uri would be empty for both
    // null and "".
    bool nullUri = false;
    std::string uri;
    std::thread::id thread;
};

void recordAnswer(void* data, const char* uri)
{
    auto* answer = static_cast<Answer*>(data);
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->called = true;
    answer->nullUri = uri == nullptr;
    answer->uri = uri ? uri : "";
    answer->thread = std::this_thread::get_id();
}

bool answered(Answer& answer)
{
    std::lock_guard<std::mutex> lock(answer.mutex);
    return answer.called;
}
} // namespace

TEST_F(FileDialogsTest, FileUrisBecomeWindowsPaths)
{
    const std::pair<const char*, const char*> cases[] = {
        { "file:///C:/My%20Docs/a.odt", "C:\\My Docs\\a.odt" },
        { "file://srv/share/a.odt", "\\\\srv\\share\\a.odt" },
        { "file://LocalHost/C:/a.odt", "C:\\a.odt" },
        { "FILE:///C:/a.odt", "FILE:///C:/a.odt" },
        { "C:\\a.odt", "C:\\a.odt" },
        { "file", "file" },
        { "file:///tmp/a%20b.odt", "\\tmp\\a b.odt" },
    };
    for (const auto& [uri, path] : cases)
        EXPECT_EQ(fileUriToWindowsPath(uri), path) << uri;
    // The native form keeps forward slashes, where the Windows form of the same URI has
    // backslashes.
    EXPECT_EQ(fileUriToNativePath("file:///C:/My%20Docs/a.odt"), "C:/My Docs/a.odt");
    EXPECT_EQ(fileUriToNativePath("file:///tmp/a%20b.odt"), "/tmp/a b.odt");
}

TEST_F(FileDialogsTest, BadFileUriIsLoggedAndKept)
{
    // The '[' opens an IPv6 host that is not closed, so parsing fails. The caller gets its input
    // back and the error goes to the log.
    LogCapture log("error");
    EXPECT_EQ(fileUriToWindowsPath("file://[bad/x"), "file://[bad/x");
    EXPECT_TRUE(log.contains("Bad file URI [file://[bad/x]: "));
}

TEST_F(FileDialogsTest, PathsBecomeFileUris)
{
    EXPECT_EQ(fileUriOfPath("C:\\My Docs\\a.odt"), "file:///C:/My%20Docs/a.odt");
    EXPECT_EQ(fileUriOfPath("\\\\srv\\share\\a.odt"), "file://srv/share/a.odt");
    EXPECT_EQ(fileUriOfPath("/tmp/a b.odt"), "file:///tmp/a%20b.odt");
    // Nothing is decoded on the way: a '%' stays one, and '#' and '?' stay in the path.
    EXPECT_EQ(fileUriOfPath("C:\\x\\100% a%41#?.odt"), "file:///C:/x/100%25%20a%2541%23%3F.odt");
    // The round trip would break if the path were decoded before encoding: "%41" would turn into
    // "A" and name another file.
    EXPECT_EQ(fileUriToNativePath(fileUriOfPath("/tmp/100% a%41#?.odt")), "/tmp/100% a%41#?.odt");
    // A path of this platform is taken whole: its backslash is part of a name.
    EXPECT_EQ(fileUriOfPath("/d/report\\old.txt"), "file:///d/report%5Cold.txt");
    EXPECT_EQ(fileUriToNativePath(fileUriOfPath("/d/report\\old.txt")), "/d/report\\old.txt");
}

TEST_F(FileDialogsTest, AChosenNameWithABackslashIsTheFileChosen)
{
    // The first path starts with '/', so its backslash belongs to the name and is encoded as %5C.
    // The second starts with a drive, so its backslashes separate folders and the name is "b.odt".
    pushFileDialogScript(FileDialogScript{ { u"/d/report\\old.odt", u"C:\\Docs\\b.odt" }, "", 0 });
    const std::vector<ChosenFile> chosen = showOpenDialog(nullptr, u"", {}, true);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].fileName, "report\\old.odt");
    EXPECT_EQ(chosen[0].fileUri, "file:///d/report%5Cold.odt");
    EXPECT_EQ(chosen[1].fileName, "b.odt");

    // The saved name comes from the chosen path, not from the suggested "a.docx".
    pushFileDialogScript(FileDialogScript{ { u"/d/report\\new.docx" }, "", 0 });
    const ChosenFile saved = showSaveDialog(nullptr, "a.docx", "", {}, 0);
    EXPECT_EQ(saved.fileName, "report\\new.docx");
    EXPECT_EQ(saved.fileUri, "file:///d/report%5Cnew.docx");
}

TEST_F(FileDialogsTest, SaveAsOffersTheSuggestedTypeNameAndFolder)
{
    TempDirectory folder;
    const std::string chosen = folder / "chosen.docx";
    pushFileDialogScript(FileDialogScript{ { Util::utf8ToWide(chosen) }, "", 0 });
    // The suggestion and the choice have different names, so the result shows that the URI comes
    // from the dialog and not from the argument.
    EXPECT_EQ(saveAs(fileUriOfPath(folder / "report.docx"), 4096), fileUriOfPath(chosen));

    const FileDialogRecord dialog = lastDialog();
    EXPECT_TRUE(dialog.save);
    // The callback has just a URI to go by, so the one filter and the default extension are both
    // derived from the suggested name: "report.docx" gives "docx" and "*.docx".
    ASSERT_EQ(dialog.filters.size(), 1u);
    EXPECT_EQ(dialog.filters[0].first, u"docx");
    EXPECT_EQ(dialog.filters[0].second, u"*.docx");
    EXPECT_EQ(dialog.defaultExtension, u"docx");
    // Type indexes count from 1 in the Windows dialog, so this is the first and sole filter.
    EXPECT_EQ(dialog.typeIndex, 1u);
    EXPECT_EQ(dialog.fileName, u"report.docx");
    EXPECT_EQ(std::filesystem::path(nativePath(dialog.folder)), std::filesystem::path(folder.path()));
    EXPECT_TRUE(dialog.options & FOS_STRICTFILETYPES);
}

TEST_F(FileDialogsTest, SaveAsBufferSizes)
{
    // 0 bytes: untouched; 11: empty without a dialog; 12: empty unless the URI fits.
    std::string untouched = "keep";
    saveAsDialogCallback("file:///tmp/a.odt", untouched.data(), 0);
    EXPECT_EQ(untouched, "keep");

    // The dialog record list must still be empty after this call: a buffer this small is refused
    // before the user is asked.
    EXPECT_EQ(saveAs("file:///tmp/a.odt", 11), "");
    EXPECT_TRUE(fileDialogRecords().empty());

    pushFileDialogScript(FileDialogScript{ { u"/tmp/long-name.odt" }, "", 0 });
    EXPECT_EQ(saveAs("file:///tmp/a.odt", 12), "");
    EXPECT_EQ(fileDialogRecords().size(), 1u);

    pushFileDialogScript(FileDialogScript{ { u"/a.odt" }, "", 0 }); // "file:///a.odt" is 13 bytes
    // 13 characters and the terminator fill the 14 bytes exactly, which is the smallest size that
    // works for this URI.
    EXPECT_EQ(saveAs("file:///tmp/a.odt", 14), "file:///a.odt");
    EXPECT_EQ(saveAs("file:///tmp/a.odt", 12), ""); // cancelled: no script left
}

// The preferred index counts from 0 and the dialog's from 1. With two filters, index 1 gives type
// 2 and "docx"; 2 and 7 are past the end and fall back to type 1 and "odt". The default extension
// follows the selected filter. No script is queued, so the dialogs are cancelled, but their
// settings are recorded.
TEST_F(FileDialogsTest, SaveDialogPreferredIndexPastEndSelectsFirst)
{
    const FilterSpecs filters{ { u"Text", u"*.odt" }, { u"Word", u"*.docx" } };
    for (const std::size_t index : { std::size_t{ 1 }, std::size_t{ 2 }, std::size_t{ 7 } })
    {
        showSaveDialog(nullptr, "", "", filters, index);
        const FileDialogRecord dialog = lastDialog();
        EXPECT_EQ(dialog.typeIndex, index == 1 ? 2u : 1u);
        EXPECT_EQ(dialog.defaultExtension, index == 1 ? u"docx" : u"odt");
        EXPECT_EQ(dialog.filters.size(), 2u);
    }
}

TEST_F(FileDialogsTest, FailingStepReportsAndCancelsWithoutAborting)
{
    // The first two steps fail while the dialog is being set up, the third after a file was
    // chosen. In each case the choice is dropped, and one message box names the failed call.
    const std::pair<const char*, const char*> steps[] = {
        { "GetOptions", "dialog->GetOptions() failed" },
        { "SetFileTypes", "dialog->SetFileTypes() failed" },
        { "GetDisplayName", "item->GetDisplayName() failed" },
    };
    for (const auto& [step, text] : steps)
    {
        // Clears the boxes of the previous step, so that the count below is for this step alone.
        resetShell();
        pushFileDialogScript(FileDialogScript{ { u"/tmp/x.odt" }, step, 0 });
        const ChosenFile chosen = showSaveDialog(nullptr, "x.odt", "", FilterSpecs{ { u"odt", u"*.odt" } }, 0);
        EXPECT_TRUE(chosen.fileUri.empty()) << step;
        const std::vector<MessageBoxRecord> boxes = messageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << step;
        EXPECT_EQ(boxes[0].caption, u"ERROR");
        EXPECT_EQ(boxes[0].text, Util::utf8ToWide(text));
    }
}

TEST_F(FileDialogsTest, OpenDialogOptionsAndResults)
{
    // The last field holds the options the dialog starts with. FOS_DONTADDTORECENT has to be
    // cleared and FOS_PATHMUSTEXIST kept, so the code must change the existing options and not
    // replace them.
    FileDialogScript script{ { u"C:\\Docs\\a b.odt", u"/tmp/c.ods" }, "", FOS_DONTADDTORECENT | FOS_PATHMUSTEXIST };
    pushFileDialogScript(script);
    const std::vector<ChosenFile> chosen = showOpenDialog(nullptr, u"Open", FilterSpecs{ { u"All", u"*.*" } }, true);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].fileName, "a b.odt");
    EXPECT_EQ(chosen[0].fileUri, "file:///C:/Docs/a%20b.odt");
    EXPECT_EQ(chosen[1].fileName, "c.ods");
    const FileDialogRecord dialog = lastDialog();
    EXPECT_EQ(dialog.title, u"Open");
    EXPECT_EQ(dialog.options & FOS_DONTADDTORECENT, 0u);
    EXPECT_TRUE(dialog.options & FOS_ALLOWMULTISELECT);
    EXPECT_TRUE(dialog.options & FOS_PATHMUSTEXIST);

    // A script without files acts as a cancelled dialog, which yields an empty list.
    pushFileDialogScript(FileDialogScript{ {}, "", 0 });
    EXPECT_TRUE(showOpenDialog(nullptr, u"", {}, false).empty());
    EXPECT_EQ(lastDialog().options & FOS_ALLOWMULTISELECT, 0u);
}

TEST_F(FileDialogsTest, OpenRequestRoundTripsThroughTheOwnerWindow)
{
    // Provides the owner window, with a thread of its own on which the dialogs and callbacks run.
    HostWindowFixture main;
    pushFileDialogScript(FileDialogScript{}); // the first request is cancelled
    pushFileDialogScript(FileDialogScript{ { u"/tmp/z.odt" }, "", 0 });
    Answer cancelled;
    Answer chosen;
    const FileDialogFilter filters[] = { { "Text", "*.odt" } };
    // A nonzero result means the request was posted; the answer arrives later through the
    // callback.
    ASSERT_NE(requestFileOpenDialog("Pick", filters, 1, recordAnswer, &cancelled), 0);
    ASSERT_NE(requestFileOpenDialog(nullptr, nullptr, 0, recordAnswer, &chosen), 0);
    // Waits up to about two seconds. Requests are handled in order, so once the second is answered
    // the first has been too.
    for (int i = 0; i < 1000 && !answered(chosen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    std::lock_guard<std::mutex> lock1(cancelled.mutex);
    std::lock_guard<std::mutex> lock2(chosen.mutex);
    EXPECT_TRUE(cancelled.called);
    EXPECT_TRUE(cancelled.nullUri);
    // The callback has to run on the window's thread, not on the one that made the request.
    EXPECT_EQ(cancelled.thread, main.threadId());
    EXPECT_EQ(chosen.uri, "file:///tmp/z.odt");
    const std::vector<FileDialogRecord> records = fileDialogRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].title, u"Pick");
    EXPECT_EQ(records[0].filters.at(0).second, u"*.odt");
    EXPECT_EQ(records[0].owner, main.window());
}

// There is no host window here to post to, so the request returns 0 and the callback is not run.
TEST_F(FileDialogsTest, OpenRequestWithoutOwnerWindowIsNotPosted)
{
    Answer answer;
    EXPECT_EQ(requestFileOpenDialog("t", nullptr, 0, recordAnswer, &answer), 0);
    EXPECT_FALSE(answered(answer));
}

TEST_F(FileDialogsTest, ShowInFolderRecordsExistingFilesOnly)
{
    TempDirectory folder;
    // The space in the name makes the URI contain %20, so the file is found only if the URI is
    // decoded first.
    const std::string file = folder.write("a b.odt", "x");
    showInFolderCallback(fileUriOfPath(file).c_str());
    // A missing file, an empty string and null are ignored, which leaves the one record for the
    // existing file.
    showInFolderCallback(fileUriOfPath(folder / "missing.odt").c_str());
    showInFolderCallback("");
    showInFolderCallback(nullptr);
    const std::vector<std::u16string> shown = foldersShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(nativePath(shown[0]), file);
}

TEST_F(FileDialogsTest, StartsWithIsExactAndCaseSensitive)
{
    EXPECT_TRUE(startsWith(u"MSG x", u"MSG "));
    // A text equal to the prefix counts as a match, while one shorter than the prefix does not.
    EXPECT_TRUE(startsWith(u"MSG ", u"MSG "));
    EXPECT_FALSE(startsWith(u"MS", u"MSG "));
    EXPECT_FALSE(startsWith(u"msg x", u"MSG "));
}
