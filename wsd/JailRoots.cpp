#include "wsd/JailRoots.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <system_error>

#include "common/ErrnoText.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "kit/HostHooks.hpp"

namespace
{
constexpr const char* LockFileName = "run.lock";

/// The descriptor whose lock marks this run's root as in use; "app" only.
int RunLockFd = -1;

/// The folder of jail roots: root names a directory, "/" ends it.
std::filesystem::path rootsFolder(const std::string& root)
{
    return std::filesystem::path(root).parent_path().parent_path();
}

void releaseRunLock()
{
    if (RunLockFd >= 0)
        ::close(RunLockFd);
    RunLockFd = -1;
}

/// A descriptor holding the lock of the root's lock file, or -1 when it has
/// none (a root of an older build) or its run still holds it.
int takeEndedRunLock(const std::filesystem::path& root)
{
    const std::string lockFile = (root / LockFileName).string();
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

bool JailRoots::holdRun(const std::string& root)
{
    releaseRunLock();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
    {
        Log::warn("Cannot create the jail root [", root, "]: ", ec.message());
        return false;
    }
    // Locked before it has its name, so that no start-up ever finds it free.
    const std::string lockFile = (std::filesystem::path(root) / LockFileName).string();
    const std::string fresh = lockFile + ".new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::rename(fresh.c_str(), lockFile.c_str()) == 0)
    {
        RunLockFd = fd;
        return true;
    }
    const int error = errno;
    Log::warn("Cannot lock the jail root [", root, "] (", Util::errnoText(error), "): no later run removes it");
    if (fd >= 0)
    {
        ::close(fd);
        ::unlink(fresh.c_str());
    }
    return false;
}

std::size_t JailRoots::pruneEnded(const std::string& root)
{
    static const std::regex runRoot("[0-9]{1,9}-[0-9A-F]{16,}");
    const std::filesystem::path own = std::filesystem::path(root).parent_path();
    std::error_code ec;
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(rootsFolder(root), ec))
    {
        const std::string name = entry.path().filename().string();
        if (entry.path() == own || entry.is_symlink(ec) || !entry.is_directory(ec) ||
            !std::regex_match(name, runRoot))
            continue;
        const int lock = takeEndedRunLock(entry.path());
        if (lock < 0)
            continue;
        std::filesystem::remove_all(entry.path(), ec);
        ::close(lock);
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
    {
        releaseRunLock();
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    // Held until the root is gone: no other start-up removes it meanwhile.
    releaseRunLock();
    if (ec)
    {
        Log::error("Cannot remove the jail root [", root, "]: ", ec.message());
        return;
    }
    Log::info("Removed the jail root [", root, ']');
    // rmdir removes only an empty directory, never a link to one; it fails
    // while another run keeps its root there.
    ::rmdir(rootsFolder(root).c_str());
}
