#include "common/FileUtil.hpp"

#include "platform/files/RegularFile.hpp"
#include "platform/files/UserFileWriter.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/SHA2Engine.h>

#include "common/Rng.hpp"
#include "common/Util.hpp"

namespace fs = std::filesystem;

namespace
{
constexpr std::size_t CopyBufferSize = 65536;
constexpr std::size_t HashBufferSize = 65536;
constexpr std::size_t FirstReadChunk = 4096;

/// "ENOENT: No such file or directory" for an errno value.

/// Drops one trailing '/' unless the text is the root itself.
std::string trimTrailingSlash(std::string path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

/// "/" or the system temporary directory: never removed, whatever the caller asks.
bool isProtectedDirectory(const std::string& path)
{
    std::error_code ec;
    if (fs::path(path).lexically_normal() == "/" || fs::equivalent(path, "/", ec))
        return true;
    return fs::equivalent(path, FileUtil::getTempDirectory(), ec);
}

/// Writes the whole chunk, retrying short and interrupted writes.
void writeAll(int fd, const char* data, std::size_t size, const std::string& toPath, const std::string& fromPath,
              uint64_t total, const Log::SourceLocationGetter& caller)
{
    std::size_t written = 0;
    while (written < size)
    {
        const int n = FileUtil::writeDescriptor(fd, data + written, static_cast<unsigned>(size - written));
        if (n < 0)
        {
            if (errno == EINTR)
            {
                Log::logFrom(Log::Level::Trace, caller, "EINTR writing to ", FileUtil::anonymizeUrl(toPath));
                continue;
            }
            throw std::runtime_error("Failed to write " + std::to_string(size) + " bytes to " +
                                     FileUtil::anonymizeUrl(toPath) + " at " + std::to_string(total) +
                                     " bytes into " + FileUtil::anonymizeUrl(fromPath));
        }
        written += static_cast<std::size_t>(n);
    }
}

/// Reads one chunk into fresh space at the end of data; the byte count or -1.
int64_t appendChunk(int fd, std::vector<char>& data, std::size_t chunk)
{
    const std::size_t oldSize = data.size();
    data.resize(oldSize + chunk);
    const int64_t n = FileUtil::readFromFd(fd, data.data() + oldSize, static_cast<int64_t>(chunk));
    data.resize(oldSize + static_cast<std::size_t>(n > 0 ? n : 0));
    return n;
}

/// readFile of a file whose size is not reported: growing chunks up to maxSize.
int64_t readUnsized(int fd, std::vector<char>& data, int64_t maxSize)
{
    int64_t total = 0;
    std::size_t chunk = FirstReadChunk;
    while (total < maxSize)
    {
        const auto ask = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), maxSize - total));
        const int64_t n = appendChunk(fd, data, ask);
        if (n < 0)
            return -1;
        total += n;
        if (static_cast<std::size_t>(n) < ask)
            return total;
        chunk *= 2;
    }

    char extra;
    return FileUtil::readFromFd(fd, &extra, 1) == 0 ? total : -1;
}

/// A descriptor of path for reading when it is a regular file, else -1 with errno set.
int openRegularFile(const std::string& path, struct stat& st)
{
    Platform::RegularFile file(path);
    if (!file.good())
        return -1;
    st = file.status();
    return file.release();
}

/// A node that no write through a temporary file may replace: it exists and is
/// neither a regular file, a folder (which rename refuses by itself) nor a link.
/// A device, a FIFO or a socket has to be written where it is.
bool isSpecialNode(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
           !S_ISLNK(st.st_mode);
}

/// Writes all of data: 0, or the errno value of the failed write. A node that
/// takes nothing more without waiting fails with EAGAIN.
int writeWhole(int fd, std::string_view data)
{
    for (std::size_t written = 0; written < data.size();)
    {
        const auto ask = static_cast<unsigned>(std::min<std::size_t>(data.size() - written, 1u << 30));
        const int n = FileUtil::writeDescriptor(fd, data.data() + written, ask);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

/// Flushes and closes a file just written. A step that failed before (step, failure) stays the one
/// reported; else the flush's or the close's failure, where a full disk's delayed write errors surface.
void flushAndClose(int fd, const char*& step, int& failure)
{
    if (!step && ::fsync(fd) != 0)
    {
        step = "fsync";
        failure = errno;
    }
    if (FileUtil::closeDescriptor(fd) != 0 && !step)
    {
        step = "close";
        failure = errno;
    }
}

/// Writes a new file's bytes to fd: 0, or the errno value of its failure with step naming what failed.
using AtomicFill = std::function<int(int fd, const char*& step)>;

enum class InPlace
{
    Written,
    Failed,
    Regular, // a regular file took the node's place: it is replaced as any other
};

/// Fills the device, FIFO or socket at path, which stays what it is.
/// The open never waits: a FIFO without a reader fails with ENXIO, as does a socket.
InPlace writeInPlace(const std::string& path, const AtomicFill& fill, std::string& error)
{
    const int fd = FileUtil::openFileDescriptor(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0)
    {
        error = "open: " + Util::errnoText(errno);
        return InPlace::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    {
        FileUtil::closeDescriptor(fd);
        return InPlace::Regular;
    }
    // Nothing to flush to a disk: fsync would only refuse such a node.
    const char* step = "write";
    const int failure = fill(fd, step);
    if (FileUtil::closeDescriptor(fd) != 0 && !failure)
    {
        error = "close: " + Util::errnoText(errno);
        return InPlace::Failed;
    }
    if (!failure)
        return InPlace::Written;
    error = std::string(step) + ": " + Util::errnoText(failure);
    return InPlace::Failed;
}

} // namespace

// ---- File system access ----------------------------------------------------

FileUtil::Stat::Stat(const std::string& path)
    : _status{}
{
    _result = ::stat(path.c_str(), &_status);
    _errorNumber = errno;
}

bool FileUtil::Stat::isAbsent() const
{
    return _result != 0 && (_errorNumber == ENOENT || _errorNumber == ENOTDIR);
}

void FileUtil::removeFile(const std::string& path, bool recursive)
{
    Log::debug("Removing [", path, "] ", recursive ? "recursively." : "only.");

    if (isProtectedDirectory(path))
    {
        Log::error("Refusing to remove [", path, "]");
        return;
    }

    try
    {
        if (recursive)
            fs::remove_all(path);
        else
            fs::remove(path);
    }
    catch (const fs::filesystem_error& ex)
    {
        if (Stat(path).isAbsent())
            return;
        Log::error("Failed to remove [", path, "] ", recursive ? "recursively: " : "only: ", ex.what());
    }
}

int FileUtil::statFile(const std::string& path, struct stat& status) { return ::stat(path.c_str(), &status); }

int FileUtil::openFileDescriptor(const std::string& path, int flags, int mode)
{
    return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
}

int FileUtil::readDescriptor(int fd, void* buffer, unsigned count)
{
    return static_cast<int>(::read(fd, buffer, count));
}

int FileUtil::writeDescriptor(int fd, const void* data, unsigned count)
{
    return static_cast<int>(::write(fd, data, count));
}

int FileUtil::closeDescriptor(int fd) { return ::close(fd); }

void FileUtil::openInputFileStream(const std::string& path, std::ifstream& stream, std::ios_base::openmode mode)
{
    stream.open(path, mode | std::ios_base::in | std::ios_base::binary);
}

void FileUtil::openOutputFileStream(const std::string& path, std::ofstream& stream, std::ios_base::openmode mode)
{
    stream.open(path, mode | std::ios_base::out | std::ios_base::binary);
}

int FileUtil::unlinkFile(const std::string& path) { return ::unlink(path.c_str()); }

int FileUtil::makeDirectory(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode); }

void FileUtil::createDirectory(const std::string& path)
{
    std::error_code ec;
    fs::create_directory(path, ec);
    if (ec)
        throw fs::filesystem_error("create_directory", path, ec);
}

void FileUtil::createDirectories(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        throw fs::filesystem_error("create_directories", path, ec);
}

std::string FileUtil::getTempDirectory()
{
    // Read through the environment's lock (another thread may be setting a variable), in the
    // order the standard library's temporary folder takes them: the first one set, if a folder.
    std::string system = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
    {
        if (std::optional<std::string> value = Platform::ProcessEnvironment::get(name))
        {
            system = std::move(*value);
            break;
        }
    }
    std::error_code ec;
    if (!system.empty() && fs::is_directory(system, ec))
        return trimTrailingSlash(system);

    for (const char* name : {"TMP", "TEMP"})
    {
        const std::string value = Platform::ProcessEnvironment::value(name);
        if (!value.empty())
            return trimTrailingSlash(value);
    }
    return "/tmp";
}

bool FileUtil::isWritable(const char* path)
{
    // Asked of the name, never by opening it: opening a FIFO or a device acts on it.
    struct stat st;
    if (::stat(path, &st) != 0)
    {
        const int error = errno;
        Log::info("No write access to path [", path, "]: ", Util::errnoText(error));
        return false;
    }
    if (!S_ISREG(st.st_mode))
    {
        Log::info("No write access to path [", path, "]: ",
                  S_ISDIR(st.st_mode) ? Util::errnoText(EISDIR) : std::string("it is not a regular file"));
        return false;
    }
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
    {
        const int error = errno;
        Log::info("No write access to path [", path, "]: ", Util::errnoText(error));
        return false;
    }
    return true;
}

bool FileUtil::resolveParentSteps(const std::string& path, std::string& resolved)
{
    std::size_t lastEnd = std::string::npos;
    for (std::size_t start = 0; start <= path.size();)
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            lastEnd = end;
        start = end + 1;
    }
    if (lastEnd == std::string::npos)
    {
        resolved = path;
        return true;
    }
    char* real = ::realpath(path.substr(0, lastEnd).c_str(), nullptr);
    if (real == nullptr)
        return false;
    std::string rest = path.substr(lastEnd);
    resolved = real;
    std::free(real);
    if (resolved == "/" && rest.starts_with('/'))
        resolved.clear();
    resolved += rest;
    return true;
}

std::string FileUtil::stripDriveLetterSlash(const std::string& path)
{
    const auto isAsciiLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (path.size() > 4 && path[0] == '/' && isAsciiLetter(path[1]) && path[2] == ':' && path[3] == '/')
        return path.substr(1);
    return path;
}

// ---- File utilities --------------------------------------------------------

namespace
{
/// FileUtil::copy into toPath, or into the descriptor to (closed here) already open on it.
bool copyFile(const std::string& fromPath, const std::string& toPath, int to, bool log, bool throwOnError,
              const Log::SourceLocationGetter& caller)
{
    using namespace FileUtil;
    int from = -1;
    bool removeDest = false;
    try
    {
        from = openFileDescriptor(fromPath, O_RDONLY, 0);
        if (from < 0)
            throw std::runtime_error("Failed to open src " + anonymizeUrl(fromPath));

        struct stat st;
        if (::fstat(from, &st) != 0)
            throw std::runtime_error("Failed to fstat src " + anonymizeUrl(fromPath));

        if (to < 0)
            to = openFileDescriptor(toPath, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777);
        if (to < 0)
            throw std::runtime_error("Failed to open dest " + anonymizeUrl(toPath));
        // Once opened (created or truncated) a regular destination holds no good
        // data; a device or a FIFO stays what it was.
        struct stat toStatus;
        removeDest = ::fstat(to, &toStatus) == 0 && S_ISREG(toStatus.st_mode);

        const auto size = static_cast<uint64_t>(st.st_size);
        if (log)
            Log::logFrom(Log::Level::Information, caller, "Copying ", size, " bytes from ", anonymizeUrl(fromPath),
                         " to ", anonymizeUrl(toPath));

        std::vector<char> buffer(CopyBufferSize);
        uint64_t total = 0;
        while (true)
        {
            const int n = readDescriptor(from, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n < 0)
            {
                if (errno == EINTR)
                {
                    Log::logFrom(Log::Level::Trace, caller, "EINTR reading from ", anonymizeUrl(fromPath));
                    continue;
                }
                throw std::runtime_error("Failed to read from " + anonymizeUrl(fromPath) + " at " +
                                         std::to_string(total) + " bytes in");
            }
            total += static_cast<uint64_t>(n);
            if (n == 0)
                break;
            writeAll(to, buffer.data(), static_cast<std::size_t>(n), toPath, fromPath, total, caller);
        }

        if (total != size)
            Log::logFrom(Log::Level::Warning, caller, "Unusual: file ", anonymizeUrl(fromPath),
                         " changed size during copy from ", size, " to ", total);

        closeDescriptor(from);
        from = -1;
        const int closed = closeDescriptor(to);
        to = -1;
        if (closed != 0) // Delayed write errors surface here.
        {
            const int error = errno;
            throw std::runtime_error("Failed to close dest " + anonymizeUrl(toPath) + ": " + Util::errnoText(error));
        }
        return true;
    }
    catch (const std::exception& ex)
    {
        const std::string message = "Error while copying from " + anonymizeUrl(fromPath) + " to " +
                                    anonymizeUrl(toPath) + ": " + ex.what();
        Log::logFrom(Log::Level::Error, caller, message);
        if (from >= 0)
            closeDescriptor(from);
        if (to >= 0)
            closeDescriptor(to);
        if (removeDest)
            unlinkFile(toPath);
        if (throwOnError)
            throw std::runtime_error(message);
        return false;
    }
}
} // namespace

bool FileUtil::copy(const std::string& fromPath, const std::string& toPath, bool log, bool throwOnError,
                    const Log::SourceLocationGetter& caller)
{
    return copyFile(fromPath, toPath, -1, log, throwOnError, caller);
}

bool FileUtil::copyAtomic(const std::string& fromPath, const std::string& toPath, bool preserveTimestamps,
                          const Log::SourceLocationGetter& caller)
{
    if (isSpecialNode(toPath))
    {
        Log::logFrom(Log::Level::Error, caller, "Failed to copy [", fromPath, "] -> [", toPath,
                     "]: the target is no regular file and is never replaced");
        return false;
    }
    // The source's permissions, as copy gives a file it creates.
    struct stat st;
    const mode_t mode = ::stat(fromPath.c_str(), &st) == 0 ? st.st_mode & 0777 : 0666;
    std::string tempPath;
    const int fd = createTemporaryBeside(toPath, mode, tempPath);
    if (fd < 0)
    {
        const int error = errno;
        Log::logFrom(Log::Level::Error, caller, "Failed to copy [", fromPath, "] -> [", toPath,
                     "]: no temporary file beside it (", Util::errnoText(error), ")");
        return false;
    }
    if (!copyFile(fromPath, tempPath, fd, /*log=*/false, /*throwOnError=*/false, caller))
    {
        unlinkFile(tempPath); // also when the source could not be opened
        return false;
    }

    if (preserveTimestamps && ::stat(fromPath.c_str(), &st) == 0)
    {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, tempPath.c_str(), times, 0);
    }

    // rename(2) replaces an existing toPath atomically.
    if (::rename(tempPath.c_str(), toPath.c_str()) == 0)
        return true;

    const int error = errno;
    Log::logFrom(Log::Level::Error, caller, "Failed to copy [", fromPath, "] -> [", toPath,
                 "] while atomically renaming: (", Util::errnoText(error), ")");
    removeFile(tempPath, false);
    return false;
}

namespace
{
std::atomic<int> linkFailure{0};
std::atomic<int> renameNoReplaceFailure{0};

// Guards the two test hooks below; held with no other lock, and only to copy or replace one.
std::mutex TestHookMutex;
std::function<void(const std::string&)> CopyReadHook;
std::function<int(const std::string&)> CreateFailure;

/// The errno value a test's refusal gives path; 0 when none.
int createRefused(const std::string& path)
{
    std::function<int(const std::string&)> refusal;
    {
        std::lock_guard<std::mutex> lock(TestHookMutex);
        refusal = CreateFailure;
    }
    return refusal ? refusal(path) : 0;
}

void copyRead(const std::string& fromPath)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(TestHookMutex);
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

/// Gives the flushed temporary the name, the first way the file system has (kept in way for the names
/// after): 0, EEXIST when the name is taken, or the failed step's errno value.
int giveName(Naming& way, const std::string& tempPath, const std::string& name, mode_t mode, const char*& step)
{
    if (way == Naming::Link)
    {
        step = "link";
        if (linkName(tempPath, name) == 0)
            return 0;
        const int failure = errno;
        if (!linkUnsupported(failure))
            return failure;
        way = Naming::Rename;
    }
    if (way == Naming::Rename)
    {
        step = "rename";
        if (renameNoReplace(tempPath, name) == 0)
            return 0;
        const int failure = errno;
        if (!renameNoReplaceUnsupported(failure))
            return failure;
        way = Naming::Exclusive;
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
    std::lock_guard<std::mutex> lock(TestHookMutex);
    CopyReadHook = std::move(hook);
}

void FileUtil::Testing::setCreateFailure(std::function<int(const std::string& path)> refusal)
{
    std::lock_guard<std::mutex> lock(TestHookMutex);
    CreateFailure = std::move(refusal);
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

int FileUtil::createTemporaryBeside(const std::string& target, mode_t mode, std::string& tempPath)
{
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // A clash of 12 random letters and digits is all but impossible; a few tries
    // still keep it from failing a write.
    constexpr int Tries = 4;
    for (int tried = 1;; ++tried)
    {
        tempPath = folder + ".tmp" + Util::rng::getFilename(12);
        if (const int refused = createRefused(tempPath))
        {
            errno = refused;
            return -1;
        }
        const int fd = openFileDescriptor(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<int>(mode));
        if (fd >= 0 || errno != EEXIST || tried == Tries)
            return fd;
    }
}

int64_t FileUtil::readFromFd(int fd, char* buffer, int64_t n)
{
    int64_t done = 0;
    while (done < n)
    {
        const auto ask = static_cast<unsigned>(std::min<int64_t>(n - done, 1 << 30));
        const int got = readDescriptor(fd, buffer + done, ask);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

int64_t FileUtil::readFile(const std::string& path, std::vector<char>& data, int maxSize)
{
    struct stat st;
    const int fd = openRegularFile(path, st);
    if (fd < 0)
        return -1;

    const std::size_t oldSize = data.size();
    int64_t result = -1;
    if (st.st_size <= maxSize)
    {
        if (st.st_size > 0)
            result = appendChunk(fd, data, static_cast<std::size_t>(st.st_size));
        else
            result = readUnsized(fd, data, maxSize);
    }
    closeDescriptor(fd);

    if (result < 0)
        data.resize(oldSize);
    data.shrink_to_fit();
    return result;
}

bool FileUtil::isReadableRegularFile(const std::string& path)
{
    // A device or a FIFO is never opened: opening some acts on them.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = openRegularFile(path, st);
    if (fd < 0)
        return false;
    closeDescriptor(fd);
    return true;
}

namespace
{
/// writeFileAtomic of the bytes that fill writes; data holds them already, or fill gives them.
bool writeUsersFile(const std::string& path, const AtomicFill& fill, std::string_view data, std::string& error)
{
    // A link stays a link: its file is written, also when the link dangles.
    std::string target;
    if (const int failure = Platform::UserFileWriter::resolveLinks(path, target))
    {
        error = "readlink: " + Util::errnoText(failure);
        return false;
    }
    if (isSpecialNode(target))
    {
        const InPlace result = writeInPlace(target, fill, error);
        if (result != InPlace::Regular)
            return result == InPlace::Written;
    }
    Platform::UserFileWriter writer(target);
    writer.refuseNewFiles(createRefused);
    if (writer.write(data))
        return true;
    error = writer.step() + ": " + Util::errnoText(writer.errorNumber());
    if (!writer.keptAs().empty())
        error += "; the new version is kept as " + writer.keptAs();
    return false;
}
} // namespace

bool FileUtil::writeFileAtomic(const std::string& path, std::string_view data, std::string& error)
{
    return writeUsersFile(path, [data](int fd, const char*&) { return writeWhole(fd, data); }, data, error);
}

bool FileUtil::writeFileAtomicFrom(const std::string& path, int fromFd, std::string& error)
{
    std::string data;
    std::vector<char> buffer(CopyBufferSize);
    for (;;)
    {
        const int n = readDescriptor(fromFd, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = "read: " + Util::errnoText(errno);
            return false;
        }
        if (n == 0)
            break;
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return writeUsersFile(path, [&data](int fd, const char*&) { return writeWhole(fd, data); }, data, error);
}

std::string FileUtil::createTmpDir(const std::string& dirName, std::string root)
{
    if (root.empty())
        root = getTempDirectory();

    Poco::File(root).createDirectories();

    // Private: these directories hold copies of documents.
    const std::string candidate = root + '/' + dirName;
    if (makeDirectory(candidate, 0700) == 0)
        return candidate;

    const int error = errno;
    Log::error("Failed to create temp directory [", candidate, "] (", Util::errnoText(error), ")");
    return root;
}

std::string FileUtil::createRandomTmpDir(std::string root)
{
    if (root.empty())
        root = getTempDirectory();
    try
    {
        const std::string made = createTmpDir("mirl-" + Util::rng::getFilename(16), root);
        // createTmpDir answers a failure with root itself: a folder others share, which a caller
        // would fill and then remove.
        if (made != root)
            return made;
    }
    catch (const Poco::Exception& exc)
    {
        Log::error("Failed to create temp directory root [", root, "]: ", exc.displayText());
    }
    return std::string();
}

std::string FileUtil::sha256Base64(const std::string& path)
{
    std::ifstream file;
    openInputFileStream(path, file);
    if (!file.is_open())
    {
        Log::warn("Cannot open [", path, "] to hash it");
        return std::string();
    }

    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    std::vector<char> buffer(HashBufferSize);
    while (true)
    {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = file.gcount();
        if (got > 0)
            engine.update(buffer.data(), static_cast<unsigned>(got));
        if (!file)
            break;
    }

    if (file.bad())
    {
        Log::warn("Failed to read [", path, "] to hash it");
        return std::string();
    }
    const Poco::DigestEngine::Digest& digest = engine.digest();
    return Util::base64Encode(digest.data(), digest.size());
}

std::string FileUtil::extractFileExtension(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

const std::vector<std::string>& FileUtil::defaultSaveAsExtensions()
{
    static const std::vector<std::string> extensions = {".odt", ".ods", ".odp", ".odg"};
    return extensions;
}

std::string FileUtil::defaultSaveAsExtension(int documentType)
{
    const std::vector<std::string>& extensions = defaultSaveAsExtensions();
    return documentType >= 0 && documentType < static_cast<int>(extensions.size()) ? extensions[documentType]
                                                                                  : std::string();
}

bool FileUtil::isValidFilename(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

std::string Util::errnoText(int value) { return errnoName(value) + ": " + std::strerror(value); }

std::string Util::errnoName(int value)
{
    static constexpr std::pair<int, const char*> names[] = {
        {EPERM, "EPERM"},
        {ENOENT, "ENOENT"},
        {ESRCH, "ESRCH"},
        {EINTR, "EINTR"},
        {EIO, "EIO"},
        {ENXIO, "ENXIO"},
        {E2BIG, "E2BIG"},
        {ENOEXEC, "ENOEXEC"},
        {EBADF, "EBADF"},
        {ECHILD, "ECHILD"},
        {EAGAIN, "EAGAIN"},
        {ENOMEM, "ENOMEM"},
        {EACCES, "EACCES"},
        {EFAULT, "EFAULT"},
        {EBUSY, "EBUSY"},
        {EEXIST, "EEXIST"},
        {EXDEV, "EXDEV"},
        {ENODEV, "ENODEV"},
        {ENOTDIR, "ENOTDIR"},
        {EISDIR, "EISDIR"},
        {EINVAL, "EINVAL"},
        {ENFILE, "ENFILE"},
        {EMFILE, "EMFILE"},
        {ENOTTY, "ENOTTY"},
        {EFBIG, "EFBIG"},
        {ENOSPC, "ENOSPC"},
        {ESPIPE, "ESPIPE"},
        {EROFS, "EROFS"},
        {EMLINK, "EMLINK"},
        {EPIPE, "EPIPE"},
        {EDOM, "EDOM"},
        {ERANGE, "ERANGE"},
        {EDEADLK, "EDEADLK"},
        {ENAMETOOLONG, "ENAMETOOLONG"},
        {ENOLCK, "ENOLCK"},
        {ENOSYS, "ENOSYS"},
        {ENOTEMPTY, "ENOTEMPTY"},
        {EILSEQ, "EILSEQ"},
        {EADDRINUSE, "EADDRINUSE"},
        {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
        {EAFNOSUPPORT, "EAFNOSUPPORT"},
        {EALREADY, "EALREADY"},
        {EBADMSG, "EBADMSG"},
        {ECANCELED, "ECANCELED"},
        {ECONNABORTED, "ECONNABORTED"},
        {ECONNREFUSED, "ECONNREFUSED"},
        {ECONNRESET, "ECONNRESET"},
        {EDESTADDRREQ, "EDESTADDRREQ"},
        {EHOSTUNREACH, "EHOSTUNREACH"},
        {EIDRM, "EIDRM"},
        {EINPROGRESS, "EINPROGRESS"},
        {EISCONN, "EISCONN"},
        {ELOOP, "ELOOP"},
        {EMSGSIZE, "EMSGSIZE"},
        {ENETDOWN, "ENETDOWN"},
        {ENETRESET, "ENETRESET"},
        {ENETUNREACH, "ENETUNREACH"},
        {ENOBUFS, "ENOBUFS"},
        {ENODATA, "ENODATA"},
        {ENOLINK, "ENOLINK"},
        {ENOMSG, "ENOMSG"},
        {ENOPROTOOPT, "ENOPROTOOPT"},
        {ENOSR, "ENOSR"},
        {ENOSTR, "ENOSTR"},
        {ENOTCONN, "ENOTCONN"},
        {ENOTRECOVERABLE, "ENOTRECOVERABLE"},
        {ENOTSOCK, "ENOTSOCK"},
        {EOPNOTSUPP, "EOPNOTSUPP"},
        {EOVERFLOW, "EOVERFLOW"},
        {EOWNERDEAD, "EOWNERDEAD"},
        {EPROTO, "EPROTO"},
        {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
        {EPROTOTYPE, "EPROTOTYPE"},
        {ETIME, "ETIME"},
        {ETIMEDOUT, "ETIMEDOUT"},
        {ETXTBSY, "ETXTBSY"},
    };
    for (const auto& [number, name] : names)
        if (number == value)
            return name;
    return std::to_string(value);
}
