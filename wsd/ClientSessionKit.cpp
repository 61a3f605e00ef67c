// A client session's handling of its kit's messages: the kinds that matter
// whatever the document's state (errors, command results, parts, document
// states, media in selections), the rest passed to the open-document
// handling or forwarded; and the permission lines the broker sets while
// loading. Broker thread.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <Poco/JSON/Object.h>

#include "common/ErrnoText.hpp"
#include "common/FileStamp.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"
#include "kit/HostHooks.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
std::shared_ptr<Message> outgoing(const std::string& text)
{
    return std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out);
}

/// Load errors that the page answers by asking for a password.
bool isPasswordError(const std::string& kind)
{
    // The match is exact. handleKitError sends these three to the page as they stand and ends
    // there, while other load errors go on to the general handling.
    return kind == "passwordrequired:to-view" || kind == "passwordrequired:to-modify" || kind == "wrongpassword";
}
/// Deletes the kit's clipboard file that 'clipboardcontent: file=<path>' names:
/// it holds document content that nobody reads. Only a "clipboard." file right
/// in the jail document root is touched.
void removeClipboardFile(const std::string& firstLine)
{
    static const std::string prefix = "clipboardcontent: file=";
    if (!firstLine.starts_with(prefix))
        return;
    const std::string path = firstLine.substr(prefix.size());
    const std::string root = getJailDocRoot();
    // The root must end in a slash for this to work: with "/docs/", "/docs/clipboard.1" passes.
    // The search for a slash starts behind the root, so "/docs/clipboard.1/x" is refused while the
    // root's own slashes do not count.
    if (!path.starts_with(root + "clipboard.") || path.find('/', root.size()) != std::string::npos)
    {
        Log::warn("Not removing clipboard file [", path, "] outside the jail document root");
        return;
    }
    // A file that is already gone is what was wanted, so ENOENT is not reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        // Saved at once, since the calls made for logging may change errno.
        const int error = errno;
        Log::error("Cannot remove clipboard file [", path, "]: ", Util::errnoText(error));
    }
}
} // namespace

// The entry point for the kit's messages. It holds the broker for the whole call and turns an
// exception from any handler below into a log line and false, so the handlers may let bad input
// throw.
bool ClientSession::handleKitToClientMessage(const std::shared_ptr<Message>& payload)
{
    Log::trace(getName(), ": handling kit-to-client [", payload->abbr(), ']');
    const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock();
    if (!docBroker)
    {
        Log::error(getName(), ": No DocBroker to handle kit-to-client message: ", payload->firstLine());
        return false;
    }
    // Kit input that cannot be read is dropped here; the session and the kit's connection stay.
    try
    {
        return routeKitMessage(payload, docBroker);
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Dropping unreadable kit-to-client message [", payload->firstLine(), "]: ", exc.what());
    }
    return false;
}

// Each branch ends in one of two ways. It returns when the message is fully dealt with, or falls
// out of the chain to handleGeneralKitMessage at the end. The handlers that give an optional use
// an empty one to say "go on". A new branch must choose, or the page gets a message twice or not
// at all.
bool ClientSession::routeKitMessage(const std::shared_ptr<Message>& payload,
                                    const std::shared_ptr<DocumentBroker>& docBroker)
{
    const StringVector& tokens = payload->tokens();
    // An empty message gets an empty kind, matches no branch and goes to the general handling.
    const std::string kind = tokens.empty() ? std::string() : tokens[0];
    // A save-as the broker sent itself, to keep the user's version at an end, is its own to answer; the
    // answer names the file, so that a page's own save-as through the same view keeps its answer.
    const bool saveAsAnswer =
        kind == "saveas:" || (kind == "error:" && tokens.size() >= 2 && tokens[1] == "cmd=saveas");
    // What names the file: the "url=" of a save, the "filename=" of a failure.
    std::string answered;
    if (saveAsAnswer)
        Protocol::getTokenString(tokens, kind == "saveas:" ? "url" : "filename", answered);
    // Asked before the branches for "error:" and "saveas:", which would otherwise forward the
    // answer to a page that never asked for this copy.
    if (saveAsAnswer && docBroker->takeUsersCopyResult(getId(), kind == "saveas:", answered))
        return true;
    if (kind == "error:")
    {
        if (const std::optional<bool> result = handleKitError(payload))
            return *result;
    }
    else if (kind == "downloadas:")
    {
        std::string id;
        // The kit's answer has the id in token 3, while the page's request has it in token 2. With
        // fewer tokens the id stays empty, and filterDownloadAs refuses that.
        if (tokens.size() >= 4)
            Protocol::getTokenString(tokens[3], "id", id);
        if (!filterDownloadAs(id))
        {
            Log::warn(getName(), ": Ignoring kit to client message of: ", payload->firstLine());
            return false;
        }
    }
    else if (kind == "unocommandresult:")
    {
        if (handleSaveResult(*payload, docBroker))
            return true;
    }
    else if (kind == "editwithpassword:")
    {
        // Only success clears the lock. Either way the message goes on, so the page learns of a
        // failure too.
        if (tokens.size() >= 2 && tokens[1] == "success")
            setLockedByPassword(false);
    }
    else if (kind == "haspasswordtomodify:")
        setLockedByPassword(true);
    else if (kind == "curpart:" && tokens.size() == 2)
    {
        // The message ends here and is not sent to the page; the result only tells whether a part
        // could be read.
        std::string part;
        return Protocol::getTokenString(tokens[1], "part", part);
    }
    else if (kind == "setpart:" && tokens.size() == 2)
    {
        if (const std::optional<bool> result = handleSetPart(tokens))
            return *result;
    }
    else if (kind == "saveas:" && tokens.size() == 3)
        return forwardToClient(payload);
    else if (kind == "statechanged:" && payload->firstLine().find(".uno:SecurityLabel") != std::string::npos)
    {
        // This branch must stay ahead of the next one, which would also match a label line of two
        // tokens and take it for an ordinary state.
        handleSecurityLabel(*payload, docBroker);
        return true;
    }
    else if (kind == "statechanged:" && tokens.size() == 2)
        handleStateChanged(tokens[1], docBroker);
    else if (kind == "textselectioncontent:")
        return forwardToClient(postProcessTextSelection(payload));
    else if (kind == "presentationinfo:")
    {
        handlePresentationInfo(payload, docBroker);
        return true;
    }
    else if (kind == "slidesections:" || kind == "slidelinks:")
        return forwardToClient(payload);
    else if (kind == "clipboardcontent:")
    {
        // The page is not told: the message ends with the removal.
        removeClipboardFile(payload->firstLine());
        return true;
    }
    else if (kind == "disconnected:")
    {
        Log::info(getName(), ": End of disconnection handshake for ", getId());
        docBroker->finalRemoveSession(client_from_this());
        return true;
    }
    else if (kind == "graphicselection:" || kind == "graphicviewselection:")
    {
        handleMediaSelection(payload, docBroker);
        return true;
    }
    else if (kind == "formfieldbutton:")
    {
        // Only a repeat of the message just before is dropped. From A, A, B, A the page gets A, B,
        // A, because B replaces the remembered line.
        if (payload->firstLine() == _lastFormFieldButtonMessage)
            return true;
        _lastFormFieldButtonMessage = payload->firstLine();
    }
    else if (kind == "canonicalidchange:")
    {
        // Both numbers must be readable before the id changes, though only the canonical one is
        // kept. handleTileInvalidation uses it for the tiles it asks for. The message then goes on
        // like any other.
        int viewId = 0;
        int canonicalId = 0;
        if (tokens.size() >= 3 && Protocol::getTokenInteger(tokens[1], "viewid", viewId) &&
            Protocol::getTokenInteger(tokens[2], "canonicalid", canonicalId))
            _canonicalViewId = canonicalId;
    }
    return handleGeneralKitMessage(payload, docBroker);
}

bool ClientSession::handleGeneralKitMessage(const std::shared_ptr<Message>& payload,
                                            const std::shared_ptr<DocumentBroker>& docBroker)
{
    // While the document is password protected the open-document handling is passed over, and the
    // page gets the message unchanged.
    if (isDocPwdProtected())
    {
        Log::info(getName(), ": Ignoring notification on password protected document: ", payload->firstLine());
        return forwardToClient(payload);
    }
    // An empty result means that the handler did not settle the message, which is then forwarded
    // as it is.
    if (const std::optional<bool> result = handleOpenDocKitToClientMessage(payload, docBroker, nullptr))
        return *result;
    return forwardToClient(payload);
}

// Returns true even when the closing handshake makes it drop the message, so a caller cannot tell
// from the result whether it was queued.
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

// A value ends the routing with that result; an empty optional lets the error go on to the general
// handling. An error without readable "cmd=" and "kind=" in tokens 1 and 2 also goes on.
std::optional<bool> ClientSession::handleKitError(const std::shared_ptr<Message>& payload)
{
    const StringVector& tokens = payload->tokens();
    std::string command;
    std::string kind;
    if (tokens.size() < 3 || !Protocol::getTokenString(tokens[1], "cmd", command) ||
        !Protocol::getTokenString(tokens[2], "kind", kind))
        return std::nullopt;

    if (command == "load")
    {
        Log::error(getName(), ": Document load failed: ", kind);
        // The page is given the error here because returning a value stops the routing before
        // anything else could forward it. The result is false, as the load did fail.
        if (isPasswordError(kind))
        {
            forwardToClient(payload);
            return false;
        }
        return std::nullopt;
    }
    // The chat session is asked before the error is logged, so one it takes is neither logged here
    // nor shown to the page. Load errors have returned above and are not offered to it.
    if (_aiChatSession && _aiChatSession->tryConsumeKitError(command, kind))
        return true;
    Log::error(getName(), ": ", command, " error failure: ", kind);
    return std::nullopt;
}

// Turns the kit's result into one for the broker and one for the page, both from the same JSON
// object. False means that the message was not settled here, and routeKitMessage carries on with
// it.
bool ClientSession::handleSaveResult(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker)
{
    Log::info(getName(), ": Command: ", payload.firstLine());
    const std::string json = payload.getJsonPayload();
    if (json.empty())
    {
        Log::warn(getName(), ": Expected json unocommandresult. Ignoring: ", payload.firstLine());
        return false;
    }
    try
    {
        Poco::JSON::Object::Ptr object = DocumentBroker::saveResultObject(json);
        // A null object is no save result, so other UNO results leave here untouched.
        if (!object)
            return false;
        object->set("isAutosave", docBroker->isAutosave());
        // The broker must get the object before the file stamp is taken out below; in the other
        // order it would handle the result without it.
        docBroker->handleSaveResponse(client_from_this(), object);
        // The file's device and inode are the server's to know, not the page's.
        object->remove(FileStamp::JsonMember);
        // While closing, only the page's copy is skipped; the broker has already handled the
        // result, so this still counts as done.
        if (!isCloseFrame())
            forwardToClient(outgoing("unocommandresult: " + JsonUtil::objectToString(object)));
        return true;
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Failed to handle [", payload.firstLine(), "]: ", exc.what());
    }
    return false;
}

// Remembers the part that this view shows; handleTileInvalidation compares invalidations with it.
// Both "part=3" and a bare "3" are accepted. Anything else returns false, which keeps the old part
// and stops the message before it reaches the page.
std::optional<bool> ClientSession::handleSetPart(const StringVector& tokens)
{
    if (_isTextDocument)
        return std::nullopt;
    std::string part;
    if (Protocol::getTokenString(tokens[1], "part", part) && Util::isNumericOrGuid(part))
        _clientSelectedPart = part;
    else if (Util::isNumericOrGuid(tokens[1]))
        _clientSelectedPart = tokens[1];
    else
        return false;
    return std::nullopt;
}

void ClientSession::handleSecurityLabel(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker)
{
    const std::string& line = payload.firstLine();
    // The broadcast takes the place of forwarding: the caller returns right after this method.
    docBroker->broadcastMessage(line);
    bool removed = false;
    JsonUtil::ObjectPtr json;
    if (line.find('{') != std::string::npos && JsonUtil::parseJSON(line, json))
    {
        // Without a "state" object, or with an "action" that is not text, the label counts as not
        // removed. The type is tested first so that a number or a nested object is not converted
        // for the comparison.
        const Poco::JSON::Object::Ptr state = json->getObject("state");
        removed = state && state->has("action") && state->get("action").isString() &&
                  state->get("action").toString() == "removed";
    }
    docBroker->onSecurityLabelChanged(client_from_this(), removed);
}

void ClientSession::handleStateChanged(const std::string& state, const std::shared_ptr<DocumentBroker>& docBroker)
{
    // For ".uno:ModifiedStatus=true" this gives the name and "true"; any value but "true" marks
    // the document unmodified. With a second equals sign the line is not trusted for that and is
    // only noted as an initial state, once for each name.
    const auto [name, value] = Util::split(state, '=');
    if (name == ".uno:ModifiedStatus" && std::count(state.begin(), state.end(), '=') == 1)
        docBroker->setModified(value == "true");
    else if (!docBroker->isInitialStateSet(name))
        docBroker->markInitialStateSet(name);
}

// Gives the page a server URL for the media in place of the kit's own. A selection without media,
// or with JSON that cannot be used, is forwarded unchanged, so the page still sees the selection.
void ClientSession::handleMediaSelection(const std::shared_ptr<Message>& payload,
                                         const std::shared_ptr<DocumentBroker>& docBroker)
{
    const std::string data(payload->text());
    const std::size_t brace = data.find('{');
    JsonUtil::ObjectPtr object;
    if (data.find("url") == std::string::npos || brace == std::string::npos ||
        !JsonUtil::parseJSON(std::string_view(data).substr(brace), object))
    {
        forwardToClient(payload);
        return;
    }
    // Copied from the original text before the object is altered, so the broker keeps the kit's
    // URL while the page gets the new one.
    const std::string json = data.substr(brace);
    std::string url;
    std::string id;
    try
    {
        url = object->optValue<std::string>("url", std::string());
        id = object->optValue<std::string>("id", std::string());
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Invalid embeddedmedia json: ", exc.what());
    }
    // Also reached after a failed read above, which leaves one or both values empty. A selection
    // with no URL is normal and passes silently; a URL with no id is logged, since the broker
    // could not file it.
    if (url.empty() || id.empty())
    {
        if (!url.empty())
            Log::error(getName(), ": Invalid embeddedmedia json without id: ", json);
        forwardToClient(payload);
        return;
    }
    docBroker->addEmbeddedMedia(id, json);
    object->set("url", buildMediaUrl("media", id));
    object->set("mimeType", "video/mp4");
    const std::string subtitles = buildMediaUrl("mediavtt", id);
    if (!subtitles.empty())
        object->set("srt", subtitles);
    // The text before the brace is kept, so the rewritten message still starts with the kind of
    // selection that the kit sent.
    forwardToClient(outgoing(data.substr(0, brace) + JsonUtil::objectToString(object)));
}
