#pragma once
// The system temporary folder and the private folders made below it for copies of documents.
// Free functions without shared state: any thread.

#include <string>

namespace FileUtil
{
/// The system temporary directory without a trailing '/'; "/tmp" at worst.
std::string getTempDirectory();

/// Makes root/dirName (mode 0700) below root, creating root if needed. Returns
/// the new path, or root itself (the system temporary directory when root is
/// empty) when it cannot be made.
std::string createTmpDir(const std::string& dirName, std::string root);
/// createTmpDir of "mirl-" and 16 random letters and digits under root (the system
/// temporary directory when empty). Empty, never root, when no new directory was made.
std::string createRandomTmpDir(std::string root = std::string());
} // namespace FileUtil
