#pragma once
// A user's file opened by name for reading, only when it is a regular file: a folder, FIFO,
// device or socket named as the file is refused before anything reads it, and a FIFO never
// blocks the opener. Owned by whoever reads the file, on that one thread; closed with it.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace Platform
{
class RegularFile
{
public:
    /// Opens path for reading; when it cannot, holds no descriptor and error() says why.
    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool good() const { return fd >= 0; }
    int descriptor() const { return fd; }
    /// Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(fd, -1); }
    /// What the opened descriptor is (its size, times and owner).
    const struct stat& status() const { return info; }
    /// "Cannot open '<path>': <reason>", or "Cannot read '<path>': <reason>" after a failed read.
    const std::string& error() const { return failure; }
    /// The errno value of the failure (EISDIR for a folder, EINVAL for another kind of node).
    int errorNumber() const { return number; }

    /// Appends the rest of the file to content; more than maxSize bytes fail with EFBIG, and
    /// a failure leaves content as it was.
    bool readAll(std::string& content, std::uint64_t maxSize = std::numeric_limits<std::uint64_t>::max());

private:
    void fail(const char* verb, int error, const std::string& reason);

    std::string path;
    int fd = -1;
    struct stat info{};
    std::string failure;
    int number = 0;
};
} // namespace Platform
