#pragma once
// The server's jail roots on disk: each run keeps the document files of its
// kits (clipboard contents, staged inserts, exports) under a root of its own,
// "<folder>/<pid>-<hex>/", and holds an advisory lock on the root's lock file
// for as long as it lives. A run removes its root when it ends; a run that
// ended without doing so (killed, crashed) leaves it to the next run's
// start-up, which removes the roots whose lock it can take. Process ids do not
// tell: a run in another pid namespace that shares the folder names its root
// with an id that means nothing here. Called on "app" at start-up and shutdown.

#include <cstddef>
#include <string>

namespace JailRoots
{
/// Creates this run's root and locks its lock file until removeRun (or the
/// process ends); false, logged, when the root or its lock cannot be made.
bool holdRun(const std::string& root);

/// Removes the roots in the folder that holds root (root itself aside) that
/// have a lock file no one holds; returns how many went. Any other entry,
/// such as the root of a build that made no lock file, stays.
std::size_t pruneEnded(const std::string& root);

/// Removes this run's root, the kits' temporary document folder when they
/// used one instead, and the folder of roots once it is an empty directory
/// (a symbolic link to it stays). Releases the run's lock.
void removeRun(const std::string& root);
} // namespace JailRoots
