// Another program writes the file of an open document with an unsaved edit,
// through the whole server: pages on its client socket, real kits on the
// stand-in office core, a real file. No save writes over that version untold:
// the user's save and the timed save are held back and the page is told; the
// page's answer decides ("keep mine" saves at once, "closedocument" reloads);
// and an end with nobody to answer keeps both versions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include "common/DataFolder.hpp"
#include "common/FileNames.hpp"
#include "common/NewNameCopy.hpp"
#include "common/Protocol.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/FuseMount.hpp"
#include "common/test/LogCapture.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "platform/fileurl/test/HostileNames.hpp"
#include "wsd/ForeignVersion.hpp"
#include "wsd/test/ConflictCopyName.hpp"
#include "wsd/test/DocumentFolder.hpp"
#include "wsd/test/EndToEndFixture.hpp"
#include "wsd/test/NamesWithoutExtension.hpp"

namespace
{
const std::string Conflict = "error: cmd=storage kind=documentconflict errordetail=";
const std::string SaveRefused = std::string("commandresult: { \"command\": \"save\", \"success\": false, \"result\": \"") +
                                ForeignVersion::SaveRefusedResult;
const std::string CopyTold = std::string("error: cmd=storage kind=") + ForeignVersion::CopyKind + " errordetail=";
const std::string UsersCopyTold =
    std::string("error: cmd=storage kind=") + ForeignVersion::UsersCopyKind + " errordetail=";
const std::string EditsLostTold = std::string("error: cmd=storage kind=") + ForeignVersion::EditsLostKind;

/// The file system answers link(2), and renameat2's no-replace, as the seam says, for the scope's life.
class FileSystemSeams
{
public:
    explicit FileSystemSeams(int linkFailure, int renameNoReplaceFailure = 0)
    {
        FileUtil::Testing::setLinkFailure(linkFailure);
        FileUtil::Testing::setRenameNoReplaceFailure(renameNoReplaceFailure);
    }
    ~FileSystemSeams()
    {
        FileUtil::Testing::setLinkFailure(0);
        FileUtil::Testing::setRenameNoReplaceFailure(0);
        FileUtil::Testing::setCopyReadHook(nullptr);
        FileUtil::Testing::setCreateFailure(nullptr);
    }
    FileSystemSeams(const FileSystemSeams&) = delete;
    FileSystemSeams& operator=(const FileSystemSeams&) = delete;
};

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

std::string listingOf(const std::map<std::string, std::string>& files)
{
    std::string listing;
    for (const auto& [name, content] : files)
        listing += "[" + name + "] " + content + '\n';
    return listing;
}

/// True when the folder holds path's file with named's content and one copy beside it, of the kind
/// isCopyOf tells, with copied's, and nothing else (no temporary either).
::testing::AssertionResult keepsFileAndCopy(const std::string& path, const std::string& named,
                                            const std::string& copied,
                                            bool (*isCopyOf)(const std::string&, const std::string&))
{
    const std::string name = std::filesystem::path(path).filename().string();
    const std::map<std::string, std::string> files = folderOf(path);
    if (files.size() != 2 || !files.contains(name) || files.at(name) != named)
        return ::testing::AssertionFailure() << listingOf(files);
    const auto copy = std::find_if(files.begin(), files.end(), [&](const auto& file) { return file.first != name; });
    if (!isCopyOf(copy->first, name) || copy->second != copied)
        return ::testing::AssertionFailure() << listingOf(files);
    return ::testing::AssertionSuccess();
}

/// The user's version keeps the file's name, and the other program's lies beside it as a conflict's copy.
::testing::AssertionResult keepsBoth(const std::string& path, const std::string& mine, const std::string& theirs)
{
    return keepsFileAndCopy(path, mine, theirs, DocumentFolder::isConflictCopyOf);
}

/// The other program's version keeps the file's name, and the user's lies beside it under a name of its own
/// (with the extension the kit's save-as adds on its retry, for a name without one).
::testing::AssertionResult keepsMineApart(const std::string& path, const std::string& mine, const std::string& theirs)
{
    return keepsFileAndCopy(path, theirs, mine, DocumentFolder::isUsersCopyOrRetryOf);
}

/// The files of the data folder's kept versions, by name.
std::map<std::string, std::string> keptInDataFolder()
{
    const std::filesystem::path folder = std::filesystem::path(getDataFolderPath().toString()) / "Kept versions";
    std::map<std::string, std::string> files;
    if (std::filesystem::exists(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files[entry.path().filename().string()] = readAll(entry.path().string());
    return files;
}

/// What the data folder's kept versions hold that they did not before.
std::map<std::string, std::string> keptSince(const std::map<std::string, std::string>& before)
{
    std::map<std::string, std::string> added;
    for (const auto& [name, content] : keptInDataFolder())
        if (!before.contains(name))
            added[name] = content;
    return added;
}

/// The log names the very file kept, for each file left beside the document at path.
void expectLogNamesEachKept(const LogCapture& capture, const std::string& path, const std::string& name)
{
    const std::string folder = std::filesystem::path(path).parent_path().string() + '/';
    for (const auto& [file, content] : folderOf(path))
    {
        if (file == name)
            continue;
        EXPECT_TRUE(capture.contains("with its edits as [" + folder + file + ']'))
            << file << '\n' << capture.linesWith("with its edits");
    }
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

/// Whether a name is that of a user's version kept apart without an extension.
bool isBareUsersCopy(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    return name.find(" (not saved over a newer version ") != std::string::npos &&
           FileUtil::extractFileExtension(name).empty();
}

/// The core cannot write a user's version under a name without an extension, as a core that needs one:
/// its rename onto such a name fails, for the scope's life.
class CoreRefusesBareNames
{
public:
    CoreRefusesBareNames()
    {
        testingOf(getSharedOffice().get())
            ->refuseRenames([](const std::string& path) { return isBareUsersCopy(path) ? EACCES : 0; });
    }
    ~CoreRefusesBareNames() { testingOf(getSharedOffice().get())->refuseRenames(nullptr); }
    CoreRefusesBareNames(const CoreRefusesBareNames&) = delete;
    CoreRefusesBareNames& operator=(const CoreRefusesBareNames&) = delete;
};

/// What is kept is named as of one second, for the scope's life: ends meet in it.
class KeptAsOf
{
public:
    explicit KeptAsOf(std::time_t at) { ForeignVersion::Testing::setNow(at); }
    ~KeptAsOf() { ForeignVersion::Testing::setNow(0); }
    KeptAsOf(const KeptAsOf&) = delete;
    KeptAsOf& operator=(const KeptAsOf&) = delete;
};

/// The content of every file in folder, by name.
std::map<std::string, std::string> filesIn(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = readAll(entry.path().string());
    return files;
}

/// The files the log says the user's versions were kept in, in order.
std::vector<std::string> keptAsLogged(const LogCapture& capture)
{
    static const std::string Kept = "with its edits as [";
    std::vector<std::string> kept;
    for (const std::string& line : capture.lines())
        if (const std::size_t at = line.find(Kept); at != std::string::npos)
            kept.push_back(line.substr(at + Kept.size(), line.find("]; the version another", at) - at - Kept.size()));
    return kept;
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

// Only a loaded view that may change the document answers the conflict: one
// in view mode, or one still refused for the password to open, asks to keep
// its version or to close the document too, and the other program's version
// stays while the editor's document goes on.
TEST_F(EndToEndForeignVersionTest, AViewThatMayNotEditCannotAnswerTheConflict)
{
    for (const bool refused : {false, true})
    {
        SCOPED_TRACE(refused ? "refused for the password" : "in view mode");
        const std::string folder = refused ? "refused/" : "viewmode/";
        const std::string url = writeDocument(folder + "a.odt", refused ? "%%password: pw\nHello" : "Hello");
        std::unique_ptr<Page> page;
        {
            ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", "1");
            page = std::make_unique<Page>(url, 1);
            ASSERT_FALSE(page->await("commandresult: { \"command\": \"load\"").empty()) << page->describe();
        }
        page->send("load url=" + url + (refused ? " password=pw" : ""));
        ASSERT_FALSE(page->await("loaded: ").empty()) << page->describe();
        page->send("key type=input char=118 key=0");
        otherProgramWrites(pathOf(url), "Theirs");
        page->send("save dontTerminateEdit=0 dontSaveIfUnmodified=0");
        ASSERT_FALSE(page->await(Conflict).empty()) << page->describe();

        auto viewer = openPage(url, 2);
        if (refused)
            ASSERT_FALSE(viewer->await("error: cmd=load kind=passwordrequired").empty()) << viewer->describe();
        else
        {
            ASSERT_FALSE(viewer->await("loaded: ").empty()) << viewer->describe();
            viewer->send("setviewreadonly value=true");
        }
        viewer->send("savetostorage");
        viewer->send("closedocument");
        // The broker takes the viewer's lines in order, and what it sent the kit for them comes before the
        // editor's round trip.
        viewer->send("status");
        EXPECT_FALSE(viewer->await(refused ? "error: cmd=status" : "status: ").empty()) << viewer->describe();
        EXPECT_EQ("vHello", documentText(*page));
        EXPECT_FALSE(heardSaved(*viewer)) << viewer->describe();
        EXPECT_FALSE(page->ended()) << page->describe();
        EXPECT_EQ("Theirs", savedContent(url));
        // The editor still may.
        page->send("savetostorage");
        EXPECT_TRUE(waitFor([&] { return heardSaved(*page); })) << page->describe();
        EXPECT_EQ(refused ? "%%password: pw\nvHello" : "vHello", savedContent(url));
        page->close();
        viewer->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    }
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

// The file system refuses hard links, as cloud and network mounts, vfat and
// exfat do: the window's close still keeps both versions, named another
// exclusive way (a rename that replaces nothing, else a name created anew).
TEST_F(EndToEndForeignVersionTest, WindowClosedWithoutHardLinksKeepsBothVersions)
{
    struct Case
    {
        const char* folder;
        int linkFailure;
        int renameNoReplaceFailure;
    };
    const Case cases[] = {
        {"nolink", EPERM, 0},
        {"nolink-nonoreplace", EPERM, EINVAL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const std::string url = writeDocument(std::string(c.folder) + "/a.odt", "Hello");
        auto page = openEdited(url, 'n');
        otherProgramWrites(pathOf(url), "Theirs");
        FileSystemSeams seams(c.linkFailure, c.renameNoReplaceFailure);
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_TRUE(keepsBoth(pathOf(url), "nHello", "Theirs"));
    }
}

// The window closes while the other program is still writing the file: each
// copy sees the file change as it is read, until the other program is done.
// The end waits for the file to be still, then keeps both versions, the other
// program's as it finished it.
TEST_F(EndToEndForeignVersionTest, WindowClosedWhileTheOtherProgramWritesKeepsBothVersions)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openEdited(url, 's');
    otherProgramWrites(pathOf(url), "Theirs");
    LogCapture capture("information");
    FileSystemSeams seams(0);
    // The other program writes on during the first five copies: the first try's three and two more.
    int written = 0;
    FileUtil::Testing::setCopyReadHook(
        [&](const std::string& path)
        {
            if (written < 5)
                otherProgramWrites(path, "Theirs, part " + std::to_string(++written));
        });
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ(5, written);
    EXPECT_TRUE(keepsBoth(pathOf(url), "sHello", "Theirs, part 5"));
    EXPECT_TRUE(capture.contains("is being written by another program"));
}

// The user only read: keys that the broker counts as possible edits while the
// core reports the document unmodified. The window's close after another
// program wrote the file writes nothing and makes no copy: that version keeps
// the file, as if the document had never been opened.
TEST_F(EndToEndForeignVersionTest, ReadingOnlyThenClosingLeavesTheOtherVersionAlone)
{
    const std::string url = writeDocument("a.odt", "Hello");
    auto page = openLoadedPage(url);
    // Backspace at the start of the text, an arrow key, select-all.
    page->send("key type=input char=8 key=1283");
    page->send("key type=input char=0 key=1026");
    EXPECT_EQ("Hello", documentText(*page));
    otherProgramWrites(pathOf(url), "Theirs");
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ((std::map<std::string, std::string>{{"a.odt", "Theirs"}}), folderOf(pathOf(url)));
}

// The document lies on a FUSE mount that differs from the disk only in what
// it refuses, as cloud and network mounts do: one that has no hard links
// keeps both versions when the window closes; one whose folder takes no new
// file (neither the copy nor the core's own save can be made there) keeps the
// other program's version in the file and the user's in the data folder.
TEST_F(EndToEndForeignVersionTest, WindowClosedOnAMountThatRefusesKeepsBothVersions)
{
    for (const FuseMount::Refuse refuse : {FuseMount::Refuse::Link, FuseMount::Refuse::Create})
    {
        const bool noLinks = refuse == FuseMount::Refuse::Link;
        SCOPED_TRACE(noLinks ? "no hard links" : "no new names");
        FuseMount mount(refuse);
        if (!mount.mounted())
        {
            if (!FuseMount::deviceAvailable())
                GTEST_SKIP() << mount.error();
            FAIL() << mount.error();
        }
        const std::string path = mount.path() + "/a.odt";
        // Made on the disk: a mount that takes no new name takes no new document either.
        std::ofstream(mount.backing() + "/a.odt", std::ios::binary) << "Hello";
        const std::string url = "file://" + path;
        auto page = openEdited(url, 'f');
        otherProgramWrites(path, "Theirs");
        const std::map<std::string, std::string> before = keptInDataFolder();
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        if (noLinks)
        {
            EXPECT_TRUE(keepsBoth(path, "fHello", "Theirs"));
            continue;
        }
        EXPECT_EQ((std::map<std::string, std::string>{{"a.odt", "Theirs"}}), folderOf(path));
        const std::map<std::string, std::string> kept = keptSince(before);
        ASSERT_EQ(1u, kept.size()) << listingOf(kept);
        EXPECT_TRUE(isUsersCopyName(kept.begin()->first, "a", ".odt")) << listingOf(kept);
        EXPECT_EQ("fHello", kept.begin()->second);
    }
}

/// The names of the document: a plain one and those that URLs made of paths have broken.
const std::vector<std::string>& documentNames()
{
    static const std::vector<std::string> names = []
    {
        std::vector<std::string> all{"a.odt"};
        all.insert(all.end(), Testing::hostileNames().begin(), Testing::hostileNames().end());
        return all;
    }();
    return names;
}

class EndToEndNamedDocumentTest : public EndToEndForeignVersionTest,
                                  public ::testing::WithParamInterface<std::size_t>
{
protected:
    static const std::string& name() { return documentNames()[GetParam()]; }
    /// A folder of the case's own, so that each case's listing is its own.
    static std::string folder(const char* place) { return place + std::to_string(GetParam()) + '/'; }
};

// The other program's version cannot be copied beside the file (the disk
// fails the copy): the user's version is kept beside it under a name of its
// own, and the other program's keeps the file. Where the folder will not take
// that either (the kit's save-as fails there), it goes to the data folder.
// Whatever the document's name, it is kept under the very name the broker
// reserved and logged, and nothing else is left in either folder.
TEST_P(EndToEndNamedDocumentTest, NoCopyOfTheOtherVersionKeepsTheUsersApart)
{
    {
        SCOPED_TRACE("beside the file");
        const std::string url = writeDocument(folder("beside") + name(), "Hello");
        auto page = openEdited(url, 'b');
        otherProgramWrites(pathOf(url), "Theirs");
        LogCapture capture("warning");
        FileSystemSeams seams(EIO);
        const std::map<std::string, std::string> before = keptInDataFolder();
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_TRUE(keepsMineApart(pathOf(url), "bHello", "Theirs"));
        EXPECT_EQ(0u, keptSince(before).size()) << listingOf(keptSince(before));
        expectLogNamesEachKept(capture, pathOf(url), name());
    }
    {
        SCOPED_TRACE("in the data folder");
        const std::string url = writeDocument(folder("data") + name(), "Hello");
        auto page = openEdited(url, 'd');
        otherProgramWrites(pathOf(url), "Theirs");
        FileSystemSeams seams(EIO);
        core().failNext("saveAs", "The folder takes no new file");
        const std::map<std::string, std::string> before = keptInDataFolder();
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_EQ((std::map<std::string, std::string>{{name(), "Theirs"}}), folderOf(pathOf(url)));
        const std::map<std::string, std::string> kept = keptSince(before);
        ASSERT_EQ(1u, kept.size()) << listingOf(kept);
        EXPECT_TRUE(DocumentFolder::isUsersCopyOf(kept.begin()->first, name())) << listingOf(kept);
        EXPECT_EQ("dHello", kept.begin()->second);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, EndToEndNamedDocumentTest, ::testing::Range<std::size_t>(0, documentNames().size()));

class EndToEndNameWithoutExtensionTest : public EndToEndForeignVersionTest,
                                          public ::testing::WithParamInterface<std::size_t>
{
protected:
    static const std::string& name() { return Testing::namesWithoutExtension()[GetParam()]; }
};

// A document named without an extension whose other program's version cannot
// be copied, and whose first save-as under the name reserved fails (the disk
// full for a moment): the kit saves the user's version under that name with
// the type's extension. That file is what the log names, it holds the edit,
// and nothing else is left: no empty name, nothing in the data folder.
TEST_P(EndToEndNameWithoutExtensionTest, ARetriedSaveAsKeepsAndTellsTheFileWritten)
{
    const std::string url = writeDocument("bare" + std::to_string(GetParam()) + '/' + name(), "Hello");
    auto page = openEdited(url, 'r');
    otherProgramWrites(pathOf(url), "Theirs");
    LogCapture capture("warning");
    FileSystemSeams seams(EIO);
    core().failNext("saveAs", "The disk is full for a moment");
    const std::map<std::string, std::string> before = keptInDataFolder();
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_TRUE(keepsMineApart(pathOf(url), "rHello", "Theirs"));
    EXPECT_EQ(0u, keptSince(before).size()) << listingOf(keptSince(before));
    expectLogNamesEachKept(capture, pathOf(url), name());
}

INSTANTIATE_TEST_SUITE_P(Names, EndToEndNameWithoutExtensionTest,
                         ::testing::Range<std::size_t>(0, Testing::namesWithoutExtension().size()));

// The kit's retry would write over a file that bears the reserved name with
// the type's extension: such a name counts as taken, and the next is reserved.
// Every earlier user's version of the next minute stays as it was.
TEST_F(EndToEndForeignVersionTest, ARetryNeverWritesOverAnEarlierKeptVersion)
{
    const std::string url = writeDocument("earlier/notes", "Hello");
    const std::string folder = std::filesystem::path(pathOf(url)).parent_path().string() + '/';
    std::map<std::string, std::string> earlier;
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now; second < now + 60; ++second)
    {
        std::tm local{};
        ::localtime_r(&second, &local);
        const std::string name = ForeignVersion::usersCopyName("notes", local, 1) + ".odt";
        earlier[name] = "Earlier " + std::to_string(second);
        std::ofstream(folder + name) << earlier[name];
    }
    auto page = openEdited(url, 'e');
    otherProgramWrites(pathOf(url), "Theirs");
    FileSystemSeams seams(EIO);
    core().failNext("saveAs", "The disk is full for a moment");
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    std::map<std::string, std::string> files = folderOf(pathOf(url));
    for (const auto& [name, content] : earlier)
    {
        EXPECT_EQ(content, files[name]) << name;
        files.erase(name);
    }
    // The document, and the user's version under a name of its own.
    ASSERT_EQ(2u, files.size()) << listingOf(files);
    files.erase("notes");
    EXPECT_TRUE(DocumentFolder::isUsersCopyOrRetryOf(files.begin()->first, "notes")) << listingOf(files);
    EXPECT_EQ("eHello", files.begin()->second);
}

// The broker's pass throws, pass after pass, while its end waits for the other
// program to finish writing the file: the pass guard ends the broker, and the
// end is finished still. The edits are told lost, the log says so, and nothing
// is left beside the file.
TEST_F(EndToEndForeignVersionTest, ABrokerEndedByItsPassGuardStillFinishesItsEnd)
{
    const std::string url = writeDocument("guard/notes", "Hello");
    auto page = openEdited(url, 'g');
    otherProgramWrites(pathOf(url), "Theirs");
    FileSystemSeams seams(0);
    std::atomic<int> written{0};
    FileUtil::Testing::setCopyReadHook([&](const std::string& path)
                                       { otherProgramWrites(path, "Theirs, part " + std::to_string(++written)); });
    {
        // Once the end waits for a still file, every pass throws. The broker goes on its own thread.
        const std::shared_ptr<DocumentBroker> broker = registered(url);
        ASSERT_TRUE(broker);
        onBroker(broker,
                 [&broker, &written]
                 {
                     broker->setPassHook(
                         [&written]
                         {
                             if (written > 0)
                                 throw std::runtime_error("pass thrown");
                         });
                 });
    }
    LogCapture capture("warning");
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    FileUtil::Testing::setCopyReadHook(nullptr);
    EXPECT_TRUE(capture.contains("failed passes in a row")) << capture.linesWith("pass");
    EXPECT_EQ(1u, countLogged(capture, "The edits of docKey [")) << capture.linesWith("docKey");
    EXPECT_EQ((std::map<std::string, std::string>{{"notes", "Theirs, part " + std::to_string(written.load())}}),
              folderOf(pathOf(url)));
}

// A '%' in the name while the other program never stops writing: the wait for a still file ends
// at the saving time-out, and the user's version is kept apart beside the file; the broker ends.
TEST_F(EndToEndForeignVersionTest, PercentNameWhileTheOtherProgramKeepsWritingKeepsTheUsersVersionApart)
{
    const std::string url = writeDocument("Budget 100%.odt", "Hello");
    auto page = openEdited(url, 'p');
    otherProgramWrites(pathOf(url), "Theirs");
    FileSystemSeams seams(0);
    std::atomic<int> written{0};
    FileUtil::Testing::setCopyReadHook([&](const std::string& path)
                                       { otherProgramWrites(path, "Theirs, part " + std::to_string(++written)); });
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    FileUtil::Testing::setCopyReadHook(nullptr);
    EXPECT_TRUE(keepsMineApart(pathOf(url), "pHello", "Theirs, part " + std::to_string(written.load())));
}

// A step of the end that throws is that step failed: the copy of the other program's version
// throws, and the user's version is kept apart beside the file; reserving a name beside the file
// throws, and it is kept in the data folder. The end finishes, and nothing else is left.
TEST_F(EndToEndForeignVersionTest, AStepThatThrowsGoesOnToTheNextPlace)
{
    {
        SCOPED_TRACE("the copy throws");
        const std::string url = writeDocument("copythrows/up 15% now.odt", "Hello");
        auto page = openEdited(url, 'c');
        otherProgramWrites(pathOf(url), "Theirs");
        FileSystemSeams seams(0);
        FileUtil::Testing::setCopyReadHook([](const std::string&) { throw std::runtime_error("copy thrown"); });
        const std::map<std::string, std::string> before = keptInDataFolder();
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_TRUE(keepsMineApart(pathOf(url), "cHello", "Theirs"));
        EXPECT_EQ(0u, keptSince(before).size()) << listingOf(keptSince(before));
    }
    {
        SCOPED_TRACE("reserving beside the file throws");
        const std::string url = writeDocument("namethrows/a%41b.odt", "Hello");
        const std::string folder = std::filesystem::path(pathOf(url)).parent_path().string() + '/';
        auto page = openEdited(url, 'n');
        otherProgramWrites(pathOf(url), "Theirs");
        FileSystemSeams seams(EIO);
        FileUtil::Testing::setCreateFailure(
            [folder](const std::string& path)
            {
                if (path.starts_with(folder) && path.find(" (not saved over") != std::string::npos)
                    throw std::runtime_error("name thrown");
                return 0;
            });
        const std::map<std::string, std::string> before = keptInDataFolder();
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_EQ((std::map<std::string, std::string>{{"a%41b.odt", "Theirs"}}), folderOf(pathOf(url)));
        const std::map<std::string, std::string> kept = keptSince(before);
        ASSERT_EQ(1u, kept.size()) << listingOf(kept);
        EXPECT_TRUE(DocumentFolder::isUsersCopyOf(kept.begin()->first, "a%41b.odt")) << listingOf(kept);
        EXPECT_EQ("nHello", kept.begin()->second);
    }
}

// The page saves the document as another file, and its window closes while the kit is still busy
// with that; another program had changed the file, its version cannot be copied, and the core cannot
// write a name without an extension. The end's save-as goes through the same view after the page's,
// and the page's answer, written or failed, is not the end's: the end tells once the file the kit
// wrote for it, which holds the edit, and nothing else is left beside the file or in the data folder.
TEST_F(EndToEndForeignVersionTest, APagesOwnSaveAsAnsweredWhileTheEndWaitsIsNotTheEnds)
{
    for (const bool pageSaveFails : {false, true})
    {
        SCOPED_TRACE(pageSaveFails ? "the page's save-as fails" : "the page's save-as is written");
        const std::string place = pageSaveFails ? "pagefails" : "pagesaves";
        const std::string url = writeDocument(place + "/notes", "Hello");
        const std::filesystem::path other =
            std::filesystem::path(pathOf(url)).parent_path().parent_path() / (place + " other");
        std::filesystem::create_directories(other);
        auto page = openEdited(url, 'm');
        otherProgramWrites(pathOf(url), "Theirs");
        LogCapture capture("information");
        FileSystemSeams seams(EIO);
        CoreRefusesBareNames bareRefused;
        if (pageSaveFails)
            core().failNext("saveAs", "The disk is full for a moment");
        const std::map<std::string, std::string> before = keptInDataFolder();
        {
            KitLoopHold hold;
            ASSERT_TRUE(hold.held);
            page->send("saveas url=" + Platform::fileUrlOfPath((other / "mine.odt").string()));
            page->close();
            // The end sent its own save-as, after the page's.
            EXPECT_TRUE(waitFor([&]
                                { return capture.contains("Saving the version of docKey [" + docKey(url) + "] as ["); }))
                << capture.linesWith("docKey");
        }
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_TRUE(keepsMineApart(pathOf(url), "mHello", "Theirs"));
        EXPECT_EQ(0u, keptSince(before).size()) << listingOf(keptSince(before));
        const std::vector<std::string> kept = keptAsLogged(capture);
        ASSERT_EQ(1u, kept.size()) << capture.linesWith("with its edits");
        EXPECT_EQ("mHello", readAll(kept[0]));
        expectLogNamesEachKept(capture, pathOf(url), "notes");
        const std::map<std::string, std::string> written =
            pageSaveFails ? std::map<std::string, std::string>() : std::map<std::string, std::string>{{"mine.odt", "mHello"}};
        EXPECT_EQ(written, filesIn(other));
    }
}

// Two documents whose names differ by the extension that the kit's retry adds ("notes" and
// "notes.odt"), another program's version of each that cannot be copied, a core that cannot write a
// name without an extension, and both windows closed in the same second while the kit is busy: the
// name reserved for "notes" reserves the name its retry writes. Each user's version is kept in a file
// of its own and told once, beside the files in one folder, or in the data folder from two folders
// that take no new name.
TEST_F(EndToEndForeignVersionTest, TwoEndsWhoseNamesDifferByTheRetrysExtensionKeepEachVersionApart)
{
    struct Case
    {
        const char* name;
        const char* bare;
        const char* extended;
        bool inDataFolder;
    };
    const Case cases[] = {
        {"one folder", "pair/notes", "pair/notes.odt", false},
        {"two folders into the data folder", "pairA/notes", "pairB/notes.odt", true},
    };
    // A second of its own for each case, long past: no earlier version of the data folder bears it.
    std::time_t at = 946'684'800;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string bareUrl = writeDocument(c.bare, "Hello");
        const std::string extendedUrl = writeDocument(c.extended, "Hello");
        auto barePage = openEdited(bareUrl, 'a');
        auto extendedPage = openEdited(extendedUrl, 'b');
        otherProgramWrites(pathOf(bareUrl), "Theirs a");
        otherProgramWrites(pathOf(extendedUrl), "Theirs b");
        LogCapture capture("information");
        FileSystemSeams seams(EIO);
        if (c.inDataFolder)
        {
            const std::string folders[] = {std::filesystem::path(pathOf(bareUrl)).parent_path().string() + '/',
                                           std::filesystem::path(pathOf(extendedUrl)).parent_path().string() + '/'};
            FileUtil::Testing::setCreateFailure(
                [folders](const std::string& path)
                {
                    for (const std::string& folder : folders)
                        if (path.starts_with(folder) && path.rfind('/') + 1 == folder.size())
                            return EACCES;
                    return 0;
                });
        }
        CoreRefusesBareNames bareRefused;
        KeptAsOf sameSecond(at += 60);
        const std::map<std::string, std::string> before = keptInDataFolder();
        {
            KitLoopHold hold;
            ASSERT_TRUE(hold.held);
            // "notes" reserves first: the name its retry writes is the one "notes.odt" would take.
            for (const auto& [page, url] : {std::pair{barePage.get(), bareUrl}, std::pair{extendedPage.get(), extendedUrl}})
            {
                page->close();
                EXPECT_TRUE(waitFor(
                    [&] { return capture.contains("Saving the version of docKey [" + docKey(url) + "] as ["); }))
                    << capture.linesWith("docKey");
            }
        }
        EXPECT_TRUE(waitFor([&] { return !registered(bareUrl) && !registered(extendedUrl); },
                            MIRLWSD::PrisonerPoll.get()));
        const std::vector<std::string> kept = keptAsLogged(capture);
        ASSERT_EQ(2u, kept.size()) << capture.linesWith("with its edits");
        EXPECT_NE(kept[0], kept[1]);
        std::map<std::string, std::string> expected;
        for (const std::string& path : kept)
            expected[path] = readAll(path);
        EXPECT_EQ((std::set<std::string>{"aHello", "bHello"}),
                  (std::set<std::string>{expected.begin()->second, std::next(expected.begin())->second}))
            << listingOf(expected);
        // Nothing else: the documents keep the other program's versions, and no empty name is left.
        std::map<std::string, std::string> found = c.inDataFolder ? keptSince(before) : folderOf(pathOf(bareUrl));
        const std::string prefix = c.inDataFolder ? getDataFolderPath().toString() + "Kept versions/"
                                                  : std::filesystem::path(pathOf(bareUrl)).parent_path().string() + '/';
        std::map<std::string, std::string> listed;
        for (const auto& [name, content] : found)
            listed[prefix + name] = content;
        if (!c.inDataFolder)
        {
            expected[pathOf(bareUrl)] = "Theirs a";
            expected[pathOf(extendedUrl)] = "Theirs b";
        }
        else
        {
            EXPECT_EQ((std::map<std::string, std::string>{{"notes", "Theirs a"}}), folderOf(pathOf(bareUrl)));
            EXPECT_EQ((std::map<std::string, std::string>{{"notes.odt", "Theirs b"}}), folderOf(pathOf(extendedUrl)));
        }
        EXPECT_EQ(expected, listed) << listingOf(listed);
    }
}

namespace
{
const char* const FolderVariable = "TARNWICK_TEST_FOREIGN_VERSION_FOLDER";
/// The document's path in that folder, when it is not "a.odt".
const char* const DocumentVariable = "TARNWICK_TEST_FOREIGN_VERSION_DOCUMENT";

std::string documentInChild()
{
    const char* document = std::getenv(DocumentVariable);
    return std::string(std::getenv(FolderVariable)) + '/' + (document ? document : "a.odt");
}

/// In the death test's child: the page, open with an unsaved edit over a file another program wrote.
std::unique_ptr<Page>& openPageInChild()
{
    static std::unique_ptr<Page> page;
    return page;
}

void editThenOtherProgramWrites()
{
    const std::string path = documentInChild();
    openPageInChild() = openLoadedPage(Platform::fileUrlOfPath(path));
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

namespace
{
/// How the file system and the core meet the end at shutdown, for the rows below.
enum class Refusal
{
    /// link(2) is refused as unsupported.
    NoHardLinks,
    /// The copy of the other program's version fails (the disk fails it).
    NoCopy,
    /// ... and the user's version can be saved neither beside the file nor in the data folder.
    NothingWritable,
    /// The document's folder takes no new file: neither the copy nor the user's version is made there.
    NoNewName,
    /// The copy fails, and so does the core's first save-as (the disk full for a moment).
    NoCopyOneFailedSaveAs
};

struct ShutdownCase
{
    const char* name;
    Refusal refusal;
    /// What the page, still open, must hear before the process ends.
    const char* heard;
    /// The document's path in the case's folder.
    const char* document = "a.odt";
};

void refuseInChild(Refusal refusal)
{
    static std::unique_ptr<FileSystemSeams> seams;
    seams = std::make_unique<FileSystemSeams>(refusal == Refusal::NoHardLinks ? EPERM : EIO);
    if (refusal == Refusal::NoNewName)
    {
        const std::string folder = std::filesystem::path(documentInChild()).parent_path().string() + '/';
        // Directly in that folder: nothing below it.
        FileUtil::Testing::setCreateFailure(
            [folder](const std::string& path)
            { return path.starts_with(folder) && path.rfind('/') + 1 == folder.size() ? EACCES : 0; });
        setDataFolderPath(Poco::Path::forDirectory(std::string(std::getenv(FolderVariable)) + "/data"));
    }
    if (refusal == Refusal::NoCopyOneFailedSaveAs)
        testingOf(getSharedOffice().get())->failNext("saveAs", "The disk is full for a moment");
    if (refusal != Refusal::NothingWritable)
        return;
    testingOf(getSharedOffice().get())->failNext("saveAs", "The folder takes no new file");
    // A data folder below a file: no folder can be made there.
    setDataFolderPath(Poco::Path::forDirectory(std::string(std::getenv(FolderVariable)) + "/a.odt/data"));
}

/// What the page heard of the versions kept or lost by the time the server ends the process.
void reportKeepingTold()
{
    for (const std::string& message : openPageInChild()->received())
        if (message.starts_with(CopyTold) || message.starts_with(UsersCopyTold) || message.starts_with(EditsLostTold))
            std::fprintf(stderr, "heard: %s\n", message.c_str());
}
} // namespace

class EndToEndForeignVersionShutdownTest : public ::testing::TestWithParam<ShutdownCase>
{
};

// The program shuts down with the page open and its edit unsaved, after
// another program wrote the file, on a file system or disk that refuses part
// of the keeping: without hard links both versions are kept; without a copy
// the user's version is kept apart; with nothing writable the edits are lost,
// and the page hears each plainly.
TEST_P(EndToEndForeignVersionShutdownTest, KeepsWhatCanBeKeptAndTellsThePage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ShutdownCase& c = GetParam();
    std::unique_ptr<TempDirectory> folder;
    if (!std::getenv(FolderVariable))
    {
        folder = std::make_unique<TempDirectory>();
        std::filesystem::create_directories(std::filesystem::path(folder->path() + '/' + c.document).parent_path());
        folder->write(c.document, "Hello");
        ::setenv(FolderVariable, folder->path().c_str(), 1);
        ::setenv(DocumentVariable, c.document, 1);
    }
    const Refusal refusal = c.refusal;
    EXPECT_EXIT(runUntilShutdown(
                    {},
                    [refusal]
                    {
                        editThenOtherProgramWrites();
                        refuseInChild(refusal);
                    },
                    reportKeepingTold),
                testing::ExitedWithCode(0), c.heard);
    ::unsetenv(FolderVariable);
    ::unsetenv(DocumentVariable);
    ASSERT_TRUE(folder);
    const std::string path = folder->path() + '/' + c.document;
    if (c.refusal == Refusal::NoNewName)
    {
        // The user's version, in the data folder, under the name told; nothing else anywhere.
        const std::string name = std::filesystem::path(path).filename().string();
        EXPECT_EQ((std::map<std::string, std::string>{{name, "Theirs"}}), folderOf(path));
        std::map<std::string, std::string> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder->path() + "/data/Kept versions"))
            kept[entry.path().filename().string()] = readAll(entry.path().string());
        ASSERT_EQ(1u, kept.size()) << listingOf(kept);
        EXPECT_TRUE(DocumentFolder::isUsersCopyOf(kept.begin()->first, name)) << listingOf(kept);
        EXPECT_EQ("zHello", kept.begin()->second);
    }
    else if (c.refusal == Refusal::NoHardLinks)
        EXPECT_TRUE(keepsBoth(path, "zHello", "Theirs"));
    else if (c.refusal == Refusal::NoCopy || c.refusal == Refusal::NoCopyOneFailedSaveAs)
        EXPECT_TRUE(keepsMineApart(path, "zHello", "Theirs"));
    else
        EXPECT_EQ((std::map<std::string, std::string>{{"a.odt", "Theirs"}}), folderOf(path));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EndToEndForeignVersionShutdownTest,
    ::testing::Values(
        ShutdownCase{"NoHardLinks", Refusal::NoHardLinks,
                     "heard: error: cmd=storage kind=conflictcopy errordetail=a%20%28changed%20elsewhere%20"},
        ShutdownCase{"NoCopy", Refusal::NoCopy, "heard: error: cmd=storage kind=usercopy errordetail=.*a%20%28not%20"
                                                "saved%20over%20a%20newer%20version%20"},
        ShutdownCase{"NothingWritable", Refusal::NothingWritable, "heard: error: cmd=storage kind=editslost"},
        ShutdownCase{"PercentNameNoNewName", Refusal::NoNewName,
                     "heard: error: cmd=storage kind=usercopy errordetail=.*/data/Kept%20versions/"
                     "Budget%20100%25%20%28not%20saved%20over%20a%20newer%20version%20",
                     "doc/Budget 100%.odt"},
        // Named without an extension: the file told is the one the kit's retry wrote, with the type's.
        ShutdownCase{"NotesOneFailedSaveAs", Refusal::NoCopyOneFailedSaveAs,
                     "heard: error: cmd=storage kind=usercopy errordetail=.*/bare/"
                     "notes%20%28not%20saved%20over%20a%20newer%20version%20[^ ]*%29\\.odt",
                     "bare/notes"},
        ShutdownCase{"PercentOneFailedSaveAs", Refusal::NoCopyOneFailedSaveAs,
                     "heard: error: cmd=storage kind=usercopy errordetail=.*/bare/"
                     "Budget%20100%25%20%28not%20saved%20over%20a%20newer%20version%20[^ ]*%29\\.odt",
                     "bare/Budget 100%"},
        ShutdownCase{"TrailingDotOneFailedSaveAs", Refusal::NoCopyOneFailedSaveAs,
                     "heard: error: cmd=storage kind=usercopy errordetail=.*/bare/"
                     "trailing%20dot%20%28not%20saved%20over%20a%20newer%20version%20[^ ]*%29\\.\\.odt",
                     "bare/trailing dot."}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

namespace
{
/// Set in the death test's child when the page's own save-as fails.
const char* const PageSaveAsFailsVariable = "TARNWICK_TEST_PAGE_SAVE_AS_FAILS";

/// The folder the page saves its document as "mine.odt" in.
std::string pageSaveAsFolder() { return std::string(std::getenv(FolderVariable)) + "/other"; }

/// In the death test's child: the page, with an unsaved edit over a file that another program wrote
/// and whose version cannot be copied, saves the document as another file while the kit is busy; the
/// core cannot write a name without an extension. The server's shutdown comes while the kit is still
/// busy with the page's save-as, and the kit goes on once the end has reserved its name.
void pageSavesAsWhileTheKitIsBusy()
{
    editThenOtherProgramWrites();
    static FileSystemSeams seams(EIO);
    testingOf(getSharedOffice().get())
        ->refuseRenames([](const std::string& path) { return isBareUsersCopy(path) ? EACCES : 0; });
    if (std::getenv(PageSaveAsFailsVariable))
        testingOf(getSharedOffice().get())->failNext("saveAs", "The disk is full for a moment");
    static KitLoopHold hold;
    if (!hold.held)
        std::_Exit(92);
    Page& page = *openPageInChild();
    page.send("saveas url=" + Platform::fileUrlOfPath(pageSaveAsFolder() + "/mine.odt"));
    // Answered by the server after it passed the save-as on to the kit.
    page.send("ping");
    if (page.await("pong").empty())
        std::_Exit(91);
    const std::string folder = std::filesystem::path(documentInChild()).parent_path().string();
    std::thread(
        [folder]
        {
            const auto reserved = [&]
            {
                for (const auto& entry : std::filesystem::directory_iterator(folder))
                    if (isBareUsersCopy(entry.path().string()))
                        return true;
                return false;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!reserved() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            hold.release();
        })
        .detach();
}

/// What the page heard of its own save-as and of the user's version kept, by the time the process ends.
void reportSaveAsAndKeeping()
{
    std::size_t told = 0;
    for (const std::string& message : openPageInChild()->received())
    {
        told += message.starts_with(UsersCopyTold);
        if (message.starts_with(UsersCopyTold) || message.starts_with(EditsLostTold) ||
            message.starts_with("saveas:") || message.starts_with("error: cmd=saveas"))
            std::fprintf(stderr, "heard: %s\n", message.c_str());
    }
    std::fprintf(stderr, "told kept %zu times\n", told);
}
} // namespace

class EndToEndPageSaveAsShutdownTest : public ::testing::TestWithParam<bool>
{
};

// The program shuts down while the kit is busy with the page's own save-as ("mine.odt" in another
// folder), with the edit unsaved over another program's version that cannot be copied, and a core that
// cannot write a name without an extension. The page hears its own answer, and is told once where the
// user's version was kept: the file the kit's retry wrote, which holds the edit; nothing else is left.
TEST_P(EndToEndPageSaveAsShutdownTest, ThePagesAnswerIsItsOwnAndTheEndTellsItsFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool pageSaveFails = GetParam();
    std::unique_ptr<TempDirectory> folder;
    if (!std::getenv(FolderVariable))
    {
        folder = std::make_unique<TempDirectory>();
        std::filesystem::create_directories(folder->path() + "/doc");
        std::filesystem::create_directories(folder->path() + "/other");
        folder->write("doc/notes", "Hello");
        ::setenv(FolderVariable, folder->path().c_str(), 1);
        ::setenv(DocumentVariable, "doc/notes", 1);
        if (pageSaveFails)
            ::setenv(PageSaveAsFailsVariable, "1", 1);
    }
    const std::string pageAnswer = pageSaveFails ? "heard: error: cmd=saveas kind=savefailed filename=mine.odt\n"
                                                 : "heard: saveas: url=file://[^ ]*/other/mine.odt ";
    EXPECT_EXIT(runUntilShutdown({}, pageSavesAsWhileTheKitIsBusy, reportSaveAsAndKeeping),
                testing::ExitedWithCode(0),
                pageAnswer + "(.|\n)*heard: error: cmd=storage kind=usercopy errordetail=[^ ]*/doc/"
                             "notes%20%28not%20saved%20over%20a%20newer%20version%20[^ ]*%29\\.odt\n"
                             "told kept 1 times\n");
    ::unsetenv(FolderVariable);
    ::unsetenv(DocumentVariable);
    ::unsetenv(PageSaveAsFailsVariable);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(keepsMineApart(folder->path() + "/doc/notes", "zHello", "Theirs"));
    const std::map<std::string, std::string> written =
        pageSaveFails ? std::map<std::string, std::string>() : std::map<std::string, std::string>{{"mine.odt", "zHello"}};
    EXPECT_EQ(written, filesIn(folder->path() + "/other"));
}

INSTANTIATE_TEST_SUITE_P(PageSaveAs, EndToEndPageSaveAsShutdownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "PageSaveAsFails" : "PageSaveAsWritten"); });
