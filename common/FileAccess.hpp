#pragma once
// Raw file system access shared by the kit, the broker, the storage layer and the desktop host:
// stat, open, read and write by descriptor, streams, folders, removal, whole-file reads and hashes.
// Paths are UTF-8 bytes, passed to the Linux calls unchanged. Free functions without shared state:
// any thread.

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace FileUtil
{
/// The result of one stat call on a path, taken at construction.
class Stat
{
public:
    explicit Stat(const std::string& path);

    /// The stat call succeeded.
    bool good() const { return _result == 0; }
    /// The path, or a directory on its way, does not exist.
    bool isAbsent() const;
    std::size_t size() const { return static_cast<std::size_t>(_status.st_size); }

    const struct stat& status() const { return _status; }
    int result() const { return _result; }
    int errorNumber() const { return _errorNumber; }

private:
    struct stat _status;
    int _result;
    int _errorNumber;
};

/// Removes a file or (recursive) a whole tree. A missing path is no error;
/// other failures are logged, never thrown. Never removes "/" or the system
/// temporary directory.
void removeFile(const std::string& path, bool recursive = false);

/// stat(2): 0, or -1 with errno.
int statFile(const std::string& path, struct stat& status);

/// open(2) with the caller's flags; mode applies to a file the call creates.
int openFileDescriptor(const std::string& path, int flags, int mode);
int readDescriptor(int fd, void* buffer, unsigned count);
int writeDescriptor(int fd, const void* data, unsigned count);
int closeDescriptor(int fd);

/// Opens the stream in binary mode; a failed open leaves the stream failed.
void openInputFileStream(const std::string& path, std::ifstream& stream,
                         std::ios_base::openmode mode = std::ios_base::in);
void openOutputFileStream(const std::string& path, std::ofstream& stream,
                          std::ios_base::openmode mode = std::ios_base::out);

int unlinkFile(const std::string& path);
/// mkdir(2) of one directory: 0, or -1 with errno (EEXIST when it exists).
int makeDirectory(const std::string& path, mode_t mode = 0777);
/// Creates one directory; an existing one is fine. Throws std::filesystem::filesystem_error.
void createDirectory(const std::string& path);
/// Creates the directory and its missing parents. Throws std::filesystem::filesystem_error.
void createDirectories(const std::string& path);

/// Whether path names a regular file that this process may write; nothing is opened (a FIFO or a
/// device named there is answered false untouched).
bool isWritable(const char* path);

/// The path with its ".." steps taken as the system takes them: the part up to the last ".." is
/// resolved by the system (a symbolic link before a ".." is followed first, so "p/link/../x" names the
/// file beside the link's target, not p/x); the rest is kept as written. A path without ".." is kept.
/// False when the system cannot resolve that part (a missing folder).
bool resolveParentSteps(const std::string& path, std::string& resolved);

/// Appends the file to data: the byte count, or -1 (data unchanged) when it
/// is not a regular file, cannot be read or holds more than maxSize bytes.
/// A FIFO or a device is refused without waiting on it.
int64_t readFile(const std::string& path, std::vector<char>& data, int maxSize);

/// Whether path is a regular file that this process can open for reading;
/// anything else (a FIFO, a device) is answered without opening it.
bool isReadableRegularFile(const std::string& path);

/// Reads until n bytes arrived or end of file; -1 on a failed read.
int64_t readFromFd(int fd, char* buffer, int64_t n);

/// Base64 of the SHA-256 of the file's bytes, or empty on failure.
std::string sha256Base64(const std::string& path);
} // namespace FileUtil
