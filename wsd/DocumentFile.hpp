#pragma once
// The file behind a local document's name: one file is one document whatever
// name reaches it (a link to it, a link to a folder on its way, a hard link).
// Pure functions over the file system; any thread.

#include <string>

namespace DocumentFile
{
/// The path with every link on it resolved, for an absolute local path; a part that does
/// not exist yet is kept as written. Any other path, one that cannot be resolved, or one
/// whose links lead to a name that would be refused (another host, a control character),
/// unchanged.
std::string resolvedPath(const std::string& uriPath);

/// True when the two local paths name one existing file (hard links included).
bool sameFile(const std::string& uriPathA, const std::string& uriPathB);
} // namespace DocumentFile
