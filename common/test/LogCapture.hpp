#pragma once
// Test helper: switches logging on at a level and collects the lines written
// while it lives. Lines from every thread are collected, in write order.

#include <mutex>
#include <string>
#include <vector>

#include "common/Log.hpp"
#include "platform/win32/Debugger.hpp"

class LogCapture
{
public:
    explicit LogCapture(const std::string& level = "trace")
    {
        Platform::setDebuggerPresentOverride(true);
        Platform::setDebugOutputSink([this](std::u16string_view text) {
            std::string line = Util::wideToUtf8(text);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back(std::move(line));
        });
        Log::initialize("test", level);
        clear();
    }

    ~LogCapture()
    {
        Platform::setDebugOutputSink({});
        Platform::setDebuggerPresentOverride(std::nullopt);
        Log::initialize("test", "fatal");
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

    /// True when some line contains text.
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& line : _lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    /// The lines that contain text, one a line, for failure messages.
    std::string linesWith(const std::string& text) const
    {
        std::string found;
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                found += line + '\n';
        return found;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};
