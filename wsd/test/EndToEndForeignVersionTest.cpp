// Another program writes the file of an open document with an unsaved edit,
// through the whole server: pages on its client socket, real kits on the
// stand-in office core, a real file. No save writes over that version untold:
// the user's save and the timed save are held back and the page is told; the
// page's answer decides ("keep mine" saves at once, "closedocument" reloads);
// and an end with nobody to answer keeps both versions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/Protocol.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/ForeignVersion.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
const std::string Conflict = "error: cmd=storage kind=documentconflict errordetail=";
const std::string SaveRefused = std::string("commandresult: { \"command\": \"save\", \"success\": false, \"result\": \"") +
                                ForeignVersion::SaveRefusedResult;
const std::string CopyTold = std::string("error: cmd=storage kind=") + ForeignVersion::CopyKind + " errordetail=";
const std::regex CopyName(R"(a \(changed elsewhere \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\)\.odt)");

/// Another program writes its version over the file, in place.
void otherProgramWrites(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

/// The content of every file in path's folder, by name: the document and whatever lies beside it.
std::map<std::string, std::string> folderOf(const std::string& path)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files[entry.path().filename().string()] = readAll(entry.path().string());
    return files;
}

/// True when the folder holds the document with mine and one copy beside it with theirs, named as a
/// conflict's copy, and nothing else (no temporary either).
::testing::AssertionResult keepsBoth(const std::string& path, const std::string& mine, const std::string& theirs)
{
    const std::map<std::string, std::string> files = folderOf(path);
    std::string listing;
    for (const auto& [name, content] : files)
        listing += "[" + name + "] " + content + '\n';
    if (files.size() != 2 || !files.contains("a.odt") || files.at("a.odt") != mine)
        return ::testing::AssertionFailure() << listing;
    const auto copy = std::find_if(files.begin(), files.end(), [](const auto& file) { return file.first != "a.odt"; });
    if (!std::regex_match(copy->first, CopyName) || copy->second != theirs)
        return ::testing::AssertionFailure() << listing;
    return ::testing::AssertionSuccess();
}

std::size_t countLogged(const LogCapture& capture, const std::string& text)
{
    std::size_t found = 0;
    for (const std::string& line : capture.lines())
        found += line.find(text) != std::string::npos;
    return found;
}

/// Whether the page heard the kit's result of a save that succeeded.
bool heardSaved(Page& page)
{
    for (const std::string& message : page.received())
        if (message.starts_with("unocommandresult:") && message.find(".uno:Save") != std::string::npos &&
            message.find("\"success\":true") != std::string::npos)
            return true;
    return false;
}
} // namespace

class EndToEndForeignVersionTest : public EndToEndTest
{
protected:
    /// A loaded page with one typed character not saved yet; timed saves only when asked for.
    std::unique_ptr<Page> openEdited(const std::string& url, char typed, bool timedSaves = false)
    {
        std::unique_ptr<Page> page;
        {
            // Read when the broker is made, during admission.
            ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", timedSaves ? nullptr : "1");
            page = openLoadedPage(url);
        }
        page->send("key type=input char=" + std::to_string(int(typed)) + " key=0");
        EXPECT_FALSE(page->await("statechanged: .uno:ModifiedStatus=true").empty());
        return page;
    }

    static std::string pathOf(const std::string& url) { return Poco::URI(url).getPath(); }

    /// A page whose save of its typed character is held back: another program wrote the file meanwhile.
    std::unique_ptr<Page> openEditedAndHeld(const std::string& url, char typed)
    {
        auto page = openEdited(url, typed);
        otherProgramWrites(pathOf(url), "Theirs");
        page->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
        EXPECT_FALSE(page->await(Conflict).empty()) << page->describe();
        EXPECT_FALSE(page->await(SaveRefused).empty()) << page->describe();
        return page;
    }
};

// The user saves after another program wrote the file: the save is held back.
// The file keeps the other program's bytes, and the page is told of the
// conflict and that the save failed: no success, no new time, no copy.
TEST_F(EndToEndForeignVersionTest, UsersSaveIsHeldBackAndTold)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEditedAndHeld(url, 'x');
    // After a round trip through the kit, whatever a save sent to it would have answered is in.
    EXPECT_EQ("xHello", documentText(*page));
    EXPECT_FALSE(heardSaved(*page)) << page->describe();
    EXPECT_EQ(1u, page->count("lastmodtime: "));
    EXPECT_EQ((std::map<std::string, std::string>{{"a.odt", "Theirs"}}), folderOf(pathOf(url)));
}

// The timer's save meets another program's version: held back, and the page
// is told once; the timer's later passes hold it back without a word.
TEST_F(EndToEndForeignVersionTest, TimedSaveIsHeldBackAndToldOnce)
{
    const std::string url = writeDocument("a.odt", "Hello");
    LogCapture capture("debug");
    auto page = openLoadedPage(url);
    otherProgramWrites(pathOf(url), "Theirs");
    page->send("key type=input char=121 key=0");
    EXPECT_FALSE(page->await(Conflict).empty()) << page->describe();
    const std::string held = "Not saving docKey [" + docKey(url) + "]: the conflict with the version on disk is unanswered";
    // Two more passes of the timer (a second apart) after the conflict was told.
    EXPECT_TRUE(waitFor([&] { return countLogged(capture, held) >= 2; })) << page->describe();
    EXPECT_EQ("yHello", documentText(*page));
    EXPECT_EQ(1u, page->count("error: cmd=storage kind=documentconflict"));
    EXPECT_FALSE(heardSaved(*page));
    EXPECT_EQ(1u, page->count("lastmodtime: "));
    EXPECT_EQ("Theirs", savedContent(url));
}

// The page answers the conflict with "keep mine": the user's version is
// written at once over the other program's, and the page hears it saved.
TEST_F(EndToEndForeignVersionTest, KeepMineWritesTheUsersVersionAtOnce)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEditedAndHeld(url, 'k');
    page->send("savetostorage");
    EXPECT_TRUE(waitFor([&] { return heardSaved(*page); })) << page->describe();
    EXPECT_EQ((std::map<std::string, std::string>{{"a.odt", "kHello"}}), folderOf(pathOf(url)));
}

// The page answers the conflict with "closedocument": every view is closed
// to reload, the user's edit is dropped by the user's word, and a page that
// opens the document again loads the other program's version.
TEST_F(EndToEndForeignVersionTest, CloseDocumentReloadsTheOtherProgramsVersion)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEditedAndHeld(url, 'r');
    page->send("closedocument");
    EXPECT_FALSE(page->await("close: documentconflict").empty()) << page->describe();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ((std::map<std::string, std::string>{{"a.odt", "Theirs"}}), folderOf(pathOf(url)));
    auto again = openLoadedPage(url, 2);
    EXPECT_EQ("Theirs", documentText(*again));
}

// The page's window closes with the edit unsaved after another program wrote
// the file: nobody is left to answer, and both versions are kept: the other
// program's beside the file under a new name, logged, and the user's under
// the file's own name.
TEST_F(EndToEndForeignVersionTest, WindowClosedKeepsBothVersions)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEdited(url, 'w');
    otherProgramWrites(pathOf(url), "Theirs");
    LogCapture capture("warning");
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_TRUE(keepsBoth(pathOf(url), "wHello", "Theirs"));
    EXPECT_TRUE(capture.contains("] that another program wrote as [" +
                                 std::filesystem::path(pathOf(url)).parent_path().string() + "/a (changed elsewhere "));
}

namespace
{
const char* const FolderVariable = "TARNWICK_TEST_FOREIGN_VERSION_FOLDER";

/// In the death test's child: the page, open with an unsaved edit over a file another program wrote.
std::unique_ptr<Page>& openPageInChild()
{
    static std::unique_ptr<Page> page;
    return page;
}

void editThenOtherProgramWrites()
{
    const std::string path = std::string(std::getenv(FolderVariable)) + "/a.odt";
    openPageInChild() = openLoadedPage("file://" + path);
    openPageInChild()->send("key type=input char=122 key=0");
    if (openPageInChild()->await("statechanged: .uno:ModifiedStatus=true").empty())
        std::_Exit(93);
    otherProgramWrites(path, "Theirs");
}

/// What the page heard of the copy by the time the server ends the process.
void reportCopyTold()
{
    for (const std::string& message : openPageInChild()->received())
        if (message.starts_with(CopyTold))
            std::fprintf(stderr, "heard: %s\n", message.c_str());
}
} // namespace

// The program shuts down with the page open, its edit unsaved, after another
// program wrote the file: both versions are kept, and the page, still open,
// is told the copy's name.
TEST(EndToEndForeignVersionDeathTest, ShutdownWithThePageOpenKeepsBothVersions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test anew up to its death: it takes the folder the parent made and reads.
    std::unique_ptr<TempDirectory> folder;
    if (!std::getenv(FolderVariable))
    {
        folder = std::make_unique<TempDirectory>();
        folder->write("a.odt", "Hello");
        ::setenv(FolderVariable, folder->path().c_str(), 1);
    }
    EXPECT_EXIT(runUntilShutdown({}, editThenOtherProgramWrites, reportCopyTold), testing::ExitedWithCode(0),
                "heard: error: cmd=storage kind=conflictcopy errordetail=a%20%28changed%20elsewhere%20");
    ::unsetenv(FolderVariable);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(keepsBoth(folder->path() + "/a.odt", "zHello", "Theirs"));
}
