/*
 * Keeps the server's end of one client view: its life state, its outgoing queue, its clipboard
 * keys and its way to the document's broker. The text and binary overrides turn frames into
 * messages that enqueueSendMessage() puts in the sender queue, and writeQueuedMessages() later
 * takes them out and writes them through the base class. Commands for the kit go the other way,
 * through the broker, which is held weakly and so is locked afresh wherever it is needed. The
 * constructor must be followed by initialize(), and queueing and disconnecting assert that they
 * run on the broker's thread.
 */
#include "wsd/ClientSession.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>

#include "common/Exceptions.hpp"
#include "common/Log.hpp"
#include "common/Rng.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Uri.hpp"
#include "net/SocketPoll.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
/// Past this many queued bytes the client is reading too slowly.
constexpr std::size_t SlowReaderBytes = 200 * 1024 * 1024;

/// The session's client shows up in a trace as a process whose thread 1 is "JS".
void writeTraceMetadata(const std::string& id)
{
    // Process 4321 is recorded as pid 10004321. Both records carry the same value, so that the
    // thread name belongs to the process just named.
    const std::string pid = std::to_string(::getpid() + 10000000);
    for (const std::string& record :
         {R"({"name":"process_name","ph":"M","args":{"name":"mirl-)" + id + R"("},"pid":)" + pid + ",\"tid\":1},\n",
          R"({"name":"thread_name","ph":"M","args":{"name":"JS"},"pid":)" + pid + ",\"tid\":1},\n"})
        MIRLWSD::writeTraceEventRecording(record.data(), record.size());
}
} // namespace

// The switch has no default label, so a compiler can warn when a new state lacks its case. The
// last return serves values outside the enumeration.
const char* name(SessionState state)
{
    switch (state)
    {
        case SessionState::DETACHED:
            return "SessionState::DETACHED";
        case SessionState::LOADING:
            return "SessionState::LOADING";
        case SessionState::LIVE:
            return "SessionState::LIVE";
        case SessionState::WAIT_DISCONNECT:
            return "SessionState::WAIT_DISCONNECT";
    }
    return "SessionState::?";
}

// The protocol handler is not bound to the session here: shared_from_this() works only once a
// shared pointer owns the object, hence the separate initialize().
ClientSession::ClientSession(const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id,
                             const std::shared_ptr<DocumentBroker>& docBroker, const Poco::URI& uriPublic,
                             bool readOnly, const RequestDetails& /*requestDetails*/,
                             const AdditionalFilePocoUris& additionalFileUris)
    : Session(handler, "ToClient-" + id, id, readOnly)
    , _docBroker(docBroker)
    , _publicUri(uriPublic)
    , _additionalFileUris(additionalFileUris)
    // The in-process client reaches the server under no host and no proxy.
    , _serverUrl(std::string(), std::string())
    , _auth(Authorization::create(uriPublic))
    , _mediaKey(Util::rng::getHexString(32))
{
    const uint32_t count = ++MIRLWSD::NumConnections;
    Log::info(getName(), ": ClientSession ctor [", getName(), "] for URI: [",
              Uri::hideCredentials(_publicUri.toString()), "], current number of connections: ", count);
    writeTraceMetadata(id);
    // Made last because it takes a reference to this session, whose other members are initialized
    // by now.
    _aiChatSession = std::make_unique<AIChatSession>(*this);
}

ClientSession::~ClientSession()
{
    const uint32_t count = --MIRLWSD::NumConnections;
    Log::info(getName(), ": ~ClientSession dtor [", getName(), "], current number of connections: ", count);
}

void ClientSession::initialize()
{
    if (_protocol)
        _protocol->setMessageHandler(shared_from_this());
}

// Nothing leads out of WAIT_DISCONNECT: a late attempt is logged and ignored, and setting
// WAIT_DISCONNECT again passes silently. Between the other states the order is not checked, so
// callers must ask for sensible transitions.
void ClientSession::setState(SessionState state)
{
    Log::trace(getName(), ": transition from ", name(_state), " to ", name(state));
    if (_state != SessionState::WAIT_DISCONNECT)
    {
        _state = state;
        return;
    }
    if (state != SessionState::WAIT_DISCONNECT)
        Log::warn(getName(), ": Unusual race - attempts to transition from ", name(_state), " to ", name(state));
}

// Tests a prefix, not a whole token: "paste mimetype=text/html" is binary, but so is any other
// command that begins with "paste" or "urp".
bool ClientSession::isBinaryForKit(const std::string& message)
{
    return message.starts_with("paste") || message.starts_with("urp");
}

// Dereferences docBroker unchecked, so callers lock and test it first, as forwardToKit() does.
bool ClientSession::forwardToChild(const std::string& message, const std::shared_ptr<DocumentBroker>& docBroker)
{
    return docBroker->forwardToChild(std::static_pointer_cast<ClientSession>(shared_from_this()), message,
                                     isBinaryForKit(message));
}

// Sends "disconnect" only from LOADING or LIVE. Since WAIT_DISCONNECT is final, a second call
// sends nothing and returns true.
bool ClientSession::disconnectFromKit()
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker || (_state != SessionState::LOADING && _state != SessionState::LIVE))
        return true;
    setState(SessionState::WAIT_DISCONNECT);
    Log::trace(getName(), ": Sending 'disconnect' command to session ", getId());
    docBroker->forwardToChild(std::static_pointer_cast<ClientSession>(shared_from_this()), "disconnect", false);
    return false;
}

// True means the frame was handed to the queue, not that it was written: the socket write happens
// later, in writeQueuedMessages().
bool ClientSession::sendTextFrame(const char* buffer, int length)
{
    if (isCloseFrame() || _isTurnedAway)
        return false;
    queueOutgoing(buffer, length);
    return true;
}

// Shares the text path without losing the frame kind, because writeQueuedMessages() chooses it
// from the message's own type.
bool ClientSession::sendBinaryFrame(const char* buffer, int length)
{
    return sendTextFrame(buffer, length);
}

// A negative length becomes an empty message; cast directly to size_t it would turn into a huge
// size.
void ClientSession::queueOutgoing(const char* buffer, int length)
{
    enqueueSendMessage(
        std::make_shared<Message>(buffer, static_cast<std::size_t>(std::max(length, 0)), Message::Dir::Out));
}

void ClientSession::enqueueSendMessage(const std::shared_ptr<Message>& message)
{
    if (isCloseFrame())
    {
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace(getName(), ": Connection closed, dropping message ", message->abbr());
        return;
    }
    // The one place every sender queues through: a page turned away hears nothing more.
    if (_isTurnedAway)
    {
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace(getName(), ": Page turned away, dropping message ", message->abbr());
        return;
    }
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker)
    {
        Log::error(getName(), ": Check failed. Expected (docBroker && \"Null DocumentBroker instance\").");
        return;
    }
    docBroker->assertCorrectThread();

    // Only tiles and deltas are parsed for a wire id. For everything else it stays 0 and is not
    // used, as isTile is false.
    const SenderQueueDedup::Kind kind = SenderQueueDedup::kindOf(*message);
    const bool isTile = kind == SenderQueueDedup::Kind::Tile || kind == SenderQueueDedup::Kind::Delta;
    const TileWireId wid = isTile ? TileDesc::parse(message->firstLine()).getWireId() : 0;
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace(getName(), ": Enqueueing client message ", message->abbr());

    // Comparing the size before and after warns only on the step across the limit of 209715200
    // bytes. Growing from 209000000 to 210000000 warns, going on to 211000000 does not, and a
    // queue that has drained below the limit can warn again.
    const std::size_t before = _senderQueue.getByteSize();
    std::vector<TileWireId> replaced;
    const bool queued = _senderQueue.enqueue(message, &replaced);
    const std::size_t after = _senderQueue.getByteSize();
    if (before <= SlowReaderBytes && after > SlowReaderBytes)
        Log::warn(getName(), ": Send queue for session [", getId(), "] of doc [", Uri::hideCredentials(docURL()),
                  "] has grown to ", after, " bytes; the client appears to be reading slowly.");
    // Tiles replaced in the queue will not reach the client, so no acknowledgement would clear
    // their entries. Left in place they would count as tiles still under way.
    for (const TileWireId gone : replaced)
        removeTileOnFly(gone);
    // A tile the queue did not take gets no entry, for the same reason.
    if (isTile && queued)
        _tilesOnFly.emplace_back(wid, std::chrono::steady_clock::now());
}

// Entries are appended at the back, so the first match is the oldest. One call removes one entry
// even if the same id was sent several times; 0 and unknown ids change nothing.
void ClientSession::removeTileOnFly(TileWireId wid)
{
    if (wid == 0)
        return;
    const auto it = std::find_if(_tilesOnFly.begin(), _tilesOnFly.end(),
                                 [wid](const auto& entry) { return entry.first == wid; });
    if (it != _tilesOnFly.end())
        _tilesOnFly.erase(it);
}

// The capacity is tested before each message, and messages are not split, so the last one may
// overshoot. With a capacity of 1000 and two queued messages of 600 bytes, both go out, 1200 bytes
// in all; a capacity of 0 writes nothing.
void ClientSession::writeQueuedMessages(std::size_t capacity)
{
    Log::trace(getName(), ": performing writes, up to ", capacity, " bytes");
    std::size_t written = 0;
    while (written < capacity)
    {
        std::shared_ptr<Message> item;
        if (!_senderQueue.dequeue(item) || !item)
            break;
        try
        {
            const int size = static_cast<int>(item->size());
            // The calls must name Session explicitly. This class's own overrides would put the
            // message back into the queue being drained.
            if (item->type() == Message::Type::Binary)
                Session::sendBinaryFrame(item->data().data(), size);
            else
                Session::sendTextFrame(item->data().data(), size);
            written += item->size();
            Log::trace(getName(), ": wrote ", item->size(), ", total ", written, " bytes");
        }
        catch (const std::exception& exc)
        {
            Log::error(getName(), ": Failed to send message ", item->abbr(), " to client: ", exc.what());
            // Ends this round only; messages still in the queue wait for the next call.
            break;
        }
    }
    Log::trace(getName(), ": performed write, wrote ", written, " bytes");
}

// Being turned away stops new messages from entering the queue but not the draining of it, so the
// refusal queued earlier still goes out. It must be written before the shutdown.
void ClientSession::shutdownTurnedAway(const std::string& reason)
{
    writeQueuedMessages(std::numeric_limits<std::size_t>::max());
    if (const std::shared_ptr<ProtocolHandlerInterface> handler = getProtocol())
    {
        Log::debug(getName(), ": Shutting down the connection of a page turned away: ", reason);
        handler->shutdown(true, reason);
    }
}

// A view that waits for its disconnect keeps its keys. Otherwise the keys rotate even when the
// client is not notified, so such a caller has to get the new key to the client by another way.
void ClientSession::rotateClipboardKey(bool notifyClient)
{
    if (_state == SessionState::WAIT_DISCONNECT)
        return;
    _clipboardKeys.rotate();
    const std::string current = _clipboardKeys.current();
    // The keys grant access to the view's clipboard: logs never show them.
    Log::trace(getName(), ": Clipboard key on [", getId(), "] set to *** last was ***");
    if (notifyClient)
        sendTextFrame("clipboardkey: " + current);
}

void ClientSession::onDisconnect()
{
    // Removal may drop the last other reference to this session.
    const std::shared_ptr<ClientSession> self = std::static_pointer_cast<ClientSession>(shared_from_this());
    Log::info(getName(), ": Disconnected, current global number of connections (inclusive): ",
              MIRLWSD::NumConnections.load());
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker)
    {
        Log::error(getName(), ": Check failed. Expected (docBroker && \"Null DocumentBroker instance\").");
        return;
    }
    docBroker->assertCorrectThread();
    // Copied before the removal, for the log lines that follow it.
    const std::string docKey = docBroker->getDocKey();
    try
    {
        Log::debug(getName(), ": on docKey [", docKey, "] terminated. Cleaning up");
        docBroker->removeSession(self);
    }
    catch (const UnauthorizedRequestException& exc)
    {
        Log::error(getName(), ": Error in client request handler: ", exc.what());
        const std::string error = "error: cmd=internal kind=unauthorized";
        Log::trace(getName(), ": Sending to Client [", error, ']');
        sendTextFrame(error);
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Error in client request handler: ", exc.what());
    }

    // In a try block of its own, so that the socket is closed even when removing the session
    // threw.
    try
    {
        if (isCloseFrame())
        {
            Log::trace(getName(), ": Normal close handshake.");
            shutdown(false, std::string());
            return;
        }
        Log::trace(getName(), ShutdownFlags::getShutdownRequestFlag() ? ": Server recycling."
                                                                      : ": Abnormal close handshake.");
        // From here on sendTextFrame() refuses and enqueueSendMessage() drops, so nothing is
        // queued behind the close.
        setCloseFrame();
        shutdown(true, std::string());
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Exception while closing socket for docKey [", docKey, "]: ", exc.what());
    }
}

void ClientSession::checkDesignFetchTimeout(std::chrono::steady_clock::time_point now)
{
    // setAIChatSession() accepts a null pointer, so the assistant may be absent.
    if (!_aiChatSession)
        return;
    _aiChatSession->checkDesignFetchTimeout(now);
    _aiChatSession->checkPresentationQuestionTimeout(now);
}

AIChatSettings ClientSession::getAIChatSettings() const
{
    return AIChatSettings{aiProviderAPIKey(), aiProviderModel(), aiProviderURL(), aiRequestTimeout()};
}

AIImageSettings ClientSession::getAIImageSettings() const
{
    return AIImageSettings{aiImageProviderAPIKey(), aiImageProviderURL(), aiImageModel(), aiImageSize()};
}

// Returns an empty string when there is no usable jail. The root and the id are joined without a
// separator, so the root has to end in one: "/jails/" and "x7" give "/jails/x7", while "..", "."
// or "a/b" give nothing.
std::string ClientSession::getDocumentJailRoot() const
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker || MIRLWSD::ChildRoot.empty())
        return std::string();
    // The jail must be a folder directly below the child root.
    const std::string& jailId = docBroker->getJailId();
    if (jailId.empty() || jailId == "." || jailId == ".." || jailId.find('/') != std::string::npos)
        return std::string();
    return MIRLWSD::ChildRoot + jailId;
}

std::string ClientSession::getFileServerRoot() const { return MIRLWSD::FileServerRoot; }

// Without a broker the document counts as modified, so callers do not take an unknown state for an
// unchanged document.
bool ClientSession::isDocumentModified() const
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    return !docBroker || docBroker->isModified();
}

bool ClientSession::claimOnlySlide()
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    return docBroker && docBroker->claimOnlySlide();
}

// Handed out weakly, so a holder does not prolong the poll's life and must lock it before use.
std::weak_ptr<SocketPoll> ClientSession::getBrokerPoll() const
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker)
        return std::weak_ptr<SocketPoll>();
    return docBroker->getPoll();
}

bool ClientSession::forwardToKit(const std::string& message)
{
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    return docBroker && forwardToChild(message, docBroker);
}

// Says only whether a clipboard key is set, because the key itself grants access and must stay out
// of the dump.
void ClientSession::dumpState(std::ostream& os)
{
    Session::dumpState(os);
    os << "\n\t\tstate: " << name(_state) << "\n\t\tkitViewId: " << _kitViewId
       << "\n\t\tcanonicalViewId: " << _canonicalViewId << "\n\t\tqueued: " << _senderQueue.getItemCount()
       << " messages, " << _senderQueue.getByteSize() << " bytes\n\t\ttilesOnFly: " << _tilesOnFly.size()
       << "\n\t\trequestedTiles: " << _requestedTiles.size() << "\n\t\tkeyEvents: " << _keyEvents
       << "\n\t\tclipboardKey: " << (_clipboardKeys.current().empty() ? "<none>" : "<set>")
       << "\n\t\ttokenRefreshAttempts: " << _tokenRefreshAttempts;
}
