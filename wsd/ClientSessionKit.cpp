// A client session's handling of its kit's messages: the few kinds that
// change the session's or the broker's state, the rest passed to the client;
// and the permission lines the broker sets while loading. Broker thread.

#include <algorithm>
#include <sstream>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
/// The text from the second token on when it is JSON, else empty.
std::string jsonPayload(const Message& message)
{
    const std::string& line = message.firstLine();
    const std::size_t start = line.find_first_of("{[");
    const std::size_t blank = line.find(' ');
    if (start == std::string::npos || blank == std::string::npos || start != line.find_first_not_of(' ', blank))
        return std::string();
    return std::string(message.text().substr(start));
}

std::string toCompactJson(const Poco::JSON::Object& object)
{
    std::ostringstream os;
    object.stringify(os);
    return os.str();
}
} // namespace

void ClientSession::setReadOnly(bool value)
{
    Session::setReadOnly(value);
    sendTextFrame(value ? "perm: readonly" : "perm: edit");
}

void ClientSession::sendFileMode(bool readOnly, bool editComment, bool manageRedlines, bool readOnlyFile)
{
    Poco::JSON::Object mode(Poco::JSON_PRESERVE_KEY_ORDER);
    mode.set("readOnly", readOnly);
    if (readOnlyFile)
        mode.set("readOnlyFile", true);
    mode.set("editComment", editComment);
    mode.set("manageRedlines", manageRedlines);
    mode.set("viewModeExtensions", MIRLWSD::ViewModeExtensions);
    sendTextFrame("filemode:" + toCompactJson(mode));
}

bool ClientSession::handleKitToClientMessage(const std::shared_ptr<Message>& payload)
{
    Log::trace(getName(), ": handling kit-to-client [", payload->abbr(), ']');
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker)
    {
        Log::error(getName(), ": No DocBroker to handle kit-to-client message: ", payload->firstLine());
        return false;
    }

    if (offerKitReplyToAssistant(payload))
        return true;
    const StringVector& tokens = payload->tokens();
    if (tokens.equals(0, "unocommandresult:") && handleSaveResult(*payload, docBroker))
        return true;
    if (tokens.equals(0, "statechanged:") && tokens.size() == 2)
        handleStateChanged(tokens[1], docBroker);
    else if (tokens.equals(0, "disconnected:"))
    {
        Log::info(getName(), ": End of disconnection handshake for ", getId());
        docBroker->finalRemoveSession(client_from_this());
        return true;
    }
    else if (tokens.equals(0, "loaded:"))
        handleLoaded(*payload, docBroker);
    else if (tokens.equals(0, "invalidatetiles:"))
    {
        forwardToClient(payload);
        docBroker->invalidateTiles(payload->firstLine(), _canonicalViewId);
        return true;
    }
    return forwardToClient(payload);
}

bool ClientSession::forwardToClient(const std::shared_ptr<Message>& payload)
{
    if (isCloseFrame())
    {
        Log::trace(getName(), ": peer began the closing handshake. Dropping forward message [", payload->abbr(),
                   ']');
        return true;
    }
    enqueueSendMessage(payload);
    return true;
}

bool ClientSession::handleSaveResult(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker)
{
    Log::info(getName(), ": Command: ", payload.firstLine());
    const std::string json = jsonPayload(payload);
    if (json.empty())
    {
        Log::warn(getName(), ": Expected json unocommandresult. Ignoring: ", payload.firstLine());
        return false;
    }
    try
    {
        Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
        if (!object || object->get("commandName").toString() != ".uno:Save")
            return false;
        object->set("isAutosave", docBroker->isAutosave());
        docBroker->handleSaveResponse(client_from_this(), object);
        if (!isCloseFrame())
        {
            const std::string result = "unocommandresult: " + toCompactJson(*object);
            enqueueSendMessage(std::make_shared<Message>(result.data(), result.size(), Message::Dir::Out));
        }
        return true;
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Failed to handle [", payload.firstLine(), "]: ", exc.what());
    }
    return false;
}

void ClientSession::handleStateChanged(const std::string& state, const std::shared_ptr<DocumentBroker>& docBroker)
{
    const auto [name, value] = Util::split(state, '=');
    if (name == ".uno:ModifiedStatus" && std::count(state.begin(), state.end(), '=') == 1)
        docBroker->setModified(value == "true");
    else if (!docBroker->isInitialStateSet(name))
        docBroker->markInitialStateSet(name);
}

void ClientSession::handleLoaded(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker)
{
    if (_state != SessionState::LOADING)
    {
        Log::warn(getName(), ": Document loaded while we are not loading. Likely the client gave up and abandoned "
                  "the document");
        return;
    }
    setState(SessionState::LIVE);
    if (docBroker->isDocumentChangedInStorage())
        docBroker->handleDocumentConflict(std::string());
    if (payload.firstLine().find("isfirst=true") != std::string::npos)
    {
        docBroker->setInteractive(false);
        docBroker->setLoaded();
    }
    docBroker->handleViewLoaded(client_from_this());
}

// Media references become media URLs together with the media requests.
std::string ClientSession::processSVGContent(const std::string& svg) { return svg; }
