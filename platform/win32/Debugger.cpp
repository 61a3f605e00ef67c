#include "platform/win32/Debugger.hpp"
#include "platform/win32/Utf16.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace Platform
{
namespace
{
// Guards sink and presentOverride; held with no other lock. The sink is copied out and called after it.
std::mutex sinkMutex;
std::function<void(std::u16string_view)> sink;
std::optional<bool> presentOverride;

bool tracerAttached()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    }
    return false;
}

} // namespace

bool isDebuggerPresent()
{
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (presentOverride)
            return *presentOverride;
    }
    return tracerAttached();
}

void outputDebugString(std::u16string_view text)
{
    std::function<void(std::u16string_view)> current;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        current = sink;
    }
    if (current)
    {
        current(text);
        return;
    }
    const std::string bytes = utf16ToUtf8(text);
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
}

void setDebuggerPresentOverride(std::optional<bool> present)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    presentOverride = present;
}

void setDebugOutputSink(std::function<void(std::u16string_view)> newSink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink.swap(newSink); // the previous sink goes after the lock
}
} // namespace Platform
