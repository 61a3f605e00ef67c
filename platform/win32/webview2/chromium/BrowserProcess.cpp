#include "platform/win32/webview2/chromium/BrowserProcess.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform::Chromium
{
namespace
{
constexpr int CommandFd = 3;
constexpr int ReplyFd = 4;
/// Leaves room in a socket path (108 bytes) for the browser's own folder and socket names.
constexpr std::size_t MaxScratchPath = 60;
constexpr const char* ScratchPrefix = "tarnwick-browser-";
constexpr const char* ScratchName = "/tarnwick-browser-XXXXXX";
constexpr const char* DataFolderArgument = "--user-data-dir=";

// Held only to add, drop or copy entries.
// Guards running; held with no other lock. The browsers are told to quit after it.
std::mutex runningMutex;
std::vector<std::weak_ptr<BrowserProcess>> running;

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(int end, int parent, char* const* argv, char* const* envp)
{
    // The parent's death (even a kill) takes the browser with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program's own signal settings are not the browser's: it starts with none blocked
    // and SIGPIPE's default action.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Its helper processes share its group, so they can be ended with it.
    setpgid(0, 0);
    if (getppid() != parent)
        _exit(126);
    const int high = fcntl(end, F_DUPFD, 10);
    if (high < 0 || dup2(high, CommandFd) < 0 || dup2(high, ReplyFd) < 0)
        _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0)
    {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    syscall(SYS_close_range, ReplyFd + 1, ~0U, 0);
    execve(argv[0], argv, envp);
    _exit(127);
}

/// A descriptor of the folder holding its lock, or -1 when another process holds it (or it
/// cannot be opened). The lock goes with the descriptor, also when the process is killed.
int lockFolder(const std::string& path, bool wait)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR)
        ;
    if (locked != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// The folder under TMPDIR when its path stays short enough, else /tmp: the browser's singleton
/// socket goes into the scratch folder, so a long data folder never sends that to /tmp itself.
std::string scratchBase()
{
    std::string base = ProcessEnvironment::value("TMPDIR");
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base.empty() || base.front() != '/' || base.size() + std::strlen(ScratchName) > MaxScratchPath)
        base = "/tmp";
    return base;
}

/// A new private folder in base, locked by this process for as long as it runs. Another start
/// may remove it between its making and its locking: a new one is made then.
std::pair<std::string, int> makeScratch(const std::string& base)
{
    for (;;)
    {
        std::string path = base + ScratchName;
        if (!mkdtemp(path.data()))
            throw std::runtime_error("Cannot make the browser's scratch folder in " + base + ": " +
                                     std::strerror(errno));
        const int lock = lockFolder(path, true);
        struct stat named{};
        struct stat held{};
        if (lock >= 0 && ::stat(path.c_str(), &named) == 0 && ::fstat(lock, &held) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            return {path, lock};
        if (lock < 0 && errno == ENOENT)
            continue;
        if (lock < 0)
        {
            const int error = errno;
            std::filesystem::remove(path);
            throw std::runtime_error("Cannot lock the browser's scratch folder " + path + ": " +
                                     std::strerror(error));
        }
        ::close(lock);
    }
}
} // namespace

std::size_t pruneEndedScratchFolders()
{
    const std::string base = scratchBase();
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec))
    {
        const std::string name = entry.path().filename().string();
        std::error_code kind;
        if (!name.starts_with(ScratchPrefix) || entry.is_symlink(kind) || !entry.is_directory(kind))
            continue;
        struct stat info{};
        if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        // A run that still lives holds its lock.
        const int lock = lockFolder(entry.path().string(), false);
        if (lock < 0)
            continue;
        std::error_code gone;
        std::filesystem::remove_all(entry.path(), gone);
        ::close(lock);
        if (!gone)
            ++removed;
    }
    return removed;
}

std::shared_ptr<BrowserProcess> BrowserProcess::start(std::vector<std::string> arguments,
                                                      std::chrono::milliseconds quitWithin)
{
    std::shared_ptr<BrowserProcess> process(new BrowserProcess(quitWithin));
    process->launch(std::move(arguments));
    std::lock_guard<std::mutex> lock(runningMutex);
    std::erase_if(running, [](const auto& each) { return each.expired(); });
    running.push_back(process);
    return process;
}

void BrowserProcess::launch(std::vector<std::string> arguments)
{
    pruneEndedScratchFolders();
    std::tie(scratch, scratchLock) = makeScratch(scratchBase());
    claimDataFolder(arguments);
    std::vector<std::string> environment{"TMPDIR=" + scratch};
    for (std::string& each : ProcessEnvironment::entries())
    {
        if (!each.starts_with("TMPDIR="))
            environment.push_back(std::move(each));
    }
    std::vector<char*> argv;
    for (const auto& arg : arguments)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& each : environment)
        envp.push_back(each.data());
    envp.push_back(nullptr);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    {
        const int error = errno;
        dropFolders();
        throw std::runtime_error(std::string("Cannot make the browser's pipe: ") + std::strerror(error));
    }
    const int parent = getpid();
    child = fork();
    if (child == 0)
        execChild(ends[1], parent, argv.data(), envp.data());
    close(ends[1]);
    if (child < 0)
    {
        const int error = errno;
        close(ends[0]);
        dropFolders();
        throw std::runtime_error(std::string("Cannot start Chromium: ") + std::strerror(error));
    }
    socket = ends[0];
}

void BrowserProcess::claimDataFolder(std::vector<std::string>& arguments)
{
    for (std::string& argument : arguments)
    {
        if (!argument.starts_with(DataFolderArgument))
            continue;
        const std::string folder = argument.substr(std::strlen(DataFolderArgument));
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        dataLock = lockFolder(folder, false);
        // Another program's browser has it: as the runtime's browser is shared, this one's
        // views still open, in a browser and a profile of their own that go with it.
        if (dataLock < 0)
        {
            privateProfile = true;
            argument = DataFolderArgument + scratch + "/profile";
        }
    }
}

void BrowserProcess::dropFolders()
{
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    // Held until the folder is gone: no start prunes it meanwhile.
    for (int* lock : {&scratchLock, &dataLock})
    {
        if (*lock >= 0)
            ::close(*lock);
        *lock = -1;
    }
}

BrowserProcess::~BrowserProcess()
{
    if (child > 0)
        quit();
    if (socket >= 0)
        close(socket);
}

Ending BrowserProcess::quit()
{
    if (quitting.exchange(true))
    {
        ending.wait(Ending::Running);
        return ending;
    }
    // A browser that quits removes its own scratch files and its singleton lock; a killed one leaves them.
    ::shutdown(socket, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + quitWithin;
    bool exited = false;
    for (;;)
    {
        siginfo_t info{};
        exited = waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
        if (exited || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited)
        std::fprintf(stderr, "error: Chromium did not quit within %lld ms: killed\n",
                     static_cast<long long>(quitWithin.count()));
    // Helpers that outlive the browser would still write into its folders. The group goes
    // before the browser is reaped: until then its id cannot be reused.
    kill(-child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR)
        ;
    ::shutdown(socket, SHUT_RDWR); // the reader sees the end even if a helper held the pipe
    dropFolders();
    ending = exited ? Ending::Quit : Ending::Killed;
    ending.notify_all();
    return ending;
}

void endBrowsers()
{
    std::vector<std::shared_ptr<BrowserProcess>> browsers;
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        for (const auto& each : running)
        {
            if (auto browser = each.lock())
                browsers.push_back(std::move(browser));
        }
    }
    for (const auto& browser : browsers)
        browser->quit();
}
} // namespace Platform::Chromium
