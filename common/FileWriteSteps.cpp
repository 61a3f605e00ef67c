/*
 * Writes a buffer to a descriptor in full, then flushes and closes it while keeping the first
 * failure, and lets a test make the creation of a file fail. Errors travel as errno values, with 0
 * for success. The only shared state is the test hook, which is copied and replaced under a mutex.
 */
#include "common/FileWriteSteps.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

#include "common/FileAccess.hpp"
#include "common/NewNameCopy.hpp"

namespace
{
// Guards the test hook below; held with no other lock, and only to copy or replace it.
std::mutex CreateFailureMutex;
std::function<int(const std::string&)> CreateFailure;
} // namespace

namespace FileUtil::Detail
{
int writeWhole(int fd, std::string_view data)
{
    for (std::size_t written = 0; written < data.size();)
    {
        // Capped at 1 GiB, so the count fits the unsigned argument and the int result.
        const auto ask = static_cast<unsigned>(std::min<std::size_t>(data.size() - written, 1u << 30));
        const int n = FileUtil::writeDescriptor(fd, data.data() + written, ask);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so EIO stands in; trying again could loop forever.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

void flushAndClose(int fd, const char*& step, int& failure)
{
    if (!step && ::fsync(fd) != 0)
    {
        step = "fsync";
        failure = errno;
    }
    // Closes even after an earlier failure, or the descriptor would leak.
    if (FileUtil::closeDescriptor(fd) != 0 && !step)
    {
        step = "close";
        failure = errno;
    }
}

int createRefused(const std::string& path)
{
    std::function<int(const std::string&)> refusal;
    {
        std::lock_guard<std::mutex> lock(CreateFailureMutex);
        // Copied so that the refusal runs unlocked and may itself call setCreateFailure without a
        // deadlock.
        refusal = CreateFailure;
    }
    return refusal ? refusal(path) : 0;
}
} // namespace FileUtil::Detail

void FileUtil::Testing::setCreateFailure(std::function<int(const std::string& path)> refusal)
{
    std::lock_guard<std::mutex> lock(CreateFailureMutex);
    CreateFailure = std::move(refusal);
}
