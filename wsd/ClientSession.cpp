#include "wsd/ClientSession.hpp"

#include <string_view>

#include "common/Log.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

ClientSession::ClientSession(const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id,
                             const std::shared_ptr<DocumentBroker>& docBroker, const Poco::URI& uriPublic,
                             bool readOnly, const RequestDetails& /*requestDetails*/)
    : Session(handler, "ToClient-" + id, id, readOnly)
    , _docBroker(docBroker)
    , _uriPublic(uriPublic)
{
    const uint32_t count = ++MIRLWSD::NumConnections;
    Log::info(getName(), ": ClientSession ctor [", getId(), "], current number of connections: ", count);
}

ClientSession::~ClientSession()
{
    const uint32_t count = --MIRLWSD::NumConnections;
    Log::info(getName(), ": ~ClientSession dtor [", getId(), "], current number of connections: ", count);
}

void ClientSession::construct()
{
    if (_protocol)
        _protocol->setMessageHandler(shared_from_this());
}

bool ClientSession::_handleInput(const char* buffer, int length)
{
    const std::string_view message(buffer, static_cast<std::size_t>(length));
    const std::string firstLine(message.substr(0, message.find('\n')));
    Log::trace(getName(), ": handling incoming [", firstLine, ']');
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    MIRLWSD::dumpIncomingTrace(docBroker ? docBroker->getJailId() : std::string(), getId(), firstLine);
    return true;
}
