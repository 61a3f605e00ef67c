/*
 * Takes a newly accepted socket from its first input record to a vetted document request. The
 * factory pairs each socket with its own dispatcher, and onConnect must run before any input is
 * handled, because it stores the weak socket reference that the later steps lock. Input then waits
 * in the socket's buffer until one length-prefixed record is whole; that record is split into URL,
 * document id and original URL, and passed with a WebSocketHandler to a RequestVettingStation. The
 * handshake flag lets this happen once per socket and afterwards stops the dispatcher asking for
 * input events.
 */
#include "wsd/ClientRequestDispatcher.hpp"

#include <chrono>

#include "common/Exceptions.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "net/FakeSocket.hpp"
#include "net/StreamSocket.hpp"
#include "net/WebSocketHandler.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/RequestVettingStation.hpp"

namespace
{
// Shared by all dispatchers and atomic, so connections made on different threads still get
// distinct numbers.
std::atomic<uint64_t> NextConnectionId{1};

/// The text of the first input record; empty when no whole record is buffered.
bool takeFirstRecord(const Buffer& in, std::string& record, uint64_t& consumed)
{
    if (in.size() < StreamSocket::RecordHeaderSize)
        return false;
    uint64_t length = 0;
    // The length is little-endian: leading bytes 0x2C 0x01 followed by zeros give 0x2C + (0x01 <<
    // 8) = 300. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
    // over the higher bits.
    for (std::size_t i = 0; i < StreamSocket::RecordHeaderSize; ++i)
        length |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    // The header's size is subtracted from the buffer's, which the check above keeps from
    // wrapping; adding it to a huge length could overflow and let the record through.
    if (length > in.size() - StreamSocket::RecordHeaderSize)
        return false;
    record.assign(in.begin() + StreamSocket::RecordHeaderSize, length);
    consumed = length + StreamSocket::RecordHeaderSize;
    return true;
}

/// The application document id field; false for a bad id.
bool parseAppDocId(const std::string& field, uint64_t& id)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseUInt64(field, pos);
    id = value;
    // Digits followed by other text still count as an id. The id is written even when the result
    // is false, so the caller has to reset it.
    return status == Util::ParseWhole || status == Util::ParseTrailing;
}

void sendText(const std::shared_ptr<WebSocketHandler>& ws, const std::string& text)
{
    ws->sendTextMessage(text.data(), text.size());
}
} // namespace

std::shared_ptr<Socket> PlainSocketFactory::create(int fd, Socket::Type type)
{
    return StreamSocket::create(std::string(), fd, type, false, StreamSocket::HostType::Other,
                                std::make_shared<ClientRequestDispatcher>(), StreamSocket::ReadType::Normal,
                                std::chrono::steady_clock::now());
}

ClientRequestDispatcher::~ClientRequestDispatcher() = default;

// The number in hexadecimal, filled with zeros to three digits: 16 becomes "010".
std::string ClientRequestDispatcher::makeConnectionId(uint64_t value) { return Util::toHexPadded(value, 3, '0'); }

void ClientRequestDispatcher::onConnect(const std::shared_ptr<StreamSocket>& socket)
{
    _socket = socket;
    // Kept as a copy so that log lines can still name the descriptor once the weak socket
    // reference has expired.
    _fdSocket = socket->getFD();
    _id = makeConnectionId(NextConnectionId.fetch_add(1));
    Log::trace(FdPrefix{_fdSocket}, "Connected #", _fdSocket, " (connection ", _id,
               ") to ClientRequestDispatcher ", static_cast<const void*>(this));
}

int ClientRequestDispatcher::getPollEvents(Socket::TimePoint, int64_t&)
{
    // After the handshake the socket's further input waits for the session.
    return _handshakeDone ? 0 : FakePoll::In;
}

void ClientRequestDispatcher::handleIncomingMessage(SocketDisposition& disposition)
{
    const std::shared_ptr<StreamSocket> socket = _socket.lock();
    if (!socket)
    {
        Log::error("Invalid socket while handling incoming client request");
        return;
    }
    if (_handshakeDone)
        return;

    Buffer& in = socket->getInBuffer();
    std::string record;
    uint64_t consumed = 0;
    // Nothing is consumed from a partial record, so a later call starts again from the same header
    // with more bytes behind it.
    if (!takeFirstRecord(in, record, consumed))
        return;
    // Set before the handshake is handled, so a handshake that fails is not tried again with
    // whatever input follows.
    _handshakeDone = true;
    handleHandshake(record, disposition, socket);
    // Only the handshake goes: a page line written right behind it belongs to the session.
    socket->eraseFirstInputBytes(consumed);
    if (in.empty())
        in.clear();
}

void ClientRequestDispatcher::handleHandshake(const std::string& record, SocketDisposition& disposition,
                                              const std::shared_ptr<StreamSocket>& socket)
{
    std::string url = record;
    uint32_t appDocId = 0;
    std::string originalUrl;
    const std::size_t firstBlank = record.find(' ');
    if (record.empty() || firstBlank == std::string::npos)
        Log::info(FdPrefix{_fdSocket}, "App handshake with no appDocId, URL [", Uri::hideCredentials(record), ']');
    else
    {
        url = record.substr(0, firstBlank);
        const std::size_t secondBlank = record.find(' ', firstBlank + 1);
        const std::string idField = record.substr(firstBlank + 1, secondBlank - firstBlank - 1);
        if (secondBlank != std::string::npos)
            originalUrl = record.substr(secondBlank + 1);
        uint64_t id = 0;
        if (!parseAppDocId(idField, id))
        {
            Log::error(FdPrefix{_fdSocket}, "Bad document ID \"", idField, "\" in \"",
                       Uri::hideCredentials(record), '"');
            // A bad id does not end the handshake; the document is still requested, under id 0.
            id = 0;
        }
        Log::info(FdPrefix{_fdSocket}, "App handshake for appDocId [", id, "] with URL [",
                  Uri::hideCredentials(url), "] and original URL [", Uri::hideCredentials(originalUrl), ']');
        appDocId = static_cast<uint32_t>(id);
    }
    handleClientWsUpgrade(RequestDetails(url), disposition, socket, appDocId, originalUrl);
}

bool ClientRequestDispatcher::handleClientWsUpgrade(const RequestDetails& requestDetails,
                                                    SocketDisposition& disposition,
                                                    const std::shared_ptr<StreamSocket>& socket, uint32_t appDocId,
                                                    const std::string& originalUrl)
{
    Log::trace(FdPrefix{_fdSocket}, "Client WS request: ", Uri::hideCredentials(requestDetails.getURI()),
               ", url: ", Uri::hideCredentials(requestDetails.getField(RequestDetails::Field::DocumentURI)),
               ", socket #", socket->getFD());
    // Created outside the try block because the handler below needs it to tell the page about a
    // failure.
    auto ws = std::make_shared<WebSocketHandler>(socket, requestDetails);
    try
    {
        if (MIRLWSD::NumConnections >= MIRLWSD::MaxConnections)
            Log::info(FdPrefix{_fdSocket}, "Limit on maximum number of connections of ", MIRLWSD::MaxConnections,
                      " reached.");
        // Held as a member, so the station outlives this call.
        _rvs = std::make_shared<RequestVettingStation>(MIRLWSD::getWebServerPoll(), requestDetails);
        const std::string find = "progress: { \"id\":\"find\" }";
        Log::trace(FdPrefix{_fdSocket}, "Sending to Client [", find, ']');
        sendText(ws, find);
        _rvs->handleRequest(_id, requestDetails, ws, socket, appDocId, originalUrl, disposition);
        return false;
    }
    catch (const std::exception& exc)
    {
        // The exception's text always goes to the log, but to the page only for a refused
        // document; any other failure reaches it as a generic internal error.
        Log::error(FdPrefix{_fdSocket}, "Error while handling Client WS Request: ", exc.what());
        // A name refused is the user's to understand: the page shows why, as for a load that failed.
        const std::string message = dynamic_cast<const RefusedDocumentException*>(&exc)
                                        ? Protocol::makeErrorMessage("storage", "loadfailed", exc.what())
                                        : std::string("error: cmd=internal kind=load");
        // The message has to go out before the shutdown that ends the conversation.
        sendText(ws, message);
        ws->shutdown(true, message);
        socket->ignoreInput();
    }
    return true;
}

void ClientRequestDispatcher::onDisconnect()
{
    Log::trace(FdPrefix{_fdSocket}, "ClientRequestDispatcher ", _id, " disconnected");
    // The socket may already be gone here, in which case there is nothing left to shut down.
    if (const std::shared_ptr<StreamSocket> socket = _socket.lock())
    {
        socket->asyncShutdown();
        socket->shutdown();
    }
}
