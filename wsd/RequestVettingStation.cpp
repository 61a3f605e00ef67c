/*
 * Turns a parsed request for a document into a client session on that document's broker, or
 * answers the client with an error and a close. handleRequest stores the request in members,
 * derives the public URI and the document key, vets them, then calls createDocBroker and, if that
 * yields a broker, createClientSession. The last step moves the socket to the broker's poll with a
 * callback that builds the session, so that callback works on captured copies and not on the
 * members. _socket is emptied by the hand-over and by the refusals sent before it.
 */
#include "wsd/RequestVettingStation.hpp"

#include "common/Anonymizer.hpp"
#include "common/Exceptions.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "net/SocketPoll.hpp"
#include "net/StreamSocket.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/Storage.hpp"

namespace
{
bool isSeparator(char c) { return c == '/' || c == '\\'; }

/// Why a local file URI cannot be served, empty when it can: a control
/// character ends the path for the file system but not for the document key,
/// and a host would be dropped silently. A path that starts with two
/// separators of either kind names a network share on Windows, whose opening
/// connects to that host with the user's credentials.
std::string unsafeLocalUri(const Poco::URI& uri)
{
    // An empty scheme counts as local, so a bare path is checked like a file URI; a URI of another
    // scheme is not judged here and passes.
    if (!uri.getScheme().empty() && uri.getScheme() != "file")
        return std::string();
    const std::string path = LocalStorage::localPathOf(uri);
    // A remote host can stand in the URI's host part or in the path itself, as in \\server\share
    // or the mixed /\server. The size test comes first so that a path of zero or one character is
    // not indexed past its end.
    if (!Uri::isLocalHost(uri.getHost()) || (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])))
        return "a host other than localhost";
    // getPath() gives the decoded path, so %0A in the text is the byte 0x0A here. The cast matters
    // where char is signed: the UTF-8 byte 0xC3 would be -61 and count as below 0x20, while as 195
    // it passes.
    for (const char c : uri.getPath())
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "a control character in its path";
    return std::string();
}

void sendText(const std::shared_ptr<WebSocketHandler>& ws, const std::string& text)
{
    ws->sendTextMessage(text.data(), text.size());
}

/// The client's answer and close for an exception while its session starts.
void rejectStarting(const std::shared_ptr<WebSocketHandler>& ws, const std::string& docKey, int fd,
                    const char* what, const std::string& text, const std::string& message, StatusCodes status)
{
    // The argument what ends in a space because it is joined directly to the next words. The log
    // gets text and the client gets message, so a caller can keep the exception's wording from the
    // client.
    Log::error(what, "while starting session on ", docKey, " for socket #", fd, ". Terminating connection. Error: ",
               text);
    RequestVettingStation::rejectClient(ws, message, status);
}
} // namespace

RequestVettingStation::RequestVettingStation(std::shared_ptr<TerminatingPoll> poll,
                                             const RequestDetails& requestDetails)
    : _requestDetails(requestDetails)
    , _poll(std::move(poll))
    , _creationTime(std::chrono::steady_clock::now())
{
}

int RequestVettingStation::socketFd() const
{
    const std::shared_ptr<StreamSocket> socket = _socket.lock();
    return socket ? socket->getFD() : -1;
}

void RequestVettingStation::handleRequest(const std::string& id, const RequestDetails& requestDetails,
                                          const std::shared_ptr<WebSocketHandler>& ws,
                                          const std::shared_ptr<StreamSocket>& socket, uint32_t appDocId,
                                          const std::string& originalUrl, SocketDisposition& /*disposition*/)
{
    // Stored first, because createDocBroker and createClientSession read these members instead of
    // taking them as arguments, and socketFd() needs _socket for the log prefix below.
    _id = id;
    _requestDetails = requestDetails;
    _ws = ws;
    _socket = socket;
    _appDocId = appDocId;
    _originalUrl = originalUrl;

    const std::string url = _requestDetails.getField(RequestDetails::Field::DocumentURI);
    const Poco::URI uriPublic = RequestDetails::sanitizeURI(url);
    const std::string docKey = RequestDetails::getDocKey(uriPublic);
    // The key is percent-encoded, so it is decoded before the file name is cut from it. The name
    // and the read-only flag serve only the log line; the transfer callback works the flag out
    // again.
    const std::string fileId = Uri::getFilenameFromURL(Uri::decode(docKey));
    const bool isReadOnly = Uri::hasReadonlyPermission(uriPublic.toString());
    const FdPrefix prefix{socketFd()};
    if (const std::string reason = unsafeLocalUri(uriPublic); !reason.empty())
    {
        Log::error(prefix, "Refusing URI [", FileUtil::logUri(uriPublic.toString()), "] with ", reason);
        throw RefusedDocumentException("The server does not open a URI with " + reason);
    }
    Log::info(prefix, "URL [", FileUtil::logUri(url), "] for WS Request. Sanitized uriPublic: [", FileUtil::logUri(uriPublic.toString()),
              "], docKey: [", docKey, "], session: [", _id, "], fileId: [", fileId, "] ",
              isReadOnly ? "(readonly)" : "(writable)");

    // There are two ways to refuse: Unsupported throws and leaves the answer to the caller, while
    // Unauthorized answers the client itself and returns. Conversion and FileSystem go on to the
    // broker.
    switch (StorageBase::validate(uriPublic, false))
    {
        case StorageBase::StorageType::Unsupported:
            Log::error(prefix, "Unsupported URI [", FileUtil::logUri(uriPublic.toString()), "] or no storage configured");
            throw BadRequestException("No Storage configured or invalid URI " + FileUtil::logUri(uriPublic.toString()) + ']');
        case StorageBase::StorageType::Unauthorized:
            Log::error(prefix, "No authorized hosts found matching the target host [", uriPublic.getHost(),
                       "] in config");
            rejectUnauthorized();
            return;
        case StorageBase::StorageType::Conversion:
            Log::info(prefix, "URI [", FileUtil::logUri(uriPublic.toString()), "] on docKey [", docKey,
                      "] is for a document conversion");
            break;
        case StorageBase::StorageType::FileSystem:
            Log::info(prefix, "URI [", FileUtil::logUri(uriPublic.toString()), "] on docKey [", docKey,
                      "] is for a FileSystem document");
            break;
    }

    Log::trace(prefix, "Dissociating client socket from ClientRequestDispatcher and creating DocBroker for [", docKey,
               ']');
    if (std::shared_ptr<DocumentBroker> docBroker = createDocBroker(docKey, std::string(), url, uriPublic))
        createClientSession(docBroker, docKey, url, uriPublic);
}

std::shared_ptr<DocumentBroker> RequestVettingStation::createDocBroker(const std::string& docKey,
                                                                       const std::string& configId,
                                                                       const std::string& url,
                                                                       const Poco::URI& uriPublic)
{
    const FdPrefix prefix{socketFd()};
    auto [docBroker, error] = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, url, docKey, configId,
                                                    _id, uriPublic, _appDocId);
    if (docBroker)
    {
        // The stamp is this station's construction time, so the broker's load timing also covers
        // the vetting done before the broker was acquired.
        docBroker->getLoadStamps().add("wopiPostReceived", _creationTime);
        if (_ws)
        {
            const std::string connect = "progress: { \"id\":\"connect\" }";
            Log::trace(prefix, "Sending to Client [", connect, ']');
            sendText(_ws, connect);
        }
        Log::debug(prefix, "DocBroker [", docKey, "] acquired for [", FileUtil::logUri(url), ']');
        return docBroker;
    }

    Log::error(prefix, "Failed to create DocBroker [", docKey, "]: ", error);
    rejectClient(_ws, error, StatusCodes::UNEXPECTED_CONDITION);
    _socket.reset();
    return nullptr;
}

void RequestVettingStation::createClientSession(const std::shared_ptr<DocumentBroker>& docBroker,
                                                const std::string& docKey, const std::string& url,
                                                const Poco::URI& uriPublic)
{
    if (docBroker->isUnloadingUnrecoverably())
    {
        Log::info(FdPrefix{socketFd()}, "Cannot create client session to DocBroker [", docKey,
                  "] while it's unloading unrecoverably");
        rejectClient(_ws, "error: cmd=load kind=docunloading", StatusCodes::UNEXPECTED_CONDITION);
        _socket.reset();
        return;
    }

    // The unique_ptr sits inside a shared_ptr so that the callback stays copyable; captured
    // directly, it would make the lambda move-only. It holds null, and the callback moves it into
    // addSession.
    auto fileInfo = std::make_shared<std::unique_ptr<WopiStorage::WOPIFileInfo>>();
    // After the exchange _socket is empty and socketFd() gives -1, so log lines from here on
    // cannot take their prefix from it.
    const std::weak_ptr<StreamSocket> socket = std::exchange(_socket, {});
    const std::shared_ptr<TerminatingPoll> brokerPoll = docBroker->getPoll().lock();
    Log::trace("Transfering DocBroker [", docKey, "] from vetting station to own thread [",
               brokerPoll ? brokerPoll->name() : std::string(), ']');

    // The captured docBroker and self keep the broker and the station alive until the callback has
    // run, even if this function has returned by then. shared_from_this() requires that a
    // shared_ptr already owns the station and throws std::bad_weak_ptr otherwise.
    docBroker->moveSocketFrom(
        _poll, socket,
        [fileInfo, ws = _ws, id = _id, requestDetails = _requestDetails, docBroker, docKey, url, uriPublic,
         originalUrl = _originalUrl, self = shared_from_this()](const std::shared_ptr<Socket>& moved)
        {
            const auto streamSocket = std::static_pointer_cast<StreamSocket>(moved);
            // Exceptions are answered inside the callback, because on the broker's thread the
            // caller of handleRequest is not on the stack to catch them.
            try
            {
                Log::debug("Transfering docBroker [", docBroker->getDocKey(), ']');
                streamSocket->setHandler(ws);
                const std::string prefix = '#' + std::to_string(moved->getFD()) + ' ';
                const bool isReadOnly = Uri::hasReadonlyPermission(uriPublic.toString());
                std::shared_ptr<ClientSession> session =
                    docBroker->createNewClientSession(ws, id, uriPublic, isReadOnly, requestDetails);
                if (!session)
                {
                    Log::error(prefix, "Failed to create Client Session [", id, "] on docKey [", docKey, ']');
                    return;
                }
                if (!originalUrl.empty())
                    session->setOriginaldocumenturl(originalUrl);
                Log::debug(prefix, "handler is ", session->getName());
                Log::debug(prefix, "ClientSession [", session->getName(), "] for [", docKey, "] acquired for [",
                           FileUtil::logUri(url), ']');
                docBroker->addSession(session, std::move(*fileInfo));
                // Sent only after addSession has returned: if that throws, a handler below sends
                // an error instead, and the client sees no success for a failed load.
                session->sendTextFrame(
                    "commandresult: { \"command\": \"load\", \"success\": true, \"result\": \"\", \"errorMsg\": \"\"}");
            }
            catch (const UnauthorizedRequestException& exc)
            {
                rejectStarting(ws, docKey, moved->getFD(), "Unauthorized Request ", exc.what(),
                               "error: cmd=internal kind=unauthorized", StatusCodes::POLICY_VIOLATION);
            }
            catch (const StorageConnectionException& exc)
            {
                rejectStarting(ws, docKey, moved->getFD(), "Storage error ", exc.what(),
                               Protocol::makeErrorMessage("storage", "loadfailed", exc.what()),
                               StatusCodes::POLICY_VIOLATION);
            }
            catch (const StorageSpaceLowException& exc)
            {
                rejectStarting(ws, docKey, moved->getFD(), "Disk-Full error ", exc.what(),
                               Protocol::makeErrorMessage("internal", "diskfull", exc.what()),
                               StatusCodes::UNEXPECTED_CONDITION);
            }
            catch (const std::exception& exc)
            {
                // This handler has to stay last: handlers are tried in order, and ahead of the
                // others it would take any exception derived from std::exception. The client gets
                // a fixed text here, and the exception's own goes to the log alone.
                rejectStarting(ws, docKey, moved->getFD(), "Error ", exc.what(), "error: cmd=storage kind=loadfailed",
                               StatusCodes::POLICY_VIOLATION);
            }
        });
}

void RequestVettingStation::rejectClient(const std::shared_ptr<WebSocketHandler>& ws, const std::string& message,
                                         StatusCodes status)
{
    if (!ws)
        return;
    // The text goes first because a WebSocket endpoint may send no data frames after its close
    // frame.
    sendText(ws, message);
    ws->shutdown(status, message, false);
}

void RequestVettingStation::rejectUnauthorized()
{
    rejectClient(_ws, "error: cmd=internal kind=unauthorized", StatusCodes::POLICY_VIOLATION);
    _socket.reset();
}
