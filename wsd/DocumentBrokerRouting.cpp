// The broker's message routes: every kit message to its client sessions or to
// the broker's own handling, every client message to the kit, and the texts
// the broker sends to all views. Runs on the broker's thread.

#include <cstdio>
#include <fstream>
#include <iterator>

#include <Poco/JSON/Object.h>

#include "common/Anonymizer.hpp"
#include "common/ErrnoText.hpp"
#include "common/FileAccess.hpp"
#include "common/FileNames.hpp"
#include "common/JailUtil.hpp"
#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/Protocol.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/Process.hpp"
#include "wsd/TileCache.hpp"

namespace
{
/// A failed consistency check: the broker's error line, then false.
bool checkFailed(const char* condition)
{
    Log::error("Check failed. Expected (", condition, ").");
    return false;
}

/// The value of name=value at tokens[index]; a failed check when it is empty.
bool requireValue(const StringVector& tokens, std::size_t index, const char* name, const char* condition,
                  std::string& value)
{
    Protocol::getTokenString(tokens[index], name, value);
    // The emptiness of the value decides, not the result of getTokenString(). The callers pass in
    // fresh empty strings, so nothing left over from another token can make the check pass.
    return !value.empty() || checkFailed(condition);
}

/// Writes content over path through a temporary file beside it, so that the
/// file holds either the old or the whole new content.
void replaceFileContent(const std::string& path, const std::string& content)
{
    // The temporary file stands in the same folder, so the rename stays within one file system and
    // swaps the content in a single step.
    const std::string temporary = path + ".rewrite";
    {
        std::ofstream out;
        FileUtil::openOutputFileStream(temporary, out, std::ios::out | std::ios::trunc);
        out << content;
        // The stream buffers its output, so a full disk may show only at the flush. Without this
        // check a cut-off temporary file would replace the good one. A file that could not be
        // opened fails here too.
        if (!out.flush())
        {
            Log::error("Cannot write [", FileUtil::anonymizeUrl(temporary), ']');
            FileUtil::unlinkFile(temporary);
            return;
        }
    }
    // The stream was closed at the end of the block above, so the file is complete before it takes
    // the other's place.
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        Log::error("Cannot replace [", FileUtil::anonymizeUrl(path), "]: ", Util::errnoText(errno));
        FileUtil::unlinkFile(temporary);
    }
}
} // namespace

// ---- Kit to clients ----

bool DocumentBroker::handleInput(const std::shared_ptr<Message>& message)
{
    Log::trace("DocumentBroker handling child message: [", message->abbr(), ']');
    // A kit that sends anything is busy, not stuck.
    _lastKitMessageTime = Clock::now();
    const std::string& forwardToken = message->forwardToken();
    // A token such as "client-7" is cut at its first dash. One without a dash is compared whole,
    // so a bare "client" gets in here too and is then rejected by forwardToClient().
    if (forwardToken.substr(0, forwardToken.find('-')) == "client")
    {
        if (message->tokens().equals(0, "loadtiming:"))
            _loadStamps.addFromMessage(message->firstLine());
        else
            forwardToClient(message);
        // The outcome of the forwarding is not passed on: a session that has gone in the meantime
        // does not make the kit's message a faulty one.
        return true;
    }

    const StringVector& tokens = message->tokens();
    const std::string command = tokens[0];
    // What has no client prefix is meant for the broker itself. False comes back for an unknown
    // command or one that fails its form check; "userconfigchanged:" is known and accepted without
    // any action.
    if (command == "tile:")
        handleTileResponse(message);
    else if (command == "tilecombine:")
        handleTileCombinedResponse(message);
    else if (command == "tilegone:")
        handleTileGoneResponse(message);
    else if (command == "errortoall:")
        return checkErrorToAll(tokens);
    else if (command == "registerdownload:")
        return handleRegisterDownload(tokens);
    else if (command == "traceevent:" || command == "forcedtraceevent:")
        return tokens.size() == 1 || checkFailed("message->tokens().size() == 1");
    else if (command == "memorytrimmed:")
        clearCaches();
    else if (command != "userconfigchanged:")
    {
        Log::error("Unexpected message: [", message->abbr(), ']');
        return false;
    }
    return true;
}

bool DocumentBroker::checkErrorToAll(const StringVector& tokens) const
{
    if (tokens.size() != 3)
        return checkFailed("message->tokens().size() == 3");
    std::string cmd;
    std::string kind;
    return requireValue(tokens, 1, "cmd", "cmd != \"\"", cmd) && requireValue(tokens, 2, "kind", "kind != \"\"", kind);
}

bool DocumentBroker::handleRegisterDownload(const StringVector& tokens)
{
    if (tokens.size() != 4)
        return checkFailed("message->tokens().size() == 4");
    std::string id;
    std::string url;
    std::string clientId;
    if (!requireValue(tokens, 1, "downloadid", "downloadid != \"\"", id) ||
        !requireValue(tokens, 2, "url", "url != \"\"", url) ||
        !requireValue(tokens, 3, "clientid", "!clientId.empty()", clientId))
        return false;

    // The name comes from the kit: it must not lead out of the documents folder.
    const std::string decoded = Uri::decode(url);
    // The check is made on the decoded name, because an encoded slash, "%2F", would not show as a
    // slash in the raw url.
    if (!FileUtil::isValidFilename(decoded))
        return checkFailed("FileUtil::isValidFilename(decoded)");

    const std::string path =
        FileUtil::findFileInJail(false, MIRLWSD::ChildRoot + _jailId, "/tmp/user/docs/" + decoded);
    const FileUtil::Stat stat(path);
    // An empty or unreadable file is only logged; the message itself was well formed, so it still
    // counts as handled.
    if (!stat.good() || stat.size() == 0)
        Log::warn("Empty download: [id: ", id, ", url: ", url, ']');

    // Only an SVG file needs the client session, which rewrites its content. Other downloads, and
    // an SVG whose session has gone, stay on disk as the kit wrote them.
    if (path.empty() || FileUtil::extractFileExtension(decoded) != "svg")
        return true;
    const auto it = _sessions.find(clientId);
    if (it == _sessions.end())
        return true;
    std::ifstream in;
    FileUtil::openInputFileStream(path, in);
    // The whole file is read into memory first, since its processed form replaces it under the
    // same path.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    replaceFileContent(path, it->second->processSVGContent(content));
    return true;
}

bool DocumentBroker::forwardToClient(const std::shared_ptr<Message>& payload)
{
    assertCorrectThread();
    const std::string& forwardToken = payload->forwardToken();
    Log::trace("Forwarding payload to [", forwardToken, "]: ", payload->abbr());

    const std::size_t dash = forwardToken.find('-');
    if (dash == std::string::npos || forwardToken.compare(0, dash, "client") != 0)
    {
        Log::error("Unexpected prefix of forward-to-client message: ", forwardToken);
        return false;
    }

    // Only the first dash separates, so an id may hold dashes of its own: "client-ab-12" gives
    // "ab-12".
    const std::string sessionId = forwardToken.substr(dash + 1);
    if (sessionId == "all")
    {
        // A handler may remove sessions: walk a copy.
        const auto sessions = _sessions;
        // The copied map also shares ownership of the sessions, so one that a handler removes from
        // the broker lives until the walk is over. Views that already wait for their disconnect
        // are passed over.
        for (const auto& [id, session] : sessions)
        {
            if (session->getState() != SessionState::WAIT_DISCONNECT)
                session->handleKitToClientMessage(payload);
        }
        return false;
    }

    const auto it = _sessions.find(sessionId);
    if (it != _sessions.end())
    {
        // This own reference keeps the session alive while its handler runs, even if the handler
        // takes it out of the map.
        const std::shared_ptr<ClientSession> session = it->second;
        return session->handleKitToClientMessage(payload);
    }
    // The session that saved may have gone while its save ran: the result still ends that save.
    if (payload->tokens().equals(0, "unocommandresult:"))
    {
        try
        {
            // A null object means that the result belongs to some other command; it then falls
            // through to the warning below. For a save, the response is handled with no session,
            // so that code must cope with a null one.
            if (const Poco::JSON::Object::Ptr object = saveResultObject(payload->getJsonPayload()))
            {
                Log::info("Save result for client session [", sessionId, "] that has gone: ", payload->abbr());
                handleSaveResponse(nullptr, object);
                return true;
            }
        }
        catch (const std::exception& exc)
        {
            // A payload that does not parse ends up here. The message is then treated as
            // undeliverable and the loop of the broker goes on.
            Log::error("Failed to handle [", payload->firstLine(), "]: ", exc.what());
        }
    }
    Log::warn("Client session [", sessionId, "] not found to forward message: ", payload->abbr());
    return false;
}

std::size_t DocumentBroker::broadcastMessage(const std::string& message) const
{
    assertCorrectThread();
    Log::debug("Broadcasting message [", Protocol::redactSecrets(message), "] to all ", _sessions.size(),
               " sessions.");
    std::size_t sent = 0;
    for (const auto& [id, session] : _sessions)
    {
        // Sessions that are closing are skipped, and only a frame that sendTextFrame() accepted is
        // counted, so the result can be lower than the number of sessions.
        if (!session->isCloseFrame() && session->sendTextFrame(message))
            ++sent;
    }
    return sent;
}

void DocumentBroker::broadcastMessageToOthers(const std::string& message,
                                              const std::shared_ptr<ClientSession>& except) const
{
    assertCorrectThread();
    Log::debug("Broadcasting message [", Protocol::redactSecrets(message), "] to all ", _sessions.size(),
               " sessions, except for ", except->getId());
    for (const auto& [id, session] : _sessions)
    {
        if (session != except)
            session->sendTextFrame(message);
    }
}

void DocumentBroker::alertAllUsers(const std::string& message)
{
    assertCorrectThread();
    Log::debug("Alerting all users of [", _docKey, "]: ", Protocol::redactSecrets(message));
    // The message is built once and shared by the queues of all sessions that receive it, so
    // nothing may change it after this point.
    const auto shared = std::make_shared<Message>(message.data(), message.size(), Message::Dir::Out);
    for (const auto& [id, session] : _sessions)
    {
        if (session->getState() != SessionState::WAIT_DISCONNECT)
            session->enqueueSendMessage(shared);
    }
}

void DocumentBroker::sendLastModifiedTime(const std::shared_ptr<ClientSession>& session) const
{
    const std::string& modified = _storageManager.lastModifiedServerTimeString();
    // Until a modification time is known there is nothing worth sending, so the views keep what
    // they have.
    if (modified.empty())
        return;
    const std::string message = "lastmodtime: " + modified;
    if (session)
        session->sendTextFrame(message);
    broadcastMessage(message);
}

void DocumentBroker::onSecurityLabelChanged(const std::shared_ptr<ClientSession>& /*session*/, bool /*removed*/)
{
    assertCorrectThread();
}

void DocumentBroker::setModified(bool value)
{
    // A change only the kit reports is an edit too: it must be saved before stopping.
    if (value)
        updateLastModifyActivityTime();
    _isModified = value;
    Log::debug("Modified state set to ", value ? "true" : "false", " for Doc [", _docId, ']');
}

// ---- Clients to kit ----

bool DocumentBroker::dropsInput(std::string_view message) const
{
    // The blank after each name makes it match as a whole word, so a longer command that merely
    // begins with "key" is not dropped. Saves and other commands still reach the kit while the
    // document unloads.
    return isUnloading() &&
           (message.starts_with("textinput ") || message.starts_with("mouse ") || message.starts_with("key "));
}

bool DocumentBroker::forwardToChild(const std::shared_ptr<ClientSession>& session, const std::string& message,
                                    bool binary)
{
    // These messages go to the kit as they are, without a session prefix, and leave before the
    // checks on thread, session and load state that the other messages go through.
    if (message.starts_with("urp "))
    {
        const std::shared_ptr<ChildProcess> child = getChildProcess();
        return child && child->sendUrpMessage(message);
    }
    assertCorrectThread();

    const std::string& id = session->getId();
    if (_sessions.find(id) == _sessions.end())
    {
        Log::warn("Cannot forward to unknown ClientSession [", id, "]: ", Protocol::redactSecrets(message));
        return false;
    }
    // Before the load there is no view whose activity could change, so the note is dropped and
    // reported as handled, not as a failure.
    if (!_docState.isLoaded() && (message == "useractive" || message == "userinactive"))
        return true;
    // Dropped input also counts as handled: the caller sees no error for a key pressed while the
    // document closes.
    if (dropsInput(message))
        return true;

    Log::trace("Forwarding payload to child [", id, "]: ", Protocol::abbreviateMessage(message));
    const std::shared_ptr<ChildProcess> child = getChildProcess();
    // A process id of 1 or below counts as no kit, the same rule that isAlive() uses.
    if (!child || _docState.disconnected() != KitDisconnected::No || child->getPid() <= 1)
    {
        Log::warn("No kit to forward message of session [", id, "]: ", Protocol::abbreviateMessage(message));
        return false;
    }

    const StringVector tokens = StringVector::tokenize(message);
    // A load line cannot go out as the client wrote it, because the kit also needs the jailed
    // address of the document, which only the broker knows.
    if (message.starts_with("load ") && tokens.size() >= 2 && tokens.equals(0, "load"))
        return child->sendFrame(rebuildLoadLine(session, tokens), binary);
    // The prefix names the session to the kit: "key x" from session 7 goes out as "child-7 key x".
    // Answers come back under the matching "client-7".
    return child->sendFrame("child-" + id + ' ' + message, binary);
}

std::string DocumentBroker::rebuildLoadLine(const std::shared_ptr<ClientSession>& session,
                                            const StringVector& tokens) const
{
    if (_uriJailed.empty())
        Log::debug("ERROR: Assertion failure: Precondition failed. Condition: !_uriJailed.empty()");
    // The jail values go in right after the first argument and the remaining arguments follow.
    // With jailed addresses J and X, "load url=U lang=en" from session 7 becomes "child-7 load
    // url=U jail=J xjail=X lang=en".
    const std::string line = "child-" + session->getId() + " load " + tokens[1] + " jail=" + _uriJailed +
                             " xjail=" + _uriJailedAnonym + ' ' + tokens.join(' ', 2, tokens.size());
    return applyBrowserAccessibility(applySignViewSettings(line, session), session->getId());
}

std::string DocumentBroker::applySignViewSettings(const std::string& line,
                                                  const std::shared_ptr<ClientSession>& /*session*/) const
{
    return line;
}

std::string DocumentBroker::applyBrowserAccessibility(const std::string& line, const std::string& sessionId) const
{
    if (_sessions.find(sessionId) == _sessions.end())
        Log::warn("Cannot lock accessibility on for ClientSession [", sessionId, ']');
    return line;
}

void DocumentBroker::handleGetSlideRequest(const StringVector& tokens, const std::shared_ptr<ClientSession>& session)
{
    forwardToChild(session, tokens.spanText(0, tokens.size()), false);
}

void DocumentBroker::setKitLogLevel(const std::string& level)
{
    assertCorrectThread();
    const std::shared_ptr<ChildProcess> child = getChildProcess();
    if (!child)
    {
        Log::warn("No kit of doc [", _docKey, "] to set its log level to ", level);
        return;
    }
    // Sent without a "child-" prefix, as the level concerns the kit as a whole and not one
    // session.
    child->sendFrame("setloglevel " + level, false);
}

void DocumentBroker::sendDocumentSettingsLive()
{
    assertCorrectThread();
    for (const auto& [id, session] : _sessions)
    {
        // A session that is already closing gets no further notice.
        if (session && !session->isCloseFrame())
            session->sendTextFrame("documentsettingslive: true");
    }
}
