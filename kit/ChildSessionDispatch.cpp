// The command dispatcher of ChildSession: picks the handler of each client
// command by its keyword, refuses commands before the document is loaded,
// replays what an inactive client missed, and handles the few commands that
// need no handler of their own. Runs on "qvkit_runloop".

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include "common/ConfigUtil.hpp"
#include "common/FileAccess.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/SettingsStorage.hpp"
#include "common/StringVector.hpp"
#include "common/TraceEvent.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"
#include "kit/HeldDocumentStructure.hpp"
#include "kit/Kit.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKitCallbackNames.hpp"
#include "platform/fileurl/FileUrl.hpp"

namespace
{
/// One incoming message as the handlers see it.
struct Command
{
    // The whole message as received, not owned. It may hold a payload after the first line, may be
    // null, and need not end in a zero byte, so handlers must go by length.
    const char* buffer;
    int length;
    // The text before the first newline, without the newline. Handlers use it where the tokens
    // would lose the exact blanks.
    std::string firstLine;
    // Split from the first line only; token 0 is the keyword the dispatcher looks up, so arguments
    // start at 1.
    StringVector tokens;
};

using Handler = std::function<bool(ChildSession&, const Command&)>;
using HandlerTable = std::unordered_map<std::string_view, Handler>;

/// Sends an error line (logged where the caller stands) and gives the refusal's result.
bool refuse(ChildSession& session, const std::string& line,
            const Log::SourceLocationGetter& caller = std::source_location::current())
{
    session.sendTextFrameAndLogError(line, caller);
    return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

DocumentManagerInterface& manager(const ChildSession& session)
{
    // Throwing here lets the handlers use the result as a reference without a null check of their
    // own.
    DocumentManagerInterface* docManager = session.getDocManager();
    if (!docManager)
        throw std::runtime_error("Session " + session.getId() + " has no document");
    return *docManager;
}

Document& document(const ChildSession& session)
{
    // The session knows its manager through an interface; members that only the kit's Document has
    // need this cast, which gives null, and so an exception, for another implementation.
    auto* doc = dynamic_cast<Document*>(&manager(session));
    if (!doc)
        throw std::runtime_error("Session " + session.getId() + " has no kit document");
    return *doc;
}

/// The office document, when the session's Document has loaded one.
std::shared_ptr<TOKitDocument> loadedDocument(const ChildSession& session)
{
    const auto* doc = dynamic_cast<const Document*>(session.getDocManager());
    // Unlike the helpers that throw, this gives null for a missing manager, another implementation
    // or a document not yet loaded, so callers can use it as a test.
    return doc && doc->hasQVKitDocument() ? doc->getQVKitDocument() : nullptr;
}

TOKit& office(const ChildSession& session)
{
    const std::shared_ptr<TOKit> qvKit = manager(session).getQVKit();
    if (!qvKit)
        throw std::runtime_error("No office object");
    return *qvKit;
}

/// While the core loads or saves, the connection reads no input and the
/// watchdog does not count; both come back however the call ends.
class LongCoreCall
{
public:
    // The earlier input state is read before input is switched off, so that the destructor can put
    // back exactly that state. Without a protocol only the watchdog is handled.
    explicit LongCoreCall(std::shared_ptr<ProtocolHandlerInterface> protocol)
        : _protocol(std::move(protocol))
        , _wasEnabled(_protocol && _protocol->processInputEnabled())
    {
        if (_protocol)
            _protocol->enableProcessInput(false);
        clearMainPollWatchdogStamp();
    }

    ~LongCoreCall()
    {
        setMainPollWatchdogStamp();
        // Restores the remembered value and not simply true: when input was already off before the
        // call, as with nested guards, it stays off.
        if (_protocol)
            _protocol->enableProcessInput(_wasEnabled);
    }

    // A copy would run the destructor a second time and switch input back on while the core is
    // still busy.
    LongCoreCall(const LongCoreCall&) = delete;
    LongCoreCall& operator=(const LongCoreCall&) = delete;

private:
    // Must stay declared before _wasEnabled, whose initializer reads it; members are initialized
    // in declaration order.
    std::shared_ptr<ProtocolHandlerInterface> _protocol;
    bool _wasEnabled;
};

// Answers from the open document for "url=interactive" and otherwise from the session's jailed
// file. An empty result still sends the client "{ }", so it is not left waiting, but the handler
// returns false.
bool extractLinkTargets(ChildSession& session, const Command& cmd)
{
    if (cmd.tokens.size() < 2)
        return refuse(session, "error: cmd=extractlinktargets kind=syntax");
    if (!session.isDocLoaded)
        return refuse(session, "error: cmd=extractlinktargets kind=docnotloaded");

    std::string answer;
    if (cmd.tokens.equals(1, "url=interactive"))
        answer = session.documentInView()->commandValues(".uno:ExtractLinkTargets");
    // Reached for a plain file request and also when the open document gave nothing, so the
    // interactive form falls back to the file.
    if (answer.empty())
        answer = office(session).extractRequest(session.jailedFilePath().c_str());

    if (answer.empty())
    {
        Log::trace(session.getLogPrefix(), "extractRequest returned no data.");
        session.sendTextFrame("extractedlinktargets: { }");
        return false;
    }

    Log::trace(session.getLogPrefix(), "Extracted link targets: ", answer);
    return session.sendTextFrame("extractedlinktargets: " + answer);
}

// Picks one of three sources. A filter starting with "text" asks the session's view, whatever the
// url token says; else "url=interactive" uses the held structure; anything else has the office
// object read the jailed file.
bool extractDocumentStructure(ChildSession& session, const Command& cmd)
{
    if (cmd.tokens.size() < 2)
        return refuse(session, "error: cmd=extractdocumentstructure kind=syntax");
    if (!session.isDocLoaded)
        return refuse(session, "error: cmd=extractdocumentstructure kind=docnotloaded");

    // Stays empty when the third token is absent or is not a "filter=" parameter, and is then
    // passed on empty.
    std::string filter;
    if (cmd.tokens.size() > 2)
        Protocol::getTokenString(cmd.tokens.view(2), "filter", filter);

    std::string answer;
    if (filter.starts_with("text"))
    {
        // The filter travels as a query of the command: "filter=text" gives
        // ".uno:ExtractDocumentStructure?filter=text".
        const std::string command = ".uno:ExtractDocumentStructure?filter=" + filter;
        answer = session.documentInView()->commandValues(command.c_str());
    }
    else if (cmd.tokens.equals(1, "url=interactive"))
        answer = heldDocumentStructure(session, office(session), filter);
    else
        answer = office(session).extractDocumentStructureRequest(session.jailedFilePath().c_str(), filter.c_str());

    if (answer.empty())
    {
        Log::trace(session.getLogPrefix(), "extractDocumentStructureRequest returned no data.");
        session.sendTextFrame("extracteddocumentstructure: { }");
        return false;
    }

    Log::trace(session.getLogPrefix(), "Extracted document structure: ", answer);
    return session.sendTextFrame("extracteddocumentstructure: " + answer);
}

/// {"DataJson":{"type":"string","value":<transform as a JSON string>}}, without blanks.
std::string transformArguments(const std::string& transform)
{
    Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
    arguments->set("DataJson", JsonUtil::makeTypedValue("string", transform));
    return JsonUtil::objectToString(arguments);
}

// Checks run from cheap to specific: token count, loaded document, then the right to edit. This
// handler is dispatched before the general load check and changes the document, so both the load
// and the edit check have to be made here.
bool transformDocumentStructure(ChildSession& session, const Command& cmd)
{
    if (cmd.tokens.size() < 3)
        return refuse(session, "error: cmd=transformdocumentstructure kind=syntax");
    if (!session.isDocLoaded)
        return refuse(session, "error: cmd=transformdocumentstructure kind=docnotloaded");
    if (!session.mayEdit())
        return session.refuseReadOnly("transformdocumentstructure");

    std::string transform;
    Protocol::getTokenString(cmd.tokens.view(2), "transform", transform);
    // A missing or empty transform posts nothing and sends the client no line; only the trace log
    // shows it.
    if (transform.empty())
    {
        Log::trace(session.getLogPrefix(), "Transformation JSON was not provided.");
        return false;
    }

    std::string url;
    // True only for exactly "url=interactive"; a missing url token or another value gives false.
    const bool interactive = Protocol::getTokenString(cmd.tokens.view(1), "url", url) && url == "interactive";
    try
    {
        // The string behind the arguments pointer is a temporary that lives until this statement
        // ends, so it must not be stored in a pointer variable beforehand.
        session.documentInView()->postUnoCommand(".uno:TransformDocumentStructure",
                                                            transformArguments(transform).c_str(), interactive);
    }
    catch (const std::exception& exc)
    {
        Log::error(session.getLogPrefix(), "transformdocumentstructure: postUnoCommand failed: ", exc.what());
        session.sendTextFrameAndLogError("error: cmd=transformdocumentstructure kind=parseerror");
    }

    Log::trace(session.getLogPrefix(), "Transformation JSON application was requested.");
    return true;
}

// Renders an area near the given point as a PNG and sends it as one binary frame, a text header
// line followed by the image bytes. A failed rendering is answered with the text line
// "sendthumbnail: error".
bool getThumbnail(ChildSession& session, const Command& cmd)
{
    if (cmd.tokens.size() < 3)
        return refuse(session, "error: cmd=getthumbnail kind=syntax");
    if (!session.isDocLoaded)
        return refuse(session, "error: cmd=getthumbnail kind=docnotloaded");

    int x = 0;
    int y = 0;
    // A coordinate that cannot be parsed counts as 0 and does not fail the command.
    if (!Protocol::getTokenInteger(cmd.tokens.view(1), "x", x))
        x = 0;
    if (!Protocol::getTokenInteger(cmd.tokens.view(2), "y", y))
        y = 0;

    constexpr int Width = 1200;
    constexpr int Height = 630;
    constexpr int Margin = 225;
    // Keeps the corner of a point near the lowest integer representable.
    x = std::max(x, INT_MIN + Margin) - Margin;
    // The area starts a margin above and to the left of the point: x=1000, y=2000 gives the corner
    // 775, 1775. Raising the value to INT_MIN + 225 first keeps the subtraction from overflowing,
    // which is undefined for int.
    y = std::max(y, INT_MIN + Margin) - Margin;
    std::vector<char> png;
    // The area of 9000 by 4725 is 7.5 times the 1200 by 630 pixels in both directions, so the
    // picture is not distorted.
    if (session.renderTileToPng(Width, Height, x, y, 9000, 4725, std::string(), false, png))
    {
        std::vector<char> message;
        const std::string_view header = "sendthumbnail:\n";
        // Reserving both sizes at once avoids a second allocation when the image is appended.
        message.reserve(header.size() + png.size());
        message.insert(message.end(), header.begin(), header.end());
        message.insert(message.end(), png.begin(), png.end());
        return session.sendBinaryFrame(message.data(), static_cast<int>(message.size()));
    }

    Log::error(session.getLogPrefix(), "Encoding thumbnail failed.");
    session.sendTextFrame("sendthumbnail: error");
    return false;
}

bool addConfig(ChildSession& session, const Command& cmd)
{
    // Only the exact word "reset" selects the reset; a missing or different argument means add.
    // Both options get the same folder, given as a file URL.
    const char* name = cmd.tokens.equals(1, "reset") ? "resetconfig" : "addconfig";
    const std::string folder = Platform::fileUrlOfPath(Desktop::getUserConfigPath().toString());
    office(session).setOfficeOption(name, folder.c_str());
    return true;
}

// Stores the mode in the session and, once the document is loaded, sets it on the view. Being
// allowed before the load, it can run with no view yet, and then only the stored mode changes.
bool userPersistence(ChildSession& session, const Command& cmd)
{
    static const std::pair<const char*, int> modes[] = { { "true", 1 }, { "otheruser", 2 }, { "noowner", 3 } };
    if (cmd.tokens.size() >= 2)
    {
        // Zero stands for a value that is not in the table, so an unknown word switches the mode
        // off: "otheruser" stores 2, "false" or a misspelling stores 0.
        int mode = 0;
        for (const auto& [name, value] : modes)
            if (cmd.tokens.equals(1, name))
                mode = value;
        session.setUserPersistenceMode(mode);
    }

    // Without a value the core still gets the session's current mode.
    const char* text = "false";
    // Maps the stored number back to its word, so the core gets a known name and not the client's
    // text; a mode outside the table stays "false".
    for (const auto& [name, value] : modes)
        if (session.userPersistenceMode() == value)
            text = name;

    if (session.isDocLoaded)
    {
        const std::shared_ptr<TOKitDocument> doc = manager(session).getQVKitDocument();
        // The document is shared by its views, so this session's view is made current before the
        // option is set.
        doc->switchToView(session.viewId);
        doc->setViewOptionValue("userpersistence", text);
    }
    return true;
}

/// Asks the core with the size of the document's file (or of the file being uploaded).
bool setDocumentPropertiesWithSize(ChildSession& session, const Command& cmd, bool& handled)
{
    // The jailed path is a URI; only its path part can be looked up in the file system.
    const std::string path = Poco::URI(session.jailedFilePath()).getPath();
    // The file's own name is tried first, then the two upload names, and the first one that is not
    // absent decides.
    for (const char* suffix : { "", ".uploading", ".upload" })
    {
        const FileUtil::Stat stat(path + suffix);
        if (!stat.good() && stat.isAbsent())
            continue;

        // A file that exists but cannot be examined is reported with size 0 and does not send the
        // search on to the next name.
        const std::size_t size = stat.good() ? stat.size() : 0;
        handled = true;
        // The caller has checked that there are just two tokens, so the text extends the command
        // itself: a file of 2048 bytes gives ".uno:SetDocumentProperties?FileSize:string=2048".
        return session.unoCommand(StringVector::tokenize(cmd.firstLine + "?FileSize:string=" + std::to_string(size)));
    }
    // Here handled is still false, which tells the caller to post the command without a size; the
    // return value alone could not be told from a failed command.
    return false;
}

/// The commands an export is posted with ("exportas" posts them too): each ends in an export file callback.
bool isExportCommand(std::string_view command)
{
    // Cuts the arguments off before comparing, so ".uno:ExportToPDF?x" matches while a longer name
    // such as ".uno:ExportToPDFDirect" does not. Without a '?' the whole command is compared.
    const std::string_view name = command.substr(0, command.find('?'));
    return name == ".uno:ExportToPDF" || name == ".uno:ExportToEPUB" || name == ".uno:SaveGraphic";
}

// Sorts out the commands that need special treatment and passes the rest unchanged to unoCommand.
// The order of the checks matters, since several of them match any command that contains a given
// text.
bool uno(ChildSession& session, const Command& cmd)
{
    const std::string_view command = cmd.tokens.view(1);
    if (contains(command, ".uno:SpellCheckApplySuggestion") || contains(command, ".uno:LanguageStatus") ||
        contains(command, ".uno:AddToWordbook"))
    {
        // Blanks inside the command's arguments are kept in one token.
        const std::string rest = cmd.firstLine.substr(4);
        // The two tokens are given as offset and length into the rebuilt line. For
        // ".uno:AddToWordbook?a b" the rest has 22 characters, so token 1 is (4, 22) and keeps its
        // blank; ordinary splitting would make three tokens.
        return session.unoCommand(StringVector("uno " + rest, { StringToken(0, 3), StringToken(4, rest.size()) }));
    }

    // A menu export ends as an "exportas" does: it takes its place among the pending exports,
    // without a target, so that its end answers it ("exportfile:") and not a later "exportas".
    if (isExportCommand(command))
        session.pendingExports.emplace_back();
    // Must come before the next check, because ".uno:SaveGraphic" also contains ".uno:Save" and
    // would be refused there.
    if (contains(command, ".uno:SaveGraphic"))
        return session.unoCommand(cmd.tokens);

    // Matches by substring, so ".uno:SaveAs" is refused as well. Saving has its own keywords,
    // "save" and "saveas", which do not pass through this handler.
    if (contains(command, ".uno:Save"))
    {
        Log::error(session.getLogPrefix(), "Unexpected UNO Save command in client");
        return false;
    }

    // Only the bare command gets the file size; with further tokens it goes on as the client sent
    // it.
    if (contains(command, ".uno:SetDocumentProperties") && cmd.tokens.size() == 2)
    {
        bool handled = false;
        const bool result = setDocumentPropertiesWithSize(session, cmd, handled);
        if (handled)
            return result;
    }
    else if ((command == ".uno:Signature" || command == ".uno:InsertSignatureLine" ||
              command == ".uno:ExportToPDF") &&
             cmd.tokens.size() == 2)
    {
        // When this returns false the command has not been dealt with and is posted below like any
        // other.
        if (session.unoSignatureCommand(std::string(command)))
            return true;
    }

    return session.unoCommand(cmd.tokens);
}

// Takes exactly one "value=" integer; zero unparks the view and any other number parks it. A wrong
// token count or an unreadable number is a syntax error.
bool viewParked(ChildSession& session, const Command& cmd)
{
    int value = 0;
    if (cmd.tokens.size() != 2 || !Protocol::getTokenInteger(cmd.tokens.view(1), "value", value))
        return refuse(session, "error: cmd=viewparked kind=syntax");

    document(session).setViewParked(session.viewId, value != 0);
    return true;
}

bool traceEventRecording(ChildSession& session, const Command& cmd)
{
    // Read once per process, on the first such command; a later configuration change has no effect
    // here. While it is off, the command is accepted and dropped.
    static const bool enabled = ConfigUtil::getBool("trace_event[@enable]", false);
    if (!enabled)
        return true;

    // The core and this process record separately, so both are switched together. A word other
    // than "start" or "stop" changes nothing and still returns true.
    if (cmd.tokens.equals(1, "start"))
    {
        office(session).setOfficeOption("traceeventrecording", "start");
        TraceEvent::startRecording();
        Log::info("Trace Event recording in this Kit process turned on (might have been on already)");
    }
    else if (cmd.tokens.equals(1, "stop"))
    {
        office(session).setOfficeOption("traceeventrecording", "stop");
        TraceEvent::stopRecording();
        Log::info("Trace Event recording in this Kit process turned off (might have been off already)");
    }
    return true;
}

// Three cases: "default" passes a null value, "off" passes a fixed selector, and other text is
// handed on as the client wrote it.
bool salLogOverride(ChildSession& session, const Command& cmd)
{
    if (cmd.tokens.equals(1, "default"))
        office(session).setOfficeOption("sallogoverride", nullptr);
    else if (cmd.tokens.equals(1, "off"))
        office(session).setOfficeOption("sallogoverride", "-WARN-INFO");
    else
        office(session).setOfficeOption("sallogoverride", cmd.tokens[1].c_str());
    return true;
}

// Keeps two things apart: what the client asked for, stored in the session, and what the core is
// told, which also counts the session's own read-only state and a modify password not yet entered.
bool setViewReadOnly(ChildSession& session, const Command& cmd)
{
    std::string value;
    const bool readOnly = cmd.tokens.size() >= 2 && Protocol::getTokenString(cmd.tokens.view(1), "value", value) &&
                          value == "true";
    // Records only the wish, so a read-only session that asks for "value=false" has false here
    // while the core still gets true.
    session.isInViewMode = readOnly;
    // A read-only session stays read-only whatever the client asks.
    const bool effective = readOnly || session.isReadOnly() ||
                           (manager(session).hasPasswordToModify() && !session.isDocPasswordToModifyEntered);

    if (const std::shared_ptr<TOKitDocument> doc = loadedDocument(session))
    {
        doc->switchToView(session.viewId);
        doc->setViewReadOnlyFlag(session.viewId, effective);
        // Comments and tracked changes have permissions of their own, so both are set to the
        // opposite of the read-only flag in the same step; leaving one out would let it keep its
        // earlier value.
        doc->setAllowChangeCommentsFlag(session.viewId, !effective);
        doc->setAllowManageRedlinesFlag(session.viewId, !effective);
        Log::debug(session.getLogPrefix(), "setviewreadonly: viewId=", session.viewId, " readOnly=", effective);
    }
    return true;
}

bool userInactive(ChildSession& session, const Command&)
{
    session.setActive(false);
    manager(session).trimIfInactive();
    return true;
}

bool downloadAs(ChildSession& session, const Command&)
{
    // The kit has no download; the command is dropped without an answer.
    Log::warn(session.getLogPrefix(), "Ignoring downloadas: not handled by the kit");
    return true;
}

// Adapts a member function to the table's common signature. The member is a template argument, so
// each one gets its own plain function and the table entry needs no capture.
template <bool (ChildSession::*Member)(const StringVector&)> bool withTokens(ChildSession& session, const Command& cmd)
{
    return (session.*Member)(cmd.tokens);
}

// For handlers whose message can continue after the first line: they get the full buffer as well
// as the tokens.
template <bool (ChildSession::*Member)(const char*, int, const StringVector&)>
bool withMessage(ChildSession& session, const Command& cmd)
{
    return (session.*Member)(cmd.buffer, cmd.length, cmd.tokens);
}

template <bool (ChildSession::*Member)(const char*, int)> bool withBuffer(ChildSession& session, const Command& cmd)
{
    return (session.*Member)(cmd.buffer, cmd.length);
}

template <bool (ChildSession::*Member)()> bool withNothing(ChildSession& session, const Command&)
{
    return (session.*Member)();
}

using Target = ChildSession::QvkEventTargetEnum;

// Lets one member serve two keywords: "key" and "windowkey" both reach keyEvent and differ only in
// the target fixed here.
template <bool (ChildSession::*Member)(const StringVector&, Target), Target To>
bool withTarget(ChildSession& session, const Command& cmd)
{
    return (session.*Member)(cmd.tokens, To);
}

/// Keywords allowed before the document is loaded ("load" aside).
const HandlerTable& beforeLoadHandlers()
{
    // Built on the first call and kept. The keys are views of string literals, which live as long
    // as the program; a key made from a temporary string would dangle. Handlers listed here must
    // check isDocLoaded themselves where they need a document.
    static const HandlerTable table = {
        { "dummymsg", [](ChildSession&, const Command&) { return true; } },
        { "dialogevent", withTokens<&ChildSession::dialogEvent> },
        { "commandvalues", withTokens<&ChildSession::getCommandValues> },
        { "extractlinktargets", extractLinkTargets },
        { "extractdocumentstructure", extractDocumentStructure },
        { "transformdocumentstructure", transformDocumentStructure },
        { "getthumbnail", getThumbnail },
        { "addconfig", addConfig },
        { "userpersistence", userPersistence },
    };
    return table;
}

/// Keywords dispatched without the input sequence and the profile zone.
const HandlerTable& partAndWindowHandlers()
{
    // The last three entries accept their keyword and do nothing, which ends the dispatch before
    // the input sequence is touched.
    static const HandlerTable table = {
        { "setclientpart", withTokens<&ChildSession::setClientPart> },
        { "selectclientpart", withTokens<&ChildSession::selectClientPart> },
        { "moveselectedclientparts", withTokens<&ChildSession::moveSelectedClientParts> },
        { "setpage", withTokens<&ChildSession::setPage> },
        { "status", withNothing<&ChildSession::getStatus> },
        { "editwithpassword", withTokens<&ChildSession::editWithPassword> },
        { "getslide", withTokens<&ChildSession::renderSlide> },
        { "paintwindow", withTokens<&ChildSession::renderWindow> },
        { "resizewindow", withTokens<&ChildSession::resizeWindow> },
        { "tile", [](ChildSession&, const Command&) { return true; } },
        { "tilecombine", [](ChildSession&, const Command&) { return true; } },
        { "blockingcommandstatus", [](ChildSession&, const Command&) { return true; } },
    };
    return table;
}

const HandlerTable& commandHandlers()
{
    // Reached only after the load check, so these handlers may rely on a loaded document. A
    // keyword that also stands in an earlier table would never be found here. "load" and "save"
    // are missing because the dispatcher compares them itself.
    static const HandlerTable table = {
        { "clientzoom", withTokens<&ChildSession::clientZoom> },
        { "clientvisiblearea", withTokens<&ChildSession::setClientVisibleArea> },
        { "outlinestate", withTokens<&ChildSession::outlineState> },
        { "reportmousepointer", withTokens<&ChildSession::reportMousePointer> },
        { "selectobjects", withTokens<&ChildSession::selectObjects> },
        { "setobjectpoints", withTokens<&ChildSession::setObjectPoints> },
        { "setobjectgluepoint", withTokens<&ChildSession::setObjectGluePoint> },
        { "insertobjectgluepoint", withTokens<&ChildSession::insertObjectGluePoint> },
        { "deleteobjectgluepoint", withTokens<&ChildSession::deleteObjectGluePoint> },
        { "setobjectgluepointwayout", withTokens<&ChildSession::setObjectGluePointWayOut> },
        { "setobjectgluepointdistance", withTokens<&ChildSession::setObjectGluePointDistance> },
        { "setobjectgluepointfrom", withTokens<&ChildSession::setObjectGluePointFrom> },
        { "setobjecttransform", withTokens<&ChildSession::setObjectTransform> },
        { "setobjectcontrolpoint", withTokens<&ChildSession::setObjectControlPoint> },
        { "setobjecthandle", withTokens<&ChildSession::setObjectHandle> },
        { "cropobject", withTokens<&ChildSession::cropObject> },
        { "downloadas", downloadAs },
        { "getchildid", withNothing<&ChildSession::getChildId> },
        { "gettextselection", withTokens<&ChildSession::getTextSelection> },
        { "getclipboard", withTokens<&ChildSession::getClipboard> },
        { "setclipboard", withTokens<&ChildSession::setClipboard> },
        { "paste", withMessage<&ChildSession::paste> },
        { "insertfile", withTokens<&ChildSession::insertFile> },
        { "insertfilelist", withMessage<&ChildSession::insertFileList> },
        { "slideimport", withTokens<&ChildSession::slideImportInsert> },
        { "slidelink", withTokens<&ChildSession::slideLink> },
        { "key", withTarget<&ChildSession::keyEvent, Target::Document> },
        { "textinput", withTokens<&ChildSession::extTextInputEvent> },
        { "windowkey", withTarget<&ChildSession::keyEvent, Target::Window> },
        { "mouse", withTarget<&ChildSession::mouseEvent, Target::Document> },
        { "windowmouse", withTarget<&ChildSession::mouseEvent, Target::Window> },
        { "windowgesture", withTokens<&ChildSession::gestureEvent> },
        { "uno", uno },
        { "selecttext", withTarget<&ChildSession::selectText, Target::Document> },
        { "windowselecttext", withTarget<&ChildSession::selectText, Target::Window> },
        { "selectgraphic", withTokens<&ChildSession::selectGraphic> },
        { "inplaceobjectarea", withTokens<&ChildSession::setInPlaceObjectArea> },
        { "resetselection", withTokens<&ChildSession::resetSelection> },
        { "saveas", withTokens<&ChildSession::saveAs> },
        { "exportas", withTokens<&ChildSession::exportAs> },
        { "useractive", [](ChildSession& session, const Command&) { session.setActive(true); return true; } },
        { "userinactive", userInactive },
        { "viewparked", viewParked },
        { "windowcommand", withTokens<&ChildSession::sendWindowCommand> },
        { "asksignaturestatus", withBuffer<&ChildSession::askSignatureStatus> },
        { "rendershapeselection", withTokens<&ChildSession::renderShapeSelection> },
        { "removetextcontext", withTokens<&ChildSession::removeTextContext> },
        { "textcursor", withTokens<&ChildSession::setTextCursor> },
        { "completefunction", withTokens<&ChildSession::completeFunction> },
        { "formfieldevent", withMessage<&ChildSession::formFieldEvent> },
        { "contentcontrolevent", withTokens<&ChildSession::contentControlEvent> },
        { "filepickerresult", withTokens<&ChildSession::filePickerResult> },
        { "traceeventrecording", traceEventRecording },
        { "sallogoverride", salLogOverride },
        { "allowlinkupdate",
          [](ChildSession& session, const Command&)
          {
              office(session).setOfficeOption("allowlinkupdate", "");
              return true;
          } },
        { "setviewreadonly", setViewReadOnly },
        { "rendersearchresult", withMessage<&ChildSession::renderSearchResult> },
        { "a11ystate",
          [](ChildSession& session, const Command& cmd)
          { return session.setAccessibilityState(cmd.tokens.equals(1, "true")); } },
        { "firsttilesent", withNothing<&ChildSession::notifyFirstTileSent> },
        { "geta11yfocusedparagraph", withNothing<&ChildSession::getA11yFocusedParagraph> },
        { "geta11ycaretposition", withNothing<&ChildSession::getA11yCaretPosition> },
        { "seta11ycaretincell", withTokens<&ChildSession::setA11yCaretInCell> },
        { "toggletiledumping",
          [](ChildSession& session, const Command& cmd)
          {
              // Anything but the exact word "true" switches the dumping off.
              session.isDumpingTiles = cmd.tokens.equals(1, "true");
              return true;
          } },
        { "exportslides", withTokens<&ChildSession::exportSlides> },
        { "getpresentationinfo", withNothing<&ChildSession::getPresentationInfo> },
        { "executescript", withMessage<&ChildSession::executeScript> },
        { "proxyreturn", withBuffer<&ChildSession::proxyReturn> },
        { "getslidesections", withNothing<&ChildSession::getSlideSections> },
    };
    return table;
}

// Matches parts of the keyword, so "tilecombine", "firsttilesent", "asksignaturestatus" and
// "a11ystate" do not count either. A new keyword containing "tile", "status" or "state" is left
// out of the activity time too.
bool countsAsActivity(std::string_view keyword)
{
    return !contains(keyword, "tile") && !contains(keyword, "status") && !contains(keyword, "state") &&
           keyword != "userinactive";
}
} // namespace

// Splits the message, then tries the keyword in a fixed order: "load", the commands allowed early,
// the load check, the part and window commands, then "save" and the rest. The first match ends the
// dispatch, and the handler's result becomes the return value.
bool ChildSession::_handleInput(const char* buffer, int length)
{
    // A null buffer or a length of zero or less is treated as an empty message, so the code below
    // never reads from it.
    const std::size_t size = buffer && length > 0 ? static_cast<std::size_t>(length) : 0;
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace(getLogPrefix(), "handling [", Protocol::abbreviateMessage(buffer, size), "]");

    const void* newline = size ? std::memchr(buffer, '\n', size) : nullptr;
    // Without a newline the whole message is the first line; with "paste x\ndata" the line is the
    // 7 characters before the newline.
    const std::size_t lineSize = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - buffer) : size;
    Command cmd{ buffer, length, std::string(buffer ? buffer : "", lineSize),
                 StringVector::tokenize(buffer, lineSize) };
    const std::string keyword = cmd.tokens[0];

    // Done before the checks, so a command that is later refused still counts as activity.
    if (countsAsActivity(keyword))
        updateLastActivityTime();

    // The missed events go out before the command is dispatched. The keyword then continues to its
    // own handler, which sets the session active once more, harmlessly.
    if (keyword == "useractive" && loadedDocument(*this))
        replayMissedEvents();

    if (keyword == "load")
        return handleLoad(cmd.tokens);

    if (const auto it = beforeLoadHandlers().find(keyword); it != beforeLoadHandlers().end())
        return it->second(*this, cmd);

    // Everything below this point may assume a loaded document. Moving a table lookup above this
    // check removes that protection from its handlers.
    if (!isDocLoaded)
    {
        sendTextFrameAndLogError("error: cmd=" + keyword + " kind=nodocloaded");
        return false;
    }

    if (const auto it = partAndWindowHandlers().find(keyword); it != partAndWindowHandlers().end())
        return it->second(*this, cmd);

    // The zone is given a pointer into this string, so the string is declared first and is
    // destroyed after the zone.
    const std::string zoneName = "ChildSession::_handleInput:" + keyword;
    const ProfileZone zone(zoneName.c_str());
    // Comes before the handlers, so that a handler which uses the input sequence sees this
    // message's value; "save" and unknown keywords pass here too.
    updateInputSequence(cmd.tokens);

    if (keyword == "save")
        return handleSave(cmd.tokens);
    if (const auto it = commandHandlers().find(keyword); it != commandHandlers().end())
        return it->second(*this, cmd);
    // An unknown keyword is accepted without an error line or a log entry.
    return true;
}

bool ChildSession::handleLoad(const StringVector& tokens)
{
    // A second load is refused before the core is touched, so the loaded document and its flag
    // stay as they are.
    if (isDocLoaded)
    {
        sendTextFrameAndLogError("error: cmd=load kind=docalreadyloaded");
        return false;
    }

    {
        // The inner block ends this guard before the return, which brings input and watchdog back
        // as soon as the load is over.
        const LongCoreCall longCall(getProtocol());
        // A failed load leaves the flag false, so later commands are still refused and the client
        // may send "load" again.
        isDocLoaded = loadDocument(tokens);
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace(getLogPrefix(), "isDocLoaded state after loadDocument: ", isDocLoaded);
    }
    return isDocLoaded;
}

// Rewrites the message as a UNO command and calls unoCommand directly, past the "uno" handler that
// refuses saves: "save background=true a b" becomes "uno .uno:Save a b".
bool ChildSession::handleSave(const StringVector& tokens)
{
    // Token 1 (the background flag) is the server's; the core gets the rest.
    const StringVector command = StringVector::tokenize("uno .uno:Save " + tokens.join(' ', 2, -1));
    const LongCoreCall longCall(getProtocol());
    return unoCommand(command);
}

// Brings a returning client up to date in a fixed order: view information, current part, tiles,
// view events, latest events by type, state changes, and last the events kept as a sequence.
void ChildSession::replayMissedEvents()
{
    if (Log::isLevelEnabled(Log::Level::Debug))
        Log::debug(getLogPrefix(), "Handling message after inactivity of ",
                   static_cast<long long>(getInactivityMS()));

    // Precedes the callbacks below, which are meant for an active session.
    setActive(true);

    const std::shared_ptr<TOKitDocument> doc = getDocManager()->getQVKitDocument();
    // The views share one document, so this one is made current before the part and the mode are
    // read.
    doc->switchToView(viewId);

    // Text documents skip the part queries and keep part 0 and mode 0, which the tile message
    // below still needs.
    const bool isText = doc->documentType() == TOKIT_DOCTYPE_TEXT;
    std::string curPart = "0";
    int mode = 0;
    if (!isText)
    {
        curPart = doc->currentPart();
        mode = doc->editMode();
    }

    document(*this).notifyViewInfo();

    if (!isText)
    {
        // Sent ahead of the replayed events, so the client knows its part before it gets tile
        // invalidations that name one.
        sendTextFrame("curpart: part=" + curPart);
        sendTextFrame("setpart: part=" + curPart);
    }

    // Takes the stored events out and leaves an empty store behind. The loops then walk a local
    // copy, which a callback that stores new events cannot disturb.
    const MissedEvents missed = std::exchange(missedEvents, MissedEvents());
    const bool trace = Log::isLevelEnabled(Log::Level::Trace);

    // One flag stands for any number of missed invalidations, so a single very large area is sent:
    // for part 2 in mode 0 the payload is "0, 0, 1000000000, 1000000000, 2, 0".
    if (missed.tilesInvalidated)
        qvKitCallback(KIT_CALLBACK_INVALIDATE_TILES,
                      "0, 0, 1000000000, 1000000000, " + curPart + ", " + std::to_string(mode));

    // Grouped by view and then by type; the event itself is a pair of callback type and payload,
    // and the map key is used only for grouping.
    for (const auto& [view, events] : missed.viewEvents)
        for (const auto& [type, event] : events)
        {
            if (trace)
                Log::trace(getLogPrefix(), "Replaying missed view event: ", view, ' ',
                           callbackTypeName(event.first), ": ", event.second);
            qvKitCallback(static_cast<TOKitCallbackType>(event.first), event.second);
        }

    // One entry per type, so the client gets a single event of each kind however long it was away.
    for (const auto& [type, event] : missed.eventsByType)
    {
        if (trace)
            Log::trace(getLogPrefix(), "Replaying missed event: ", callbackTypeName(event.first), ": ", event.second);
        qvKitCallback(static_cast<TOKitCallbackType>(event.first), event.second);
    }

    // Keyed by state name, and the stored text is passed on as the complete payload.
    for (const auto& [name, state] : missed.stateChanges)
    {
        if (trace)
            Log::trace(getLogPrefix(), "Replaying missed state-change: ", state);
        qvKitCallback(KIT_CALLBACK_STATE_CHANGED, state);
    }

    // These are replayed one by one in the order they are stored in, for events where a single
    // entry per type would not be enough.
    for (const auto& [type, payload] : missed.events)
    {
        if (trace)
            Log::trace(getLogPrefix(), "Replaying missed event (part of sequence): ", callbackTypeName(type), ": ",
                       payload);
        qvKitCallback(static_cast<TOKitCallbackType>(type), payload);
    }

    // The store was already emptied by the exchange above; this second clearing covers what may
    // have been added during the replay.
    clearMissedEvents();
    Log::trace(getLogPrefix(), "Finished replaying messages.");
}
