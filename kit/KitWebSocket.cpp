#include "kit/KitWebSocket.hpp"

#include <sstream>
#include <unistd.h>

#include "common/Anonymizer.hpp"
#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Protocol.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/StringVector.hpp"
#include "common/TraceEvent.hpp"
#include "common/Uri.hpp"
#include "kit/Document.hpp"
#include "kit/Kit.hpp"

namespace
{
bool isQueuedCommand(const std::string& token)
{
    return token == "tile" || token == "tilecombine" || token == "paintwindow" || token == "resizewindow" ||
           token == "getslide" || token == "remotedocevent";
}

// A bare "child" names no session.
bool isChildToken(const std::string& token) { return token.starts_with("child-"); }

/// The received line as the debug log shows it: private words left out, secrets redacted.
std::string loggedTokens(const StringVector& tokens)
{
    std::string line;
    for (std::size_t i = 0; i < tokens.size(); ++i)
    {
        const std::string_view token = tokens.view(i);
        if (token.starts_with("jail") || token.starts_with("author") || token.starts_with("name") ||
            token.starts_with("url"))
            continue;
        line.append(token).push_back(' ');
    }
    return Protocol::redactSecrets(line);
}

const char* enabledText(bool enabled) { return enabled ? "enabled" : "disabled"; }
} // namespace

KitWebSocketHandler::KitWebSocketHandler(const std::string& socketName, const std::shared_ptr<TOKit>& office,
                                         const std::string& jailId, const std::shared_ptr<KitSocketPoll>& ksPoll,
                                         uint32_t mobileAppDocId)
    : WebSocketHandler(/*isClient=*/true, /*isMasking=*/false)
    , _socketName(socketName)
    , _office(office)
    , _jailId(jailId)
    , _ksPoll(ksPoll)
    , _mobileAppDocId(mobileAppDocId)
{
}

KitWebSocketHandler::~KitWebSocketHandler() = default;

void KitWebSocketHandler::handleMessage(const std::vector<char>& data)
{
    const StringVector tokens = StringVector::tokenize(data.data(), data.size());
    if (Log::isLevelEnabled(Log::Level::Debug))
        Log::debug(_socketName, ": recv [", loggedTokens(tokens), "]");

    if (ShutdownFlags::getTerminationFlag())
    {
        Log::debug("Too late, TerminationFlag is set, we're going down");
        return;
    }

    const std::string first = tokens[0];
    if (isQueuedCommand(first) || isChildToken(first))
        queueMessage(first, data);
    else if (first == "exit")
        handleExit();
    else if (first == "session")
        handleSessionMessage(tokens);
    else if (first == "setconfig" && tokens.size() == 3)
    {
        // Accepted; the kit keeps no configuration of its own.
    }
    else if (first == "setloglevel")
        Log::setLevel(tokens[1]);
    else
        Log::error("Bad or unknown token [", first, "]");
}

void KitWebSocketHandler::queueMessage(const std::string& firstToken, const std::vector<char>& data)
{
    if (!_document)
    {
        Log::warn("No document while processing ", firstToken, " request.");
        return;
    }

    _document->queueMessage(data);
}

void KitWebSocketHandler::handleExit()
{
    if (_document)
        _document->destroyKeptView();

    Log::info("Setting our KitSocketPoll's termination flag due to 'exit' command.");

    if (!_ksPoll)
    {
        _document.reset();
        return;
    }

    // The poll must not keep the document either: the first kit's poll lives for good.
    _ksPoll->setDocument(nullptr);

    // The document goes before qvkit_main may return; its farewell frames still reach the server.
    const std::shared_ptr<KitSocketPoll::TerminationData> termination = _ksPoll->getTerminationData();
    std::lock_guard<std::mutex> lock(termination->mutex);
    termination->flag = true;
    termination->cv.notify_all();
    _document.reset();
    // As a kit's process ends here: the server, which waits for its socket to close, sees the end
    // after the farewell frames.
    shutdown();
}

void KitWebSocketHandler::handleSessionMessage(const StringVector& tokens)
{
    const std::string sessionId = tokens[1];
    _docKey = tokens[2];
    const std::string docId = tokens[3];
    const std::string url = Uri::decode(_docKey);

    Anonymizer::mapAnonymized(Uri::getFilenameFromURL(url), Uri::getFilenameFromURL(url));

    if (!_document)
    {
        _document = std::make_shared<Document>(
            _office, _jailId, _docKey, docId, url,
            std::static_pointer_cast<WebSocketHandler>(shared_from_this()), _mobileAppDocId);
        if (_ksPoll)
            _ksPoll->setDocument(_document);

        std::ostringstream record;
        record << "{\"name\":\"process_name\",\"ph\":\"M\",\"args\":{\"name\":\"Kit-" << docId
               << "\"},\"pid\":" << ::getpid() << ",\"tid\":" << ProcUtil::getThreadId() << "},\n";
        TraceEvent::emitRecord(record.str());
    }

    if (_document->getUrl() != url || !_document->createSession(sessionId))
        Log::debug("CreateSession failed.");
}

void KitWebSocketHandler::enableProcessInput(bool enable)
{
    Log::trace("Kit socket - input processing now: ", enabledText(enable), " was ",
               enabledText(processInputEnabled()));
    WebSocketHandler::enableProcessInput(enable);
    if (enable && _ksPoll)
        _ksPoll->wakeup();
}

void KitWebSocketHandler::onDisconnect()
{
    if (!_ksPoll)
        return;

    // The document may hold the last other reference to this handler.
    const std::shared_ptr<ProtocolHandlerInterface> self = shared_from_this();
    _ksPoll->getTerminationData()->terminate();
    // The kit has ended: release its document now (the document holds this handler in turn).
    _ksPoll->setDocument(nullptr);
    _ksPoll.reset();
    _document.reset();
}
