#include "platform/files/UserFileWriter.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/processenv/ProcessEnvironment.hpp"

namespace Platform
{
namespace
{
/// Writes all of content at offset: 0, or the errno value.
int writeAt(int fd, std::string_view content, off_t offset)
{
    for (std::size_t written = 0; written < content.size();)
    {
        const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written,
                                   offset + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

/// The whole file from its start: 0, or the errno value.
int readAll(int fd, std::string& content)
{
    char buffer[65536];
    for (off_t at = 0;;)
    {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        content.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

int truncateTo(int fd, std::size_t size)
{
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string temporaryFolder()
{
    std::string folder = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
        if (std::optional<std::string> value = ProcessEnvironment::get(name); value && !value->empty())
        {
            folder = std::move(*value);
            break;
        }
    return folder.back() == '/' ? folder : folder + '/';
}

/// The new name by rename without replacing, or by link where the file system has no such rename.
int giveName(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

/// Writes content from the start, flushes and closes fd: the failed step and its errno, or null.
const char* writeWholeAndClose(int fd, std::string_view content, int& failure)
{
    failure = writeAt(fd, content, 0);
    const char* step = failure ? "write" : nullptr;
    if (!step && ::fsync(fd) != 0)
    {
        step = "fsync";
        failure = errno;
    }
    if (::close(fd) != 0 && !step)
    {
        step = "close";
        failure = errno;
    }
    return step;
}

} // namespace

UserFileWriter::UserFileWriter(std::string path) : _path(std::move(path)) {}

std::string UserFileWriter::error() const
{
    if (_step.empty())
        return std::string();
    std::string text = _step + ": " + std::strerror(_errno);
    if (!_keptAs.empty())
        text += "; the old version could not be put back, the new one is kept as '" + _keptAs + "'";
    return text;
}

bool UserFileWriter::fail(const char* step, int error)
{
    _step = step;
    _errno = error;
    return false;
}

int UserFileWriter::resolveLinks(const std::string& path, std::string& target)
{
    constexpr int MaxLinks = 40; // as the kernel follows
    target = path;
    for (int links = 0;; ++links)
    {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0; // a missing file is written where the last link points
        if (links == MaxLinks)
            return ELOOP;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length < 0)
            return errno;
        if (static_cast<std::size_t>(length) == link.size())
            return ENAMETOOLONG; // changed under us, or a length the file system did not report
        link.resize(static_cast<std::size_t>(length));
        if (link.empty())
            return ENOENT;
        target = link.front() == '/' ? std::move(link) : folderOf(target) + link;
    }
}

bool UserFileWriter::write(std::string_view content)
{
    _step.clear();
    _errno = 0;
    _keptAs.clear();
    std::string target;
    if (const int failure = resolveLinks(_path, target))
        return fail("readlink", failure);
    // A file that appears while a new one is made is written in place after all.
    for (int round = 0; round < 2; ++round)
    {
        struct stat st;
        if (::lstat(target.c_str(), &st) == 0)
        {
            if (!S_ISREG(st.st_mode))
                return fail("open", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            return writeInPlace(target, content);
        }
        if (errno != ENOENT)
            return fail("stat", errno);
        bool exists = false;
        if (writeNew(target, content, exists) || !exists)
            return _step.empty();
        _step.clear();
    }
    return fail("open", EEXIST);
}

int UserFileWriter::createIn(const std::string& folder, std::string& made, bool refusable, unsigned mode)
{
    static constexpr char Letters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::random_device random;
    for (int tried = 1;; ++tried)
    {
        made = folder + ".tmp";
        for (int i = 0; i < 12; ++i)
            made += Letters[random() % (sizeof(Letters) - 1)];
        if (refusable && _newFileRefusal)
            if (const int refused = _newFileRefusal(made))
            {
                errno = refused;
                return -1;
            }
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || tried == 4)
            return fd;
    }
}

bool UserFileWriter::writeNew(const std::string& target, std::string_view content, bool& exists)
{
    std::string temporary;
    // A new file gets the mode any new file of the user gets.
    const int fd = createIn(folderOf(target), temporary, true, 0666);
    if (fd < 0)
        return fail("open", errno);
    int failure = 0;
    const char* step = writeWholeAndClose(fd, content, failure);
    if (!step && _finalRefusal)
    {
        step = "rename";
        failure = _finalRefusal;
    }
    if (!step && (failure = giveName(temporary, target)) != 0)
    {
        step = "rename";
        exists = failure == EEXIST;
    }
    if (!step)
        return true;
    ::unlink(temporary.c_str());
    return fail(step, failure);
}

bool UserFileWriter::keepAside(const std::string& target, std::string_view content, std::string& aside)
{
    // Beside the file where its folder takes one; a folder that takes no new file still lets the file be
    // written, and the copy goes to the temporary folder.
    // Private: it holds the user's content.
    int fd = createIn(folderOf(target), aside, true, 0600);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = createIn(temporaryFolder(), aside, false, 0600);
    if (fd < 0)
        return fail("open", errno);
    int failure = 0;
    const char* step = writeWholeAndClose(fd, content, failure);
    if (!step)
        return true;
    ::unlink(aside.c_str());
    aside.clear();
    return fail(step, failure);
}

bool UserFileWriter::writeInPlace(const std::string& target, std::string_view content)
{
    // Opened as the user's file: a file the user may not write (its mode, an immutable flag, a read-only
    // mount) is refused here, and its name is never taken over by another file.
    const int fd = ::open(target.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail("open", errno);
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        const int error = errno;
        ::close(fd);
        return fail("open", error);
    }
    if (!S_ISREG(st.st_mode))
    {
        ::close(fd);
        return fail("open", EINVAL);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string old;
    if (const int failure = readAll(fd, old))
    {
        ::close(fd);
        return fail("read", failure);
    }
    std::string aside;
    if (!keepAside(target, content, aside))
    {
        ::close(fd);
        return false;
    }
    const auto finish = [&](const char* step, int failure, bool putBack)
    {
        if (putBack)
        {
            // The old bytes go back where they were; only if that fails too is the new version's copy kept.
            const bool restored = writeAt(fd, old, 0) == 0 && truncateTo(fd, old.size()) == 0 && ::fsync(fd) == 0;
            if (!restored)
                _keptAs = aside;
        }
        ::close(fd);
        if (_keptAs.empty())
            ::unlink(aside.c_str());
        return fail(step, failure);
    };
    if (_finalRefusal)
        return finish("write", _finalRefusal, false);
    // What grows the file comes first, past its old end: a full disk fails it before an old byte changes.
    if (content.size() > old.size())
        if (const int failure = writeAt(fd, content.substr(old.size()), static_cast<off_t>(old.size())))
        {
            truncateTo(fd, old.size());
            return finish("write", failure, false);
        }
    if (const int failure = writeAt(fd, content.substr(0, std::min(content.size(), old.size())), 0))
        return finish("write", failure, true);
    if (content.size() < old.size())
        if (const int failure = truncateTo(fd, content.size()))
            return finish("truncate", failure, true);
    if (::fsync(fd) != 0)
        return finish("fsync", errno, true);
    if (::close(fd) != 0)
    {
        const int error = errno;
        ::unlink(aside.c_str());
        return fail("close", error);
    }
    ::unlink(aside.c_str());
    return true;
}
} // namespace Platform
