// The core callback relay of ChildSession: each callback of the view becomes
// its client message, or is recorded while the session is inactive.

#include <array>
#include <climits>
#include <stdexcept>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"
#include "kit/DocumentStatus.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKitCallbackNames.hpp"
#include "kit/WireId.hpp"

namespace
{
/// The message prefix of every callback that is forwarded with its payload
/// unchanged; null for the types handled otherwise.
const char* forwardPrefix(int type)
{
    // The position in the table is the numeric callback type, so each entry must stay at its
    // index: one entry inserted or removed shifts the prefix of every later type. A null also
    // marks types that the switch in qvKitCallback() handles.
    static constexpr std::array<const char*, 80> Prefixes = {
        nullptr, nullptr, "textselection: ", "textselectionstart: ", "textselectionend: ", // 0-4
        "cursorvisible: ", "graphicselection: ", "hyperlinkclicked: ", nullptr, nullptr, // 5-9
        nullptr, nullptr, "searchnotfound: ", nullptr, nullptr, // 10-14
        "searchresultselection: ", nullptr, nullptr, "mousepointer: ", "cellformula: ", // 15-19
        nullptr, nullptr, nullptr, "contextmenu: ", nullptr, // 20-24
        "textviewselection: ", nullptr, "graphicviewselection: ", "viewcursorvisible: ", "viewlock: ", // 25-29
        "redlinetablechanged: ", "redlinetablemodified: ", nullptr, "invalidateheader: ", "celladdress: ", // 30-34
        "hrulerupdate: ", "window: ", "validitylistbutton: ", nullptr, "context: ", // 35-39
        "signaturestatus: ", nullptr, "cellselectionarea: ", "cellautofillarea: ", "tableselected: ", // 40-44
        "referencemarks: ", "jsdialog: ", "calcfunctionlist: ", "tabstoplistupdate: ", "formfieldbutton: ", // 45-49
        "invalidatesheetgeometry: ", "validityinputhelp: ", "documentbackgroundcolor: ", nullptr, nullptr, // 50-54
        "contentcontrol: ", "printranges: ", nullptr, "mediashape: ", nullptr, // 55-59
        nullptr, "applicationbackgroundcolor: ", "a11yfocuschanged: ", "a11ycaretchanged: ", // 60-63
        "a11ytextselectionchanged: ", "colorpalettes: ", nullptr, "a11yfocusedcellchanged: ", // 64-67
        "a11yeditinginselectionstate: ", "a11yselectionchanged: ", "corelog: ", "tooltip: ", // 68-71
        "graphicinnertextarea: ", "vrulerupdate: ", "shapedragpreview: ", nullptr, nullptr, nullptr, // 72-77
        "redlinerecordingforallviews: ", nullptr // 78-79
    };
    // A type below 0 or from 80 upwards gets null like a gap in the table, so an unknown value
    // never reads outside the array.
    return type >= 0 && type < static_cast<int>(Prefixes.size()) ? Prefixes[type] : nullptr;
}

/// The payload as log lines may show it.
std::string loggedPayload(int type, const std::string& payload)
{
    // For password callbacks the whole payload is withheld; other payloads pass through
    // redactSecrets() instead.
    if (isPasswordCallback(type))
        return "<redacted>";
    return Protocol::redactSecrets(payload);
}

/// The "invalidatetiles:" body for a tile rectangle "x, y, w, h, part[, mode]".
std::string rectangleInvalidation(const StringVector& tokens, const std::string& part)
{
    // Only a number too large for an int reaches the catch below. A token that is not a number
    // raises std::invalid_argument, which goes on to the caller.
    try
    {
        const int x = std::stoi(tokens[0]);
        const int y = std::stoi(tokens[1]);
        const int width = std::stoi(tokens[2]);
        const int height = std::stoi(tokens[3]);
        // The mode is optional and 0 when absent. For "0, 0, 3840, 1920, 2, 1" in a presentation
        // the result is "part=2 mode=1 x=0 y=0 width=3840 height=1920"; std::stoi skips the blanks
        // after the commas.
        const int mode = tokens.size() == 6 ? std::stoi(tokens[5]) : 0;
        return "part=" + part + " mode=" + std::to_string(mode) + " x=" + std::to_string(x) + " y="
               + std::to_string(y) + " width=" + std::to_string(width) + " height=" + std::to_string(height);
    }
    catch (const std::out_of_range&)
    {
        // Beyond what a rectangle can hold: invalidate the whole document.
        return "part=0 mode=0 x=0 y=0 width=" + std::to_string(INT_MAX) + " height=" + std::to_string(INT_MAX);
    }
}
} // namespace

// A callback passes three stages: a closing or disconnected session drops it, an inactive one
// records it and lets a few kinds through, and an active one relays it. Relaying tries the switch
// first, for kinds that need work of their own, and then the prefix table.
void ChildSession::qvKitCallback(TOKitCallbackType type, const std::string& payload)
{
    const int kind = static_cast<int>(type);
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace(getLogPrefix(), "ChildSession::qvKitCallback: ", callbackTypeName(kind), " [",
                   loggedPayload(kind, payload), "]");

    if (isCloseFrame())
    {
        Log::trace(getLogPrefix(), "Skipping callback [", callbackTypeName(kind), "] on closing session ", getName());
        return;
    }
    if (isDisconnected())
    {
        Log::trace(getLogPrefix(), "Skipping callback [", callbackTypeName(kind), "] on disconnected session ",
                   getName());
        return;
    }

    if (!isActive())
    {
        // Recording comes before the exceptions below, so a modified state is both recorded and
        // relayed while the session is inactive.
        recordEventForReplay(kind, payload);
        // The result of a save is passed on at once even to an inactive client; results of other
        // commands are not, unless their payload mentions the modified state.
        if (type == KIT_CALLBACK_UNO_COMMAND_RESULT && payload.find(".uno:Save") != std::string::npos)
        {
            relayCommandResult(payload);
            return;
        }
        // An export of this view is answered whenever it ends, so that none
        // stays pending and the next one keeps its own name.
        if (type == KIT_CALLBACK_EXPORT_FILE)
        {
            relayExportFile(payload);
            return;
        }
        // The modified state reaches an inactive client at once.
        if (payload.find(".uno:ModifiedStatus") == std::string::npos)
        {
            Log::trace(getLogPrefix(), "Skipping callback [", callbackTypeName(kind), "] on inactive session ",
                       getName());
            return;
        }
    }

    // Cases that are fully handled return. Only the default breaks out, which leads to the prefix
    // table after the switch.
    switch (type)
    {
        case KIT_CALLBACK_INVALIDATE_TILES:
            relayInvalidateTiles(payload);
            return;
        case KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR:
            // Only this view's own visible cursor counts as activity. The view cursor cases below
            // update the position but leave the activity window alone.
            noteCursorActivity();
            updateCursorPositionFromJSON(payload);
            sendTextFrame("invalidatecursor: " + addInputSequenceToJSON(payload));
            return;
        case KIT_CALLBACK_STATE_CHANGED:
            relayStateChanged(payload);
            return;
        case KIT_CALLBACK_STATUS_INDICATOR_START:
            // The text ends up inside a JSON string, so quotes and backslashes in it must be
            // escaped or the frame would not parse.
            sendProgressFrame("start", "\"text\": \"" + JsonUtil::escapeJSONString(payload) + '"');
            return;
        case KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE:
            // The value is inserted without quotes or escaping, so the payload must already be a
            // valid JSON value, such as 42.
            sendProgressFrame("setvalue", "\"value\": " + payload);
            return;
        case KIT_CALLBACK_STATUS_INDICATOR_FINISH:
            sendProgressFrame("finish");
            return;
        case KIT_CALLBACK_DOCUMENT_SIZE_CHANGED:
            // The payload is not forwarded; getStatus() is called in its place.
            getStatus();
            return;
        case KIT_CALLBACK_SET_PART:
            relaySetPart(payload);
            return;
        case KIT_CALLBACK_UNO_COMMAND_RESULT:
            relayCommandResult(payload);
            return;
        case KIT_CALLBACK_CELL_CURSOR:
            // This payload is read by updateCursorPosition(), while the view cursor kinds below
            // carry JSON and use the other method. The position is updated before the client hears
            // of the change.
            updateCursorPosition(payload);
            forwardCallback("cellcursor: ", payload);
            return;
        case KIT_CALLBACK_ERROR:
            relayError(payload);
            return;
        case KIT_CALLBACK_INVALIDATE_VIEW_CURSOR:
            updateCursorPositionFromJSON(payload);
            forwardCallback("invalidateviewcursor: ", payload);
            return;
        case KIT_CALLBACK_CELL_VIEW_CURSOR:
            updateCursorPositionFromJSON(payload);
            forwardCallback("cellviewcursor: ", payload);
            return;
        case KIT_CALLBACK_COMMENT:
            forwardCallback("comment: ", payload);
            getStatus();
            return;
        case KIT_CALLBACK_CLIPBOARD_CHANGED:
            relayClipboardChanged(payload);
            return;
        case KIT_CALLBACK_EXPORT_FILE:
            relayExportFile(payload);
            return;
        case KIT_CALLBACK_PRESENTATION_INFO:
            // The payload is ignored, here and for the slide links: the callback serves only as
            // the signal to produce the data afresh.
            getPresentationInfo();
            return;
        case KIT_CALLBACK_SLIDE_LINKS_CHANGED:
            sendSlideLinks();
            return;
        // Handled by the document's callbacks, or of no use to the client.
        case KIT_CALLBACK_DOCUMENT_PASSWORD:
        // These kinds are listed so that they end here quietly; without their cases they would
        // reach the table, and those without a prefix would be logged as unknown.
        case KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY:
        case KIT_CALLBACK_PROFILE_FRAME:
        case KIT_COMMAND_BLOCKED:
        case KIT_CALLBACK_FONTS_MISSING:
        case KIT_CALLBACK_DOCUMENT_PASSWORD_RESET:
        case KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA:
        case KIT_CALLBACK_USER_SETTINGS_PERSISTED:
            return;
        default:
            break;
    }

    if (const char* prefix = forwardPrefix(kind))
        forwardCallback(prefix, payload);
    else if (Log::isLevelEnabled(Log::Level::Error))
        Log::error(getLogPrefix(), "Unknown callback event (", callbackTypeName(kind), "): ", loggedPayload(kind, payload));
}

// All the stores that recordEventForReplay() fills are emptied together. A store added there has
// to be cleared here too, or its old entries would remain beside newly recorded ones.
void ChildSession::clearMissedEvents()
{
    missedEvents.tilesInvalidated = false;
    missedEvents.stateChanges.clear();
    missedEvents.viewEvents.clear();
    missedEvents.eventsByType.clear();
    missedEvents.events.clear();
}

// Callers use the result without testing for a missing document manager, because this throws in
// that case. After a successful call docManager is therefore known to be set.
std::shared_ptr<TOKitDocument> ChildSession::relayDocument() const
{
    if (!docManager)
        throw std::runtime_error("Session " + getId() + " has no document.");
    return docManager->getQVKitDocument();
}

bool ChildSession::forwardCallback(const char* prefix, const std::string& payload)
{
    return sendTextFrame(prefix + payload);
}

void ChildSession::relayInvalidateTiles(const std::string& payload)
{
    // An empty payload gives no tokens, so it falls through to the last branch and is sent as a
    // bare "invalidatetiles: " with the wire id.
    const StringVector tokens = payload.empty() ? StringVector() : StringVector::tokenize(payload, ',');
    const std::string wid = " wid=" + std::to_string(getCurrentWireId(false));
    // Text documents always report part 0, whatever the payload says; for other types the blanks
    // around the token are removed.
    const auto partOf = [this](const std::string& token) { return docType == "text" ? "0" : Util::trimmed(token); };

    // "EMPTY" stands in place of a rectangle and may be followed by a part and a mode. In a
    // spreadsheet "EMPTY,3" becomes "invalidatetiles: EMPTY, 3, 0" plus the wire id, since a
    // missing mode counts as 0.
    if ((tokens.size() == 2 || tokens.size() == 3) && tokens[0] == "EMPTY")
    {
        int mode = 0;
        if (tokens.size() == 3)
            Util::parseInteger(tokens[2], mode);
        sendTextFrame("invalidatetiles: EMPTY, " + partOf(tokens[1]) + ", " + std::to_string(mode) + wid);
    }
    else if (tokens.size() == 5 || tokens.size() == 6)
        sendTextFrame("invalidatetiles: " + rectangleInvalidation(tokens, partOf(tokens[4])) + wid);
    else
        sendTextFrame("invalidatetiles: " + payload + wid);
}

void ChildSession::relayStateChanged(const std::string& payload)
{
    // These four payloads are compared in full, and the client gets a fresh document status
    // instead of the state change. A payload that merely contains one of the names goes on to the
    // tests below.
    if (payload == ".uno:NotesMode=true" || payload == ".uno:NotesMode=false"
        || payload == ".uno:RedlineRenderMode=true" || payload == ".uno:RedlineRenderMode=false")
    {
        sendTextFrame("statusupdate: " + getDocumentStatus(*documentInView(), false));
    }
    else if (payload.find(".uno:ModifiedStatus") != std::string::npos)
    {
        // A true result means that the document manager has dealt with the change, so it is not
        // forwarded from here. Without a document manager it is forwarded.
        if (docManager && docManager->trackDocModifiedState(payload))
        {
            Log::trace(getLogPrefix(), "Ignoring ", payload, " after tracking modified state");
            return;
        }
        Log::trace(getLogPrefix(), "Forwarding ", payload, " after tracking modified state");
        forwardCallback("statechanged: ", payload);
    }
    else if (payload.find(".uno:CurrentPageResize") != std::string::npos)
        getPartStatus();
    else if (payload.find(".uno:PageZoomChange") != std::string::npos)
        sendTextFrame("changepagezoom:" + Protocol::getTokenDigits(payload));
    else
        forwardCallback("statechanged: ", payload);
}

void ChildSession::relaySetPart(const std::string& payload)
{
    // The part is remembered and announced to other code only when the document is not a text and
    // the payload is not empty; the client message is sent in every case. relayDocument() throws
    // without a document manager, which is why docManager needs no test inside.
    if (relayDocument()->documentType() != TOKIT_DOCTYPE_TEXT && !payload.empty())
    {
        partId = payload;
        docManager->notifyViewPart(viewId, partId);
    }
    forwardCallback("setpart: part=", payload);
}

void ChildSession::relayCommandResult(const std::string& payload)
{
    const Poco::JSON::Object::Ptr object = JsonUtil::parseObject(payload);
    // Every result but that of the structure transformation goes to the client unchanged,
    // including results that name no command.
    if (!object->has("commandName")
        || object->get("commandName").convert<std::string>() != ".uno:TransformDocumentStructure")
    {
        forwardCallback("unocommandresult: ", payload);
        return;
    }

    // The reply body is the "value" of a result whose type is "string". When there is none, or it
    // is empty, a success object takes its place:
    // {"commandName":".uno:TransformDocumentStructure","success":true} is answered with
    // {"success":true}. A missing "success" counts as false.
    std::string text;
    const Poco::JSON::Object::Ptr result = object->getObject("result");
    if (result)
    {
        std::string resultType;
        if (JsonUtil::findJSONValue(result, "type", resultType) && resultType == "string")
            JsonUtil::findJSONValue(result, "value", text);
    }
    if (text.empty())
    {
        const bool success = object->has("success") && object->get("success").toString() == "true";
        text = success ? "{\"success\":true}" : "{\"success\":false}";
    }
    forwardCallback("transformeddocumentstructure: ", text);
}

void ChildSession::relayError(const std::string& payload)
{
    if (Log::isLevelEnabled(Log::Level::Error))
        Log::error(getLogPrefix(), "CALLBACK_ERROR: ", Protocol::redactSecrets(payload));

    const Poco::JSON::Object::Ptr object = JsonUtil::parseObject(payload);
    // The message may be absent or null and then counts as empty. The kind, cmd and code below are
    // read without such a test, so the payload must contain them.
    const std::string detail
        = object->has("message") && !object->isNull("message") ? object->get("message").convert<std::string>() : "";
    const std::string kind = object->get("kind").convert<std::string>();
    const std::string cmd = object->get("cmd").convert<std::string>();
    const std::string code = object->get("code").convert<std::string>();
    sendTextFrameAndLogError(Protocol::makeErrorMessage(cmd, kind, detail) + " code=" + code);
}

void ChildSession::relayClipboardChanged(const std::string& payload)
{
    // Only the change that a copy or cut of this view caused goes to the client.
    if (!copyingToClipboard)
        return;
    // The flag serves one change only. It is cleared before anything is sent, so later clipboard
    // changes are ignored until it is set again.
    copyingToClipboard = false;

    if (!payload.empty())
        forwardCallback("clipboardchanged: ", payload);
    else
        getTextSelectionAs("");
}

// "PENDING" opens an export and leaves the queue alone. Any other payload ends one: "ABORT",
// "ERROR" and "DONE" are status words, and anything else is taken as the URL of the written file.
void ChildSession::relayExportFile(const std::string& payload)
{
    if (payload == "PENDING")
    {
        sendTextFrame("blockui: ");
        sendProgressFrame("start", std::string(), "exporting");
        return;
    }

    // Each end answers the oldest export asked, menu exports included, so that
    // a file is only ever offered under the name of the request it was written for.
    std::string target;
    // The entry is removed before the payload is examined, so a cancelled or failed export uses up
    // its name as well. With "a.pdf" and "b.pdf" queued, "ABORT" drops "a.pdf" and the next file
    // is offered as "b.pdf". Removing it only on success would give that file the name "a.pdf".
    if (!pendingExports.empty())
    {
        target = std::move(pendingExports.front());
        pendingExports.pop_front();
    }
    if (payload == "ABORT")
    {
        sendProgressFrame("finish", std::string(), "exporting");
        return;
    }

    sendTextFrame("unblockui: ");
    sendProgressFrame("finish", std::string(), "exporting");
    // The target is empty when nothing was queued or the queued name was empty; the file is then
    // offered by URL alone as "exportfile:", without a name.
    if (payload == "ERROR")
        sendTextFrameAndLogError("error: cmd=exportas kind=saveasfailed");
    else if (payload == "DONE")
        return;
    else if (target.empty())
        sendTextFrame("exportfile: url=" + payload);
    else
        sendTextFrame("exportas: url=" + payload + " filename=" + target);
}
