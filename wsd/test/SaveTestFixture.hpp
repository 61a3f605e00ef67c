#pragma once
// Test fixture: a broker for one real file on its own thread, with the
// server's kits (real ones on the stand-in core, or scripted ones), and
// clients that keep every line. Tests reach the broker on its thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/test/FileTime.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"

constexpr int64_t May1st2024 = 1714558830; // 2024-05-01 10:20:30 UTC

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string saveResult(const std::string& members)
{
    return "client-1 unocommandresult: {\"commandName\":\".uno:Save\"" + members + '}';
}

inline const std::string Saved = saveResult(",\"success\":true,\"result\":{\"type\":\"string\",\"value\":\"\"}");

inline std::size_t count(const std::vector<std::string>& lines, const std::string& part)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

/// A broker for one real file on its own thread, with the server's kits.
class SaveTest : public KitServerTest
{
protected:
    std::map<std::string, std::string> serverSettings() const override
    {
        // The loop wakes every second, so that timed saves are on time.
        return {{"storage.wopi.locking.refresh", "1"}, {"per_document.idlesave_duration_secs", "1"}};
    }

    void SetUp() override
    {
        KitServerTest::SetUp();
        StorageBase::initialize();
    }

    void TearDown() override
    {
        if (_broker)
        {
            _broker->stop("test");
            _broker->joinThread();
        }
        ::unsetenv("MIRL_NO_AUTOSAVE");
        KitServerTest::TearDown();
    }

    void open(const std::string& content)
    {
        _path = _files.write("a.odt", content);
        setFileTime(_path, May1st2024);
        _uri = "file://" + _path;
        _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
        _poll = _broker->getPoll().lock();
        _poll->startThread();
        ASSERT_TRUE(waitFor([&] { return _broker->getPid() > 1; }));
    }

    /// A session admitted; with load, its "load" goes to the kit as well.
    std::shared_ptr<ClientSession> join(const std::string& id, bool load)
    {
        return runOn(*_poll, [&] { return admit(id, load); });
    }

    /// As join, on the broker's thread.
    std::shared_ptr<ClientSession> admit(const std::string& id, bool load)
    {
        auto handler = std::make_shared<ClientRecorder>();
        _handlers[id] = handler;
        auto session =
            _broker->createNewClientSession(handler, id, Poco::URI(_uri), false, RequestDetails(_uri));
        EXPECT_TRUE(session);
        if (!session)
            return session;
        _broker->addSession(session, nullptr);
        if (load)
            _broker->forwardToChild(session, "load url=" + _uri);
        return session;
    }

    /// Everything the session's client got so far.
    std::vector<std::string> lines(const std::shared_ptr<ClientSession>& session)
    {
        runOn(*_poll, [&] { session->writeQueuedMessages(1u << 30); });
        return _handlers[session->getId()]->sent();
    }

    bool waitForLine(const std::shared_ptr<ClientSession>& session, const std::string& part, std::size_t times = 1)
    {
        return waitFor([&] { return count(lines(session), part) >= times; });
    }

    template <typename Fn> auto onBroker(Fn fn) { return runOn(*_poll, std::move(fn)); }

    bool waitUntilSaved()
    {
        return waitFor([&] { return onBroker([&] { return !_broker->getSaveManager().isSaving(); }); });
    }

    /// Waits for the broker to stop, its poll woken meanwhile; its close reason.
    std::string waitForStop()
    {
        EXPECT_TRUE(waitFor([&] { return !_broker->isAlive(); }, _poll.get()));
        _broker->joinThread();
        return _broker->getCloseReason();
    }

    TempDirectory _files;
    std::string _path;
    std::string _uri;
    std::shared_ptr<DocumentBroker> _broker;
    std::shared_ptr<TerminatingPoll> _poll;
    std::map<std::string, std::shared_ptr<ClientRecorder>> _handlers;
};

/// With a scripted kit that plays rules.
class ScriptedSaveTest : public SaveTest
{
protected:
    /// Opens the file and loads one modified view "1" through kit.
    std::shared_ptr<ClientSession> openModified(std::vector<ScriptedKit::Rule> rules)
    {
        // No timed save comes between the test's own.
        ::setenv("MIRL_NO_AUTOSAVE", "1", 1);
        _kits = std::make_unique<ScriptedKits>(std::move(rules));
        open("text");
        _kit = _kits->kit(0);
        auto session = join("1", false);
        _kit->send("client-1 loaded: viewid=0 isfirst=true");
        _kit->send("client-1 statechanged: .uno:ModifiedStatus=true");
        EXPECT_TRUE(waitFor([&] { return _broker->isLoaded() && _broker->isModified(); }));
        return session;
    }

    std::unique_ptr<ScriptedKits> _kits;
    ScriptedKit* _kit = nullptr;
};
