#pragma once
// The build's version texts, the version JSON sent to each page when a
// session starts, and the random identifier of the running process.
// Any thread.

#include <string>

namespace Util
{
/// The version text and the build hash (10 lower-case hexadecimal digits).
void getVersionInfo(std::string& version, std::string& hash);

/// 8 upper-case hexadecimal digits, made on first use, fixed for the process.
const std::string& getProcessIdentifier();

/// The one-line version JSON of the "mirlserver " reply.
std::string getVersionJSON();
} // namespace Util

namespace Protocol
{
/// "0.1".
std::string getProtocolVersion();
} // namespace Protocol
