// FuseMount: starts the passthrough server, waits for its mount by watching the mount table, and
// takes it down again.

#include "common/test/FuseMount.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
/// Debian's interpreter, which sees Debian's python3-fusepy (one on PATH may be another).
constexpr const char* Python = "/usr/bin/python3";
/// How long a mount may take to appear: a slow machine's interpreter start, not a guess at a race.
constexpr std::chrono::seconds MountBound{30};

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The whole of an open /proc file, read again from its start.
std::string readFromStart(int fd)
{
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

/// Whether the mount table (/proc/self/mountinfo's text) has a mount at mountPoint, a path without
/// blanks, which the table would escape.
bool listed(const std::string& mountinfo, const std::string& mountPoint)
{
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i)
        {
        }
        if (field == mountPoint)
            return true;
    }
    return false;
}

bool isListed(const std::string& mountPoint) { return listed(readText("/proc/self/mountinfo"), mountPoint); }

/// Runs a program with arguments, its output appended to log: whether it exited with 0.
bool run(const std::vector<std::string>& argv, const std::string& log)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
    {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0)
        return false;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

bool FuseMount::deviceAvailable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

FuseMount::FuseMount(Refuse refuse)
{
    std::string pattern = (fs::temp_directory_path() / "tarnwick-fuse-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
    {
        _error = "mkdtemp: " + std::string(std::strerror(errno));
        return;
    }
    // The mount table names the mount point by its real path.
    std::error_code ec;
    _folder = fs::canonical(pattern, ec).string();
    if (ec)
        _folder = pattern;
    _backing = _folder + "/backing";
    _mountPoint = _folder + "/mount";
    _log = _folder + "/server.log";
    fs::create_directory(_backing, ec);
    fs::create_directory(_mountPoint, ec);
    if (!deviceAvailable())
    {
        _error = "FUSE is unusable here: no /dev/fuse";
        return;
    }
    if (::access(Python, X_OK) != 0)
    {
        _error = std::string("FUSE is unusable here: no ") + Python + " (scripts/install-deps.sh installs it)";
        return;
    }

    std::vector<std::string> argv{Python, TARNWICK_PASSTHROUGH_MOUNT};
    if (refuse != Refuse::Nothing)
        argv.insert(argv.end(), {"--refuse", refuse == Refuse::Link ? "link" : "create"});
    argv.insert(argv.end(), {_backing, _mountPoint});
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    _server = ::fork();
    if (_server == 0)
    {
        const int out = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (_server < 0)
    {
        _error = "fork: " + std::string(std::strerror(errno));
        return;
    }
#ifdef SYS_pidfd_open
    _serverFd = static_cast<int>(::syscall(SYS_pidfd_open, _server, 0));
#endif
    _mounted = waitForMount();
}

bool FuseMount::waitForMount()
{
    // The mount table's file wakes poll with POLLPRI whenever a mount comes or goes.
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table < 0)
    {
        _error = "open /proc/self/mountinfo: " + std::string(std::strerror(errno));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + MountBound;
    bool up = false;
    while (!up)
    {
        up = listed(readFromStart(table), _mountPoint);
        if (up)
            break;
        int status = 0;
        if (::waitpid(_server, &status, WNOHANG) == _server)
        {
            _server = -1;
            _error = "FUSE is unusable here: the passthrough server ended (status " + std::to_string(status) +
                     ") before mounting: " + readText(_log);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            _error = "the FUSE mount did not appear within " + std::to_string(MountBound.count()) +
                     " s: " + readText(_log);
            break;
        }
        // Without a pidfd (kernels before 5.3) a server that dies is seen at the next change or the bound.
        struct pollfd waits[2] = {{table, POLLPRI, 0}, {_serverFd, POLLIN, 0}};
        ::poll(waits, _serverFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    }
    ::close(table);
    return up;
}

void FuseMount::unmount()
{
    if (_mounted && !run({"fusermount3", "-u", _mountPoint}, _log) && !run({"fusermount", "-u", _mountPoint}, _log))
        ::umount2(_mountPoint.c_str(), MNT_DETACH); // busy, or no fusermount: detach it all the same
    if (_server > 0)
    {
        // A server whose mount failed or stayed is told to end; one whose mount went ends by itself.
        if (isListed(_mountPoint) || !_mounted)
            ::kill(_server, SIGTERM);
        int status = 0;
        while (::waitpid(_server, &status, 0) < 0 && errno == EINTR)
        {
        }
        _server = -1;
    }
    _mounted = false;
}

FuseMount::~FuseMount()
{
    unmount();
    if (_serverFd >= 0)
        ::close(_serverFd);
    // Never remove through a mount that is still there.
    if (!_folder.empty() && !isListed(_mountPoint))
    {
        std::error_code ec;
        fs::remove_all(_folder, ec);
    }
}
