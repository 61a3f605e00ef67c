#pragma once
// Test helper: a broker of a real file whose loop the test runs pass by pass
// on its own thread, with a kit that the test plays on the far end of an
// in-process line. Between two passes nothing happens but what the test
// does, so an interleaving is chosen, not raced. The broker's clock on the
// test's thread stands still and moves only by the time the test lets pass,
// or by the time a poll would wait with nothing to read. Each page's
// connection is a socket in the broker's poll, so the broker's end lets go of
// sessions and sockets in the product's order: what is written once the poll
// released a page's socket reaches no page. Used by one thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/URI.h>

#include "net/FakeSocket.hpp"
#include "net/SocketPoll.hpp"
#include "net/StreamSocket.hpp"
#include "platform/fileurl/FileUrl.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/Process.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"

/// A socket whose handler lets a poll's wait pass on the broker's stood-still clock instead of on
/// the test's thread: a poll that would wait for nothing moves the clock on by its time-out, and
/// while the broker leaves (its flush counts time), each poll takes a microsecond at least.
class PollWait final : public SimpleSocketHandler
{
public:
    PollWait(DocumentBroker::Clock::duration& ahead, const bool& leaving)
        : _ahead(ahead)
        , _leaving(leaving)
    {
    }
    void onConnect(const std::shared_ptr<StreamSocket>&) override {}
    void handleIncomingMessage(SocketDisposition&) override {}
    int getPollEvents(Socket::TimePoint, int64_t& timeoutMaxMicroS) override
    {
        const int64_t waited = _leaving ? std::max<int64_t>(timeoutMaxMicroS, 1) : timeoutMaxMicroS;
        if (waited > 0)
        {
            _ahead += std::chrono::microseconds(waited);
            DocumentBroker::Clock::setAhead(_ahead);
            timeoutMaxMicroS = 0;
        }
        return 0;
    }
    void onDisconnect() override {}

private:
    DocumentBroker::Clock::duration& _ahead;
    const bool& _leaving;
};

class SteppedBroker
{
public:
    /// A broker of the file at path with its kit attached; no view yet. Brokers stepped together share
    /// the time let pass (sharedAhead), as the one clock they read does.
    explicit SteppedBroker(const std::string& path, DocumentBroker::Clock::duration* sharedAhead = nullptr)
        : _uri(Platform::fileUrlOfPath(path))
        , _ahead(sharedAhead ? *sharedAhead : _ownAhead)
    {
        StorageBase::initialize();
        DocumentBroker::Clock::standStill(true);
        DocumentBroker::Clock::setAhead(_ahead);
        broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
        _poll = broker->getPoll().lock();
        _poll->useCallerThread();

        int fds[2];
        fakeSocketPipe2(fds);
        _kitFd = fds[1];
        _poll->insertNewSocket(StreamSocket::create(std::string(), fds[0], Socket::Type::Unix, false,
                                                    StreamSocket::HostType::Local,
                                                    std::make_shared<PrisonerRequestDispatcher>(),
                                                    StreamSocket::ReadType::Kit));
        kitSend("hello");
        std::shared_ptr<ChildProcess> child;
        // The first pass takes the socket in, a later one reads the greeting.
        for (int i = 0; i < 4 && !child; ++i)
        {
            _poll->poll(0);
            std::lock_guard<std::mutex> lock(NewChildrenMutex);
            if (!MIRLWSD::NewChildren.empty())
            {
                child = MIRLWSD::NewChildren.back();
                MIRLWSD::NewChildren.pop_back();
            }
        }
        EXPECT_TRUE(child);
        if (child)
            broker->attachChild(child);
        _poll->insertNewSocket(StreamSocket::create(std::string(), openPeer(), Socket::Type::Unix, false,
                                                    StreamSocket::HostType::Local,
                                                    std::make_shared<PollWait>(_ahead, _finished)));
    }

    ~SteppedBroker()
    {
        if (!_finished)
        {
            broker->stop("test");
            finish();
        }
        DocumentBroker::Clock::setAhead(DocumentBroker::Clock::duration::zero());
        DocumentBroker::Clock::standStill(false);
        for (const int fd : _peers)
            fakeSocketClose(fd);
    }

    SteppedBroker(const SteppedBroker&) = delete;
    SteppedBroker& operator=(const SteppedBroker&) = delete;

    // ---- Views ----

    /// A view admitted as a load admits it; its page asks to load. The file
    /// is writable: only the test makes a view read-only.
    std::shared_ptr<ClientSession> join(const std::string& id, bool readOnly = false)
    {
        auto recorder = std::make_shared<ClientRecorder>();
        _recorders[id] = recorder;
        // The page's connection, served by the broker's poll as a page's is.
        _poll->insertNewSocket(StreamSocket::create(std::string(), openPeer(), Socket::Type::Unix, false,
                                                    StreamSocket::HostType::Local, recorder));
        auto session = broker->createNewClientSession(recorder, id, Poco::URI(_uri), readOnly, RequestDetails(_uri));
        if (!session)
            return session;
        _sessions[id] = session;
        broker->addSession(session, nullptr);
        if (readOnly)
        {
            session->Session::setReadOnly(true);
            session->setWritable(false);
            session->setAllowChangeComments(false);
        }
        input(session, "load url=" + _uri);
        return session;
    }

    /// The kit reports view id loaded as viewId, then its status, which names its view id.
    void loaded(const std::string& id, int viewId)
    {
        kitSend("client-" + id + " loaded: viewid=" + std::to_string(viewId) +
                (viewId == 0 ? " isfirst=true" : " isfirst=false"));
        kitSend("client-" + id + " status: {\"viewid\":" + std::to_string(viewId) + '}');
    }

    /// The page sends text.
    static void input(const std::shared_ptr<ClientSession>& session, const std::string& text)
    {
        session->handleMessage(std::vector<char>(text.begin(), text.end()));
    }

    /// The page's connection ends: as the product does, the session is
    /// removed first and its close frame recorded after.
    static void close(const std::shared_ptr<ClientSession>& session) { session->onDisconnect(); }

    /// Every line the client of view id heard so far; what is queued for it is written first,
    /// as its connection would.
    std::vector<std::string> client(const std::string& id)
    {
        const auto it = _recorders.find(id);
        if (it == _recorders.end())
            return {};
        if (const auto session = _sessions.find(id); session != _sessions.end())
            session->second->writeQueuedMessages(1u << 30);
        return it->second->sent();
    }

    /// The connection of view id, as the test's client sees it.
    std::shared_ptr<ClientRecorder> connection(const std::string& id) const
    {
        const auto it = _recorders.find(id);
        return it == _recorders.end() ? nullptr : it->second;
    }

    // ---- The kit ----

    void kitSend(const std::string& text)
    {
        if (_kitFd >= 0)
            fakeSocketWrite(_kitFd, text.data(), static_cast<int64_t>(text.size()));
    }

    /// What the broker sent the kit since the last call.
    std::vector<std::string> kitTake()
    {
        std::vector<std::string> messages;
        while (_kitFd >= 0)
        {
            FakePollFd record{_kitFd, FakePoll::In, 0};
            if (fakeSocketPoll(&record, 1, 0) <= 0)
                break;
            const int64_t length = fakeSocketAvailableDataLength(_kitFd);
            if (length <= 0)
                break;
            std::string message(static_cast<std::size_t>(length), '\0');
            if (fakeSocketRead(_kitFd, message.data(), length) <= 0)
                break;
            messages.push_back(std::move(message));
        }
        return messages;
    }

    /// The kit's connection drops; the broker notices at its next pass.
    void kitLost()
    {
        if (_kitFd >= 0)
            fakeSocketClose(_kitFd);
        _kitFd = -1;
    }

    bool kitConnected() const { return _kitFd >= 0; }

    // ---- The loop ----

    /// One pass of the loop after elapsed more time; false once the loop has ended.
    bool pass(std::chrono::milliseconds elapsed = std::chrono::milliseconds(0))
    {
        if (_ended)
            return false;
        _ahead += elapsed;
        DocumentBroker::Clock::setAhead(_ahead);
        _ended = !broker->runPass(0);
        return !_ended;
    }

    bool ended() const { return _ended; }

    /// The loop's end: the kit goes (it would on "exit"), the broker leaves.
    void finish()
    {
        if (_finished)
            return;
        _finished = true;
        kitLost();
        broker->exitSequence();
        // As the broker's own thread does after it: what the poll accepted runs.
        _poll->endLoop();
    }

    std::shared_ptr<DocumentBroker> broker;

private:
    /// A fake socket pair: the end the poll serves, the other kept open until the broker has gone.
    int openPeer()
    {
        int fds[2];
        fakeSocketPipe2(fds);
        _peers.push_back(fds[1]);
        return fds[0];
    }

    const std::string _uri;
    std::shared_ptr<TerminatingPoll> _poll;
    int _kitFd = -1;
    std::map<std::string, std::shared_ptr<ClientRecorder>> _recorders;
    std::map<std::string, std::shared_ptr<ClientSession>> _sessions;
    DocumentBroker::Clock::duration _ownAhead{};
    DocumentBroker::Clock::duration& _ahead;
    std::vector<int> _peers;
    bool _ended = false;
    bool _finished = false;
};
