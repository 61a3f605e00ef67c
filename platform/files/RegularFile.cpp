#include "platform/files/RegularFile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Platform
{
namespace
{
constexpr const char* NotRegular = "it is not a regular file";

/// Why a node of this kind is no document: a folder as the system says it, anything else plainly.
void kindFailure(const struct stat& status, int& error, std::string& reason)
{
    error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    reason = S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : NotRegular;
}
} // namespace

RegularFile::RegularFile(const std::string& name) : path(name)
{
    // Some devices act when opened (a tape rewinds, a terminal becomes the controlling one):
    // the name is looked at first, and only a regular file is opened.
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0)
    {
        const int error = errno;
        fail("open", error, std::strerror(error));
        return;
    }
    int error = 0;
    std::string reason;
    if (!S_ISREG(named.st_mode))
    {
        kindFailure(named, error, reason);
        fail("open", error, reason);
        return;
    }
    // The name may be swapped for a FIFO meanwhile: the open never waits, and the descriptor decides.
    int opened;
    while ((opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EINTR)
        ;
    if (opened < 0)
    {
        error = errno;
        fail("open", error, std::strerror(error));
        return;
    }
    if (::fstat(opened, &info) != 0)
    {
        error = errno;
        ::close(opened);
        fail("open", error, std::strerror(error));
        return;
    }
    if (!S_ISREG(info.st_mode))
    {
        ::close(opened);
        kindFailure(info, error, reason);
        fail("open", error, reason);
        return;
    }
    // Reads of a regular file wait as usual.
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0)
        ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    fd = opened;
}

RegularFile::~RegularFile()
{
    if (fd >= 0)
        ::close(fd);
}

void RegularFile::fail(const char* verb, int error, const std::string& reason)
{
    number = error;
    failure = std::string("Cannot ") + verb + " '" + path + "': " + reason;
    errno = error;
}

bool RegularFile::readAll(std::string& content, std::uint64_t maxSize)
{
    if (fd < 0)
        return false;
    const std::size_t before = content.size();
    std::uint64_t total = 0;
    // The size read at the open is a hint: the file may grow or shrink while it is read.
    if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) <= maxSize)
        content.reserve(before + static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            const int error = errno;
            content.resize(before);
            fail("read", error, std::strerror(error));
            return false;
        }
        if (got == 0)
            return true;
        total += static_cast<std::uint64_t>(got);
        if (total > maxSize)
        {
            content.resize(before);
            fail("read", EFBIG, std::strerror(EFBIG));
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}
} // namespace Platform
