#pragma once
// Test helper: runs a body in a forked child whose files cannot grow beyond a
// size limit, so writes fail as on a full disk, also for root. The child's
// SIGXFSZ is ignored: the write returns EFBIG instead of killing it.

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
