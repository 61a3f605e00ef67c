#pragma once
// Test helper: collects the in-process socket layer's log lines while it
// lives. The layer's logging is switched on for the whole test program (it is
// decided once, at the first pair created).

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "net/FakeSocket.hpp"

class FakeSocketLogCapture
{
public:
    FakeSocketLogCapture()
    {
        clear();
        fakeSocketSetLoggingCallback(&FakeSocketLogCapture::collect);
    }

    ~FakeSocketLogCapture() { fakeSocketSetLoggingCallback(nullptr); }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }

    bool contains(const std::string& line) const
    {
        for (const auto& each : lines())
            if (each == line)
                return true;
        return false;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }

private:
    static void collect(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().push_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> instance;
        return instance;
    }
};

/// Switches the layer's logging on before any test creates a pair.
inline const bool fakeSocketLogEnabled = (::setenv("FAKESOCKET_LOG", "1", 0), true);
