/*
 * Tests RegularFile against real nodes of the file system, made in a private folder that goes away
 * with each case. A table pairs small maker functions with the errno and text expected, and one
 * loop opens what each of them made. The other tests write a file and read it back, whole or
 * against a size limit. The content string starts filled, which shows whether a read appends to it
 * or leaves it alone.
 */
#include "platform/files/RegularFile.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
/// A private folder for one test, removed with what is in it.
class Folder
{
public:
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-regular-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // mkdtemp has replaced the X's in pattern itself, so the folder's real name is known only
        // now.
        path = pattern;
    }
    ~Folder()
    {
        // A destructor must not throw, so a failed removal is dropped.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + '/' + name; }

    std::string path;
};

struct Refused
{
    const char* what;
    // Called inside the loop, once the case's own folder exists.
    std::string (*make)(const Folder&);
    int error;
    const char* reason;
};

std::string folderNamedAsFile(const Folder& folder)
{
    const std::string path = folder / "Reports 2026.odt";
    std::filesystem::create_directory(path);
    return path;
}

// Nothing writes to it: an open that waited for a writer would never return.
std::string fifoWithoutWriter(const Folder& folder)
{
    const std::string path = folder / "pipe.odt";
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    return path;
}

// Needs no folder, as the device is already there. Reading it would never reach an end of file.
std::string endlessDevice(const Folder&) { return "/dev/zero"; }

std::string boundSocket(const Folder& folder)
{
    const std::string path = folder / "socket.odt";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address and the byte held back supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding makes the node, which stays in the folder after the descriptor is closed, so the
    // path still names a socket.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound)
        throw std::runtime_error("bind failed");
    return path;
}

std::string missingFile(const Folder& folder) { return folder / "missing.odt"; }

// A link to a folder is the folder.
std::string linkToFolder(const Folder& folder)
{
    const std::string path = folder / "link.odt";
    std::filesystem::create_directory_symlink(folderNamedAsFile(folder), path);
    return path;
}
} // namespace

TEST(RegularFile, RefusesEveryNodeThatIsNoRegularFileBeforeReadingIt)
{
    const Refused cases[] = {
        {"folder", folderNamedAsFile, EISDIR, "Is a directory"},
        {"link to a folder", linkToFolder, EISDIR, "Is a directory"},
        {"FIFO", fifoWithoutWriter, EINVAL, "it is not a regular file"},
        {"device", endlessDevice, EINVAL, "it is not a regular file"},
        {"socket", boundSocket, EINVAL, "it is not a regular file"},
        {"missing", missingFile, ENOENT, "No such file or directory"},
    };
    for (const Refused& each : cases)
    {
        SCOPED_TRACE(each.what);
        const Folder folder;
        const std::string path = each.make(folder);
        Platform::RegularFile file(path);
        EXPECT_FALSE(file.good());
        EXPECT_EQ(-1, file.descriptor());
        EXPECT_EQ(each.error, file.errorNumber());
        EXPECT_EQ("Cannot open '" + path + "': " + each.reason, file.error());
        std::string content = "kept";
        // Without a descriptor readAll returns before it touches content, and the error from the
        // open stays.
        EXPECT_FALSE(file.readAll(content));
        EXPECT_EQ("kept", content);
    }
}

TEST(RegularFile, ReadsARegularFileWholeWithBlockingReads)
{
    const Folder folder;
    const std::string path = folder / "note 100% #1?.txt";
    // Longer than readAll's buffer of 65536 bytes: three full buffers make 196608, and 3392 bytes
    // remain for a further read.
    const std::string text(200000, 'x');
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is opened below.
    std::ofstream(path, std::ios::binary) << text;
    Platform::RegularFile file(path);
    ASSERT_TRUE(file.good()) << file.error();
    EXPECT_TRUE(S_ISREG(file.status().st_mode));
    // The constructor opens with O_NONBLOCK and clears it afterwards. Close-on-exec belongs to the
    // descriptor, hence F_GETFD on the next line.
    EXPECT_EQ(0, ::fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, ::fcntl(file.descriptor(), F_GETFD) & FD_CLOEXEC);
    std::string content = ">";
    ASSERT_TRUE(file.readAll(content)) << file.error();
    EXPECT_EQ(">" + text, content);
}

TEST(RegularFile, AFileLargerThanTheLimitFailsAndLeavesTheContent)
{
    const Folder folder;
    const std::string path = folder / "large.txt";
    std::ofstream(path, std::ios::binary) << std::string(100, 'y');
    Platform::RegularFile file(path);
    std::string content = "kept";
    // One byte under the file's 100: the total passes 99 before anything is appended. A limit of
    // 100 would succeed.
    EXPECT_FALSE(file.readAll(content, 99));
    EXPECT_EQ("kept", content);
    EXPECT_EQ(EFBIG, file.errorNumber());
    EXPECT_EQ("Cannot read '" + path + "': " + std::strerror(EFBIG), file.error());
}
