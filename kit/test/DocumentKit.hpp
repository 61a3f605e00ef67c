#pragma once
// Test helper: the server's end of one kit that serves one document file,
// started by FakeKitServer on its own thread; used from the test's thread.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Uri.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/test/FakeKitServer.hpp"

class DocumentKit
{
public:
    /// Writes the document, starts its kit and reads the kit's first message, which should be its "hello".
    DocumentKit(unsigned appDocId, const std::string& name, const std::string& content)
        : _appDocId(appDocId)
        , _url("file://" + _dir.write(name, content))
    {
        _server.startKit(appDocId);
        _fd = _server.acceptKit();
        _greeting = read();
        EXPECT_EQ(kitHello(appDocId), _greeting);
    }

    ~DocumentKit()
    {
        if (!_exited)
            exit();
    }

    DocumentKit(const DocumentKit&) = delete;
    DocumentKit& operator=(const DocumentKit&) = delete;

    const std::string& url() const { return _url; }
    std::string path() const { return _url.substr(7); }
    /// The kit's first message.
    const std::string& greeting() const { return _greeting; }

    std::string read() { return _server.read(_fd); }
    void send(const std::string& line) { _server.send(_fd, line); }
    void child(const std::string& line, const std::string& sid = "s1") { send("child-" + sid + " " + line); }

    /// Opens session sid on the document.
    void session(const std::string& sid) { send("session " + sid + " " + Uri::encode(_url) + " 1"); }

    /// Opens session sid and sends its load line with the extra options.
    void load(const std::string& sid, const std::string& options = std::string())
    {
        session(sid);
        child("load url=" + _url + " jail=" + _url + " xjail=" + _url + (options.empty() ? "" : " " + options), sid);
    }

    /// Every message up to and including the first that matches; ends with "<timeout>" or "<closed>" otherwise.
    std::vector<std::string> until(const std::function<bool(const std::string&)>& last)
    {
        std::vector<std::string> messages;
        for (;;)
        {
            messages.push_back(read());
            const std::string& message = messages.back();
            if (last(message) || isEnd(message))
                return messages;
        }
    }

    std::vector<std::string> untilPrefix(const std::string& prefix)
    {
        return until([&prefix](const std::string& message) { return message.starts_with(prefix); });
    }

    /// The session's messages (without the "client-<sid> " prefix) up to one that begins with last.
    std::vector<std::string> repliesUntil(const std::string& sid, const std::string& last)
    {
        const std::string prefix = "client-" + sid + " ";
        std::vector<std::string> replies;
        for (;;)
        {
            const std::string message = read();
            if (isEnd(message))
            {
                replies.push_back(message);
                return replies;
            }
            if (!message.starts_with(prefix))
                continue;
            replies.push_back(message.substr(prefix.size()));
            if (replies.back().starts_with(last))
                return replies;
        }
    }

    /// The session's first reply that begins with "loaded:" or "error:".
    std::string resultOf(const std::string& sid)
    {
        std::string reply;
        do
            reply = repliesUntil(sid, "").back();
        while (!reply.starts_with("loaded:") && !reply.starts_with("error:") && !reply.starts_with("<"));
        return reply;
    }

    /// Sends "exit" and waits for the kit to end.
    void exit()
    {
        _exited = true;
        send("exit");
        _server.joinKit(_appDocId);
    }

private:
    static bool isEnd(const std::string& message) { return message == "<timeout>" || message == "<closed>"; }

    TempDirectory _dir;
    FakeKitServer _server;
    unsigned _appDocId;
    std::string _url;
    int _fd = -1;
    std::string _greeting;
    bool _exited = false;
};
