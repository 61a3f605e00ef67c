#include "wsd/DocumentFile.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/FileNames.hpp"

namespace fs = std::filesystem;

namespace
{
/// The file-system path of a URI path ("/C:/a" is "C:/a"); empty when it is not absolute here.
fs::path localPathOf(const std::string& uriPath)
{
    fs::path local = FileUtil::stripDriveLetterSlash(uriPath);
    return local.is_absolute() ? local : fs::path();
}
} // namespace

std::string DocumentFile::resolvedPath(const std::string& uriPath)
{
    const fs::path local = localPathOf(uriPath);
    if (local.empty())
        return uriPath;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(local, error);
    if (error || resolved.empty())
        return uriPath;
    std::string text = resolved.generic_string();
    // A drive path keeps the slash in front that its URI spells.
    if (uriPath.starts_with('/') && !text.starts_with('/'))
        text.insert(text.begin(), '/');
    // A link may lead where a name would have been refused (another host, a control
    // character): the name as written, which was vetted, stays then.
    if (text.starts_with("//") ||
        std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return uriPath;
    return text;
}

bool DocumentFile::sameFile(const std::string& uriPathA, const std::string& uriPathB)
{
    const fs::path a = localPathOf(uriPathA);
    const fs::path b = localPathOf(uriPathB);
    if (a.empty() || b.empty())
        return false;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}
