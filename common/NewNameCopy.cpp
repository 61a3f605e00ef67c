#include "common/NewNameCopy.hpp"

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileReplace.hpp"
#include "common/FileWriteSteps.hpp"

using FileUtil::Detail::CopyBufferSize;
using FileUtil::Detail::createRefused;
using FileUtil::Detail::flushAndClose;
using FileUtil::Detail::writeWhole;

namespace
{
std::atomic<int> linkFailure{0};
std::atomic<int> renameNoReplaceFailure{0};

// Guards the test hook below; held with no other lock, and only to copy or replace it.
std::mutex CopyReadHookMutex;
std::function<void(const std::string&)> CopyReadHook;

void copyRead(const std::string& fromPath)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(CopyReadHookMutex);
        hook = CopyReadHook;
    }
    if (hook)
        hook(fromPath);
}

#ifdef RENAME_NOREPLACE
constexpr unsigned RenameNoReplace = RENAME_NOREPLACE;
#else
constexpr unsigned RenameNoReplace = 1;
#endif

/// link(2), or the failure a test set.
int linkName(const std::string& from, const std::string& to)
{
    if (const int failure = linkFailure.load())
    {
        errno = failure;
        return -1;
    }
    return ::link(from.c_str(), to.c_str());
}

/// renameat2 with RENAME_NOREPLACE, or the failure a test set. Through the system call: older C
/// libraries have no wrapper.
int renameNoReplace(const std::string& from, const std::string& to)
{
    if (const int failure = renameNoReplaceFailure.load())
    {
        errno = failure;
        return -1;
    }
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RenameNoReplace));
#else
    errno = ENOSYS;
    return -1;
#endif
}

/// link(2)'s answers where the file system has no hard links (vfat, exfat, many FUSE and network mounts).
bool linkUnsupported(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV || error == EMLINK;
}

/// renameat2's answers where the file system lacks RENAME_NOREPLACE (FUSE answers EINVAL).
bool renameNoReplaceUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

/// copy_file_range's answers where the kernel cannot copy between these two files.
bool kernelCopyUnsupported(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

/// Copies from's bytes from its offset to its end into to: by the kernel's copy, which shares extents
/// where the file system can, else by read and write. 0, or the errno value with step set.
int copyBytes(int from, int to, const char*& step)
{
    using namespace FileUtil;
    bool byKernel = true;
    std::vector<char> buffer;
    while (true)
    {
        if (byKernel)
        {
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t(1) << 30, 0);
            if (n >= 0 || errno == EINTR)
            {
                if (n == 0)
                    return 0;
                continue;
            }
            if (!kernelCopyUnsupported(errno))
            {
                step = "write"; // a full disk shows here, as with write(2)
                return errno;
            }
            byKernel = false;
            buffer.resize(CopyBufferSize);
        }
        const int n = readDescriptor(from, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return 0;
        if (n < 0)
        {
            step = "read";
            return errno;
        }
        if (const int failure = writeWhole(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        {
            step = "write";
            return failure;
        }
    }
}

/// Copies the regular file at fromPath into a new temporary beside it, flushed and closed; copied is the
/// stamp of the version read and mode its permissions. False, with nothing made and the failed step in
/// error, when it cannot be.
bool copyToTemporary(const std::string& fromPath, std::string& tempPath, FileStamp& copied, mode_t& mode,
                     std::string& error)
{
    using namespace FileUtil;
    // Not waiting on a FIFO that took the file's place: it is refused below.
    const int from = openFileDescriptor(fromPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (from < 0)
    {
        error = "open: " + Util::errnoText(errno);
        return false;
    }
    struct stat status;
    const bool examined = ::fstat(from, &status) == 0;
    if (!examined || !S_ISREG(status.st_mode))
    {
        error = examined ? std::string("open: not a regular file") : "fstat: " + Util::errnoText(errno);
        closeDescriptor(from);
        return false;
    }
    copied = FileStamp::of(status);
    mode = status.st_mode & 0777;
    const int to = createTemporaryBeside(fromPath, mode, tempPath);
    if (to < 0)
    {
        error = "open: " + Util::errnoText(errno);
        closeDescriptor(from);
        return false;
    }

    const char* step = nullptr;
    int failure = copyBytes(from, to, step);
    closeDescriptor(from);
    flushAndClose(to, step, failure);
    if (!step)
        return true;
    unlinkFile(tempPath);
    error = std::string(step) + ": " + Util::errnoText(failure);
    return false;
}

/// Creates path exclusively for writing: the descriptor, or -1 with errno (EEXIST when it is taken).
int openNewFile(const std::string& path, mode_t mode)
{
    if (const int refused = createRefused(path))
    {
        errno = refused;
        return -1;
    }
    return FileUtil::openFileDescriptor(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<int>(mode));
}

/// Creates name exclusively and copies the flushed temporary into it, flushed too: 0, EEXIST when the name
/// is taken, or the failed step's errno value with nothing left at name.
int copyIntoNewFile(const std::string& tempPath, const std::string& name, mode_t mode, const char*& step)
{
    using namespace FileUtil;
    step = "open";
    const int to = openNewFile(name, mode);
    if (to < 0)
        return errno;
    step = nullptr;
    int failure = 0;
    const int from = openFileDescriptor(tempPath, O_RDONLY | O_CLOEXEC, 0);
    if (from < 0)
    {
        step = "open";
        failure = errno;
    }
    else
    {
        failure = copyBytes(from, to, step);
        closeDescriptor(from);
    }
    flushAndClose(to, step, failure);
    if (!step)
        return 0;
    unlinkFile(name);
    return failure;
}

/// How a flushed temporary gets its name, in the order tried: each where the file system lacks the one before.
enum class Naming
{
    Link,
    Rename,
    Exclusive,
};

/// A way of naming that the file system may lack, and how it answers when it does.
struct NamingWay
{
    Naming way;
    const char* step;
    int (*give)(const std::string& from, const std::string& to);
    bool (*unsupported)(int error);
};
constexpr NamingWay UnsureWays[] = {
    {Naming::Link, "link", linkName, linkUnsupported},
    {Naming::Rename, "rename", renameNoReplace, renameNoReplaceUnsupported},
};

/// Gives the flushed temporary the name, the first way the file system has (kept in way for the names
/// after): 0, EEXIST when the name is taken, or the failed step's errno value.
int giveName(Naming& way, const std::string& tempPath, const std::string& name, mode_t mode, const char*& step)
{
    for (const NamingWay& each : UnsureWays)
    {
        if (way != each.way)
            continue;
        step = each.step;
        if (each.give(tempPath, name) == 0)
            return 0;
        const int failure = errno;
        if (!each.unsupported(failure))
            return failure;
        way = static_cast<Naming>(static_cast<int>(each.way) + 1);
    }
    return copyIntoNewFile(tempPath, name, mode, step);
}

/// Gives the flushed temporary the first free name of folder + nameFor(1) ... nameFor(tries): its path,
/// or empty with the failed step in error. The temporary is gone either way.
std::string nameTemporary(const std::string& tempPath, const std::string& folder,
                          const std::function<std::string(int)>& nameFor, int tries, mode_t mode, std::string& error)
{
    Naming way = Naming::Link;
    const char* step = "link";
    int failure = EEXIST;
    std::string path;
    for (int n = 1; n <= tries && failure == EEXIST; ++n)
    {
        const std::string name = folder + nameFor(n);
        failure = giveName(way, tempPath, name, mode, step);
        if (failure == 0)
            path = name;
    }
    // A temporary renamed to the name is gone already.
    if (path.empty() || way != Naming::Rename)
        FileUtil::unlinkFile(tempPath);
    if (path.empty())
        error = std::string(step) + ": " + (failure == EEXIST ? "every name is taken" : Util::errnoText(failure));
    return path;
}
} // namespace

void FileUtil::Testing::setLinkFailure(int error) { linkFailure.store(error); }

void FileUtil::Testing::setRenameNoReplaceFailure(int error) { renameNoReplaceFailure.store(error); }

void FileUtil::Testing::setCopyReadHook(std::function<void(const std::string& fromPath)> hook)
{
    std::lock_guard<std::mutex> lock(CopyReadHookMutex);
    CopyReadHook = std::move(hook);
}

FileUtil::NewNameCopy FileUtil::copyToNewName(const std::string& fromPath,
                                              const std::function<std::string(int)>& nameFor, int tries)
{
    const std::size_t slash = fromPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : fromPath.substr(0, slash + 1);
    NewNameCopy result;
    constexpr int CopyAttempts = 3;
    for (int attempt = 0; attempt < CopyAttempts; ++attempt)
    {
        std::string tempPath;
        mode_t mode = 0;
        if (!copyToTemporary(fromPath, tempPath, result.copied, mode, result.error))
            return result;
        std::string path;
        try
        {
            copyRead(fromPath);
            path = nameTemporary(tempPath, folder, nameFor, tries, mode, result.error);
        }
        catch (...)
        {
            // No name was given yet when a step throws here: only the temporary is left to remove.
            unlinkFile(tempPath);
            throw;
        }
        if (path.empty())
            return result;
        // Written meanwhile, the file may have been copied half old and half new.
        if (FileStamp::of(fromPath) == result.copied)
        {
            // The copy is the other program's version of the user's file: its owner and attributes too.
            copyAttributes(fromPath, path);
            result.path = path;
            return result;
        }
        unlinkFile(path);
    }
    result.error = "copy: the file changed while it was copied";
    result.fileChanging = true;
    return result;
}

int FileUtil::copyAttributes(const std::string& fromPath, const std::string& toPath)
{
    struct stat from;
    if (::stat(fromPath.c_str(), &from) != 0)
        return ::chmod(toPath.c_str(), 0600) == 0 ? 0 : errno;
    // The owner first: a change of owner clears the set-id bits that the mode then sets.
    if (::chown(toPath.c_str(), from.st_uid, from.st_gid) != 0)
        ::chown(toPath.c_str(), static_cast<uid_t>(-1), from.st_gid);
    const ssize_t listSize = ::listxattr(fromPath.c_str(), nullptr, 0);
    if (listSize > 0)
    {
        std::string names(static_cast<std::size_t>(listSize), '\0');
        const ssize_t got = ::listxattr(fromPath.c_str(), names.data(), names.size());
        for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got); at = names.find('\0', at) + 1)
        {
            const char* name = names.c_str() + at;
            const ssize_t size = ::getxattr(fromPath.c_str(), name, nullptr, 0);
            if (size < 0)
                continue;
            std::string value(static_cast<std::size_t>(size), '\0');
            const ssize_t read = ::getxattr(fromPath.c_str(), name, value.data(), value.size());
            // One this process may not set (a trusted or security name) is left: the rest are kept.
            if (read >= 0)
                ::setxattr(toPath.c_str(), name, value.data(), static_cast<std::size_t>(read), 0);
        }
    }
    return ::chmod(toPath.c_str(), from.st_mode & 07777) == 0 ? 0 : errno;
}

std::string FileUtil::createNewName(const std::string& folder, const std::function<std::string(int)>& nameFor,
                                    int tries, std::string& error)
{
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
    for (int n = 1; n <= tries; ++n)
    {
        const std::string name = nameFor(n);
        if (name.empty())
            continue;
        const std::string path = prefix + name;
        const int fd = openNewFile(path, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
        {
            error = "open: " + Util::errnoText(errno);
            return std::string();
        }
        if (closeDescriptor(fd) == 0)
            return path;
        error = "close: " + Util::errnoText(errno);
        unlinkFile(path);
        return std::string();
    }
    error = "open: every name is taken";
    return std::string();
}
