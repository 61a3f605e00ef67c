#pragma once
// Copying a file to a new name that no file had, and its seams: the hard link, the exclusive
// rename and the exclusive create that give the copy its name, the kernel's copy of the bytes,
// and the tests' hooks into each. Free functions; the seams are process-wide and set by tests
// only: any thread.

#include <functional>
#include <string>

#include <sys/types.h>

#include "common/FileStamp.hpp"

namespace FileUtil
{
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
} // namespace FileUtil
