/*
 * Runs a writer of user files against real files in a private temporary folder and checks what it
 * leaves on disk. Most tests look at three things: the target's content, the failing step and
 * errno the writer reports, and the exact set of names in the folder, where a forgotten helper
 * file would show. Failures come either from the system itself, such as a file size limit, or from
 * hooks set on the writer before write().
 */
#include "platform/files/UserFileWriter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

/// A private folder for one test, removed with what is in it.
class Folder
{
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-userfile-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
        // mutable buffer; that buffer then holds the real path.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder()
    {
        // With an error code remove_all reports failure instead of throwing; an exception leaving
        // a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + '/' + name; }
    std::string write(const std::string& name, const std::string& content) const
    {
        // The unnamed stream is destroyed at the end of this statement, so the content has reached
        // the file before the path is returned.
        std::ofstream(*this / name, std::ios::binary) << content;
        return *this / name;
    }
    std::set<std::string> names() const
    {
        // A sorted set makes the comparison independent of the order in which the directory lists
        // its entries.
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(path))
            found.insert(entry.path().filename().string());
        return found;
    }

    std::string path;
};

// A file that cannot be opened reads as an empty string, so a check against non-empty content also
// proves that the file exists.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

/// Sets an environment variable for the helper's life.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::string& value) : _name(name)
    {
        // The value is copied because setenv may invalidate the pointer getenv returned.
        if (const char* before = std::getenv(name))
            _before = before;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (_before)
            ::setenv(_name, _before->c_str(), 1);
        else
            ::unsetenv(_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the helper, as a literal does.
    const char* _name;
    // Empty means the variable was not set at all, which differs from set to an empty value: the
    // first is unset again, the second restored.
    std::optional<std::string> _before;
};
} // namespace

// Links stay links and the file they name is written; a dangling one gets its file made where it points.
TEST(UserFileWriter, WritesTheFileALinkNamesAndKeepsTheLink)
{
    Folder folder;
    folder.write("file.odt", "old");
    // A relative target is resolved from the link's own folder, not from the working directory.
    // The chain below is two, then one, then file.odt.
    fs::create_symlink("file.odt", folder / "one");
    fs::create_symlink("one", folder / "two");
    Platform::UserFileWriter writer(folder / "two");
    ASSERT_TRUE(writer.write("new content")) << writer.error();
    EXPECT_EQ("new content", readAll(folder / "file.odt"));
    EXPECT_TRUE(fs::is_symlink(folder / "two"));
    EXPECT_TRUE(fs::is_symlink(folder / "one"));

    fs::create_symlink("made.odt", folder / "dangling");
    Platform::UserFileWriter dangling(folder / "dangling");
    ASSERT_TRUE(dangling.write("made")) << dangling.error();
    EXPECT_TRUE(fs::is_symlink(folder / "dangling"));
    EXPECT_EQ("made", readAll(folder / "made.odt"));
    EXPECT_EQ((std::set<std::string>{"dangling", "file.odt", "made.odt", "one", "two"}), folder.names());
}

// Where nothing may be written, nothing changes and nothing is left beside the file.
TEST(UserFileWriter, AFailedWriteLeavesTheFileAsItWas)
{
    struct Case
    {
        const char* name;
        std::function<bool(Platform::UserFileWriter&, const std::string& path)> write;
        // The step and errno the writer must report once write has returned false.
        const char* step;
        int error;
    };
    const Case cases[] = {
        {"the last step refused",
         [](Platform::UserFileWriter& writer, const std::string&)
         {
             writer.refuseFinalWrite(EIO);
             return writer.write("a longer new content");
         },
         "write", EIO},
        {"a full disk",
         [](Platform::UserFileWriter& writer, const std::string&)
         {
             // Files cannot grow past 8 bytes, as on a full disk, also for root.
             struct rlimit before{};
             ::getrlimit(RLIMIT_FSIZE, &before);
             // SIGXFSZ would by default kill the process when the limit is crossed; ignored, it
             // lets the write fail with EFBIG.
             const auto handler = std::signal(SIGXFSZ, SIG_IGN);
             // Only the soft limit drops; a process without privileges could not raise a lowered
             // hard limit again. The new content has 20 bytes, so it cannot fit in 8.
             const struct rlimit limit{8, before.rlim_max};
             ::setrlimit(RLIMIT_FSIZE, &limit);
             const bool written = writer.write("a longer new content");
             ::setrlimit(RLIMIT_FSIZE, &before);
             std::signal(SIGXFSZ, handler);
             return written;
         },
         "write", EFBIG},
        {"a folder named as the file",
         [](Platform::UserFileWriter& writer, const std::string& path)
         {
             // The writer already exists when its path turns into a folder, so the refusal has to
             // come from write() itself.
             fs::remove(path);
             fs::create_directory(path);
             return writer.write("new");
         },
         "open", EISDIR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Folder folder;
        const std::string path = folder.write("a.odt", "old");
        Platform::UserFileWriter writer(path);
        EXPECT_FALSE(c.write(writer, path));
        EXPECT_EQ(c.step, writer.step());
        EXPECT_EQ(c.error, writer.errorNumber()) << writer.error();
        // The folder case has no old content left to compare; the list of names below is checked
        // for it too.
        if (fs::is_regular_file(path))
        {
            EXPECT_EQ("old", readAll(path));
        }
        EXPECT_EQ(std::set<std::string>{"a.odt"}, folder.names());
    }
}

// A FIFO named as the file is refused without being opened: its reader never sees a writer.
TEST(UserFileWriter, AFifoIsRefusedUnopened)
{
    Folder folder;
    const std::string path = folder / "pipe.odt";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    // Without O_NONBLOCK this open would wait for a writer. With a reader in place, a writer's
    // open would succeed, so the refusal cannot come from a missing reader.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Platform::UserFileWriter writer(path);
    EXPECT_FALSE(writer.write("new"));
    EXPECT_EQ(EINVAL, writer.errorNumber());
    pollfd watched{reader, POLLIN, 0};
    // poll reports POLLHUP unasked once a writer has come and gone, so a result of 0 rules out
    // even a brief open.
    EXPECT_EQ(0, ::poll(&watched, 1, 0)) << watched.revents;
    ::close(reader);
}

// A folder that takes no new file: its existing file is written, the copy aside goes to the temporary
// folder and goes again; a new file cannot be made there.
TEST(UserFileWriter, AFolderThatTakesNoNewFileStillHasItsFileWritten)
{
    Folder folder;
    Folder temporary;
    // Declared after the folder it names, so the variable is restored before that folder is
    // removed.
    ScopedVariable tmpdir("TMPDIR", temporary.path);
    const std::string path = folder.write("a.odt", "old content");
    // Gives the errno to refuse a new file with, or 0 to allow it. Permission bits would not stop
    // root. Both folder paths have the same length, so neither can be a prefix of the other.
    const auto refuse = [&folder](const std::string& made) { return made.starts_with(folder.path) ? EACCES : 0; };
    Platform::UserFileWriter writer(path);
    writer.refuseNewFiles(refuse);
    ASSERT_TRUE(writer.write("new")) << writer.error();
    EXPECT_EQ("new", readAll(path));
    EXPECT_EQ(std::set<std::string>{}, temporary.names());

    // b.odt does not exist, so writing it means making a new file in the refusing folder, which
    // fails at "open" with EACCES.
    Platform::UserFileWriter fresh(folder / "b.odt");
    fresh.refuseNewFiles(refuse);
    EXPECT_FALSE(fresh.write("new"));
    EXPECT_EQ("open", fresh.step());
    EXPECT_EQ(EACCES, fresh.errorNumber());
    EXPECT_EQ(std::set<std::string>{"a.odt"}, folder.names());
}
