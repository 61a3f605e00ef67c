/*
 * Maps a path as seen inside a jail to the host path under the jail root, in two stages.
 * localPathToJail works on the text alone and resolves "." and ".." before the root is put in
 * front. The other two calls start from its result and also resolve symbolic links on disk before
 * they create or return anything. A path found to lead outside is logged in anonymized form and
 * yields an empty string.
 */
#include "common/JailUtil.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <Poco/File.h>

#include "common/Anonymizer.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"

namespace fs = std::filesystem;

namespace
{
/// Resolves "." and ".." lexically; nothing when the path climbs above its root.
std::optional<std::string> normalizePath(const std::string& path)
{
    std::vector<std::string> kept;
    for (auto& field : Util::splitStringToVector(path, '/'))
    {
        if (field == ".")
            continue;
        if (field == "..")
        {
            // In "a/../../b" the first ".." removes "a" and the second finds nothing left, so the
            // path is refused.
            if (kept.empty())
                return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(std::move(field));
    }

    std::string result = path.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        if (i > 0)
            result += '/';
        result += kept[i];
    }
    // These endings name a directory, so the slash is kept: "a/b/.." becomes "a/".
    if (!kept.empty() && (path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")))
        result += '/';
    return result;
}

/// Whether path, with its symbolic links resolved, still lies in the resolved
/// jail root: a link inside the jail must not lead out of it.
bool resolvesInsideJail(const std::string& jailRoot, const std::string& path)
{
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist yet, which
    // buildLocalPathToJail needs. An error counts as outside.
    fs::path root = fs::weakly_canonical(jailRoot.empty() ? "/" : jailRoot, ec);
    if (ec)
        return false;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    // A trailing slash would add an empty last element to the root, which the target's next
    // element would not equal.
    if (root.has_relative_path() && !root.has_filename()) // "/j/" -> "/j"
        root = root.parent_path();

    auto targetIt = target.begin();
    // Compares whole elements, not text, so "/jail2" does not count as lying in "/jail".
    for (const auto& element : root)
    {
        if (targetIt == target.end() || *targetIt != element)
            return false;
        ++targetIt;
    }
    return true;
}

void warnOutsideJail(const std::string& path)
{
    Log::warn("File [", FileUtil::anonymizeUrl(path), "] is outside the jail");
}
} // namespace

std::pair<std::string, std::string> FileUtil::localPathToJail(bool /*alternateLayout*/, const std::string& jailRoot,
                                                              const std::string& localPath)
{
    const std::optional<std::string> normalized = normalizePath(localPath);
    if (!normalized)
    {
        Log::warn("Path [", anonymizeUrl(localPath), "] goes above the jail root");
        return {};
    }

    std::string jailPath = jailRoot;
    if (!jailPath.empty() && !jailPath.ends_with('/'))
        jailPath += '/';
    // An absolute path brings its own slash, so the result can hold a double one, which the file
    // system reads as one.
    jailPath += *normalized;
    return {jailRoot, jailPath};
}

std::string FileUtil::buildLocalPathToJail(bool alternateLayout, const std::string& jailRoot,
                                           const std::string& localPath)
{
    const std::string jailPath = localPathToJail(alternateLayout, jailRoot, localPath).second;
    if (jailPath.empty())
        return jailPath;

    // Must come before the directories are made, or a link could have them created outside the
    // jail.
    if (!resolvesInsideJail(jailRoot, jailPath))
    {
        warnOutsideJail(jailPath);
        return std::string();
    }
    Poco::File(jailPath).createDirectories();
    return jailPath;
}

std::string FileUtil::findFileInJail(bool alternateLayout, const std::string& jailRoot, const std::string& localPath)
{
    const std::string jailPath = localPathToJail(alternateLayout, jailRoot, localPath).second;
    if (jailPath.empty())
        return jailPath;

    std::error_code ec;
    // With ec given, a failed lookup does not throw and reads as not found.
    if (!fs::exists(jailPath, ec))
        return std::string();

    std::string prefix = jailRoot;
    if (!prefix.ends_with('/'))
        prefix += '/';

    // With an empty jailRoot the prefix is "/", so a relative path is refused here.
    if (!jailPath.starts_with(prefix) || !resolvesInsideJail(jailRoot, jailPath))
    {
        warnOutsideJail(jailPath);
        return std::string();
    }
    return jailPath;
}
