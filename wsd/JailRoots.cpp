#include "wsd/JailRoots.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <system_error>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "kit/HostHooks.hpp"

namespace
{
/// The folder of jail roots: root names a directory, "/" ends it.
std::filesystem::path rootsFolder(const std::string& root)
{
    return std::filesystem::path(root).parent_path().parent_path();
}

/// True while a process of that id exists (one of another user's included).
bool processExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }
} // namespace

std::size_t JailRoots::pruneEnded(const std::string& root)
{
    static const std::regex runRoot("([0-9]{1,9})-[0-9A-F]{16,}");
    const std::filesystem::path own = std::filesystem::path(root).parent_path();
    std::error_code ec;
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rootsFolder(root), ec))
    {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (entry.path() == own || entry.is_symlink(ec) || !entry.is_directory(ec) ||
            !std::regex_match(name, match, runRoot) || processExists(std::stol(match[1].str())))
            continue;
        std::filesystem::remove_all(entry.path(), ec);
        if (ec)
            Log::warn("Cannot remove the jail root of an ended run [", entry.path().string(), "]: ", ec.message());
        else
        {
            Log::info("Removed the jail root of an ended run [", entry.path().string(), ']');
            ++removed;
        }
    }
    return removed;
}

void JailRoots::removeRun(const std::string& root)
{
    releaseJailDocRoot();
    if (root.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec)
    {
        Log::error("Cannot remove the jail root [", root, "]: ", ec.message());
        return;
    }
    Log::info("Removed the jail root [", root, ']');
    // Fails while another run keeps its root there.
    std::filesystem::remove(rootsFolder(root), ec);
}
