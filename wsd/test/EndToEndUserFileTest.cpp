// A document's file stays the user's file through the whole server, with real
// kits on the stand-in core: a save writes the file a link names and keeps its
// mode, owner, other names and attributes; a FIFO named as the document or in a
// file list is never opened; an end keeps the edits of a file whose folder went
// without making the folder again; ".." after a link is taken as the system takes it.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/DataFolder.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/test/EndToEndFixture.hpp"

namespace
{
namespace fs = std::filesystem;

/// The kit's answer to a save, which says whether the file was written.
const std::string SaveResult = "unocommandresult: {\"commandName\":\".uno:Save\"";
const std::string SaveLine = "save dontTerminateEdit=0 dontSaveIfUnmodified=0";
/// An unprivileged user and group that own no file of the tests.
constexpr uid_t Nobody = 65534;

/// Whether the kit's answer to the save just asked says it wrote the file; false when none came.
bool saved(Page& page) { return page.await(SaveResult).find("\"success\":true") != std::string::npos; }

std::string folderOfUrl(const std::string& url) { return fs::path(Poco::URI(url).getPath()).parent_path().string(); }

class EndToEndUserFileTest : public EndToEndTest
{
protected:
    /// A loaded page of url with one typed character, without timed saves.
    std::unique_ptr<Page> openEdited(const std::string& url, char typed)
    {
        std::unique_ptr<Page> page;
        {
            ScopedEnv noTimedSaves("MIRL_NO_AUTOSAVE", "1");
            page = openLoadedPage(url);
        }
        page->send("key type=input char=" + std::to_string(int(typed)) + " key=0");
        EXPECT_FALSE(page->await("statechanged: .uno:ModifiedStatus=true").empty()) << page->describe();
        return page;
    }

    /// Edits and saves url's document through a page, then lets its broker end.
    void editAndSave(const std::string& url)
    {
        auto page = openEdited(url, 'x');
        page->send(SaveLine);
        EXPECT_TRUE(saved(*page)) << page->describe();
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    }
};

/// Sets or clears the immutable flag of a file or folder: false when this file system or process cannot.
bool setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

std::string xattrOf(const std::string& path, const char* name)
{
    char value[64];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}
} // namespace

// Opened through a link, the document's file is the one written: the link stays a link.
TEST_F(EndToEndUserFileTest, ASaveThroughALinkWritesItsTargetAndKeepsTheLink)
{
    const std::string targetUrl = writeDocument("real/a.odt", "Hello");
    const std::string folder = fs::path(folderOfUrl(targetUrl)).parent_path().string();
    const std::string link = folder + "/link.odt";
    fs::create_symlink("real/a.odt", link);
    editAndSave(Platform::fileUrlOfPath(link));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("real/a.odt", fs::read_symlink(link).string());
    EXPECT_EQ("xHello", savedContent(targetUrl));
}

// What the user set on the file stays: its mode, its owner and group, its other names and its attributes.
TEST_F(EndToEndUserFileTest, ASaveKeepsTheFilesModeOwnerLinksAndAttributes)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> prepare;
        std::function<void(const std::string& path)> check;
    };
    const auto modeOf = [](const std::string& path)
    {
        struct stat st{};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    const Case cases[] = {
        {"a private file", [](const std::string& path) { ::chmod(path.c_str(), 0600); },
         [&](const std::string& path) { EXPECT_EQ(0600u, modeOf(path)); }},
        {"a file its group writes", [](const std::string& path) { ::chmod(path.c_str(), 0660); },
         [&](const std::string& path) { EXPECT_EQ(0660u, modeOf(path)); }},
        {"another user's file",
         [](const std::string& path)
         {
             ASSERT_EQ(0, ::chown(path.c_str(), Nobody, Nobody));
             ::chmod(path.c_str(), 0640);
         },
         [&](const std::string& path)
         {
             struct stat st{};
             ASSERT_EQ(0, ::stat(path.c_str(), &st));
             EXPECT_EQ(Nobody, st.st_uid);
             EXPECT_EQ(Nobody, st.st_gid);
             EXPECT_EQ(0640u, st.st_mode & 07777);
         }},
        {"a hard-linked file", [](const std::string& path) { ASSERT_EQ(0, ::link(path.c_str(), (path + ".other").c_str())); },
         [](const std::string& path)
         {
             EXPECT_EQ("xHello", readAll(path + ".other"));
             struct stat one{}, other{};
             ::stat(path.c_str(), &one);
             ::stat((path + ".other").c_str(), &other);
             EXPECT_EQ(one.st_ino, other.st_ino);
         }},
        {"a file with a user attribute",
         [](const std::string& path) { ASSERT_EQ(0, ::setxattr(path.c_str(), "user.tag", "kept", 4, 0)) << errno; },
         [](const std::string& path) { EXPECT_EQ("kept", xattrOf(path, "user.tag")); }},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string url = writeDocument("kept" + std::to_string(++n) + "/a.odt", "Hello");
        const std::string path = Poco::URI(url).getPath();
        c.prepare(path);
        editAndSave(url);
        EXPECT_EQ("xHello", savedContent(url));
        c.check(path);
    }
}

// An immutable file is never replaced: its save fails and the page hears it. An immutable folder takes
// no new file, but its file itself may be written: it is saved.
TEST_F(EndToEndUserFileTest, AnImmutableFileFailsItsSaveAndAnImmutableFoldersFileIsSaved)
{
    struct Case
    {
        const char* name;
        bool fileImmutable;
        bool saved;
    };
    const Case cases[] = {
        {"an immutable file", true, false},
        {"a file in an immutable folder", false, true},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string url = writeDocument("immutable" + std::to_string(++n) + "/a.odt", "Hello");
        const std::string path = Poco::URI(url).getPath();
        const std::string locked = c.fileImmutable ? path : folderOfUrl(url);
        // Another user's private file with an attribute: what is kept of it at the end is as private.
        ASSERT_EQ(0, ::chown(path.c_str(), Nobody, Nobody));
        ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
        ASSERT_EQ(0, ::setxattr(path.c_str(), "user.tag", "kept", 4, 0)) << errno;
        auto page = openEdited(url, 'x');
        if (!setImmutable(locked, true))
            GTEST_SKIP() << "this file system or process sets no immutable flag";
        page->send(SaveLine);
        EXPECT_EQ(c.saved, saved(*page)) << page->describe();
        EXPECT_EQ(c.saved ? "xHello" : "Hello", savedContent(url));
        page->close();
        EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
        EXPECT_EQ(c.saved ? "xHello" : "Hello", savedContent(url));
        setImmutable(locked, false);
        if (c.saved)
            continue;
        // The file took no save: the end kept the edit beside it, as the file was.
        std::vector<std::string> kept;
        for (const auto& entry : fs::directory_iterator(folderOfUrl(url)))
            if (entry.path().filename() != "a.odt")
                kept.push_back(entry.path().string());
        ASSERT_EQ(1u, kept.size());
        EXPECT_TRUE(fs::path(kept[0]).filename().string().starts_with("a (could not be saved ")) << kept[0];
        EXPECT_EQ("xHello", readAll(kept[0]));
        struct stat st{};
        ASSERT_EQ(0, ::stat(kept[0].c_str(), &st));
        EXPECT_EQ(Nobody, st.st_uid);
        EXPECT_EQ(Nobody, st.st_gid);
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ("kept", xattrOf(kept[0], "user.tag"));
    }
}

// A FIFO named as the document is refused unopened: a program reading it never sees a writer come and go.
TEST_F(EndToEndUserFileTest, AFifoNamedAsTheDocumentIsRefusedUnopened)
{
    const std::string url = writeDocument("fifo/keep", "");
    const std::string path = folderOfUrl(url) + "/pipe.odt";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0666));
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string fifoUrl = Platform::fileUrlOfPath(path);
    {
        Page page(fifoUrl, 1);
        page.await("commandresult: { \"command\": \"load\"");
        page.send("load url=" + fifoUrl);
        EXPECT_FALSE(page.await("error: ").empty()) << page.describe();
    }
    EXPECT_TRUE(waitFor([&] { return !registered(fifoUrl); }, MIRLWSD::PrisonerPoll.get()));
    pollfd watched{reader, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&watched, 1, 0)) << "a writer opened the FIFO: " << watched.revents;
    ::close(reader);
}

// A FIFO in a file list is skipped unopened: the document goes on answering.
TEST_F(EndToEndUserFileTest, AFifoInAFileListIsSkippedAndTheDocumentAnswers)
{
    const std::string url = writeDocument("list/a.odt", "Hello");
    const std::string fifo = folderOfUrl(url) + "/pipe.png";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    auto page = openLoadedPage(url);
    page->send("insertfilelist\n" + Platform::fileUrlOfPath(fifo) + "\n");
    EXPECT_EQ("Hello", documentText(*page));
    // A kit that opened it waits for a writer: one comes, so that the run can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LT(writer, 0) << "the kit holds the FIFO open";
    if (writer >= 0)
        ::close(writer);
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
}

// The document's folder goes (a drive pulled) and its tab closes: the edit is kept in the data folder's
// "Kept versions" under a name that says it could not be saved, and the folder is not made again.
TEST_F(EndToEndUserFileTest, AnEndKeepsTheEditOfAFileWhoseFolderWentWithoutMakingItAgain)
{
    const std::string url = writeDocument("drive/notes.odt", "Hello");
    const std::string folder = folderOfUrl(url);
    const fs::path kept = fs::path(getDataFolderPath().toString()) / "Kept versions";
    std::map<std::string, std::string> before;
    if (fs::exists(kept))
        for (const auto& entry : fs::directory_iterator(kept))
            before[entry.path().filename().string()] = "";
    auto page = openEdited(url, 'x');
    fs::remove_all(folder);
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_FALSE(fs::exists(folder));
    std::map<std::string, std::string> added;
    if (fs::exists(kept))
        for (const auto& entry : fs::directory_iterator(kept))
            if (!before.contains(entry.path().filename().string()))
                added[entry.path().filename().string()] = readAll(entry.path().string());
    ASSERT_EQ(1u, added.size());
    EXPECT_TRUE(added.begin()->first.starts_with("notes (could not be saved ")) << added.begin()->first;
    EXPECT_TRUE(added.begin()->first.ends_with(").odt")) << added.begin()->first;
    EXPECT_EQ("xHello", added.begin()->second);
    for (const auto& [name, content] : added)
        fs::remove(kept / name);
}

// "p/link/../x.odt" names the x.odt beside the link's target: that file is opened and saved, p/x.odt never.
TEST_F(EndToEndUserFileTest, DotDotAfterALinkOpensTheFileTheSystemResolves)
{
    const std::string otherUrl = writeDocument("dots/q/sub/keep", "");
    const std::string root = fs::path(folderOfUrl(otherUrl)).parent_path().parent_path().string();
    fs::create_directory(root + "/p");
    std::ofstream(root + "/p/x.odt") << "P";
    std::ofstream(root + "/q/x.odt") << "Q";
    fs::create_symlink("../q/sub", root + "/p/link");
    const std::string url = Platform::fileUrlOfPath(root + "/p/link/../x.odt");
    auto page = openEdited(url, 'x');
    EXPECT_EQ("xQ", documentText(*page));
    page->send(SaveLine);
    EXPECT_TRUE(saved(*page)) << page->describe();
    page->close();
    EXPECT_TRUE(waitFor([&] { return !registered(url); }, MIRLWSD::PrisonerPoll.get()));
    EXPECT_EQ("xQ", readAll(root + "/q/x.odt"));
    EXPECT_EQ("P", readAll(root + "/p/x.odt"));
}
