#pragma once
// Test helper: a document in a folder of its own, as the schedule tests and the
// kit model write it: in place (the same file truncated and written) or
// replaced (a new file beside it renamed over it, as the office core saves),
// each write at a file time the test may choose (changeFileTime) so that a
// seed replays exactly; and what else lies beside it. No write is flushed to the disk:
// nothing here outlives its test. Used by one thread.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/FileNames.hpp"
#include "platform/files/UserFileWriter.hpp"
#include "wsd/test/ConflictCopyName.hpp"

namespace DocumentFolder
{
/// The folder part of path, with its slash.
inline std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

/// Writes all of content to fd; false on a failed write.
inline bool writeAll(int fd, const std::string& content)
{
    for (std::size_t written = 0; written < content.size();)
    {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

/// Writes content into the file at path itself: it keeps its inode.
inline bool writeInPlace(const std::string& path, const std::string& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content);
    return ::close(fd) == 0 && written;
}

/// Writes content into a new file beside path (named after tag) and renames it over path: the
/// file at path gets a new inode, and nothing but the file is left.
inline bool replaceByRename(const std::string& path, const std::string& content, const std::string& tag)
{
    const std::string temporary = folderOf(path) + '.' + tag + ".saving";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content);
    if (::close(fd) == 0 && written && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

/// The core's save of content to path (DocumentFiles::writeFile): the user's file written in place, or
/// made when missing; false when it could not be written.
inline bool writeAsTheCore(const std::string& path, const std::string& content)
{
    Platform::UserFileWriter writer(path);
    return writer.write(content);
}

/// The names in folder, but "." and "..".
inline std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

/// Whether name is that of a copy of file name kept for a conflict, its name told by isCopyName:
/// with a number " 2", " 3"... before the closing parenthesis on a clash.
inline bool isMarkedCopyOf(const std::string& name, const std::string& file,
                           bool (*isCopyName)(const std::string&, const std::string&, const std::string&))
{
    const std::size_t dot = file.rfind('.');
    const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
    if (isCopyName(name, stem, ext))
        return true;
    if (!name.ends_with(')' + ext))
        return false;
    // A clash's number: " 2", " 3"...
    const std::size_t close = name.size() - ext.size() - 1;
    const std::size_t blank = name.rfind(' ', close);
    if (blank == std::string::npos || blank + 1 == close || name[blank + 1] == '0' ||
        name.find_first_not_of("0123456789", blank + 1) != close || name.substr(blank, close - blank) == " 1")
        return false;
    return isCopyName(name.substr(0, blank) + name.substr(close), stem, ext);
}

/// The other program's version kept beside the file: "<stem> (changed elsewhere YYYY-MM-DD HH-MM-SS)<ext>".
inline bool isConflictCopyOf(const std::string& name, const std::string& file)
{
    return isMarkedCopyOf(name, file, isConflictCopyName);
}

/// The user's version kept apart: "<stem> (not saved over a newer version YYYY-MM-DD HH-MM-SS)<ext>" while
/// another program's version holds the file, or "<stem> (could not be saved ...)<ext>" when the file took
/// no save.
inline bool isUsersCopyOf(const std::string& name, const std::string& file)
{
    return isMarkedCopyOf(name, file, isUsersCopyName) || isMarkedCopyOf(name, file, isSaveFailedCopyName);
}

/// The same, or a name without an extension with the one the kit's save-as adds on its retry.
inline bool isUsersCopyOrRetryOf(const std::string& name, const std::string& file)
{
    if (isUsersCopyOf(name, file))
        return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::vector<std::string>& extensions = FileUtil::defaultSaveAsExtensions();
    const std::string asked = name.substr(0, dot);
    return std::find(extensions.begin(), extensions.end(), name.substr(dot)) != extensions.end() &&
           FileUtil::extractFileExtension(asked).empty() && isUsersCopyOf(asked, file);
}
} // namespace DocumentFolder
