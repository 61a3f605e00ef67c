#pragma once
// File system access and the file utilities shared by the kit, the broker, the
// storage layer and the desktop host. Paths are UTF-8 bytes, passed to the
// Linux calls unchanged. Free functions without shared state: any thread.

#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/Anonymizer.hpp"
#include "common/FileStamp.hpp"
#include "common/Log.hpp"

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

/// The system temporary directory without a trailing '/'; "/tmp" at worst.
std::string getTempDirectory();

/// Whether path names a regular file that this process may write; nothing is opened (a FIFO or a
/// device named there is answered false untouched).
bool isWritable(const char* path);

/// The path with its ".." steps taken as the system takes them: the part up to the last ".." is
/// resolved by the system (a symbolic link before a ".." is followed first, so "p/link/../x" names the
/// file beside the link's target, not p/x); the rest is kept as written. A path without ".." is kept.
/// False when the system cannot resolve that part (a missing folder).
bool resolveParentSteps(const std::string& path, std::string& resolved);

/// "/C:/a" -> "C:/a": drops the slash a URL path puts before a drive letter.
std::string stripDriveLetterSlash(const std::string& path);

/// Copies the whole file. On failure no partial regular destination remains; returns
/// false, or throws std::runtime_error when throwOnError.
bool copy(const std::string& fromPath, const std::string& toPath, bool log, bool throwOnError,
          const Log::SourceLocationGetter& caller = std::source_location::current());

/// Copies through a temporary beside toPath and renames it over toPath, so
/// toPath holds either the whole copy or what it held before. With
/// preserveTimestamps the copy takes the source's access and modification times.
/// A device, FIFO or socket at toPath is never replaced: the copy fails.
bool copyAtomic(const std::string& fromPath, const std::string& toPath, bool preserveTimestamps,
                const Log::SourceLocationGetter& caller = std::source_location::current());

/// Appends the file to data: the byte count, or -1 (data unchanged) when it
/// is not a regular file, cannot be read or holds more than maxSize bytes.
/// A FIFO or a device is refused without waiting on it.
int64_t readFile(const std::string& path, std::vector<char>& data, int maxSize);

/// Whether path is a regular file that this process can open for reading;
/// anything else (a FIFO, a device) is answered without opening it.
bool isReadableRegularFile(const std::string& path);

/// Writes data as the user's file at path (Platform::UserFileWriter): an existing regular file in place,
/// keeping its links, hard-linked names, mode, owner and attributes, after the bytes were flushed to a
/// copy aside; a file that cannot be opened for writing is refused, never replaced; a missing one is
/// made beside its name and takes it only while the name is free. path holds either all of data or what
/// it held before. A symbolic link at path stays: the file it names (through any chain of links, also a
/// missing one) is the one written. A device, FIFO or socket there is written in place, opened without
/// waiting: the node takes the bytes or refuses them (a FIFO without a reader: "open: ENXIO").
/// On failure returns false with the failed step and its errno text in error
/// ("write: ENOSPC: ..."), and no temporary file remains. Logs nothing.
bool writeFileAtomic(const std::string& path, std::string_view data, std::string& error);
/// writeFileAtomic with the bytes read from fromFd up to its end (a user's file copied
/// into place); a failed read fails as a write does, its step "read".
bool writeFileAtomicFrom(const std::string& path, int fromFd, std::string& error);

/// Creates a new empty file for writing in the folder that holds target, so that
/// renaming it over target stays on one file system. Its name (".tmp" and 12 random
/// letters and digits) does not grow with target's, which may be as long as a name
/// can be. Never opens an existing file. The descriptor, or -1 with errno; tempPath
/// gets the file's path.
int createTemporaryBeside(const std::string& target, mode_t mode, std::string& tempPath);

/// What copyToNewName made: the copy's path (empty on failure), the stamp of the version copied, and on
/// failure the failed step with its errno text ("write: ENOSPC: ...") and whether it failed only because
/// the file kept changing while it was read (another program still writing it).
struct NewNameCopy
{
    std::string path;
    FileStamp copied;
    std::string error;
    bool fileChanging = false;
};

/// Copies the regular file at fromPath into its own folder under a name that no file has yet: the first
/// free one of nameFor(1) ... nameFor(tries); a name taken meanwhile gives way to the next, and no file is
/// ever replaced. The bytes go through the kernel's copy (a file system that shares extents copies at
/// once) to a temporary created exclusively beside it and are flushed; the temporary then gets the name
/// by link(2), or where the file system has no hard links by renameat2 with RENAME_NOREPLACE, or where it
/// lacks that too, the name is created with O_CREAT|O_EXCL and the flushed bytes are copied into it. A
/// file that changed before its copy had its name is copied anew, up to three times. On failure nothing
/// of the copy is left: no temporary, no half-written name.
NewNameCopy copyToNewName(const std::string& fromPath, const std::function<std::string(int)>& nameFor, int tries);

/// Gives the file at toPath the mode, owner, group and extended attributes (so ACLs and labels) of the
/// file at fromPath, as far as this process may set them; when fromPath cannot be examined, toPath is
/// made private (0600) instead. 0, or the errno value when toPath's mode could not be set.
int copyAttributes(const std::string& fromPath, const std::string& toPath);

/// Creates an empty file exclusively under the first free name of nameFor(1) ... nameFor(tries) in folder
/// (mode 0666 less the umask); an empty name is taken. Its path, or empty with the failed step and errno
/// text in error.
std::string createNewName(const std::string& folder, const std::function<std::string(int)>& nameFor, int tries,
                          std::string& error);

namespace Testing
{
/// Process-wide seams for tests: link(2) in copyToNewName fails with this errno (0: as the system answers);
/// renameat2's RENAME_NOREPLACE the same.
void setLinkFailure(int error);
void setRenameNoReplaceFailure(int error);
/// Called by copyToNewName with the file's path once each copy of it has been read, before the copy is
/// checked against the file: a test writes the file there, as a program still writing it would.
void setCopyReadHook(std::function<void(const std::string& fromPath)> hook);
/// Asked before every file that copyToNewName, createNewName and the temporaries beside a file create: a
/// nonzero errno refuses the new name, as a folder that takes no new file does. Empty: none refused.
void setCreateFailure(std::function<int(const std::string& path)> refusal);
} // namespace Testing

/// Reads until n bytes arrived or end of file; -1 on a failed read.
int64_t readFromFd(int fd, char* buffer, int64_t n);

/// Makes root/dirName (mode 0700) below root, creating root if needed. Returns
/// the new path, or root itself (the system temporary directory when root is
/// empty) when it cannot be made.
std::string createTmpDir(const std::string& dirName, std::string root);
/// createTmpDir of "mirl-" and 16 random letters and digits under root (the system
/// temporary directory when empty). Empty, never root, when no new directory was made.
std::string createRandomTmpDir(std::string root = std::string());

/// Base64 of the SHA-256 of the file's bytes, or empty on failure.
std::string sha256Base64(const std::string& path);

/// The text after the last '.', or empty.
std::string extractFileExtension(const std::string& path);

/// The extensions a save-as appends to a target without one when the core failed it there, by
/// document type: ".odt", ".ods", ".odp", ".odg".
const std::vector<std::string>& defaultSaveAsExtensions();
/// That of one document type; empty for a type outside them.
std::string defaultSaveAsExtension(int documentType);

/// A plain file name: not empty, ".", ".."; no control byte, '/', '\\' or DEL.
bool isValidFilename(std::string_view name);
} // namespace FileUtil

namespace Util
{
/// The symbolic name of an errno value ("ENOENT"), or the value in decimal.
std::string errnoName(int value);
/// An errno value as log lines show it: its name, ": " and the system's text.
std::string errnoText(int value);
} // namespace Util
