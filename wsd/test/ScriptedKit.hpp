#pragma once
// Test helper: a kit played by a script. Its own thread connects to the
// server's kit socket, says "hello" and its document id as a kit does, records every message it
// receives and answers those that begin with a rule's trigger: with lines,
// with silence or by dropping the connection. "exit" ends it as it ends a
// kit. Handed to brokers through the kit-launch seam (setKitLauncher).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/Kit.hpp"
#include "net/FakeSocket.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/Process.hpp"

class ScriptedKit
{
public:
    struct Rule
    {
        std::string trigger;
        std::vector<std::string> replies;
        bool closeAfter = false;
    };

    explicit ScriptedKit(std::vector<Rule> rules = {})
        : _rules(std::move(rules))
    {
    }

    ~ScriptedKit()
    {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }

    ScriptedKit(const ScriptedKit&) = delete;
    ScriptedKit& operator=(const ScriptedKit&) = delete;

    /// Connects as the kit started for appDocId.
    void start(uint32_t appDocId)
    {
        if (!_thread.joinable())
            _thread = std::thread([this, appDocId] { run(appDocId); });
    }

    /// Sends a line to the server from the test thread.
    void send(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_fd >= 0)
            fakeSocketWrite(_fd, text.data(), static_cast<int64_t>(text.size()));
    }

    /// Drops the connection without a word.
    void closeAbruptly()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        closeLocked();
    }

    std::vector<std::string> received() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }

    /// Waits until a message beginning with prefix arrived; false after timeout.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, timeout,
                            [&]
                            {
                                for (const std::string& message : _received)
                                    if (message.rfind(prefix, 0) == 0)
                                        return true;
                                return false;
                            });
    }

    /// Waits until the connection has ended; false after timeout.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, timeout, [this] { return _closed; });
    }

private:
    void run(uint32_t appDocId)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _fd = fakeSocketSocket();
            if (fakeSocketConnect(_fd, MIRLWSD::PrisonerListenFD) != 0)
            {
                closeLocked();
                return;
            }
        }
        send(kitHello(appDocId));
        while (!_stop)
        {
            std::string message;
            if (!readOne(message))
                break;
            if (message.empty())
                continue;
            if (!react(message))
                break;
        }
        closeAbruptly();
    }

    /// One message, or empty after a quiet slice; false once the connection is gone.
    bool readOne(std::string& message)
    {
        int fd;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            fd = _fd;
        }
        if (fd < 0)
            return false;
        FakePollFd record{fd, FakePoll::In, 0};
        if (fakeSocketPoll(&record, 1, 50) <= 0)
            return true;
        const int64_t length = fakeSocketAvailableDataLength(fd);
        if (length < 0)
            return true;
        message.assign(static_cast<std::size_t>(length), '\0');
        return fakeSocketRead(fd, message.data(), length) > 0;
    }

    /// Records message and plays the first matching rule; false when the kit ends.
    bool react(const std::string& message)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _received.push_back(message);
        }
        _cv.notify_all();
        if (message == "exit")
            return false;
        for (const Rule& rule : _rules)
        {
            if (message.rfind(rule.trigger, 0) != 0)
                continue;
            for (const std::string& reply : rule.replies)
                send(withFileName(reply, message));
            return !rule.closeAfter;
        }
        return true;
    }

    /// The reply with "{filename}" as the kit's answer names the file: the last part of the
    /// message's "url=", still encoded.
    static std::string withFileName(const std::string& reply, const std::string& message)
    {
        const std::size_t at = reply.find("{filename}");
        const std::size_t url = message.find(" url=");
        if (at == std::string::npos || url == std::string::npos)
            return reply;
        const std::size_t end = std::min(message.find(' ', url + 1), message.size());
        const std::size_t slash = message.rfind('/', end - 1);
        const std::size_t from = slash == std::string::npos || slash < url ? url + 5 : slash + 1;
        return reply.substr(0, at) + message.substr(from, end - from) + reply.substr(at + 10);
    }

    void closeLocked()
    {
        if (_fd >= 0)
            fakeSocketClose(_fd);
        _fd = -1;
        _closed = true;
        _cv.notify_all();
    }

    const std::vector<Rule> _rules;
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::string> _received;
    int _fd = -1;
    bool _closed = false;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

/// While it lives, every kit that getNewChild_Blocks starts is a new scripted
/// kit playing rules, kept here in launch order.
class ScriptedKits
{
public:
    explicit ScriptedKits(std::vector<ScriptedKit::Rule> rules = {})
        : _rules(std::move(rules))
    {
        setKitLauncher([this](uint32_t appDocId) { launch(appDocId); });
    }

    ~ScriptedKits() { setKitLauncher({}); }

    ScriptedKits(const ScriptedKits&) = delete;
    ScriptedKits& operator=(const ScriptedKits&) = delete;

    /// The index-th kit launched; waits up to 20 s for it, null when none came.
    ScriptedKit* kit(std::size_t index)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_cv.wait_for(lock, std::chrono::seconds(20), [&] { return _kits.size() > index; }))
            return nullptr;
        return _kits[index].get();
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _kits.size();
    }

private:
    void launch(uint32_t appDocId)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _kits.push_back(std::make_unique<ScriptedKit>(_rules));
        _kits.back()->start(appDocId);
        _cv.notify_all();
    }

    const std::vector<ScriptedKit::Rule> _rules;
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::unique_ptr<ScriptedKit>> _kits;
};
