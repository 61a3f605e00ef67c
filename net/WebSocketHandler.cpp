/*
 * Moves whole messages between a StreamSocket's buffers and a message handler. Incoming records
 * are taken off the front of the input buffer one at a time, copied into _payload and passed to
 * handleMessage, until no whole record is left or input is switched off. Outgoing payloads run
 * through sendFrame into the output buffer and are written at once. Binding a socket, by onConnect
 * or the upgrading constructor, has to come first. The socket is held weakly, so methods lock it
 * per call and handle its absence, while _fdSocket still gives log lines a number.
 */
#include "net/WebSocketHandler.hpp"

#include "net/FakeSocket.hpp"
#include "net/SocketDisposition.hpp"
#include "net/StreamSocket.hpp"

namespace
{
// These values are handed to sendFrame, which does not put them on the wire.
constexpr unsigned char TextFrame = 0x81;
constexpr unsigned char BinaryFrame = 0x82;
} // namespace

// Masking needs the client role: (false, true) gives _isMasking false. A server keeps an empty
// key.
WebSocketHandler::WebSocketHandler(bool isClient, bool isMasking)
    : _isClient(isClient)
    , _isMasking(isClient && isMasking)
    , _key(isClient ? generateWebSocketKey() : std::string())
{
}

// The socket must not be null, as it is dereferenced here. StreamSocket owns its handler through a
// shared pointer, so a strong pointer back would form a cycle and keep both alive.
void WebSocketHandler::bindSocket(const std::shared_ptr<StreamSocket>& socket)
{
    _socket = socket;
    _fdSocket = socket->getFD();
}

void WebSocketHandler::upgradeToWebSocket(const std::shared_ptr<StreamSocket>& socket)
{
    Log::trace(FdPrefix{_fdSocket}, "Upgrading to WebSocket");
    socket->setWebSocket();
}

void WebSocketHandler::onConnect(const std::shared_ptr<StreamSocket>& socket)
{
    assertCorrectThread();
    bindSocket(socket);
    Log::trace(FdPrefix{_fdSocket}, "Connected to WS Handler ", static_cast<const void*>(this));
}

// There is no thread assertion here; the flag being set is atomic in StreamSocket.
void WebSocketHandler::enableProcessInput(bool enable)
{
    if (auto socket = _socket.lock())
        socket->enableInputProcessing(enable);
}

bool WebSocketHandler::processInputEnabled() const
{
    assertCorrectThread();
    auto socket = _socket.lock();
    return socket ? socket->isInputProcessingEnabled() : true;
}

void WebSocketHandler::handleIncomingMessage(SocketDisposition&)
{
    assertCorrectThread();
    auto socket = _socket.lock();
    if (!socket)
    {
        Log::error(FdPrefix{_fdSocket}, "No socket associated with WebSocketHandler ", static_cast<const void*>(this));
        return;
    }
    // In the HTTP state a read step takes a single message; switching to WS lets later steps take
    // all that are ready.
    if (socket->getWebSocketState() != StreamSocket::WSState::WS)
        socket->setWebSocket();
    // Input switched off by a message stops delivery after that message.
    while (socket->isInputProcessingEnabled() && handleTCPStream(socket))
    {
    }
}

// Returns true when a record was consumed, even if its handler threw, so the caller's loop goes
// on. A record of length 0 is delivered as an empty message.
bool WebSocketHandler::handleTCPStream(const std::shared_ptr<StreamSocket>& socket)
{
    Buffer& in = socket->getInBuffer();
    if (in.size() < StreamSocket::RecordHeaderSize)
        return false;
    uint64_t length = 0;
    // The length is little-endian: first bytes 1, 2 and then zeros give 1 + 2 * 256 = 513. The
    // cast through unsigned char stops bytes from 0x80 up being sign-extended into the higher
    // bits.
    for (std::size_t i = 0; i < StreamSocket::RecordHeaderSize; ++i)
        length |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    // Subtracting from the size cannot wrap, since the size is at least 8 here; adding 8 to a huge
    // length could.
    if (length > in.size() - StreamSocket::RecordHeaderSize)
        return false; // never happens while readers take whole records

    const char* payload = in.getBlock() + StreamSocket::RecordHeaderSize;
    _payload.insert(_payload.end(), payload, payload + length);
    // payload points into the input buffer, so the copy must come before this erase. A 5-byte
    // message removes 13 bytes. Erasing before delivery means a message whose handler throws is
    // not delivered again.
    socket->eraseFirstInputBytes(length + StreamSocket::RecordHeaderSize);
    try
    {
        handleMessage(_payload);
    }
    catch (const std::exception& exc)
    {
        Log::error(FdPrefix{_fdSocket}, "Error during handleMessage: ", exc.what());
    }
    catch (...)
    {
        Log::error(FdPrefix{_fdSocket}, "Error during handleMessage");
    }
    // The insert above appends, so the next record relies on an empty vector; clear keeps the
    // storage for reuse.
    _payload.clear();
    return true;
}

void WebSocketHandler::handleMessage(const std::vector<char>& data)
{
    if (_msgHandler)
        _msgHandler->handleMessage(data);
}

int WebSocketHandler::getPollEvents(Socket::TimePoint, int64_t&)
{
    assertCorrectThread();
    int events = FakePoll::In;
    // Out is requested only while messages are queued. An idle socket is normally writable, so
    // asking for it constantly would make the poll return at once each time.
    if (_msgHandler && _msgHandler->hasQueuedMessages())
        events |= FakePoll::Out;
    return events;
}

bool WebSocketHandler::checkTimeout(Socket::TimePoint)
{
    assertCorrectThread();
    return false;
}

void WebSocketHandler::performWrites(std::size_t capacity)
{
    assertCorrectThread();
    if (_msgHandler)
        _msgHandler->writeQueuedMessages(capacity);
}

void WebSocketHandler::onDisconnect()
{
    assertCorrectThread();
    if (_msgHandler)
        _msgHandler->onDisconnect();
}

int WebSocketHandler::sendTextMessage(const char* data, std::size_t length, bool flush) const
{
    assertCorrectThread();
    return sendFrame(_socket.lock(), data, length, TextFrame, flush);
}

int WebSocketHandler::sendBinaryMessage(const char* data, std::size_t length, bool flush) const
{
    assertCorrectThread();
    return sendFrame(_socket.lock(), data, length, BinaryFrame, flush);
}

// Text and binary payloads are written identically, and the write happens whatever flush says.
// Empty payloads are refused with -1; on a pair, a zero-length message would read as end of
// stream.
int WebSocketHandler::sendFrame(const std::shared_ptr<StreamSocket>& socket, const char* data, uint64_t length,
                                unsigned char /*frameKind*/, bool /*flush*/) const
{
    if (length == 0 || !data || !socket)
    {
        Log::debug(FdPrefix{_fdSocket}, "Socket or data missing. Cannot send WS frame");
        return -1;
    }
    if (socket->getFD() < 0 || socket->isClosed())
    {
        Log::debug(FdPrefix{_fdSocket}, "Socket is not open. Cannot send WS frame");
        return 0;
    }
    ProcUtil::assertCorrectThread(socket->getThreadOwner());

    Buffer& out = socket->getOutBuffer();
    Log::trace(FdPrefix{_fdSocket}, "WebSocketHandler: Writing ", length, " bytes to #", socket->getFD(),
               " in addition to ", out.size(), " bytes buffered");
    out.append(data, length);
    // Taken before the write, which may empty the buffer: 10 bytes already held plus a 5-byte
    // payload return 15, whatever the write achieves.
    const int result = static_cast<int>(out.size());
    socket->writeOutgoingData();
    return result;
}

void WebSocketHandler::shutdown(bool goingAway, const std::string& statusMessage)
{
    assertCorrectThread();
    shutdown(goingAway ? StatusCodes::ENDPOINT_GOING_AWAY : StatusCodes::NORMAL_CLOSE, statusMessage, false);
}

void WebSocketHandler::shutdown(StatusCodes statusCode, const std::string& statusMessage, bool hardShutdown)
{
    shutdownImpl(_socket.lock(), statusCode, statusMessage, hardShutdown);
}

void WebSocketHandler::shutdownImpl(const std::shared_ptr<StreamSocket>& socket, StatusCodes statusCode,
                                    const std::string& statusMessage, bool hardShutdown)
{
    if (socket)
    {
        Log::trace(FdPrefix{_fdSocket}, "Shutdown: Closing Connection ", "(coop)");
        sendCloseFrame(statusCode, statusMessage);
        // The poll thread shuts down after flushing, so output already buffered can still leave;
        // hardShutdown below does not wait for that.
        socket->asyncShutdown();
        socket->ignoreInput();
        if (hardShutdown)
            socket->shutdown();
    }
    _payload.clear();
}

// Only logs: the status code and message stay on this side, and the peer notices the socket
// shutdown that shutdownImpl requests next.
void WebSocketHandler::sendCloseFrame(StatusCodes statusCode, const std::string& statusMessage) const
{
    auto socket = _socket.lock();
    if (!socket)
        Log::error(FdPrefix{_fdSocket}, "No socket associated with WebSocketHandler ", static_cast<const void*>(this),
                   " to send Close Frame to");
    else if (socket->getFD() < 0 || socket->isClosed())
        Log::debug(FdPrefix{_fdSocket}, "Socket is not open. Cannot send Close Frame");
    else
        Log::trace(FdPrefix{_fdSocket}, "Shutdown websocket, code: ", static_cast<unsigned>(statusCode),
                   ", message: ", statusMessage);
}

void WebSocketHandler::getIOStats(uint64_t& sent, uint64_t& recv)
{
    auto socket = _socket.lock();
    sent = socket ? socket->bytesSent() : 0;
    recv = socket ? socket->bytesRcvd() : 0;
}

void WebSocketHandler::dumpState(std::ostream& os, const std::string& indent) const
{
    // The payload size is nonzero only for a dump made while a message is being delivered.
    os << indent << "WebSocketHandler " << static_cast<const void*>(this) << (_isClient ? " client" : " server")
       << (_isMasking ? " masking" : "") << " payload: " << _payload.size() << '\n';
    if (_msgHandler)
        _msgHandler->dumpState(os);
}
