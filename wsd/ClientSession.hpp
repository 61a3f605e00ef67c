#pragma once
// ClientSession: the server's end of one client view. Made by its document
// broker and held in the broker's sessions; used on the broker's thread only.

#include <memory>
#include <string>

#include <Poco/URI.h>

#include "net/Session.hpp"

class DocumentBroker;
class RequestDetails;

class ClientSession final : public Session
{
public:
    ClientSession(const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id,
                  const std::shared_ptr<DocumentBroker>& docBroker, const Poco::URI& uriPublic, bool readOnly,
                  const RequestDetails& requestDetails);
    ~ClientSession() override;

    /// Second construction step: binds the protocol handler to this session.
    void construct();

    const Poco::URI& getPublicUri() const { return _uriPublic; }
    std::shared_ptr<DocumentBroker> getDocumentBroker() const { return _docBroker.lock(); }

protected:
    bool _handleInput(const char* buffer, int length) override;

private:
    const std::weak_ptr<DocumentBroker> _docBroker;
    const Poco::URI _uriPublic;
};
