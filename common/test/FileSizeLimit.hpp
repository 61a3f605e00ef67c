#pragma once
// Test helpers: run a body in a forked child whose files cannot grow beyond a
// size limit, or hold the test's own process to one, so writes fail as on a
// full disk, also for root. SIGXFSZ is ignored: the write returns EFBIG
// instead of killing the process.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/// The body's result (0 to 255) as the child's exit code; -1 when the child did not exit.
inline int runWithFileSizeLimit(rlim_t bytes, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(255);
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/// Holds the whole process to a file size limit for the helper's life (only the soft limit is lowered,
/// so that it can be raised back), with SIGXFSZ ignored: a write past it fails with EFBIG as on a full
/// disk, also for root, on every thread. For a test whose other threads write no files meanwhile.
class FileSizeLimitScope
{
public:
    explicit FileSizeLimitScope(rlim_t bytes)
    {
        _held = ::getrlimit(RLIMIT_FSIZE, &_before) == 0;
        if (!_held)
            return;
        _handler = std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{std::min(bytes, _before.rlim_max), _before.rlim_max};
        _held = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }

    ~FileSizeLimitScope()
    {
        if (!_held)
            return;
        ::setrlimit(RLIMIT_FSIZE, &_before);
        std::signal(SIGXFSZ, _handler);
    }

    FileSizeLimitScope(const FileSizeLimitScope&) = delete;
    FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

    /// The limit holds.
    bool held() const { return _held; }

private:
    struct rlimit _before{};
    void (*_handler)(int) = SIG_DFL;
    bool _held = false;
};
