/*
 * Runs the file helpers against real files in temporary folders and compares their results, their
 * log text and often the folder's whole listing, where a forgotten temporary shows up as an extra
 * name. Failures come from real conditions such as missing paths, folders in place of files, FUSE
 * mounts and a file size limit in a forked child; refusals of link(2) and renameat2 are also
 * injected. The copyToNewName tests share copyName, which turns a number into a candidate name,
 * and the Namings table, which repeats a test for each way of naming a copy. Environment
 * variables, the umask and the injected refusals belong to the whole process, so a test that
 * changes them puts them back.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Anonymizer.hpp"
#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/FileReplace.hpp"
#include "common/FileStamp.hpp"
#include "common/NewNameCopy.hpp"
#include "common/TempFolders.hpp"
#include "common/test/FileSizeLimit.hpp"
#include "common/test/FuseMount.hpp"
#include "common/test/FullFolder.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"

namespace fs = std::filesystem;

namespace
{
// Tells whether text holds letters and digits alone. An empty text gives true, so a caller that
// needs a name must check its length as well.
bool isAlnum(const std::string& text)
{
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

/// The names in dir, to see that no temporary is left behind.
std::vector<std::string> listDirectory(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // The iterator gives names in no fixed order; sorting lets callers compare the result with a
    // complete list written in alphabetical order.
    std::sort(names.begin(), names.end());
    return names;
}

/// The type bits of the node at path itself, or 0 when there is none.
mode_t nodeType(const std::string& path)
{
    struct stat st;
    // lstat does not follow a link, so a link answers S_IFLNK whatever it points to. The test that
    // writes through links to devices and FIFOs relies on this to tell a kept link from a replaced
    // one.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

/// Binds a Unix socket at path: its descriptor, or -1.
int bindSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the array is refused too, which leaves room for the terminating zero that
    // the zeroed address already holds after the copied bytes.
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On success the caller owns the descriptor. Closing it later does not remove the node that
    // bind made at path; on a failed bind it is closed here so that it does not leak.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

// ---- File system access ----------------------------------------------------

TEST(FileUtilStatTest, GoodAbsentAndSize)
{
    TempDirectory dir;
    const std::string file = dir.write("f.txt", "12345");

    const FileUtil::Stat good(file);
    EXPECT_TRUE(good.good());
    EXPECT_FALSE(good.isAbsent());
    EXPECT_EQ(5u, good.size());

    const FileUtil::Stat missing(dir / "missing");
    EXPECT_FALSE(missing.good());
    EXPECT_TRUE(missing.isAbsent());
    EXPECT_EQ(ENOENT, missing.errorNumber());

    // A regular file used as a directory is absent like a missing path.
    const FileUtil::Stat belowFile(file + "/x");
    EXPECT_TRUE(belowFile.isAbsent());
    // Both kinds count as absent, yet the error number still tells them apart: ENOENT for the
    // missing name, ENOTDIR here.
    EXPECT_EQ(ENOTDIR, belowFile.errorNumber());
}

TEST(FileUtilRemoveTest, MissingPathIsSilent)
{
    TempDirectory dir;
    // Capturing from trace level up lets one capture show both halves: the "Removing" lines
    // arrive, so the lack of a failure line means that none was logged.
    LogCapture capture("trace");
    FileUtil::removeFile(dir / "missing", false);
    FileUtil::removeFile(dir / "missing", true);
    EXPECT_FALSE(capture.contains("Failed to remove"));
    EXPECT_TRUE(capture.contains("Removing [" + (dir / "missing") + "] only."));
    EXPECT_TRUE(capture.contains("Removing [" + (dir / "missing") + "] recursively."));
}

TEST(FileUtilRemoveTest, NonRecursiveKeepsNonEmptyDirectoryRecursiveRemovesTree)
{
    TempDirectory dir;
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/a/b");
    dir.write("tree/a/b/file", "x");

    LogCapture capture("error");
    // Without recursion the folder itself is removed or nothing is. As it still has content, the
    // call fails, logs an error and leaves the whole tree in place.
    FileUtil::removeFile(tree, false);
    EXPECT_TRUE(fs::exists(tree + "/a/b/file"));
    EXPECT_TRUE(capture.contains("Failed to remove [" + tree + "] only: "));

    FileUtil::removeFile(tree, true);
    EXPECT_FALSE(fs::exists(tree));

    const std::string file = dir.write("plain", "x");
    // The second argument keeps its default here; a plain file goes with either value.
    FileUtil::removeFile(file);
    EXPECT_FALSE(fs::exists(file));
}

TEST(FileUtilRemoveTest, NeverRemovesTheTemporaryDirectory)
{
    TempDirectory dir;
    const std::string tmp = dir / "tmproot";
    fs::create_directories(tmp + "/keep");
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    // Without this precondition the removal below would hit an ordinary folder and tell nothing
    // about the temporary directory.
    ASSERT_EQ(tmp, FileUtil::getTempDirectory());

    LogCapture capture("error");
    // The trailing slash makes this path differ as text from what getTempDirectory returns, yet it
    // names the same folder and must be refused, even with recursion asked for.
    FileUtil::removeFile(tmp + "/", true);
    EXPECT_TRUE(fs::exists(tmp + "/keep"));
    EXPECT_TRUE(capture.contains("Refusing to remove [" + tmp + "/]"));
}

TEST(FileUtilTempDirectoryTest, FallBacks)
{
    TempDirectory dir;
    const std::string withSlash = dir.path() + "/";
    struct Case
    {
        const char* tmpdir;
        const char* tmp;
        const char* temp;
        std::string expected;
    };
    // TMPDIR is asked first, then TMP, then TEMP, and /tmp is the last resort. A TMPDIR naming a
    // missing folder is passed over, and an empty TMP counts as unset. Nothing here creates /t or
    // /u, so those two values are taken without the folder having to exist.
    const Case cases[] = {
        {withSlash.c_str(), nullptr, nullptr, dir.path()}, // one trailing '/' dropped
        {"/nonexistent-tarnwick", "/t/", nullptr, "/t"},
        {"/nonexistent-tarnwick", "", "/u", "/u"},
        {"/nonexistent-tarnwick", nullptr, nullptr, "/tmp"},
    };
    // Unset for the whole table, so that a value from the surrounding environment cannot influence
    // the rows.
    ScopedEnv keepTempDir("TEMPDIR", nullptr);
    for (const Case& c : cases)
    {
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        ScopedEnv tmp("TMP", c.tmp);
        ScopedEnv temp("TEMP", c.temp);
        EXPECT_EQ(c.expected, FileUtil::getTempDirectory()) << c.tmpdir;
    }
}

TEST(FileUtilAccessTest, IsWritable)
{
    TempDirectory dir;
    const std::string file = dir.write("f", "x");
    EXPECT_TRUE(FileUtil::isWritable(file.c_str()));

    LogCapture capture("information");
    // A folder is not a writable file, even when new files may be created in it. Opening one for
    // writing fails with EISDIR for root as well, so the result does not depend on who runs the
    // test.
    EXPECT_FALSE(FileUtil::isWritable(dir.path().c_str()));
    EXPECT_TRUE(capture.contains("No write access to path [" + dir.path() + "]: EISDIR: "));
    EXPECT_FALSE(FileUtil::isWritable((dir / "missing").c_str()));
    EXPECT_TRUE(capture.contains("ENOENT"));
}

// A FIFO is answered from its name: a program reading it never sees a writer come and go.
TEST(FileUtilAccessTest, IsWritableNeverOpensAFifo)
{
    TempDirectory dir;
    const std::string fifo = dir / "pipe.odt";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    // O_NONBLOCK lets the reading end open at once although there is no writer yet.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    LogCapture capture("information");
    EXPECT_FALSE(FileUtil::isWritable(fifo.c_str()));
    EXPECT_TRUE(capture.contains("No write access to path [" + fifo + "]: it is not a regular file"));
    pollfd watched{reader, POLLIN, 0};
    // Once a writer has opened and closed a FIFO, poll reports POLLHUP to the reader, even though
    // just POLLIN was asked for. A result of 0 therefore shows that no writer has been there; a
    // failure prints the bits that were set.
    EXPECT_EQ(0, ::poll(&watched, 1, 0)) << watched.revents;
    ::close(reader);
}

// ".." as the system takes it: after a link it leads beside the link's target.
TEST(FileUtilAccessTest, ResolveParentSteps)
{
    TempDirectory dir;
    // The temporary folder's own path may contain links. Resolving them first lets the expected
    // paths below be spelled from root.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directories(root + "/p/a");
    std::filesystem::create_directories(root + "/q/sub");
    // A relative target is read from the link's own folder, so this leads from p to q/sub.
    std::filesystem::create_symlink("../q/sub", root + "/p/link");
    // In "p/link/../x" the link leads to q/sub, whose parent is q, so the answer is q/x; cutting
    // the text alone would give p/x. With two steps up, q/sub gives q and then root. A path
    // without a ".." step keeps its link unresolved, as "p/link/x" shows, and the dots inside
    // "name..odt" are no step at all. At the root, ".." stays at the root.
    const std::pair<std::string, std::string> cases[] = {
        {root + "/p/a/../x", root + "/p/x"},
        {root + "/p/link/../x", root + "/q/x"},
        {root + "/p/link/../../p/a/x", root + "/p/a/x"},
        {root + "/p/link/x", root + "/p/link/x"},
        {root + "/p/..", root},
        {"/..", "/"},
        {"/../x", "/x"},
        {"name..odt", "name..odt"},
    };
    for (const auto& [path, expected] : cases)
    {
        std::string resolved;
        EXPECT_TRUE(FileUtil::resolveParentSteps(path, resolved)) << path;
        EXPECT_EQ(expected, resolved) << path;
    }
    std::string resolved;
    // The parent of a folder that does not exist cannot be looked up. The call reports failure
    // instead of cutting the text down to p/x.
    EXPECT_FALSE(FileUtil::resolveParentSteps(root + "/p/missing/../x", resolved));
}

TEST(FileUtilAccessTest, StripDriveLetterSlash)
{
    // The slash goes when it is followed by one letter, a colon, another slash and at least one
    // more character. So "/1:/x" stays for its digit, "/C:/" for having nothing after the slash,
    // "/C:x" for lacking the second slash and "//C:/x" for its doubled first one.
    const std::pair<std::string, std::string> cases[] = {
        {"/c:/x", "c:/x"},   {"/C:/a/b", "C:/a/b"}, {"/1:/x", "/1:/x"}, {"//C:/x", "//C:/x"},
        {"/C:/", "/C:/"},    {"/C:x", "/C:x"},      {"", ""},           {"/tmp/a", "/tmp/a"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(out, FileUtil::stripDriveLetterSlash(in)) << in;
}

TEST(FileUtilAccessTest, DescriptorsAreShared)
{
    TempDirectory dir;
    const std::string file = dir / "shared";
    const int first = FileUtil::openFileDescriptor(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(first, 0);
    // Each open has its own file offset, and this one starts at 0. O_APPEND moves each write to
    // the current end, so the file becomes "abcdef"; without it "def" would overwrite "abc".
    const int second = FileUtil::openFileDescriptor(file, O_WRONLY | O_APPEND, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(3, FileUtil::writeDescriptor(first, "abc", 3));
    EXPECT_EQ(3, FileUtil::writeDescriptor(second, "def", 3));
    EXPECT_EQ(0, FileUtil::closeDescriptor(first));
    EXPECT_EQ(0, FileUtil::closeDescriptor(second));
    EXPECT_EQ("abcdef", readAll(file));
    EXPECT_EQ(0600u, FileUtil::Stat(file).status().st_mode & 0777);

    const int reader = FileUtil::openFileDescriptor(file, O_RDONLY, 0);
    char buffer[8];
    // The buffer holds 8 bytes but the file has 6, so the first read comes back short and the next
    // one gives 0 for the end of the file.
    EXPECT_EQ(6, FileUtil::readDescriptor(reader, buffer, sizeof buffer));
    EXPECT_EQ(0, FileUtil::readDescriptor(reader, buffer, sizeof buffer));
    FileUtil::closeDescriptor(reader);

    EXPECT_EQ(-1, FileUtil::openFileDescriptor(dir / "missing", O_RDONLY, 0));
    EXPECT_EQ(0, FileUtil::unlinkFile(file));
    // These wrappers report as the system calls do: -1, with the reason left in errno for the
    // caller to read right away.
    EXPECT_EQ(-1, FileUtil::unlinkFile(file));
    EXPECT_EQ(ENOENT, errno);
}

TEST(FileUtilAccessTest, Streams)
{
    TempDirectory dir;
    std::ofstream out;
    FileUtil::openOutputFileStream(dir / "s", out);
    ASSERT_TRUE(out.is_open());
    // The carriage return must come back byte for byte, with no line ending translated.
    out << "line\r\n";
    out.close();
    EXPECT_EQ("line\r\n", readAll(dir / "s"));

    std::ifstream in;
    // A file that cannot be opened shows in the state of the stream; the call itself does not
    // throw.
    FileUtil::openInputFileStream(dir / "missing", in);
    EXPECT_TRUE(in.fail());
}

TEST(FileUtilAccessTest, Directories)
{
    TempDirectory dir;
    EXPECT_EQ(0, FileUtil::makeDirectory(dir / "one"));
    // makeDirectory treats an existing folder as an error and leaves EEXIST in errno, whereas
    // createDirectory below accepts the same folder without a word.
    EXPECT_EQ(-1, FileUtil::makeDirectory(dir / "one"));
    EXPECT_EQ(EEXIST, errno);

    EXPECT_NO_THROW(FileUtil::createDirectory(dir / "one"));
    FileUtil::createDirectories(dir / "a/b/c");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

    const std::string file = dir.write("file", "x");
    try
    {
        // The parent is a regular file, so no folder can be made below it. The exception has to
        // name both the operation and the path, since callers may log nothing else.
        FileUtil::createDirectory(file + "/sub");
        FAIL() << "no exception";
    }
    catch (const fs::filesystem_error& ex)
    {
        EXPECT_NE(std::string::npos, std::string(ex.what()).find("create_directory"));
        EXPECT_EQ(file + "/sub", ex.path1().string());
    }
    EXPECT_THROW(FileUtil::createDirectories(file + "/x/y"), fs::filesystem_error);
}

// ---- Copies ----------------------------------------------------------------

TEST(FileUtilCopyTest, CopiesContentAndMode)
{
    TempDirectory dir;
    std::string content(200'000, '\0');
    // As 7 and 256 share no factor, the bytes run through all 256 values before they repeat. Zero
    // bytes are among them, so a copy that treated the content as text would be found out.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    const std::string from = dir.write("from", content);
    ::chmod(from.c_str(), 0640);

    LogCapture capture("information");
    // The third argument is true where the "Copying" line is expected in the log. The fourth
    // chooses how a failure is told: false returns false, true throws.
    EXPECT_TRUE(FileUtil::copy(from, dir / "to", true, false));
    EXPECT_EQ(content, readAll(dir / "to"));
    // The copy takes over the source's mode. 0640 differs from the 0644 that a new file gets under
    // the common umask of 022, so a mode that was not carried over is noticed.
    EXPECT_EQ(0640u, FileUtil::Stat(dir / "to").status().st_mode & 0777);
    EXPECT_TRUE(capture.contains("Copying 200000 bytes from " + from + " to " + (dir / "to")));
    EXPECT_FALSE(capture.contains("Unusual"));

    // A shorter copy over a longer file leaves no old bytes behind.
    dir.write("small", "ab");
    EXPECT_TRUE(FileUtil::copy(dir / "small", dir / "to", false, false));
    EXPECT_EQ("ab", readAll(dir / "to"));
}

TEST(FileUtilCopyTest, EmptyFile)
{
    TempDirectory dir;
    const std::string from = dir.write("empty", "");
    LogCapture capture("trace");
    // With nothing to read, the destination must still be created, and 0 bytes copied out of 0
    // must not be taken for a change of size.
    EXPECT_TRUE(FileUtil::copy(from, dir / "to", false, false));
    EXPECT_TRUE(fs::exists(dir / "to"));
    EXPECT_EQ(0u, fs::file_size(dir / "to"));
    EXPECT_FALSE(capture.contains("Unusual"));
}

TEST(FileUtilCopyTest, SizeChangeIsOnlyAWarning)
{
    // Kernel files report a size of 0 but have content: the size "changes".
    TempDirectory dir;
    LogCapture capture("warning");
    EXPECT_TRUE(FileUtil::copy("/proc/self/status", dir / "to", false, false));
    // The copy runs to the end of the data and not to the reported size. The length of this kernel
    // file varies, so the number expected in the warning is taken from the copy itself.
    const auto copied = fs::file_size(dir / "to");
    EXPECT_GT(copied, 0u);
    EXPECT_TRUE(capture.contains("Unusual: file /proc/self/status changed size during copy from 0 to " +
                                 std::to_string(copied)));
}

TEST(FileUtilCopyTest, MissingSourceLeavesDestinationAlone)
{
    TempDirectory dir;
    const std::string to = dir.write("to", "keep me");
    LogCapture capture("error");
    // The source has to be opened before the destination: opening the destination first would
    // truncate it, and "keep me" would be lost over a mere missing source.
    EXPECT_FALSE(FileUtil::copy(dir / "missing", to, true, false));
    EXPECT_TRUE(capture.contains("Error while copying from " + (dir / "missing") + " to " + to +
                                 ": Failed to open src " + (dir / "missing")));
    EXPECT_EQ("keep me", readAll(to));

    try
    {
        // With the fourth argument true the same text arrives as an exception, and the destination
        // is again untouched.
        FileUtil::copy(dir / "missing", to, false, true);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& ex)
    {
        EXPECT_EQ("Error while copying from " + (dir / "missing") + " to " + to + ": Failed to open src " +
                      (dir / "missing"),
                  std::string(ex.what()));
    }
    EXPECT_EQ("keep me", readAll(to));
}

TEST(FileUtilCopyTest, FailuresAfterOpeningTheDestinationRemoveIt)
{
    TempDirectory dir;
    const std::string to = dir.write("to", "old content");
    LogCapture capture("error");
    // A directory opens and stats, but reading it fails.
    EXPECT_FALSE(FileUtil::copy(dir.path(), to, false, false));
    EXPECT_TRUE(capture.contains("Failed to read from " + dir.path() + " at 0 bytes in"));
    // Here the source opened, so the destination was opened as well and its old content is gone.
    // What is left of it is removed, so that no partial file passes for a copy. Callers that must
    // keep the old content need copyAtomic.
    EXPECT_FALSE(fs::exists(to));

    EXPECT_FALSE(FileUtil::copy(dir.write("from", "x"), dir / "no/such/dir", false, false));
    EXPECT_TRUE(capture.contains("Failed to open dest " + (dir / "no/such/dir")));
}

TEST(FileUtilCopyAtomicTest, ReplacesExistingTargetWithoutLeftovers)
{
    TempDirectory dir;
    const std::string from = dir.write("from", "new content");
    const std::string to = dir.write("to", "old");
    EXPECT_TRUE(FileUtil::copyAtomic(from, to, false));
    EXPECT_EQ("new content", readAll(to));
    // The full listing shows that the temporary took over the target's name and that nothing else
    // was left.
    EXPECT_EQ((std::vector<std::string>{"from", "to"}), listDirectory(dir.path()));

    EXPECT_TRUE(FileUtil::copyAtomic(from, dir / "fresh", false));
    EXPECT_EQ("new content", readAll(dir / "fresh"));
}

TEST(FileUtilCopyAtomicTest, FailedCopyLeavesTargetUntouched)
{
    TempDirectory dir;
    const std::string to = dir.write("to", "old");
    // Unlike copy, a failed copyAtomic leaves the target's old content in place, as the target's
    // name is not touched until the new content is complete.
    EXPECT_FALSE(FileUtil::copyAtomic(dir / "missing", to, false));
    EXPECT_EQ("old", readAll(to));
    EXPECT_EQ((std::vector<std::string>{"to"}), listDirectory(dir.path()));
}

TEST(FileUtilCopyAtomicTest, FailedRenameRemovesTemporary)
{
    TempDirectory dir;
    const std::string from = dir.write("from", "data");
    const std::string to = dir / "target";
    fs::create_directories(to + "/inner");

    LogCapture capture("error");
    // A file cannot be renamed over a folder, so this fails with EISDIR at the last step, when the
    // temporary is already complete. The listing below shows that the temporary is removed on this
    // path too.
    EXPECT_FALSE(FileUtil::copyAtomic(from, to, true));
    EXPECT_TRUE(capture.contains("Failed to copy [" + from + "] -> [" + to +
                                 "] while atomically renaming: (EISDIR: "));
    EXPECT_TRUE(fs::is_directory(to + "/inner"));
    EXPECT_EQ((std::vector<std::string>{"from", "target"}), listDirectory(dir.path()));
}

TEST(FileUtilCopyAtomicTest, PreservesTimestampsOnRequest)
{
    TempDirectory dir;
    const std::string from = dir.write("from", "data");
    // The first entry is the access time, the second the modification time. One billion seconds
    // after 1970 falls in 2001, so a copy that gets the current time cannot match it by chance.
    const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, from.c_str(), old, 0));

    // The third argument of copyAtomic decides about the timestamps: true carries them over from
    // the source, false leaves the time at which the copy was written.
    ASSERT_TRUE(FileUtil::copyAtomic(from, dir / "kept", true));
    EXPECT_EQ(1'000'000'000, FileUtil::Stat(dir / "kept").status().st_mtim.tv_sec);
    ASSERT_TRUE(FileUtil::copyAtomic(from, dir / "fresh", false));
    EXPECT_NE(1'000'000'000, FileUtil::Stat(dir / "fresh").status().st_mtim.tv_sec);
}

TEST(FileUtilCopyAtomicTest, AFifoTargetIsNeitherReplacedNorRemoved)
{
    TempDirectory dir;
    const std::string from = dir.write("from", "data");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A reader, so that opening the FIFO for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    LogCapture capture("error");
    // Renaming a temporary over the FIFO would succeed and turn it into a regular file, so the
    // target's type has to be checked beforehand.
    EXPECT_FALSE(FileUtil::copyAtomic(from, fifo, false));
    EXPECT_TRUE(capture.contains("Failed to copy [" + from + "] -> [" + fifo +
                                 "]: the target is no regular file and is never replaced"));
    // A failed plain copy into it does not remove it either.
    EXPECT_FALSE(FileUtil::copy(dir.path(), fifo, false, false));
    EXPECT_EQ(S_IFIFO, nodeType(fifo));
    EXPECT_EQ((std::vector<std::string>{"fifo", "from"}), listDirectory(dir.path()));
    ::close(reader);
}

// ---- Reading ---------------------------------------------------------------

TEST(FileUtilReadTest, SizeLimits)
{
    TempDirectory dir;
    struct Case
    {
        std::size_t fileSize;
        int maxSize;
        int64_t expected;
    };
    // The limit is inclusive: 100 bytes fit a limit of 100, while 101 give -1. A limit of 0 is a
    // real limit and does not mean "unlimited": an empty file passes it, and a single byte does
    // not.
    const Case cases[] = {
        {101, 100, -1}, {100, 100, 100}, {0, 0, 0}, {0, 10, 0}, {1, 0, -1}, {70'000, 1'000'000, 70'000},
    };
    for (const Case& c : cases)
    {
        const std::string file = dir.write("f", std::string(c.fileSize, 'x'));
        // readFile appends, so what the vector held before must survive. On failure nothing may be
        // added either: for 101 bytes against 100 the size stays 3, for 100 against 100 it becomes
        // 103.
        std::vector<char> data{'p', 'r', 'e'};
        EXPECT_EQ(c.expected, FileUtil::readFile(file, data, c.maxSize)) << c.fileSize << " / " << c.maxSize;
        const std::size_t appended = c.expected < 0 ? 0 : static_cast<std::size_t>(c.expected);
        ASSERT_EQ(3 + appended, data.size());
        EXPECT_EQ("pre", std::string(data.begin(), data.begin() + 3));
        EXPECT_EQ(std::string(appended, 'x'), std::string(data.begin() + 3, data.end()));
    }

    std::vector<char> data{'a'};
    EXPECT_EQ(-1, FileUtil::readFile(dir / "missing", data, 100));
    EXPECT_EQ(1u, data.size());
}

TEST(FileUtilReadTest, UnreportedSizeReadsInChunksUpToTheLimit)
{
    const std::string content = readAll("/proc/self/maps");
    // The limit of 10 used below proves something only if the file is longer than that.
    ASSERT_GT(content.size(), 10u);

    std::vector<char> data;
    // The file gives no usable size in advance, so the excess is noticed while reading. The bytes
    // read up to then must be taken out of the vector again.
    EXPECT_EQ(-1, FileUtil::readFile("/proc/self/maps", data, 10));
    EXPECT_TRUE(data.empty());

    const int64_t got = FileUtil::readFile("/proc/self/maps", data, 1 << 24);
    EXPECT_GT(got, 10);
    // The count is compared with the vector and not with the first reading, because the process's
    // memory map can change between two reads, for example when the vector grows.
    EXPECT_EQ(static_cast<std::size_t>(got), data.size());
}

TEST(FileUtilReadTest, OnlyRegularFilesAreRead)
{
    TempDirectory dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::vector<char> data;
    // No writer ever comes: the read must not wait for one.
    EXPECT_EQ(-1, FileUtil::readFile(fifo, data, 100));
    // A folder and a device are turned away like the FIFO. /dev/zero would deliver bytes without
    // end, so no size limit could ever be met by reading it.
    EXPECT_EQ(-1, FileUtil::readFile(dir.path(), data, 1 << 20));
    EXPECT_EQ(-1, FileUtil::readFile("/dev/zero", data, 100));
    EXPECT_TRUE(data.empty());
}

// ---- Writing ---------------------------------------------------------------

TEST(FileUtilWriteAtomicTest, ReplacesTheFileKeepingItsPermissions)
{
    TempDirectory dir;
    const std::string file = dir.write("f", "old content");
    ASSERT_EQ(0, ::chmod(file.c_str(), 0640));
    std::string error;
    EXPECT_TRUE(FileUtil::writeFileAtomic(file, "new", error)) << error;
    EXPECT_EQ("new", readAll(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // The new content arrives in a new file, so the mode has to be carried over from the old one
    // explicitly; otherwise each save would reset it.
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // Empty content is a valid write: it creates the file and is not taken for an error.
    EXPECT_TRUE(FileUtil::writeFileAtomic(dir / "fresh", "", error)) << error;
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(FileUtilWriteAtomicTest, AFailedWriteKeepsTheOldFileAndLeavesNothingBehind)
{
    TempDirectory dir;
    const std::string file = dir.write("f", "old content");
    // Files cannot grow beyond 8 bytes: as on a full disk, for root too.
    const int result = runWithFileSizeLimit(8, [&] {
        std::string error;
        // The system lets the first 8 of the 100 bytes through and refuses the next write with
        // EFBIG. The writer therefore has to go on after a short write to learn of the failure.
        const bool written = FileUtil::writeFileAtomic(file, std::string(100, 'n'), error);
        // The child hands its finding over as an exit code, as a failed expectation there would
        // not reach this process: 0 is the expected error, 1 an unexpected success, 2 some other
        // error.
        return written ? 1 : error.starts_with("write: EFBIG") ? 0 : 2;
    });
    EXPECT_EQ(0, result);
    EXPECT_EQ("old content", readAll(file));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));

    std::string error;
    EXPECT_FALSE(FileUtil::writeFileAtomic(dir / "missing/f", "x", error));
    EXPECT_TRUE(error.starts_with("open: ENOENT")) << error;
    fs::create_directory(dir / "folder");
    // A folder at the target is refused in the first step, before a temporary exists. Each message
    // begins with the step that failed, followed by the name of the error.
    EXPECT_FALSE(FileUtil::writeFileAtomic(dir / "folder", "x", error));
    EXPECT_TRUE(error.starts_with("open: EISDIR")) << error;
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

// A user's file copied into place from an open file: whole, or not at all.
TEST(FileUtilWriteAtomicTest, CopiesADescriptorIntoPlaceAndAFailedReadKeepsTheOldFile)
{
    TempDirectory dir;
    const std::string file = dir.write("f", "old content");
    // Much longer than the old content and large enough to need more than one read with a buffer
    // of ordinary size.
    const std::string source = dir.write("source", std::string(200000, 's'));
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    std::string error;
    EXPECT_TRUE(FileUtil::writeFileAtomicFrom(file, from, error)) << error;
    ::close(from);
    EXPECT_EQ(std::string(200000, 's'), readAll(file));

    // A descriptor that cannot be read (a folder's) fails in its own step.
    dir.write("f", "old content");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // A folder can be opened for reading, but read(2) on it fails with EISDIR. By then the
    // temporary may exist, so both the old file and the listing are checked afterwards.
    EXPECT_FALSE(FileUtil::writeFileAtomicFrom(file, folder, error));
    ::close(folder);
    EXPECT_TRUE(error.starts_with("read: EISDIR")) << error;
    EXPECT_EQ("old content", readAll(file));
    EXPECT_EQ((std::vector<std::string>{"f", "source"}), listDirectory(dir.path()));
}

// A name may be as long as the file system allows (255 bytes): the temporary
// file beside it must not be longer.
TEST(FileUtilWriteAtomicTest, WritesFilesWhoseNamesAreAsLongAsAllowed)
{
    struct Case
    {
        std::size_t length;
        bool existing;
        bool copy; // copyAtomic, else writeFileAtomic
    };
    // A temporary named after the target plus a suffix would break here: at 250 bytes there is
    // room for five more, at 255 for none. Both lengths are tried with and without an existing
    // target, and for both ways of writing.
    const Case cases[] = {
        {250, false, false}, {250, true, false}, {255, false, false}, {255, true, false},
        {250, false, true},  {255, true, true},
    };
    for (const Case& c : cases)
    {
        TempDirectory dir;
        const std::string name(c.length, 'n');
        if (c.existing)
            dir.write(name, "old");
        std::string error;
        if (c.copy)
        {
            // The source lives in a folder of its own, so the target's folder must list exactly
            // one name in either branch.
            TempDirectory source;
            const std::string from = source.write("from", "new");
            ASSERT_EQ(0, ::chmod(from.c_str(), 0444)); // a read-only source keeps its mode
            EXPECT_TRUE(FileUtil::copyAtomic(from, dir / name, false)) << c.length;
            EXPECT_EQ(0444u, FileUtil::Stat(dir / name).status().st_mode & 0777) << c.length;
        }
        else
            EXPECT_TRUE(FileUtil::writeFileAtomic(dir / name, "new", error)) << c.length << ": " << error;
        EXPECT_EQ("new", readAll(dir / name)) << c.length;
        EXPECT_EQ(std::vector<std::string>{name}, listDirectory(dir.path())) << c.length;
    }
}

// Settings that link into a synced folder must keep reaching it.
TEST(FileUtilWriteAtomicTest, WritesTheFileALinkNamesAndKeepsTheLink)
{
    TempDirectory dir;
    fs::create_directories(dir / "synced");
    fs::create_directories(dir / "sub");
    const std::string file = dir.write("synced/settings", "old");
    // "chained" takes two steps, to "relative" and from there to synced/settings, so a writer that
    // resolves a single link would replace "relative" itself. All four end at the same file.
    const std::pair<std::string, std::string> links[] = {
        {"absolute", file},
        {"relative", "synced/settings"},
        {"chained", "relative"},
        {"sub/up", "../synced/settings"}, // read from the link's folder
    };
    for (const auto& [link, to] : links)
        fs::create_symlink(to, dir / link);
    for (const auto& [link, to] : links)
    {
        std::string error;
        // Each round writes its own text, so reading the file shows that this link's write arrived
        // and not one of an earlier round.
        EXPECT_TRUE(FileUtil::writeFileAtomic(dir / link, "via " + link, error)) << link << ": " << error;
        EXPECT_EQ("via " + link, readAll(file)) << link;
        EXPECT_TRUE(fs::is_symlink(dir / link) && fs::read_symlink(dir / link) == to) << link;
    }
    // No temporary is left beside the links or the file.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir / "synced"), fs::directory_iterator()));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()));
    // Five names: the folders synced and sub and the links absolute, relative and chained. The
    // fourth link is inside sub.
    EXPECT_EQ(5, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(FileUtilWriteAtomicTest, ADanglingLinkGetsItsFile)
{
    TempDirectory dir;
    fs::create_directories(dir / "synced");
    // The target's name is free but its folder exists, so the write creates synced/fresh and the
    // link stops dangling.
    fs::create_symlink("synced/fresh", dir / "dangling");
    std::string error;
    EXPECT_TRUE(FileUtil::writeFileAtomic(dir / "dangling", "new", error)) << error;
    EXPECT_EQ("new", readAll(dir / "synced/fresh"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

    // The folder it names must exist, as for a plain path.
    fs::create_symlink("missing/fresh", dir / "nowhere");
    EXPECT_FALSE(FileUtil::writeFileAtomic(dir / "nowhere", "new", error));
    EXPECT_TRUE(error.starts_with("open: ENOENT")) << error;
    // A link to itself has no end. Following it must be given up with ELOOP in the readlink step,
    // before anything is opened.
    fs::create_symlink("loop", dir / "loop");
    EXPECT_FALSE(FileUtil::writeFileAtomic(dir / "loop", "new", error));
    EXPECT_TRUE(error.starts_with("readlink: ELOOP")) << error;
    EXPECT_TRUE(fs::is_symlink(dir / "nowhere") && fs::is_symlink(dir / "loop"));
    // The four names are synced, dangling, nowhere and loop; neither failed write added one.
    EXPECT_EQ(4, std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
}

TEST(FileUtilReadTest, ReadFromFd)
{
    TempDirectory dir;
    const std::string file = dir.write("f", "0123456789");
    const int fd = FileUtil::openFileDescriptor(file, O_RDONLY, 0);
    char buffer[16] = {};
    // Asking for 0 bytes gives 0, which looks the same as the end of the file, so a caller must
    // not take it for one.
    EXPECT_EQ(0, FileUtil::readFromFd(fd, buffer, 0));
    EXPECT_EQ(4, FileUtil::readFromFd(fd, buffer, 4));
    // The descriptor is at offset 4 after the previous read. Of the 16 bytes asked for, the
    // remaining 6 come back as a short count and not as an error.
    EXPECT_EQ(6, FileUtil::readFromFd(fd, buffer, 16));
    EXPECT_EQ("456789", std::string(buffer, 6));
    FileUtil::closeDescriptor(fd);
    // The number is closed and nothing has been opened since, so the system refuses it.
    EXPECT_EQ(-1, FileUtil::readFromFd(fd, buffer, 4));
}

// ---- Temporary directories -------------------------------------------------

TEST(FileUtilTmpDirTest, CreatesPrivateDirectory)
{
    TempDirectory dir;
    // Neither "root" nor "deeper" exists yet: createTmpDir makes the missing parents first.
    const std::string root = dir / "root/deeper";
    const std::string made = FileUtil::createTmpDir("mine", root);
    EXPECT_EQ(root + "/mine", made);
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(0700u, FileUtil::Stat(made).status().st_mode & 0777);

    LogCapture capture("error");
    // An existing folder is not taken over, since its content may belong to someone else. The
    // failure is logged and root itself comes back, so a caller learns of it only by comparing the
    // path with the one it expected.
    EXPECT_EQ(root, FileUtil::createTmpDir("mine", root));
    EXPECT_TRUE(capture.contains("Failed to create temp directory [" + made + "] (EEXIST: "));
}

TEST(FileUtilTmpDirTest, RandomNameUnderSystemTemporaryDirectory)
{
    TempDirectory dir;
    ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
    const std::string made = FileUtil::createRandomTmpDir();
    const std::string prefix = dir.path() + "/mirl-";
    ASSERT_TRUE(made.starts_with(prefix)) << made;
    const std::string name = made.substr(prefix.size());
    // Only the range from 10 to 16 characters is fixed, not an exact length. The upper end bounds
    // how long paths built below this folder become.
    EXPECT_LE(name.size(), 16u);
    EXPECT_GE(name.size(), 10u);
    EXPECT_TRUE(isAlnum(name)) << name;
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(0700u, FileUtil::Stat(made).status().st_mode & 0777);
    // The root may also be passed in. It is the same folder here, so the two names have to differ
    // by their random part.
    EXPECT_NE(made, FileUtil::createRandomTmpDir(dir.path()));
}

TEST(FileUtilTmpDirTest, NoRandomDirectoryIsNeverTheSharedOne)
{
    TempDirectory dir;
    const FullFolder full(dir, {{"mine.txt", "mine"}});
    // A path below a regular file cannot become a folder, so this call fails while making the
    // root, with a message of its own.
    const std::string underAFile = dir.write("file", "x") + "/root";
    LogCapture capture("error");
    {
        ScopedEnv tmpdir("TMPDIR", full.path().c_str());
        ASSERT_EQ(full.path(), FileUtil::getTempDirectory());
        // Where createTmpDir falls back to root, this one returns an empty string. A caller that
        // later removes "its" random folder would otherwise remove the shared one with everything
        // in it.
        EXPECT_EQ("", FileUtil::createRandomTmpDir());
    }
    EXPECT_EQ("", FileUtil::createRandomTmpDir(full.path()));
    EXPECT_EQ("", FileUtil::createRandomTmpDir(underAFile));
    EXPECT_TRUE(capture.contains("Failed to create temp directory [" + full.path() + "/mirl-")) << full.isTmpfs();
    EXPECT_TRUE(capture.contains("Failed to create temp directory root [" + underAFile + "]"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(full.path()))
        left.push_back(entry.path().filename().string());
    // The file that was there before is still the single entry: the failed attempts neither added
    // nor removed anything.
    EXPECT_EQ(std::vector<std::string>{"mine.txt"}, left);
}

// ---- Hashing, names --------------------------------------------------------

TEST(FileUtilHashTest, Sha256Base64)
{
    TempDirectory dir;
    EXPECT_EQ("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", FileUtil::sha256Base64(dir.write("empty", "")));
    EXPECT_EQ("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", FileUtil::sha256Base64(dir.write("abc", "abc")));

    // More than one 65,536-byte read: must equal a one-piece digest of the same bytes.
    const std::string big = dir.write("big", std::string(200'001, 'a'));
    const std::string hash = FileUtil::sha256Base64(big);
    // A SHA-256 digest has 32 bytes, and base64 turns each started group of 3 into 4 characters:
    // 11 groups, so 44 characters with one '=' at the end.
    EXPECT_EQ(44u, hash.size());
    EXPECT_EQ(hash, FileUtil::sha256Base64(big));
    // 200,001 bytes are three full reads of 65,536 and a last one of 3,393. If that short read
    // were dropped, both files would be hashed over the same 196,608 letters and the digests would
    // be equal.
    EXPECT_NE(hash, FileUtil::sha256Base64(dir.write("big2", std::string(200'000, 'a'))));

    LogCapture capture("warning");
    // A file that cannot be read gives an empty string, which cannot be confused with a digest.
    EXPECT_EQ("", FileUtil::sha256Base64(dir / "missing"));
    EXPECT_TRUE(capture.contains("Cannot open [" + (dir / "missing") + "] to hash it"));
}

TEST(FileUtilNamesTest, ErrnoName)
{
    // A value without a known name is printed as its number, including 0 and negative ones;
    // ENOTBLK is among those left unnamed. Some names share a number on Linux, such as EAGAIN with
    // EWOULDBLOCK and EDEADLK with EDEADLOCK, and the table fixes which of the two is printed.
    const std::pair<int, std::string> cases[] = {
        {2, "ENOENT"},        {15, "15"},           {200, "200"},       {-1, "-1"},         {0, "0"},
        {EPERM, "EPERM"},     {EAGAIN, "EAGAIN"},   {EINTR, "EINTR"},   {ETXTBSY, "ETXTBSY"},
        {EOPNOTSUPP, "EOPNOTSUPP"}, {ENOTRECOVERABLE, "ENOTRECOVERABLE"}, {ECONNREFUSED, "ECONNREFUSED"},
        {EDEADLK, "EDEADLK"}, {ENOSR, "ENOSR"},     {ETIME, "ETIME"},   {ENOTBLK, std::to_string(ENOTBLK)},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(name, Util::errnoName(value)) << value;
}

TEST(FileUtilNamesTest, ExtractFileExtension)
{
    // The result is all that follows the last dot of the whole string. Folders are not set apart,
    // so "/x.d/file" gives "d/file", and a hidden file's name counts as an extension. Callers that
    // want neither have to pass a suitable name.
    const std::pair<std::string, std::string> cases[] = {
        {"a.tar.gz", "gz"}, {"archive", ""}, {"/x.d/file", "d/file"}, {"name.", ""}, {".profile", "profile"}, {"", ""},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(extension, FileUtil::extractFileExtension(path)) << path;
}

TEST(FileUtilNamesTest, IsValidFilename)
{
    // Refused are the empty name, the two folder names, both kinds of slash and control
    // characters, with 0x7f and the zero byte among them. The zero needs the explicit length of 3,
    // as the literal would otherwise end at "a". Bytes above 127 pass, so accented names are
    // valid.
    const std::pair<std::string, bool> cases[] = {
        {"", false},         {".", false},       {"..", false},        {"a\tb", false}, {"a/b", false},
        {"a\\b", false},     {"a\x7f", false},   {std::string("a\0b", 3), false},       {" ", true},
        {".hidden", true},   {"...", true},      {"Résumé.odt", true}, {"report 2026.docx", true},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(valid, FileUtil::isValidFilename(name)) << name;
}

TEST(AnonymizerTest, NamesPassUnchanged)
{
    for (const std::string name : {"", "/tmp/dir/", "https://h/a?b=1?c=2", "plain.odt", "C:\\x"})
    {
        EXPECT_EQ(name, FileUtil::anonymizeUrl(name));
        EXPECT_EQ(name, Util::anonymizeUrl(name));
    }
    // Even a registered mapping does not change what anonymizeUrl returns.
    Anonymizer::mapAnonymized("plain", "anon");
    EXPECT_EQ("plain", FileUtil::anonymizeUrl("plain"));
}

// recentFiles.txt -> /dev/null keeps the history away; the device must stay one.
TEST(FileUtilWriteAtomicTest, ADeviceFifoOrSocketIsWrittenInPlaceAndNeverReplaced)
{
    TempDirectory dir;
    // A null device of the test's own (1, 3): the machine's is never touched.
    const bool haveDevice = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    // Kept at once, because the calls that follow may overwrite errno and the skip message at the
    // end still needs it.
    const int deviceError = errno;
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    ASSERT_EQ(0, ::mkfifo((dir / "read-fifo").c_str(), 0600));
    // Held open through all the writes: with a reader present, opening the FIFO for writing
    // succeeds, while the other FIFO answers ENXIO.
    const int reader = ::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int socket = bindSocket(dir / "socket");
    ASSERT_GE(socket, 0);

    struct Case
    {
        std::string node;
        mode_t type;
        std::string error; // empty: written
    };
    const Case cases[] = {
        {"null", S_IFCHR, ""},             // takes the bytes and drops them
        {"fifo", S_IFIFO, "open: ENXIO"},  // no reader: refused, never waited on
        {"read-fifo", S_IFIFO, ""},        // the reader gets the bytes
        {"socket", S_IFSOCK, "open: ENXIO"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
    {
        // Creating a device node takes a privilege that the test may lack. Only this row is left
        // out then; the FIFOs and the socket are still checked.
        if (c.node == "null" && !haveDevice)
            continue;
        const std::string link = "recent-" + c.node;
        fs::create_symlink(c.node, dir / link);
        names.insert(names.end(), {c.node, link});
        // Each node is written twice, first through its link and then by its own name.
        for (const std::string& path : {dir / link, dir / c.node})
        {
            std::string error;
            EXPECT_EQ(c.error.empty(), FileUtil::writeFileAtomic(path, "a\n", error)) << path << ": " << error;
            // For rows that expect success the prefix is empty and matches any text, so the line
            // above is what decides there.
            EXPECT_TRUE(error.starts_with(c.error)) << path << ": " << error;
            EXPECT_EQ(c.type, nodeType(dir / c.node)) << path;
        }
        EXPECT_EQ(S_IFLNK, nodeType(dir / link));
    }
    char got[16] = {};
    // Two writes of "a\n" wait in the FIFO and come out together as 4 bytes. The zeroed buffer
    // ends the text for the comparison below.
    EXPECT_EQ(4, ::read(reader, got, sizeof(got)));
    EXPECT_EQ("a\na\n", std::string(got));
    if (haveDevice)
    {
        struct stat st;
        ASSERT_EQ(0, ::lstat((dir / "null").c_str(), &st));
        // The type alone would not show that it is still the same device, so its numbers are
        // compared as well.
        EXPECT_EQ(::makedev(1, 3), st.st_rdev);
    }
    // No temporary beside any of them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, listDirectory(dir.path()));
    ::close(reader);
    ::close(socket);
    // Skipping comes last, so the other rows have already been checked and a failure among them
    // still counts.
    if (!haveDevice)
        GTEST_SKIP() << "no character device here: mknod: " << Util::errnoText(deviceError)
                     << "; the FIFOs and the socket passed";
}

/// Makes link(2) and renameat2's RENAME_NOREPLACE in copyToNewName answer as a file system without them
/// would, for the helper's life.
class NamingFailures
{
public:
    // Each argument is the errno that the call should fail with; 0 lets the real call through.
    NamingFailures(int link, int renameNoReplace)
    {
        FileUtil::Testing::setLinkFailure(link);
        FileUtil::Testing::setRenameNoReplaceFailure(renameNoReplace);
    }
    // The settings outlive a test, so they are cleared here, also when an ASSERT leaves the test
    // early. They go back to 0 and not to earlier values, so two of these helpers must not be
    // nested.
    ~NamingFailures()
    {
        FileUtil::Testing::setLinkFailure(0);
        FileUtil::Testing::setRenameNoReplaceFailure(0);
    }
    // A copy would clear the settings when it is destroyed, while the original still counts on
    // them.
    NamingFailures(const NamingFailures&) = delete;
    NamingFailures& operator=(const NamingFailures&) = delete;
};

/// The ways a copy gets its name: link(2), renameat2 with RENAME_NOREPLACE where there are no hard
/// links, a file created with O_EXCL where there is neither.
struct Naming
{
    const char* name;
    int link;
    int renameNoReplace;
    /// The step named when every name is taken.
    std::string step;
};
// EPERM from link(2) sends the copy on to renameat2, and EINVAL from that to the exclusive create.
// The last column is the step that an error message begins with.
const Naming Namings[] = {
    {"link", 0, 0, "link"},
    {"rename", EPERM, 0, "rename"},
    {"exclusive create", EPERM, EINVAL, "open"},
};

// Gives the candidate name for number n: c1, c2, c3 and so on, counted from 1.
std::string copyName(int n) { return "c" + std::to_string(n); }

// A copy beside a file under a name no file has yet: the first free one of
// the names asked for, never one that exists; whole and flushed, with the
// stamp of the version copied. A copy that cannot be made leaves nothing.
TEST(FileUtilCopyToNewNameTest, TakesTheFirstFreeNameOrLeavesNothing)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> taken;
        int tries;
        /// What stands at the source's path: "file", "folder" or nothing.
        std::string source;
        /// The copy's name; empty when the copy fails with error.
        std::string copy;
        std::string error;
    };
    // An error that begins with a space lacks its step, since that depends on the way of naming: "
    // every name is taken" becomes "link: every name is taken" for the first row of Namings. The
    // others fail while the source is opened and read the same for all three.
    const Case cases[] = {
        {"a free name", {}, 3, "file", "c1", ""},
        {"taken names give way", {"c1", "c2"}, 3, "file", "c3", ""},
        {"every name taken", {"c1", "c2", "c3"}, 3, "file", "", " every name is taken"},
        {"no file", {}, 3, "", "", "open: ENOENT"},
        {"a folder", {}, 3, "folder", "", "open: not a regular file"},
    };
    for (const Naming& naming : Namings)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(naming.name) + ": " + c.name);
            const NamingFailures failures(naming.link, naming.renameNoReplace);
            TempDirectory dir;
            const std::string source = dir / "doc.odt";
            if (c.source == "file")
                dir.write("doc.odt", std::string(200000, 'd'));
            else if (c.source == "folder")
                fs::create_directory(source);
            for (const std::string& name : c.taken)
                dir.write(name, "taken " + name);
            // Taken before the copy is made, so it holds the source and the taken names; one more
            // name is added when a copy is expected.
            std::vector<std::string> expected = listDirectory(dir.path());
            if (!c.copy.empty())
                expected.push_back(c.copy);
            // The copy was added at the end, but "c1" sorts before "doc.odt", and listDirectory
            // returns sorted names.
            std::sort(expected.begin(), expected.end());

            const FileUtil::NewNameCopy made = FileUtil::copyToNewName(source, copyName, c.tries);
            EXPECT_EQ(c.copy.empty() ? std::string() : dir / c.copy, made.path);
            const std::string error = c.error.starts_with(' ') ? naming.step + ':' + c.error : c.error;
            // Where a copy is expected the prefix is empty and matches anything; the path compared
            // above shows the success.
            EXPECT_TRUE(made.error.starts_with(error)) << made.error;
            EXPECT_FALSE(made.fileChanging);
            EXPECT_EQ(expected, listDirectory(dir.path()));
            for (const std::string& name : c.taken)
                EXPECT_EQ("taken " + name, readAll(dir / name));
            if (!made.path.empty())
            {
                EXPECT_EQ(readAll(source), readAll(made.path));
                // The source has not changed since, so the stamp recorded for the copied version
                // must equal its present one.
                EXPECT_EQ(FileStamp::of(source), made.copied);
            }
        }
}

// Where link(2) is refused as unsupported, the copy still gets a free name exclusively: by renameat2 with
// RENAME_NOREPLACE, or where that is refused too, by a file created with O_EXCL. Any other refusal fails
// the copy and leaves nothing.
TEST(FileUtilCopyToNewNameTest, WithoutHardLinksTheCopyIsNamedAnotherExclusiveWay)
{
    struct Case
    {
        int link;
        int renameNoReplace;
        /// Empty when the copy is made.
        std::string error;
    };
    std::vector<Case> cases;
    // Five refusals of link(2) combined with four answers of renameat2 make 20 cases, all of which
    // end in a copy. EXDEV and EMLINK are among them: another way of naming can still work after
    // those.
    for (const int link : {EPERM, EOPNOTSUPP, ENOSYS, EXDEV, EMLINK})
        for (const int renameNoReplace : {0, EINVAL, ENOSYS, EOPNOTSUPP})
            cases.push_back({link, renameNoReplace, ""});
    // EACCES and ENOSPC do not mean that the call is unsupported, so no other way is tried and the
    // message names the step that was refused.
    cases.push_back({EACCES, 0, "link: EACCES"});
    cases.push_back({EPERM, EACCES, "rename: EACCES"});
    cases.push_back({EPERM, ENOSPC, "rename: ENOSPC"});
    for (const Case& c : cases)
    {
        SCOPED_TRACE("link: " + Util::errnoName(c.link) + ", rename: " + Util::errnoName(c.renameNoReplace));
        const NamingFailures failures(c.link, c.renameNoReplace);
        TempDirectory dir;
        const std::string content(300000, 'x');
        const std::string source = dir.write("doc.odt", content);
        ASSERT_EQ(0, ::chmod(source.c_str(), 0640));
        dir.write("c1", "taken c1");
        dir.write("c2", "taken c2");

        // Four tries are enough: c1 and c2 are taken and c3 is free, in each of the three ways.
        const FileUtil::NewNameCopy made = FileUtil::copyToNewName(source, copyName, 4);
        EXPECT_FALSE(made.fileChanging);
        EXPECT_EQ("taken c1", readAll(dir / "c1"));
        EXPECT_EQ("taken c2", readAll(dir / "c2"));
        if (c.error.empty())
        {
            EXPECT_EQ(dir / "c3", made.path);
            EXPECT_EQ("", made.error);
            EXPECT_EQ(content, readAll(made.path));
            EXPECT_EQ(FileStamp::of(source), made.copied);
            EXPECT_EQ((std::vector<std::string>{"c1", "c2", "c3", "doc.odt"}), listDirectory(dir.path()));
            struct stat st;
            ASSERT_EQ(0, ::stat(made.path.c_str(), &st));
            // The copy has the source's permissions whichever way it was named.
            EXPECT_EQ(0640u, st.st_mode & 0777);
        }
        else
        {
            EXPECT_EQ("", made.path);
            EXPECT_TRUE(made.error.starts_with(c.error)) << made.error;
            EXPECT_EQ((std::vector<std::string>{"c1", "c2", "doc.odt"}), listDirectory(dir.path()));
        }
    }
}

// The copy cannot be written (files cannot grow, as on a full disk, for root
// too): it fails and leaves no temporary; a file written again before its
// copy had its name is copied anew, and one written at every attempt is not
// copied at all.
TEST(FileUtilCopyToNewNameTest, AFailedWriteOrAFileThatKeepsChangingLeavesNothing)
{
    for (const Naming& naming : Namings)
    {
        SCOPED_TRACE(naming.name);
        // Set before the fork, so the child inherits the refusals along with the rest of the
        // memory.
        const NamingFailures failures(naming.link, naming.renameNoReplace);
        TempDirectory dir;
        const std::string source = dir.write("doc.odt", std::string(100, 'd'));
        const int result = runWithFileSizeLimit(8, [&] {
            const FileUtil::NewNameCopy made = FileUtil::copyToNewName(source, copyName, 3);
            // The child's exit code: 0 for the expected EFBIG, 1 if a copy was made after all, 3
            // if the file was taken for a changing one, 2 for any other error.
            return !made.path.empty() ? 1 : made.fileChanging ? 3 : made.error.starts_with("write: EFBIG") ? 0 : 2;
        });
        EXPECT_EQ(0, result);
        EXPECT_EQ(std::vector<std::string>{"doc.odt"}, listDirectory(dir.path()));

        for (const int changes : {1, 3})
        {
            SCOPED_TRACE(std::to_string(changes) + " changes");
            int written = 0;
            // Another program writes the file as each copy is about to be named; each version has a size of
            // its own, as a write within the file system's timestamp granularity may keep the time.
            const auto nameFor = [&](int n)
            {
                // The name is asked for when the copy's content is already complete, so a write
                // here makes that copy outdated. With one change, the first copy is dropped and
                // the second holds "v"; with three, the attempts run out.
                if (written < changes)
                    dir.write("doc.odt", std::string(static_cast<std::size_t>(++written), 'v'));
                return copyName(n);
            };
            const FileUtil::NewNameCopy made = FileUtil::copyToNewName(source, nameFor, 3);
            if (changes == 1)
            {
                // The repeated copy still gets c1, as the dropped one had not taken a name.
                EXPECT_EQ(dir / "c1", made.path);
                EXPECT_EQ("v", readAll(made.path));
                EXPECT_EQ(FileStamp::of(source), made.copied);
                EXPECT_EQ("", made.error);
                EXPECT_FALSE(made.fileChanging);
                EXPECT_EQ((std::vector<std::string>{"c1", "doc.odt"}), listDirectory(dir.path()));
                // Frees c1 again for the round with three changes.
                fs::remove(made.path);
            }
            else
            {
                EXPECT_EQ(std::string(), made.path);
                EXPECT_EQ("copy: the file changed while it was copied", made.error);
                EXPECT_TRUE(made.fileChanging);
                EXPECT_EQ(std::vector<std::string>{"doc.odt"}, listDirectory(dir.path()));
            }
        }
    }
}

// Where the copy's name is created with O_EXCL, the disk fills up after the temporary was written and
// while the named file is written: the half-written copy goes with the temporary.
TEST(FileUtilCopyToNewNameTest, ACopyHalfWrittenUnderItsOwnNameIsRemoved)
{
    TempDirectory dir;
    const std::string source = dir.write("doc.odt", std::string(100, 'd'));
    // The first limit of 1 MiB leaves ample room for the temporary's 100 bytes; nameFor then
    // lowers it.
    const int result = runWithFileSizeLimit(1 << 20, [&] {
        // Set inside the child, so this process's own settings stay as they are.
        const NamingFailures failures(EPERM, EINVAL);
        const auto nameFor = [](int n)
        {
            // From here on files cannot grow beyond 8 bytes. The temporary is already written, so
            // it is the file under the copy's own name that breaks off. Lowering the hard limit as
            // well cannot be undone without privilege, which is harmless in a child about to exit.
            const struct rlimit limit{8, 8};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            return copyName(n);
        };
        const FileUtil::NewNameCopy made = FileUtil::copyToNewName(source, nameFor, 3);
        return !made.path.empty() ? 1 : made.fileChanging ? 3 : made.error.starts_with("write: EFBIG") ? 0 : 2;
    });
    EXPECT_EQ(0, result);
    EXPECT_EQ(std::vector<std::string>{"doc.odt"}, listDirectory(dir.path()));
}

// An empty file made exclusively under the first free name, with the permissions the umask leaves.
TEST(FileUtilCreateNewNameTest, TakesTheFirstFreeNameOrTellsWhy)
{
    TempDirectory dir;
    dir.write("c1", "taken c1");
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test. A new file's 0666 without the bits of 027 gives the 0640
    // checked below.
    const mode_t mask = ::umask(027);
    std::string error;
    const std::string made = FileUtil::createNewName(dir.path(), copyName, 3, error);
    ::umask(mask);
    EXPECT_EQ(dir / "c2", made);
    EXPECT_EQ("", error);
    EXPECT_EQ("", readAll(made));
    EXPECT_EQ("taken c1", readAll(dir / "c1"));
    struct stat st;
    ASSERT_EQ(0, ::stat(made.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);

    // A trailing slash on the folder does not double up in the result. c1 and c2 exist by now, so
    // c3 is next, and the call after this one finds all three taken.
    EXPECT_EQ(dir / "c3", FileUtil::createNewName(dir.path() + '/', copyName, 3, error));
    EXPECT_EQ("", FileUtil::createNewName(dir.path(), copyName, 3, error));
    EXPECT_EQ("open: every name is taken", error);
    EXPECT_EQ("", FileUtil::createNewName(dir / "missing", copyName, 3, error));
    EXPECT_TRUE(error.starts_with("open: ENOENT")) << error;
    EXPECT_EQ((std::vector<std::string>{"c1", "c2", "c3"}), listDirectory(dir.path()));
}

// On a FUSE mount the copy is named as the file system allows: link(2) where it has hard links; where
// it refuses them (EPERM) and answers renameat2's RENAME_NOREPLACE with EINVAL, by a file created with
// O_EXCL. A folder that refuses new names gets no copy and keeps nothing of one.
TEST(FileUtilCopyToNewNameTest, NamesTheCopyOnAFuseMount)
{
    struct Case
    {
        const char* name;
        FuseMount::Refuse refuse;
        int linkError;
        std::string error;
    };
    // The last row refuses the temporary already, so its error comes from the open step and no
    // naming is tried.
    const Case cases[] = {
        {"hard links", FuseMount::Refuse::Nothing, 0, ""},
        {"no hard links", FuseMount::Refuse::Link, EPERM, ""},
        {"no new names", FuseMount::Refuse::Create, EACCES, "open: EACCES"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FuseMount mount(c.refuse);
        if (!mount.mounted())
        {
            // A machine without the FUSE device skips the test; where the device exists, a failed
            // mount is a real failure.
            if (!FuseMount::deviceAvailable())
                GTEST_SKIP() << mount.error();
            FAIL() << mount.error();
        }
        const std::string content(1 << 20, 'f');
        {
            // Written through the backing folder, so the setup also works for the row whose mount
            // refuses new files. Each stream is a temporary that closes, and so flushes, at the
            // end of its statement.
            std::ofstream(mount.backing() + "/doc.odt", std::ios::binary) << content;
            std::ofstream(mount.backing() + "/c1", std::ios::binary) << "taken c1";
        }
        const std::string source = mount.path() + "/doc.odt";
        // What link-only naming met here.
        const int linked = ::link(source.c_str(), (mount.path() + "/probe").c_str());
        // errno is read before anything else can change it, and only after a failure, as a
        // successful call does not reset it.
        EXPECT_EQ(c.linkError, linked == 0 ? 0 : errno);
        // The probe would otherwise turn up in the listing of the row with hard links.
        if (linked == 0)
            fs::remove(mount.path() + "/probe");

        const FileUtil::NewNameCopy made = FileUtil::copyToNewName(source, copyName, 3);
        EXPECT_FALSE(made.fileChanging);
        EXPECT_EQ("taken c1", readAll(mount.backing() + "/c1"));
        if (c.error.empty())
        {
            EXPECT_EQ(mount.path() + "/c2", made.path);
            EXPECT_EQ("", made.error);
            // Read from the backing folder, which shows that the bytes went through the mount and
            // not just into its cache.
            EXPECT_EQ(content, readAll(mount.backing() + "/c2"));
            EXPECT_EQ(FileStamp::of(source), made.copied);
            EXPECT_EQ((std::vector<std::string>{"c1", "c2", "doc.odt"}), listDirectory(mount.backing()));
        }
        else
        {
            EXPECT_EQ("", made.path);
            EXPECT_TRUE(made.error.starts_with(c.error)) << made.error;
            EXPECT_EQ((std::vector<std::string>{"c1", "doc.odt"}), listDirectory(mount.backing()));
        }
    }
}

// The FUSE mount answers renameat2's RENAME_NOREPLACE with EINVAL for a free name (FUSE servers of this
// kind have no such rename), which sends the copy to a file created with O_EXCL; a taken name still
// answers EEXIST.
TEST(FileUtilCopyToNewNameTest, AFuseMountRefusesRenameWithoutReplacing)
{
    FuseMount mount(FuseMount::Refuse::Link);
    if (!mount.mounted())
    {
        if (!FuseMount::deviceAvailable())
            GTEST_SKIP() << mount.error();
        FAIL() << mount.error();
    }
    std::ofstream(mount.backing() + "/a") << "a";
    std::ofstream(mount.backing() + "/b") << "b";
    // Calls the kernel directly, past copyToNewName and its injected refusals, and returns 0 or
    // the errno.
    const auto renameNoReplace = [&](const char* from, const char* to)
    {
        const std::string fromPath = mount.path() + '/' + from;
        const std::string toPath = mount.path() + '/' + to;
        return ::syscall(SYS_renameat2, AT_FDCWD, fromPath.c_str(), AT_FDCWD, toPath.c_str(), RENAME_NOREPLACE) == 0
                   ? 0
                   : errno;
    };
    EXPECT_EQ(EINVAL, renameNoReplace("a", "free"));
    // A taken name is reported even where the flag is unsupported, so EEXIST can be relied on to
    // mean "try the next name", and EINVAL to mean "name it another way".
    EXPECT_EQ(EEXIST, renameNoReplace("a", "b"));
    // Neither refused rename moved or replaced anything.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), listDirectory(mount.backing()));
}
