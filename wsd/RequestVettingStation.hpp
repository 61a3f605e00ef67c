#pragma once
// RequestVettingStation: sees one client request from its handshake to a
// session on the document's broker, or to a refusal. Made by the client's
// dispatcher on the web-server poll's thread, where it vets the request; the
// rest runs in the socket's transfer callback on the broker's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <Poco/URI.h>

#include "net/WebSocketHandler.hpp"
#include "wsd/RequestDetails.hpp"

class DocumentBroker;
class SocketDisposition;
class StreamSocket;
class TerminatingPoll;

class RequestVettingStation : public std::enable_shared_from_this<RequestVettingStation>
{
public:
    RequestVettingStation(std::shared_ptr<TerminatingPoll> poll, const RequestDetails& requestDetails);

    /// Throws for a URI that cannot be served; the caller answers the client.
    void handleRequest(const std::string& id, const RequestDetails& requestDetails,
                       const std::shared_ptr<WebSocketHandler>& ws, const std::shared_ptr<StreamSocket>& socket,
                       uint32_t appDocId, const std::string& originalUrl, SocketDisposition& disposition);

    /// The document's broker; empty after the client was refused.
    std::shared_ptr<DocumentBroker> createDocBroker(const std::string& docKey, const std::string& configId,
                                                    const std::string& url, const Poco::URI& uriPublic);

    /// Sends message and closes the connection with status; nothing without a handler.
    static void rejectClient(const std::shared_ptr<WebSocketHandler>& ws, const std::string& message,
                             StatusCodes status);
    void rejectUnauthorized();

private:
    void createClientSession(const std::shared_ptr<DocumentBroker>& docBroker, const std::string& docKey,
                             const std::string& url, const Poco::URI& uriPublic);
    int socketFd() const;

    RequestDetails _requestDetails;
    std::string _id;
    const std::shared_ptr<TerminatingPoll> _poll;
    std::shared_ptr<WebSocketHandler> _ws;
    std::weak_ptr<StreamSocket> _socket;
    const std::chrono::steady_clock::time_point _creationTime;
    uint32_t _appDocId = 0;
    std::string _originalUrl;
};
