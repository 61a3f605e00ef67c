#pragma once
// An AI provider on 127.0.0.1 for the host's transport tests: it answers requests in
// order from its script (500 "unscripted" when the script is used up). Scripted from
// the test thread; the server answers on its own threads.

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackServer.hpp"

class ScriptedProvider
{
public:
    using Reply = componentrt::test::Reply;
    using SeenRequest = componentrt::test::SeenRequest;

    ScriptedProvider()
        : server([this](const SeenRequest&) { return next(); })
    {
    }

    void script(int status, std::string body, int delayMilliseconds = 0)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _replies.push_back(Reply{status, std::move(body), delayMilliseconds});
    }

    /// What came since the last reset.
    std::vector<SeenRequest> requests() const
    {
        const std::vector<SeenRequest> all = server.requests();
        return std::vector<SeenRequest>(all.begin() + static_cast<long>(std::min(_seenBefore, all.size())), all.end());
    }

    /// Starts a test: no script left over, requests counted from now.
    void reset()
    {
        _seenBefore = server.requests().size();
        std::lock_guard<std::mutex> lock(_mutex);
        _replies.clear();
    }

private:
    Reply next()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_replies.empty())
            return Reply{500, "unscripted", 0};
        Reply reply = std::move(_replies.front());
        _replies.pop_front();
        return reply;
    }

    std::mutex _mutex; // guards _replies; held alone
    std::deque<Reply> _replies;
    std::size_t _seenBefore = 0; // the test thread's

public:
    /// Last, so that it stops before the script it reads goes away.
    componentrt::test::LoopbackServer server;
};
