#pragma once
// The server's jail roots on disk: each run keeps the document files of its
// kits (clipboard contents, staged inserts, exports) under a root of its own,
// "<folder>/<pid>-<hex>/". A run removes its root when it ends; a run that
// ended without doing so (killed, crashed) leaves it to the next run's
// start-up, which removes the roots of runs whose process is gone. Called on
// "app" at start-up and shutdown.

#include <cstddef>
#include <string>

namespace JailRoots
{
/// Removes the roots in the folder that holds root (root itself aside) whose
/// run's process has ended; returns how many went.
std::size_t pruneEnded(const std::string& root);

/// Removes this run's root, the kits' temporary document folder when they
/// used one instead, and the folder of roots once no other run uses it.
void removeRun(const std::string& root);
} // namespace JailRoots
