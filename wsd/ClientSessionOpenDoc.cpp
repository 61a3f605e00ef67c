// A client session's handling of the kit's messages about its open document:
// the view's load completion, status, cursor, selection and cell, the font
// and style lists the broker caches, and the kit's answers to the view's
// assistant. Broker thread.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/TileCache.hpp"

namespace
{
/// A JSON value's text read as a decimal: leading blanks and a sign, up to the first non-digit; 0 without digits.
int leadingInteger(const Poco::Dynamic::Var& value)
{
    const std::string text = value.toString();
    std::size_t pos = 0;
    const auto [number, status] = Util::parseInt32(text, pos);
    // The comparison depends on the order of the status values: those up to ParseTrailing mean
    // that a number was read. "12px" gives 12, "px" gives 0.
    return status <= Util::ParseTrailing ? number : 0;
}

/// The object after the kind's prefix of the first line; throws when it is not one.
Poco::JSON::Object::Ptr statusObject(const Message& payload, std::size_t prefix)
{
    // The prefix is the length of the kind with its colon, 7 for "status:" and 13 for
    // "statusupdate:". The size check keeps substr in range on a shorter line; the empty text used
    // instead is no object and ends in an exception too.
    const std::string& line = payload.firstLine();
    return Poco::JSON::Parser()
        .parse(line.size() > prefix ? line.substr(prefix) : std::string())
        .extract<Poco::JSON::Object::Ptr>();
}

// One row for each kind of assistant answer: the token it is recognised by, colon included, the
// chat session's method that may take it, and the text traced when it is not taken.
struct AssistantResult
{
    const char* kind;
    bool (AIChatSession::*consume)(const std::shared_ptr<Message>&);
    const char* sending;
};

const AssistantResult AssistantResults[] = {
    {"extractedlinktargets:", &AIChatSession::tryConsumeLinkTargets, "Sending extracted link targets response."},
    {"extracteddocumentstructure:", &AIChatSession::tryConsumeDocumentStructure,
     "Sending extracted document structure response."},
    {"transformeddocumentstructure:", &AIChatSession::tryConsumeTransformedDocumentStructure,
     "Sending transformed document structure response."},
};
} // namespace

// Dispatches on the first token. A returned value is the final result for the message, while
// nullopt leaves the message to the caller. Several kinds are acted on and still end in nullopt:
// "loaded:", "statusupdate:" and "invalidatecursor:" update the session or broker and then fall
// through to the end.
std::optional<bool> ClientSession::handleOpenDocKitToClientMessage(const std::shared_ptr<Message>& payload,
                                                                   const std::shared_ptr<DocumentBroker>& docBroker,
                                                                   const std::shared_ptr<StreamSocket>& /*socket*/)
{
    const StringVector& tokens = payload->tokens();
    if (tokens.empty())
        return std::nullopt;
    const std::string kind = tokens[0];
    // The kit answers a load "status:" first and "loaded:" last: a view loading into a document on
    // its way out is refused at the first of them, before its page takes the document for open.
    if ((kind == "status:" || kind == "loaded:") && _state == SessionState::LOADING &&
        docBroker->isMarkedToDestroy())
    {
        Log::info(getName(), ": Loaded in a document marked to be destroyed; refusing the view");
        docBroker->refuseLoad(client_from_this());
        return true;
    }
    if (kind == "jsdialog:")
    {
        // A dialog arriving during the load marks the broker as interactive; handleLoaded clears
        // the mark when the document's first view is loaded.
        if (_state == SessionState::LOADING)
            docBroker->setInteractive(true);
    }
    else if (kind == "loaded:")
        handleLoaded(*payload, docBroker);
    else if (kind == "status:")
    {
        handleStatus(payload, docBroker);
        return true;
    }
    else if (kind == "statusupdate:")
        handleStatusUpdate(*payload);
    else if (kind == "commandvalues:")
        return handleCommandValues(payload, docBroker);
    else if (kind == "invalidatetiles:")
    {
        // Forwarded first, so that anything the handling below sends to the page comes after the
        // invalidation itself.
        forwardToClient(payload);
        handleTileInvalidation(payload->firstLine(), docBroker);
        return true;
    }
    else if (kind == "textselectionstart:" || kind == "textselectionend:")
    {
        const std::string& line = payload->firstLine();
        Rect& selection = kind == "textselectionstart:" ? _clientSelectionStart : _clientSelectionEnd;
        // Text that is not a rectangle resets the stored one to its inverted form, the first two
        // values at the int maximum and the last two at the minimum, so that an old selection does
        // not linger. The minimum is written as a subtraction because 2147483648 does not fit an
        // int literal.
        if (!parseTextSelectionRectangle(line.substr(line.find(':') + 1), selection))
            selection = Rect{2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1};
        return forwardToClient(payload);
    }
    else if (kind == "celladdress:")
    {
        const std::string& line = payload->firstLine();
        const std::string address = line.substr(line.find(':') + 1);
        const std::size_t first = address.find_first_not_of(" \t");
        // Trims blanks at both ends: for " A1 " first is 1 and the last non-blank is at 2, so two
        // characters are kept. An address of blanks alone becomes empty, and the check for npos
        // keeps substr from throwing.
        _cellAddress = first == std::string::npos
                           ? std::string()
                           : address.substr(first, address.find_last_not_of(" \t") - first + 1);
        return forwardToClient(payload);
    }
    else if (kind == "invalidatecursor:")
        handleCursor(*payload, docBroker);
    else if (kind == "extractedlinktargets:" || kind == "extracteddocumentstructure:" ||
             kind == "transformeddocumentstructure:")
        return handleAssistantResult(payload);
    else if (kind == "sendthumbnail:")
    {
        Log::trace(getName(), ": Sending get-thumbnail response.");
        Log::error(getName(), ": Error in sendthumbnail: not in isConvertTo mode");
    }
    return std::nullopt;
}

void ClientSession::handleLoaded(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker)
{
    // Only a loading session may go live. A late "loaded:" must not revive one that has already
    // moved on, nor report it to the broker as a loaded view.
    if (_state != SessionState::LOADING)
    {
        Log::warn(getName(), ": Document loaded while we are not loading. Likely the client gave up and abandoned "
                  "the document");
        return;
    }
    setState(SessionState::LIVE);
    if (docBroker->isDocumentChangedInStorage())
        docBroker->handleDocumentConflict(std::string());
    // Only the document's first view carries this flag, so the broker is marked as loaded once,
    // before handleViewLoaded, which runs for later views as well.
    if (payload.firstLine().find("isfirst=true") != std::string::npos)
    {
        docBroker->setInteractive(false);
        docBroker->setLoaded();
    }
    docBroker->handleViewLoaded(client_from_this());
}

void ClientSession::handleStatus(const std::shared_ptr<Message>& payload,
                                 const std::shared_ptr<DocumentBroker>& docBroker)
{
    // A malformed status throws here, before any field is stored or the message is forwarded.
    // Fields that are absent keep their earlier values.
    const Poco::JSON::Object::Ptr status = statusObject(*payload, 7);
    if (status->has("selectedpart"))
        _clientSelectedPart = status->get("selectedpart").toString();
    if (status->has("mode"))
        _clientSelectedMode = leadingInteger(status->get("mode"));
    if (status->has("type"))
        _isTextDocument = status->get("type").toString() == "text";
    // This id is what handleStatusUpdate compares with to tell this view's updates from those of
    // others.
    if (status->has("viewid"))
        _kitViewId = leadingInteger(status->get("viewid"));
    // The page must have the status before the restored position and selection that refer to the
    // document it describes.
    forwardToClient(payload);
    if (_restoredLastViewPosition)
        return;
    // Set before the two calls, so the restore is tried once per session, even if one of them
    // throws. Later status messages are only stored and forwarded.
    _restoredLastViewPosition = true;
    sendLastViewPosition(docBroker);
    restoreLastViewSelection(docBroker);
}

void ClientSession::handleStatusUpdate(const Message& payload)
{
    const Poco::JSON::Object::Ptr status = statusObject(payload, 13);
    // With _kitViewId at 3, an update for view 5 changes nothing here, while one without a viewid
    // is taken as this view's own. Either way the dispatcher still returns nullopt for the
    // message.
    if (status->has("viewid") && leadingInteger(status->get("viewid")) != _kitViewId)
        return;
    if (status->has("selectedpart"))
        _clientSelectedPart = status->get("selectedpart").toString();
    if (status->has("mode"))
        _clientSelectedMode = leadingInteger(status->get("mode"));
}

std::optional<bool> ClientSession::handleCommandValues(const std::shared_ptr<Message>& payload,
                                                       const std::shared_ptr<DocumentBroker>& docBroker)
{
    // The assistant gets the first look, since the values may answer its own request; an answer it
    // consumes goes no further and is not cached.
    if (_aiChatSession &&
        (_aiChatSession->tryConsumeDesignTemplates(payload) || _aiChatSession->tryConsumeCommandValues(payload)))
        return true;
    const std::string json = payload->getJsonPayload();
    if (json.empty())
        return std::nullopt;
    try
    {
        const Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
        const std::string command = object->optValue<std::string>("commandName", std::string());
        // Only the font and style lists are cached. Other commands' values pass on unstored.
        if (command != ".uno:CharFontName" && command != ".uno:StyleApply")
            return std::nullopt;
        // The cache comes with the download; a broker without one keeps nothing.
        if (TileCache* cache = docBroker->getTileCache())
            cache->saveTextStream(TileCache::StreamType::CommandValues, getCommandValuesCacheKey(command),
                                  payload->data());
    }
    catch (const std::exception& exc)
    {
        // A parsing failure costs only the caching; the message still goes on through the nullopt
        // below.
        Log::error(getName(), ": commandvalues parsing failure: ", exc.what());
    }
    return std::nullopt;
}

void ClientSession::handleCursor(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker)
{
    std::vector<std::string> pieces;
    try
    {
        const Poco::JSON::Object::Ptr object =
            Poco::JSON::Parser().parse(payload.getJsonPayload()).extract<Poco::JSON::Object::Ptr>();
        pieces = Util::splitStringToVector(object->get("rectangle").toString(), ',');
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": invalidatecursor parsing failure: ", exc.what());
        return;
    }
    // The caller must check that index is below pieces.size(). The value is assigned even when
    // parsing fails, which is why the size fields below are set back to 0 on failure.
    const auto read = [&pieces](std::size_t index, int& value)
    {
        std::size_t pos = 0;
        const auto [number, status] = Util::parseInt32(pieces[index], pos);
        value = number;
        return status <= Util::ParseTrailing;
    };
    int x = 0;
    int y = 0;
    // At least three pieces are required although only x and y must be numbers. "100, 200, 0, 300"
    // gives a cursor at 100, 200 with width 0 and height 300; with just three pieces the size
    // stays 0 by 0.
    if (pieces.size() < 3 || !read(0, x) || !read(1, y))
    {
        Log::error(getName(), ": Unable to parse ", payload.firstLine());
        return;
    }
    int width = 0;
    int height = 0;
    if (pieces.size() >= 4)
    {
        if (!read(2, width))
            width = 0;
        if (!read(3, height))
            height = 0;
    }
    docBroker->setCursorPosition(x, y, width, height);
    _clientCursor = rectangleFromSize(x, y, width, height);
}

// Returns true in every case, so an assistant answer is never left to the caller, whether or not
// the chat session takes it.
bool ClientSession::handleAssistantResult(const std::shared_ptr<Message>& payload)
{
    const std::string& kind = payload->tokens()[0];
    for (const AssistantResult& result : AssistantResults)
    {
        if (kind != result.kind)
            continue;
        if (_aiChatSession && ((*_aiChatSession).*result.consume)(payload))
            return true;
        // A late answer to a cancelled request: nobody waits for it here, and
        // the document stays open for every view.
        Log::trace(getName(), ": ", result.sending);
        // Drops the trailing colon, so "extractedlinktargets:" is logged as
        // "extractedlinktargets". The kinds in the table differ, so the loop finds no second match
        // after this.
        Log::error(getName(), ": Error in ", kind.substr(0, kind.size() - 1), ": not in isConvertTo mode");
    }
    return true;
}
