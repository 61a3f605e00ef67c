#include "common/FileReplace.hpp"

#include "platform/files/UserFileWriter.hpp"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Anonymizer.hpp"
#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileWriteSteps.hpp"
#include "common/Rng.hpp"

using FileUtil::Detail::CopyBufferSize;
using FileUtil::Detail::createRefused;
using FileUtil::Detail::writeWhole;

namespace
{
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

/// A node that no write through a temporary file may replace: it exists and is
/// neither a regular file, a folder (which rename refuses by itself) nor a link.
/// A device, a FIFO or a socket has to be written where it is.
bool isSpecialNode(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
           !S_ISLNK(st.st_mode);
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
