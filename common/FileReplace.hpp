#pragma once
// Replacing a file whole: the user's file written in place or through a copy aside, a file copied
// over another or renamed over its target, and the temporaries beside a file that these use. Free
// functions; their only shared state is the tests' refusal of new files (NewNameCopy.hpp): any
// thread.

#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/Log.hpp"

namespace FileUtil
{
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
} // namespace FileUtil
