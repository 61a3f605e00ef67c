/*
 * Carries a session's traffic and load properties between its protocol handler and the subclass.
 * Incoming messages pass through handleMessage, which contains exceptions, while outgoing frames
 * go to the protocol handler and report whether it took all of their bytes. disconnect lets one
 * shutdown through, and shutdown sends the closing text before it asks the handler to close. The
 * remaining functions interpret load options, copy signature data and derive whether the session
 * may edit.
 */
#include "net/Session.hpp"

#include <exception>

#include <Poco/Exception.h>

#include "common/Anonymizer.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"

namespace
{
// Maps negative lengths to 0, because a direct cast of -1 would give the largest size_t value.
std::size_t sizeOf(int length) { return length > 0 ? static_cast<std::size_t>(length) : 0; }

std::string abbreviated(const char* buffer, int length) { return Protocol::abbreviateMessage(buffer, sizeOf(length)); }

const char* setOrEmpty(const std::string& secret) { return secret.empty() ? "" : "<set>"; }
} // namespace

// The write flags start as the opposite of readOnly but are separate fields that later change on
// their own. _lastActivityTime copies _startTime, so both begin equal.
Session::Session(const std::shared_ptr<ProtocolHandlerInterface>& protocol, const std::string& name,
                 const std::string& id, bool readOnly)
    : MessageHandlerInterface(protocol)
    , _id(id)
    , _name(name)
    , _startTime(std::chrono::steady_clock::now())
    , _lastActivityTime(_startTime)
    , _isReadOnly(readOnly)
    , _writePermission(!readOnly)
    , _isWritable(!readOnly)
{
}

Session::~Session() = default;

bool Session::sendTextFrame(const char* buffer, const int length)
{
    // The local shared pointer keeps the handler alive for the whole call even if dispose clears
    // the member meanwhile.
    const std::shared_ptr<ProtocolHandlerInterface> handler = getProtocol();
    if (!handler)
    {
        Log::trace(_name, ": ERR - missing protocol ", _name, ": Send: [", abbreviated(buffer, length), "]");
        return false;
    }

    Log::trace(_name, ": Send: [", abbreviated(buffer, length), "]");
    const int result = handler->sendTextMessage(buffer, sizeOf(length), false);
    // A negative result is a failure whatever the length. With length 5, a result of 5 gives true
    // and 4 gives false; an empty frame succeeds with result 0.
    return result >= 0 && result >= length;
}

bool Session::sendBinaryFrame(const char* buffer, int length)
{
    const std::shared_ptr<ProtocolHandlerInterface> handler = getProtocol();
    if (!handler)
    {
        Log::trace(_name, ": ERR - missing protocol ", _name, ": Send: ", length, " binary bytes");
        return false;
    }

    Log::trace(_name, ": Send: ", length, " binary bytes");
    const int result = handler->sendBinaryMessage(buffer, sizeOf(length), false);
    return result >= 0 && result >= length;
}

bool Session::sendTextFrameAndLogError(const std::string& message, const Log::SourceLocationGetter& caller)
{
    // Redaction applies to the log line only; the client receives the message unchanged.
    Log::logFrom(Log::Level::Error, caller, _name, ": ", Protocol::redactSecrets(message));
    return sendTextFrame(message.data(), static_cast<int>(message.size()));
}

void Session::handleMessage(const std::vector<char>& data)
{
    if (data.empty())
        return;

    try
    {
        // The subclass's return value is not used here.
        _handleInput(data.data(), static_cast<int>(data.size()));
    }
    catch (const Poco::Exception& exc)
    {
        // Poco::Exception derives from std::exception, so this handler has to come first for
        // displayText and the nested cause to reach the log.
        const Poco::Exception* nested = exc.nested();
        Log::error(_name, ": Exception while handling [", Protocol::abbreviateMessage(data.data(), data.size()),
                   "] in ", _name, ": ", exc.displayText(),
                   nested ? " (" + nested->displayText() + ")" : std::string());
    }
    catch (const std::exception& exc)
    {
        Log::error(_name, ": Exception while handling [", Protocol::abbreviateMessage(data.data(), data.size()),
                   "]: ", exc.what());
    }
}

void Session::disconnect()
{
    // exchange returns the previous value, so of several callers just the one that finds false
    // goes on to shut down.
    if (!_disconnected.exchange(true))
        shutdown();
}

void Session::shutdown(bool goingAway, const std::string& reason)
{
    Log::trace(_name, ": Shutting down WS [", _name, "] ", goingAway ? "going" : "normal", " and reason [", reason,
               "]");

    if (const std::shared_ptr<ProtocolHandlerInterface> handler = getProtocol())
    {
        const std::string close = "close: " + reason;
        // Sent before the handler's shutdown so that the closing text goes ahead of the close
        // itself.
        handler->sendTextMessage(close.data(), close.size(), false);
        handler->shutdown(goingAway, reason);
    }
}

void Session::getIOStats(uint64_t& sent, uint64_t& recv)
{
    const std::shared_ptr<ProtocolHandlerInterface> handler = getProtocol();
    if (!handler)
    {
        Log::trace(_name, ": ERR - missing protocol ", _name, ": Get IO stats.");
        // Without a handler both counters are still written, so the caller reads zeros and not its
        // old values.
        sent = 0;
        recv = 0;
        return;
    }

    handler->getIOStats(sent, recv);
}

bool Session::applyBrowserLoadOption(const std::string& name, std::string&& value, std::string& part)
{
    // The document is the one the session was admitted for: a page's own "url=" names
    // nothing else (an empty one would leave the session without its document).
    if (name == "url")
        return true;
    if (name == "part")
    {
        // A malformed part leaves the caller's part as it was, yet the key counts as recognised
        // and the function still returns true.
        if (Util::isNumericOrGuid(value))
            part = std::move(value);
        else
            Log::warn(_name, ": Ignoring load option with a malformed part [", value, "]");
    }
    else if (name == "lang")
        setLang(value);
    else if (name == "password")
    {
        _docPwd = std::move(value);
        // Set even for an empty value, which keeps an empty password distinct from none supplied.
        _haveDocPwd = true;
    }
    else if (name == "timezone")
        _timezone = std::move(value);
    else if (name == "deviceFormFactor")
        _deviceFormFactor = std::move(value);
    else if (name == "spellOnline")
        _spellOnline = std::move(value);
    else if (name == "formattingMarks")
        _formattingMarks = std::move(value);
    else if (name == "darkTheme")
        _darkTheme = std::move(value);
    else if (name == "focusRingColor")
        _focusRingColor = std::move(value);
    else if (name == "darkBackground")
        _darkBackground = std::move(value);
    else if (name == "batch")
        _batch = std::move(value);
    else if (name == "clientvisiblearea")
        _clientvisiblearea = std::move(value);
    else if (name == "accessibilityState")
        _accessibilityState = value == "true";
    else
        return false;

    return true;
}

void Session::setLang(const std::string& lang) { _lang = lang == "en" ? "en-US" : lang; }

void Session::overrideSpellOnlineForReadOnly()
{
    // Overwrites what the browser asked for, so call it after the load options are applied; a
    // later "spellOnline" would replace it again.
    if (_isReadOnly)
        _spellOnline = "false";
}

// For "text:true,spreadsheet:false" and docType "spreadsheet", the first piece ends at the comma
// at index 9 and does not match; the second starts at 10, has its colon at 11 and yields "false".
std::string Session::getDocTypeOption(const std::string& value, const std::string& docType)
{
    if (value.find(':') == std::string::npos)
        return value;

    std::size_t start = 0;
    // The last piece sets end to the size, so start becomes size + 1 and the loop ends. A trailing
    // comma gives one more, empty piece, which has no colon and is skipped.
    while (start <= value.size())
    {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        const std::string piece = value.substr(start, end - start);
        const std::size_t colon = piece.find(':');
        // The whole text before the first colon must equal docType; later colons belong to the
        // returned value.
        if (colon != std::string::npos && piece.compare(0, colon, docType) == 0)
            return piece.substr(colon + 1);
        start = end + 1;
    }

    // A typed option without an entry for this document type yields an empty string.
    return std::string();
}

void Session::setSignToUserPrivateConfig(const std::string& component, const Poco::JSON::Object::Ptr& signatureData,
                                         Poco::JSON::Object::Ptr& userPrivateConfig)
{
    // Thrown outside the try block, so a null object reaches the caller, whereas a failed
    // conversion below is only logged.
    if (signatureData.isNull() || userPrivateConfig.isNull())
        throw Poco::NullPointerException();

    if (!signatureData->has(component))
    {
        Log::trace(_name, ": signatureconfig: Component ", component, " not found in signature data");
        return;
    }

    try
    {
        std::string text = signatureData->get(component).convert<std::string>();
        Log::trace(_name, ": signatureconfig: Processing component '", component, "' with length ", text.size());
        // Turns the two characters backslash and n into one line feed. The target is written only
        // afterwards, so a failed conversion leaves it unchanged.
        text = Util::replaceAll(text, "\\n", "\n");
        userPrivateConfig->set(component, text);
        Log::info(_name, ": signatureconfig: Successfully added ", component);
    }
    catch (const std::exception& exc)
    {
        Log::error(_name, ": signatureconfig: Failed to process component '", component, "': ", exc.what());
    }
}

bool Session::isEditable() const
{
    // The password lock outranks the comment and redline permissions tested below.
    if (_isLockedByPassword)
        return false;
    return !_isReadOnly || _isAllowChangeComments || _isAllowManageRedlines;
}

void Session::dumpState(std::ostream& os)
{
    // Document URL and jailed path are printed in anonymized form.
    os << "\n\tid: " << _id << "\n\tname: " << _name << "\n\tdisconnected: " << _disconnected
       << "\n\tisActive: " << _isActive << "\n\tisCloseFrame: " << _isCloseFrame
       << "\n\twritePermission: " << _writePermission << "\n\tisWritable: " << _isWritable
       << "\n\tisReadOnly: " << _isReadOnly << "\n\tisAllowChangeComments: " << _isAllowChangeComments
       << "\n\tisAllowManageRedlines: " << _isAllowManageRedlines
       << "\n\tisLockedByPassword: " << _isLockedByPassword << "\n\tisEditable: " << isEditable()
       << "\n\tdocURL: " << FileUtil::anonymizeUrl(_docURL)
       << "\n\tjailedFilePath: " << FileUtil::anonymizeUrl(_jailedFilePath)
       << "\n\tdocPwd: " << setOrEmpty(_docPwd) << "\n\thaveDocPwd: " << _haveDocPwd
       << "\n\tisDocPwdProtected: " << _isDocPwdProtected
       << "\n\tuserId: " << _xauthorid << "\n\tuserName: " << _xauthor
       << "\n\tlang: " << _lang << "\n\ttimezone: " << _timezone
       << "\n\tzoteroAPIKey: " << setOrEmpty(_zoteroAPIKey)
       << "\n\taiProviderAPIKey: " << setOrEmpty(_aiProviderAPIKey)
       << "\n\taiImageProviderAPIKey: " << setOrEmpty(_aiImageProviderAPIKey)
       << "\n\tsignatureKey: " << setOrEmpty(_signatureKey) << '\n';
}
