#include "platform/win32/Debugger.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace Platform
{
namespace
{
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

std::string toUtf8(std::u16string_view text)
{
    // Only used for the stand-in output; the program's own codec lives in common/.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
        {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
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
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (sink)
        {
            sink(text);
            return;
        }
    }
    const std::string bytes = toUtf8(text);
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
    sink = std::move(newSink);
}
} // namespace Platform
