#pragma once
// The one hook that document names pass through before they reach a log line.
// No anonymiser is ever configured, so every name comes back unchanged; the
// process-wide slot stays empty. Safe from any thread (nothing is written).

#include <string>

/// Maps plain names to their anonymised forms. Empty: nothing fills the slot.
class Anonymizer
{
public:
    /// Records a plain/anonymised pair in the process-wide anonymiser, if any.
    static void mapAnonymized(const std::string& plain, const std::string& anonymized);
};

namespace FileUtil
{
/// The name as it may appear in logs: unchanged while no anonymiser is set.
std::string anonymizeUrl(const std::string& url);
/// A URL for a log line: its credentials hidden, then anonymised.
std::string logUri(const std::string& uri);
} // namespace FileUtil

namespace Util
{
/// Forwards to FileUtil::anonymizeUrl.
std::string anonymizeUrl(const std::string& url);
} // namespace Util
