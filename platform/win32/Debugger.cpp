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
// Guards sink and presentOverride, and is held while the sink runs: debug output reaches it one
// text at a time, as the system serializes it, and a sink taken away is called no more once
// setDebugOutputSink returns. Recursive, so that a sink may use the calls here; takes no other lock.
std::recursive_mutex sinkMutex;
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
        std::lock_guard<std::recursive_mutex> lock(sinkMutex);
        if (presentOverride)
            return *presentOverride;
    }
    return tracerAttached();
}

void outputDebugString(std::u16string_view text)
{
    std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    // A copy: the sink may replace itself while it runs.
    const std::function<void(std::u16string_view)> current = sink;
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
    std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    presentOverride = present;
}

void setDebugOutputSink(std::function<void(std::u16string_view)> newSink)
{
    std::lock_guard<std::recursive_mutex> lock(sinkMutex);
    sink.swap(newSink);
}
} // namespace Platform
