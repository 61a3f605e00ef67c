/*
 * Wraps the system's file calls at several levels. The thin wrappers hand back the system's result
 * and leave errno to the caller, while removal logs its failures and directory creation throws.
 * Whole-file reads open through openRegularFile, then loop in readFromFd until the requested bytes
 * or the end of the file are reached.
 */
#include "common/FileAccess.hpp"

#include "platform/files/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <Poco/SHA2Engine.h>

#include "common/ErrnoText.hpp"
#include "common/Log.hpp"
#include "common/TempFolders.hpp"
#include "common/Util.hpp"

namespace fs = std::filesystem;

namespace
{
constexpr std::size_t HashBufferSize = 65536;
constexpr std::size_t FirstReadChunk = 4096;

/// "/" or the system temporary directory: never removed, whatever the caller asks.
bool isProtectedDirectory(const std::string& path)
{
    std::error_code ec;
    // The lexical test catches spellings such as "/a/.." without touching the disk; equivalent
    // catches other names of the same directory, such as a symbolic link. On an error equivalent
    // gives false, so a path that doesn't exist is not protected.
    if (fs::path(path).lexically_normal() == "/" || fs::equivalent(path, "/", ec))
        return true;
    return fs::equivalent(path, FileUtil::getTempDirectory(), ec);
}

/// Reads one chunk into fresh space at the end of data; the byte count or -1.
int64_t appendChunk(int fd, std::vector<char>& data, std::size_t chunk)
{
    const std::size_t oldSize = data.size();
    data.resize(oldSize + chunk);
    const int64_t n = FileUtil::readFromFd(fd, data.data() + oldSize, static_cast<int64_t>(chunk));
    // Cuts off the part that was not filled; after a failure data is back at its old size.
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
        // The request never passes the limit: with maxSize 10000 the loop asks for 4096 and then
        // 5904 bytes, not 8192.
        const auto ask = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), maxSize - total));
        const int64_t n = appendChunk(fd, data, ask);
        if (n < 0)
            return -1;
        total += n;
        // readFromFd stops short only at the end of the file, so a short chunk means everything
        // has been read.
        if (static_cast<std::size_t>(n) < ask)
            return total;
        chunk *= 2;
    }

    // At the limit, one more byte is requested to tell a file that just fits from one that is too
    // long. Only a clean end of file is accepted.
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
    // Ownership passes to the caller, who must close the descriptor.
    return file.release();
}
} // namespace

FileUtil::Stat::Stat(const std::string& path)
    : _status{}
{
    _result = ::stat(path.c_str(), &_status);
    // Saved at once because later calls may change errno; it has meaning only when _result is
    // non-zero.
    _errorNumber = errno;
}

bool FileUtil::Stat::isAbsent() const
{
    // ENOTDIR counts as absent because a parent of the path is not a directory. Other errors, such
    // as denied access, leave the question open and give false.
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
        // If the path is gone despite the error, for example because another process removed it,
        // the goal is met and nothing is logged.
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
    // A single read, which may return fewer bytes than asked or be interrupted; readFromFd adds
    // the loop for that.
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
    // An existing directory is no error, but a missing parent is.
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

bool FileUtil::isWritable(const char* path)
{
    // Asked of the name, never by opening it: opening a FIFO or a device acts on it.
    struct stat st;
    if (::stat(path, &st) != 0)
    {
        // Copied before logging, since building the message may change errno.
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
    // AT_EACCESS checks with the effective user and group, as an open would; the default uses the
    // real ones.
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
    {
        const int error = errno;
        Log::info("No write access to path [", path, "]: ", Util::errnoText(error));
        return false;
    }
    return true;
}

// Resolves the path through its last ".." on disk, since a symbolic link before ".." makes a
// purely textual shortening wrong. For "/a/b/../c.txt" with b linked to /x/y, realpath of
// "/a/b/.." is "/x" and the result is "/x/c.txt". The part after the last ".." is kept as written
// and need not exist.
bool FileUtil::resolveParentSteps(const std::string& path, std::string& resolved)
{
    std::size_t lastEnd = std::string::npos;
    for (std::size_t start = 0; start <= path.size();)
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Compares the whole component, so a name like "..x" doesn't match.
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
    // Taken before resolved is written, so path and resolved may be the same string.
    std::string rest = path.substr(lastEnd);
    resolved = real;
    std::free(real);
    // Avoids a double slash: "/../etc" would otherwise become "//etc".
    if (resolved == "/" && rest.starts_with('/'))
        resolved.clear();
    resolved += rest;
    return true;
}

int64_t FileUtil::readFromFd(int fd, char* buffer, int64_t n)
{
    int64_t done = 0;
    while (done < n)
    {
        // Capped at 2^30 so that the count fits the int readDescriptor returns.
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
    // A file reported as larger than maxSize is refused without reading a byte.
    if (st.st_size <= maxSize)
    {
        if (st.st_size > 0)
            result = appendChunk(fd, data, static_cast<std::size_t>(st.st_size));
        else
            result = readUnsized(fd, data, maxSize);
    }
    closeDescriptor(fd);

    // Drops chunks already appended before the failure, leaving the caller's earlier content.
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
        // The last block is usually short and sets the fail state, so its bytes are hashed before
        // the stream is tested: 70000 bytes arrive as 65536 and then 4464.
        const std::streamsize got = file.gcount();
        if (got > 0)
            engine.update(buffer.data(), static_cast<unsigned>(got));
        if (!file)
            break;
    }

    // Separates a read error from the normal end of file, which also stops the loop. An empty
    // result means failure; an empty file still has a digest.
    if (file.bad())
    {
        Log::warn("Failed to read [", path, "] to hash it");
        return std::string();
    }
    const Poco::DigestEngine::Digest& digest = engine.digest();
    return Util::base64Encode(digest.data(), digest.size());
}
