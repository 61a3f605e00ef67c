#include "kit/HostHooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/Log.hpp"
#include "common/TempFolders.hpp"

namespace
{
// Guards both hooks; held with no other lock. A hook is copied out and called after it.
std::mutex HooksMutex;
std::function<void()> OpenNextQueuedFileHook;
DocBrokerLookup BrokerLookup;
} // namespace

void postOpenNextQueuedFile()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(HooksMutex);
        hook = OpenNextQueuedFileHook;
    }
    if (hook)
        hook();
}

void setOpenNextQueuedFileHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(HooksMutex);
    OpenNextQueuedFileHook = std::move(hook);
}

std::weak_ptr<DocumentBroker> findDocBroker(const std::string& docKey)
{
    DocBrokerLookup lookup;
    {
        std::lock_guard<std::mutex> lock(HooksMutex);
        lookup = BrokerLookup;
    }
    return lookup ? lookup(docKey) : std::weak_ptr<DocumentBroker>();
}

void setDocBrokerLookup(DocBrokerLookup lookup)
{
    std::lock_guard<std::mutex> lock(HooksMutex);
    BrokerLookup = std::move(lookup);
}

namespace
{
// Guards JailDocRoot and its flag; held with no other lock. Held while the
// temporary folder is made so that one is made; a released folder is removed after it.
std::mutex JailDocRootMutex;
std::string JailDocRoot;
/// JailDocRoot is the temporary folder made by getJailDocRoot.
bool JailDocRootIsTemporary = false;

std::string withSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

/// folder as a directory of ours that no one else can enter.
bool makePrivateDirectory(std::string folder)
{
    // "link/" would name the link's target: look at the link itself.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::error_code ec;
    const std::filesystem::path path(folder);
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        const int error = errno;
        Log::error("Cannot create the jail document root [", folder, "] (", Util::errnoText(error), ")");
        return false;
    }

    // Checked and closed through one descriptor: nothing can swap the folder in between.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    bool ours = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    if (!ours)
        Log::error("Refusing the jail document root [", folder, "]: not a directory of this user");
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    {
        const int error = errno;
        Log::error("Cannot make the jail document root [", folder, "] private (", Util::errnoText(error), ")");
        ours = false;
    }
    if (fd >= 0)
        ::close(fd);
    return ours;
}
} // namespace

std::string getJailDocRoot()
{
    std::lock_guard<std::mutex> lock(JailDocRootMutex);
    if (JailDocRoot.empty())
    {
        std::string pattern = FileUtil::getTempDirectory() + "/kitdocs-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            const int error = errno;
            throw std::runtime_error("Cannot create a private jail document root: " + Util::errnoText(error));
        }
        JailDocRoot = withSlash(pattern);
        JailDocRootIsTemporary = true;
    }
    return JailDocRoot;
}

bool setJailDocRoot(const std::string& folder)
{
    if (folder.empty() || !makePrivateDirectory(folder))
        return false;
    std::string replaced;
    {
        std::lock_guard<std::mutex> lock(JailDocRootMutex);
        if (JailDocRoot == withSlash(folder))
            return true;
        // A temporary root made before the setting would be forgotten, and stay behind.
        if (JailDocRootIsTemporary)
            replaced = JailDocRoot;
        JailDocRoot = withSlash(folder);
        JailDocRootIsTemporary = false;
    }
    if (!replaced.empty())
        FileUtil::removeFile(replaced, true);
    return true;
}

void releaseJailDocRoot()
{
    std::string temporary;
    {
        std::lock_guard<std::mutex> lock(JailDocRootMutex);
        if (JailDocRootIsTemporary)
            temporary = JailDocRoot;
        JailDocRoot.clear();
        JailDocRootIsTemporary = false;
    }
    if (!temporary.empty())
        FileUtil::removeFile(temporary, true);
}
