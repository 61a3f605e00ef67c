#pragma once
// Test fixture: a broker of a real file on its own thread with a scripted
// kit, which the test makes say "loaded:"; views join it, the page's
// messages go through their sessions' dispatcher on the broker's thread, and
// what reaches each client and the kit is read back in order.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"
#include "wsd/test/ScriptedKitBrokerTest.hpp"

class ClientInputKitTest : public ScriptedKitBrokerTest
{
protected:
    /// A view admitted to the document; its admission lines are already read.
    std::shared_ptr<ClientSession> join(const std::string& id, bool readOnly = false)
    {
        auto recorder = std::make_shared<ClientRecorder>();
        _recorders[id] = recorder;
        auto session = onBroker(
            [&]
            {
                auto made = _broker->createNewClientSession(recorder, id, Poco::URI(_uri), readOnly,
                                                            RequestDetails(_uri));
                _broker->addSession(made, nullptr);
                // The file is writable: only the test makes a view read-only.
                if (readOnly)
                {
                    made->Session::setReadOnly(true);
                    made->setWritable(false);
                    made->setAllowChangeComments(false);
                }
                return made;
            });
        client(session);
        kit(session);
        return session;
    }

    /// The page sends text.
    void input(const std::shared_ptr<ClientSession>& session, const std::string& text)
    {
        onBroker([&] { session->handleMessage(std::vector<char>(text.begin(), text.end())); });
    }

    /// What the client received since the last call.
    std::vector<std::string> client(const std::shared_ptr<ClientSession>& session)
    {
        onBroker([&] { session->writeQueuedMessages(1u << 30); });
        return _recorders[session->getId()]->takeNew();
    }

    /// What the kit received for the session since the last call, without the "child-<id> " prefix.
    std::vector<std::string> kit(const std::shared_ptr<ClientSession>& session)
    {
        const std::string prefix = "child-" + session->getId() + ' ';
        const std::string marker = prefix + "marker " + std::to_string(++_markers);
        onBroker([&] { _broker->forwardToChild(session, marker.substr(prefix.size())); });
        EXPECT_TRUE(_kit->waitFor(marker));
        std::vector<std::string> lines;
        const std::vector<std::string> all = _kit->received();
        for (std::size_t i = _kitRead; i < all.size(); ++i)
            if (all[i].starts_with(prefix) && all[i] != marker)
                lines.push_back(all[i].substr(prefix.size()));
        _kitRead = all.size();
        return lines;
    }

    /// A loaded, live view.
    std::shared_ptr<ClientSession> loaded(const std::string& id, bool readOnly = false)
    {
        auto session = join(id, readOnly);
        input(session, "load url=" + _uri);
        _kit->send("client-" + id + " loaded: viewid=" + id + " isfirst=false");
        EXPECT_TRUE(waitFor([&] { return onBroker([&] { return session->getState(); }) == SessionState::LIVE; }));
        client(session);
        kit(session);
        return session;
    }

    std::map<std::string, std::shared_ptr<ClientRecorder>> _recorders;
    int _markers = 0;
    std::size_t _kitRead = 0;
};
