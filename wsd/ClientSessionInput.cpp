// The client protocol's dispatcher: each message of the page goes, by its
// first token, to the handler that answers it in the server or to the kit.
// Runs on the session's broker thread.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/ClientInput.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
// A null buffer or a length of zero or less gives an empty view. Without the test a negative
// length would turn into a huge size in the cast.
std::string_view bytesOf(const char* buffer, int length)
{
    return buffer && length > 0 ? std::string_view(buffer, static_cast<std::size_t>(length)) : std::string_view();
}

bool forwardWhole(ClientSession& session, const ClientInput& in)
{
    return session.forwardToChild(in.whole(), in.docBroker);
}

// Lines after the first are left out here, so this suits only commands whose arguments all stand
// on the first line. A command with a body needs forwardWhole.
bool forwardFirstLine(ClientSession& session, const ClientInput& in)
{
    return session.forwardToChild(in.firstLine, in.docBroker);
}

/// A view or document command's handler, given the message as it takes it.
template <auto Handler> bool runHandler(ClientSession& session, const ClientInput& in)
{
    // The handler is a template argument, not a captured value, so each instantiation is a plain
    // function whose address fits the dispatch table's function pointer.
    return (session.*Handler)(bytesOf(in.buffer, in.length), in.firstLine, in.tokens, in.docBroker);
}

/// "tile" and "tilecombine", with a warning when the view has no canonical id yet.
template <auto Send> bool runTileRequest(ClientSession& session, const ClientInput& in)
{
    // This only warns: the request is still passed on, with whatever view id the session has at
    // that moment.
    if (session.getCanonicalViewId() < 1000)
        Log::warn(session.getName(), ": Got ", in.command(), " request for session [", session.getId(),
                  "] on document [", in.docBroker->getDocKey(), "] with invalid view ID [",
                  session.getCanonicalViewId(), ']');
    return (session.*Send)(in.buffer, in.length, in.tokens, in.docBroker);
}

/// The integer member of the one-token JSON object; throws when there is none.
int followMeValue(const std::string& json, const std::string& name)
{
    // The text is a single token cut at spaces, so the object must be written without any. Text
    // that is not JSON, or JSON that is not an object, throws here.
    const Poco::JSON::Object::Ptr object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    return object->getValue<int>(name);
}
} // namespace

// The test looks for parts of names, so "tileprocessed" and "statusupdate" are excluded along with
// "tile" and "status". A new command with one of these words in its name will not count as user
// activity either.
bool isUserActivityToken(std::string_view token)
{
    for (const std::string_view part : {"tile", "status", "state"})
        if (token.find(part) != std::string_view::npos)
            return false;
    return token != "userinactive";
}

// Runs in a fixed order: find the broker, refuse an empty line, take the log and trace messages
// aside, note the activity, then dispatch. Messages that return before the activity step do not
// keep the session or the document looking active.
bool ClientSession::_handleInput(const char* buffer, int length)
{
    const std::string_view message = bytesOf(buffer, length);
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace(getName(), ": handling incoming [", Protocol::abbreviateMessage(message), ']');

    // With no newline, find gives npos and the whole message becomes the first line.
    const std::string firstLine(message.substr(0, message.find('\n')));
    // The broker is locked once, and everything below uses this one reference, so it cannot go
    // away while the message is being handled. Only the first line is split into tokens; a handler
    // that needs the body takes it from the buffer.
    const ClientInput in{buffer, length, firstLine, StringVector::tokenize(firstLine, ' '), _docBroker.lock()};
    if (!in.docBroker || in.docBroker->isMarkedToDestroy())
    {
        Log::error(getName(), ": No DocBroker found, or DocBroker marked to be destroyed. Terminating session ",
                   getName());
        return false;
    }
    if (in.tokens.empty())
    {
        sendTextFrameAndLogError("error: cmd=empty kind=unknown");
        return false;
    }

    const std::string_view command = in.command();
    if (command == "DEBUG" || command == "ERROR")
    {
        // Both words have five letters, so 6 also skips the space after them. A bare "DEBUG" is 5
        // long: min(6, 5) gives 5 and an empty rest, where substr(6) would throw.
        const std::string_view rest = message.substr(std::min<std::size_t>(6, message.size()));
        // The text comes from the page and goes to the server's log, so secrets are taken out
        // first.
        const std::string text = "From client: " + Protocol::redactSecrets(rest);
        if (command == "DEBUG")
            Log::debug(getName(), ": ", text);
        else
            Log::error(getName(), ": ", text);
        return false;
    }
    // Handled ahead of the incoming trace and the activity update, so trace events show up in
    // neither.
    if (command == "TRACEEVENT")
    {
        handleTraceEvent(in.tokens);
        return false;
    }

    MIRLWSD::dumpIncomingTrace(in.docBroker->getJailId(), getId(), firstLine);
    if (isUserActivityToken(command))
    {
        updateLastActivityTime();
        in.docBroker->updateLastActivityTime();
        // A view that cannot edit, or one not yet live, refreshes the activity times above but
        // does not become the last editing session.
        if (isEditable() && _state == SessionState::LIVE)
            in.docBroker->updateLastEditingSessionId(getId());
    }
    return dispatchCommand(in);
}

// Looks the command up in two tables, with the check for a loaded document between them. Where a
// command is listed thus decides whether it may run before a load. Each table is built on the
// first call and kept, so a row must take all it needs from its two arguments.
bool ClientSession::dispatchCommand(const ClientInput& in)
{
    using Run = bool (*)(ClientSession&, const ClientInput&);
    // One handler for one or more command names. It is a bare function pointer, so a row's lambda
    // cannot capture anything. The lambdas are written inside a member function, which lets them
    // use the session's private members.
    struct Row
    {
        std::vector<std::string_view> commands;
        Run run;
    };
    // Rows are searched in order and the first match wins, so a command listed twice in a table
    // would reach only its earlier row. The pointer refers into a static table and stays valid
    // after the call.
    const auto find = [](const std::vector<Row>& rows, std::string_view command) -> const Row*
    {
        for (const Row& row : rows)
            if (std::find(row.commands.begin(), row.commands.end(), command) != row.commands.end())
                return &row;
        return nullptr;
    };

    // What a session may ask before its document is loaded.
    static const std::vector<Row> BeforeLoad = {
        {{"urp"},
         [](ClientSession& s, const ClientInput& in)
         {
             // The remote protocol reaches the whole document model, past every check of the view's rights.
             if (!s.mayChangeDocument())
                 return s.refuseToReader("urp");
             Log::trace(s.getName(), ": UNO remote protocol message (from client): ", in.firstLine);
             return forwardWhole(s, in);
         }},
        {{"mirlclient"}, [](ClientSession& s, const ClientInput& in) { return s.handleClientHandshake(in.tokens); }},
        {{"versionbar"}, [](ClientSession&, const ClientInput&) { return false; }},
        {{"jserror", "jsexception"},
         [](ClientSession& s, const ClientInput& in)
         {
             // The whole message is logged, not just its first line, so that an error text running
             // over several lines is kept.
             Log::error(s.getName(), ": ", Protocol::redactSecrets(in.whole()));
             return true;
         }},
        {{"load"}, [](ClientSession& s, const ClientInput& in) { return s.handleLoad(in); }},
        {{"loadwithpassword"}, [](ClientSession& s, const ClientInput& in) { return s.handleLoadWithPassword(in); }},
    };

    // Rows answering "kind=unknown" stand for handlers still to come.
    static const std::vector<Row> WithDocument = {
        {{"commandvalues"}, [](ClientSession& s, const ClientInput& in) { return s.getCommandValues(in.buffer, in.length, in.tokens, in.docBroker); }},
        {{"closedocument"}, runHandler<&ClientSession::handleCloseDocument>},
        {{"versionrestore"}, runHandler<&ClientSession::handleVersionRestore>},
        {{"partpagerectangles"},
         [](ClientSession& s, const ClientInput&) { return s.sendTextFrame("partpagerectangles: "), true; }},
        {{"ping"},
         [](ClientSession& s, const ClientInput& in)
         { return s.sendTextFrame("pong rendercount=" + std::to_string(in.docBroker->getRenderedTileCount())), true; }},
        {{"status", "statusupdate"}, forwardFirstLine},
        {{"tile"}, runTileRequest<&ClientSession::sendTile>},
        {{"tilecombine"}, runTileRequest<&ClientSession::sendCombinedTiles>},
        {{"save"}, runHandler<&ClientSession::handleSave>},
        {{"savetostorage"}, runHandler<&ClientSession::handleSaveToStorage>},
        {{"clientvisiblearea"}, runHandler<&ClientSession::handleClientVisibleArea>},
        {{"setclientpart"}, runHandler<&ClientSession::handleSetClientPart>},
        {{"selectclientpart"}, runHandler<&ClientSession::handleSelectClientPart>},
        {{"moveselectedclientparts"}, runHandler<&ClientSession::handleMoveSelectedClientParts>},
        {{"clientzoom"}, runHandler<&ClientSession::handleClientZoom>},
        {{"tileprocessed"}, runHandler<&ClientSession::handleTileProcessed>},
        {{"removesession"}, runHandler<&ClientSession::handleRemoveSession>},
        {{"renamefile"}, runHandler<&ClientSession::handleRenameFile>},
        {{"dialogevent"}, forwardFirstLine},
        {{"setviewreadonly"}, runHandler<&ClientSession::handleSetViewReadOnly>},
        {{"allowlinkupdate"},
         [](ClientSession& s, const ClientInput& in)
         { return s.isWritable() && !s.isReadOnly() && forwardFirstLine(s, in); }},
        {{"formfieldevent", "sallogoverride", "contentcontrolevent"}, forwardFirstLine},
        {{"loggingleveloverride"},
         [](ClientSession& s, const ClientInput& in) { return s.handleLoggingLevelOverride(in.tokens); }},
        {{"traceeventrecording"},
         [](ClientSession& s, const ClientInput& in)
         { return s.handleTraceEventRecording(in.tokens, in.firstLine, in.docBroker); }},
        {{"a11ystate"},
         [](ClientSession& s, const ClientInput& in)
         { return ConfigUtil::getBool("accessibility.enable", true) && forwardWhole(s, in); }},
        {{"completefunction"}, forwardWhole},
        {{"aichat:"},
         [](ClientSession& s, const ClientInput& in) { return s._aiChatSession->handleAction(in.firstLine); }},
        {{"aichatcancel:"}, [](ClientSession& s, const ClientInput& in) { return s._aiChatSession->handleCancel(in.whole()); }},
        {{"aichatapprove:"},
         [](ClientSession& s, const ClientInput& in) { return s._aiChatSession->handleApprove(in.whole()); }},
        {{"resetaccesstoken"}, runHandler<&ClientSession::handleResetAccessToken>},
        {{"slidelink"}, runHandler<&ClientSession::handleSlideLink>},
        {{"outlinestate", "reportmousepointer", "selectobjects", "setobjectpoints", "setobjectgluepoint",
          "insertobjectgluepoint", "deleteobjectgluepoint", "setobjectgluepointwayout", "setobjectgluepointdistance",
          "setobjectgluepointfrom", "setobjecttransform", "setobjectcontrolpoint", "setobjecthandle", "cropobject",
          "downloadas", "getchildid", "gettextselection", "paste", "insertfile", "insertfilelist", "filepickerresult",
          "slideimport", "key", "textinput", "windowkey", "mouse", "windowmouse", "windowgesture", "resetselection",
          "saveas", "exportas", "selectgraphic", "inplaceobjectarea", "selecttext", "windowselecttext", "setpage",
          "uno", "editwithpassword", "useractive", "userinactive", "paintwindow", "windowcommand",
          "asksignaturestatus", "rendershapeselection", "resizewindow", "removetextcontext", "textcursor",
          "rendersearchresult", "geta11yfocusedparagraph", "geta11ycaretposition", "seta11ycaretincell",
          "getpresentationinfo", "getslidesections", "slideshowfollow"},
         [](ClientSession& s, const ClientInput& in) { return s.forwardCommand(in); }},
        {{"attemptlock"}, [](ClientSession& s, const ClientInput& in) { return s.handleAttemptLock(in.docBroker); }},
        {{"blockingcommandstatus", "toggletiledumping"}, forwardWhole},
        {{"getslide"}, [](ClientSession& s, const ClientInput& in) { return s.handleGetSlide(in.tokens, in.docBroker); }},
        {{"updateviewsettings"},
         [](ClientSession& s, const ClientInput& in)
         { return in.tokens.size() < 2 ? s.answerUnknownCommand(in) : s.handleUpdateViewSettings(in.firstLine); }},
        {{"executescript"}, runHandler<&ClientSession::handleExecuteScript>},
        {{"proxyreturn"}, forwardWhole},
    };

    // The first table is searched before the URL check because "load" and the handshake have to
    // work while there is no document yet.
    const std::string_view command = in.command();
    if (const Row* row = find(BeforeLoad, command))
        return row->run(*this, in);
    // This comes before the second lookup, so without a document even a misspelt command is
    // answered with "nodocloaded" and not with "unknown".
    if (docURL().empty())
    {
        sendTextFrameAndLogError(Protocol::makeErrorMessage(command, "nodocloaded"));
        return false;
    }
    if (const Row* row = find(WithDocument, command))
        return row->run(*this, in);
    return answerUnknownCommand(in);
}

// Also the answer of the "updateviewsettings" row when its argument is missing, so this error does
// not always mean that the command name is unknown.
bool ClientSession::answerUnknownCommand(const ClientInput& in)
{
    Log::error(getName(), ": Session [", getId(), "] got unknown command [", in.command(), ']');
    sendTextFrameAndLogError(Protocol::makeErrorMessage(in.command(), "unknown"));
    return false;
}

// The order of the steps matters. A reader's refused UNO command returns before it can count as a
// modification, the download filter runs before anything is forwarded, and "slideshowfollow"
// branches off last, as it goes to the other views and not to the kit.
bool ClientSession::forwardCommand(const ClientInput& in)
{
    if (in.command() == "key")
    {
        // Counted ahead of the test below, so a suppressed key is included.
        ++_keyEvents;
        // Only this exact pair in places 2 and 3 is swallowed, as in "key type=input char=0
        // key=8720"; token 1 is not checked. True is returned although nothing was sent.
        if (in.tokens.size() >= 4 && in.tokens.equals(2, "char=0") && in.tokens.equals(3, "key=8720"))
        {
            Log::debug(getName(), ": Suppressing Ctrl+q");
            return true;
        }
    }
    // The size test comes first because the UNO name is read from token 1. A bare "uno" is not
    // refused here and goes on.
    if (in.command() == "uno" && in.tokens.size() >= 2 && !mayChangeDocument() &&
        Protocol::isUnoRefusedToReaders(in.tokens.view(1)))
        return refuseToReader("uno");
    // Dropped input never reaches the document: it must not look like an edit still to save.
    if (isEditable() && isModifyingCommand(in.tokens) && !in.docBroker->dropsInput(in.firstLine))
        in.docBroker->updateLastModifyActivityTime();
    // A refused download does not reach the kit: "dummymsg" goes in its place, and the result is
    // that of forwarding it.
    if (!filterMessage(in.firstLine))
        return forwardToChild("dummymsg", in.docBroker);
    if (in.command() == "slideshowfollow")
        return relayFollowMe(in);
    return forwardWhole(*this, in);
}

// Keeps the state of the followed presentation in the broker, which the document's sessions share,
// and passes the message on to the other views. A subcommand not named below changes no state but
// is still passed on.
bool ClientSession::relayFollowMe(const ClientInput& in)
{
    DocumentBroker::FollowMe& followMe = in.docBroker->followMe();
    const std::string_view what = in.tokens.view(1);
    // Starting and ending only switch the flag; the last slide and effect keep their values.
    if (what == "newfollowmepresentation")
        followMe.presentation = true;
    else if (what == "endpresentation")
        followMe.presentation = false;
    else if (what == "effect")
        followMe.currentEffect = followMeValue(in.tokens[2], "currentEffect");
    else if (what == "displayslide")
    {
        // The value is read before it is assigned, so one that cannot be read throws with the
        // stored slide unchanged, and nothing is broadcast.
        followMe.currentSlide = followMeValue(in.tokens[2], "currentSlide");
        // Effects are counted within a slide. After effect 3 on slide 1, moving to slide 2 must
        // store effect 0, or the old 3 would be taken for the new slide's.
        followMe.currentEffect = 0;
    }
    in.docBroker->broadcastMessageToOthers(in.tokens.spanText(0, in.tokens.size() - 1), client_from_this());
    return true;
}
