#pragma once
// Translation of a kit's inside path (such as /tmp/user/docs/a.odt) into the
// host path under its jail root, refusing paths that climb out of the jail.
// No shared state: any thread.
//
// The leading bool of each call is a process-wide switch that is always false
// in this program; it is accepted and ignored.

#include <string>
#include <utility>

namespace FileUtil
{
/// (jailRoot, jail-side path), or two empty strings when localPath climbs above its root.
std::pair<std::string, std::string> localPathToJail(bool alternateLayout, const std::string& jailRoot,
                                                    const std::string& localPath);

/// The jail-side path, created as a directory tree; empty when refused.
/// Throws Poco::FileException when the tree cannot be made.
std::string buildLocalPathToJail(bool alternateLayout, const std::string& jailRoot, const std::string& localPath);

/// The host path of something existing inside the jail, or empty.
std::string findFileInJail(bool alternateLayout, const std::string& jailRoot, const std::string& localPath);
} // namespace FileUtil
