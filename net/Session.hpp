/*
 * Gathers the properties of one document view and routes its messages. A subclass receives input
 * through _handleInput and answers with the frame calls, which go directly to the protocol
 * handler. The load properties are filled by applyBrowserLoadOption and by the setters, and have
 * no effect on each other unless a method says so. The permission flags come together in
 * isEditable. Closing normally starts at disconnect, whose atomic flag keeps a repeated call from
 * sending a second close.
 */
#pragma once
// Session: what a client view's two ends share -- the server's client session
// and the kit's session: identity and log name, the load request's properties,
// the protocol handler that carries the messages, frame sending, the entry for
// incoming messages and the orderly close. Abstract: each subclass supplies
// _handleInput. Owned through shared pointers; used on the thread that serves
// its socket (the broker's thread, or "qvkit_runloop" in the kit).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "common/Log.hpp"
#include "net/ProtocolHandler.hpp"

// Only the disconnected, active and close-frame flags are atomic. The strings, times and
// permission flags have no lock, so reading them from another thread while they are being set is a
// data race.
class Session : public MessageHandlerInterface
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// name is the log name ("ToClient-"/"ToMaster-" + id).
    Session(const std::shared_ptr<ProtocolHandlerInterface>& protocol, const std::string& name, const std::string& id,
            bool readOnly);
    ~Session() override;

    // The base keeps no queue, because its frame calls hand data to the protocol handler at once.
    // A subclass that queues messages has to override this together with writeQueuedMessages.
    bool hasQueuedMessages() const override { return false; }
    void writeQueuedMessages(std::size_t /*capacity*/) override {}
    /// Hands one message to _handleInput; exceptions cost only that message.
    void handleMessage(const std::vector<char>& data) override;
    // Does nothing by default; in particular it leaves the flag behind isDisconnected as it was.
    void onDisconnect() override {}
    /// One "name: value" line per field; secrets only as whether they are set.
    void dumpState(std::ostream& os) override;

    // Changes _isReadOnly alone. The write permission and writable flags keep their values, so a
    // caller that wants them to follow must set them too.
    virtual void setReadOnly(bool readOnly) { _isReadOnly = readOnly; }
    // False when there is no protocol handler or when it took fewer bytes than length.
    virtual bool sendBinaryFrame(const char* buffer, int length);
    virtual bool sendTextFrame(const char* buffer, const int length);
    /// Sends "close: " once and closes the connection; later calls do nothing.
    virtual void disconnect();

    // Forwards to the virtual overload, so a subclass's override also sees these calls. Overriding
    // only the pointer form hides this one by C++ name lookup unless the subclass adds a using
    // declaration.
    bool sendTextFrame(const std::string& text) { return sendTextFrame(text.data(), static_cast<int>(text.size())); }
    bool sendBinaryFrame(const std::string& data) { return sendBinaryFrame(data.data(), static_cast<int>(data.size())); }

    /// Logs message at error level on the caller's behalf, then sends it.
    bool sendTextFrameAndLogError(const std::string& message,
                                  const Log::SourceLocationGetter& caller = std::source_location::current());

    /// Sends "close: " + reason and asks the protocol handler to close.
    void shutdown(bool goingAway = false, const std::string& reason = std::string());

    // Initialise both counters before the call: a protocol handler may leave them untouched, as
    // SimpleSocketHandler does.
    void getIOStats(uint64_t& sent, uint64_t& recv);

    /// Applies one browser load key; false when name is none of them. A valid
    /// "part" value is moved into part.
    bool applyBrowserLoadOption(const std::string& name, std::string&& value, std::string& part);

    /// "en" is stored as "en-US".
    void setLang(const std::string& lang);
    // Stores "false" when the session is read-only at the time of the call and otherwise changes
    // nothing. A later setReadOnly does not repeat it.
    void overrideSpellOnlineForReadOnly();

    /// The part of a "type:value,..." option that applies to docType; a plain value applies to all.
    static std::string getDocTypeOption(const std::string& value, const std::string& docType);

    /// Copies component of signatureData into userPrivateConfig, turning "\\n" into line feeds.
    void setSignToUserPrivateConfig(const std::string& component, const Poco::JSON::Object::Ptr& signatureData,
                                    Poco::JSON::Object::Ptr& userPrivateConfig);

    /// Writes name + ": ", the start of every log line of this session.
    void logPrefix(std::ostream& os) const { os << _name << ": "; }
    std::string getLogPrefix() const { return _name + ": "; }

    const std::string& getId() const { return _id; }
    const std::string& getName() const { return _name; }

    // A read-only session with comment or redline permission counts as editable; with the password
    // lock set, the result is false in every case. The write permission and writable flags play no
    // part.
    bool isEditable() const;

    // Becomes true in Session::disconnect, before the close is sent. Calling shutdown directly
    // does not set it.
    bool isDisconnected() const { return _disconnected; }
    bool isActive() const { return _isActive; }
    void setActive(bool active) { _isActive = active; }
    bool isCloseFrame() const { return _isCloseFrame; }
    // Records the state only; it neither sends anything nor closes the connection.
    void setCloseFrame(bool closeFrame = true) { _isCloseFrame = closeFrame; }
    bool isReadOnly() const { return _isReadOnly; }

    TimePoint startTime() const { return _startTime; }
    // Equals startTime until the first update.
    TimePoint lastActivityTime() const { return _lastActivityTime; }
    // Not called by handleMessage or the frame calls here, so the code that counts something as
    // activity has to call it.
    void updateLastActivityTime() { _lastActivityTime = std::chrono::steady_clock::now(); }

    /// 0 at construction; 1 true, 2 other user, 3 no owner.
    int userPersistenceMode() const { return _userPersistenceMode; }
    void setUserPersistenceMode(int mode) { _userPersistenceMode = mode; }

    // The string getters return references into the session: they are valid only while it lives
    // and show a later set. Copy the value if it must outlast either.
    const std::string& docURL() const { return _docURL; }
    // The string setters take their argument by value and move it in, so a temporary is stored
    // without a copy.
    void setDocURL(std::string value) { _docURL = std::move(value); }
    const std::string& jailedFilePath() const { return _jailedFilePath; }
    void setJailedFilePath(std::string value) { _jailedFilePath = std::move(value); }
    const std::string& xjail() const { return _xjail; }
    void setXjail(std::string value) { _xjail = std::move(value); }
    const std::string& docPwd() const { return _docPwd; }
    // Does not touch haveDocPwd, whereas the "password" load option sets both. Follow it with
    // setHaveDocPwd when the password counts as supplied.
    void setDocPwd(std::string value) { _docPwd = std::move(value); }
    const std::string& userId() const { return _userId; }
    void setUserId(std::string value) { _userId = std::move(value); }
    const std::string& xauthorid() const { return _xauthorid; }
    void setXauthorid(std::string value) { _xauthorid = std::move(value); }
    const std::string& userName() const { return _userName; }
    void setUserName(std::string value) { _userName = std::move(value); }
    const std::string& xauthor() const { return _xauthor; }
    void setXauthor(std::string value) { _xauthor = std::move(value); }
    const std::string& authorextrainfo() const { return _authorextrainfo; }
    void setAuthorextrainfo(std::string value) { _authorextrainfo = std::move(value); }
    const std::string& authorprivateinfo() const { return _authorprivateinfo; }
    void setAuthorprivateinfo(std::string value) { _authorprivateinfo = std::move(value); }
    const std::string& serverprivateinfo() const { return _serverprivateinfo; }
    void setServerprivateinfo(std::string value) { _serverprivateinfo = std::move(value); }
    const std::string& watermarkText() const { return _watermarkText; }
    void setWatermarkText(std::string value) { _watermarkText = std::move(value); }
    // Changed through setLang, so the language mapping applies to each value stored.
    const std::string& lang() const { return _lang; }
    const std::string& timezone() const { return _timezone; }
    void setTimezone(std::string value) { _timezone = std::move(value); }
    const std::string& deviceFormFactor() const { return _deviceFormFactor; }
    void setDeviceFormFactor(std::string value) { _deviceFormFactor = std::move(value); }
    // Text and not a boolean, since the browser's value is kept as it came.
    const std::string& spellOnline() const { return _spellOnline; }
    void setSpellOnline(std::string value) { _spellOnline = std::move(value); }
    const std::string& formattingMarks() const { return _formattingMarks; }
    void setFormattingMarks(std::string value) { _formattingMarks = std::move(value); }
    const std::string& darkTheme() const { return _darkTheme; }
    void setDarkTheme(std::string value) { _darkTheme = std::move(value); }
    const std::string& focusRingColor() const { return _focusRingColor; }
    void setFocusRingColor(std::string value) { _focusRingColor = std::move(value); }
    const std::string& darkBackground() const { return _darkBackground; }
    void setDarkBackground(std::string value) { _darkBackground = std::move(value); }
    const std::string& batch() const { return _batch; }
    void setBatch(std::string value) { _batch = std::move(value); }
    const std::string& enableMacrosExecution() const { return _enableMacrosExecution; }
    void setEnableMacrosExecution(std::string value) { _enableMacrosExecution = std::move(value); }
    const std::string& macroSecurityLevel() const { return _macroSecurityLevel; }
    void setMacroSecurityLevel(std::string value) { _macroSecurityLevel = std::move(value); }
    const std::string& clientvisiblearea() const { return _clientvisiblearea; }
    void setClientvisiblearea(std::string value) { _clientvisiblearea = std::move(value); }
    const std::string& originaldocumenturl() const { return _originaldocumenturl; }
    void setOriginaldocumenturl(std::string value) { _originaldocumenturl = std::move(value); }
    const std::string& docTemplate() const { return _docTemplate; }
    void setDocTemplate(std::string value) { _docTemplate = std::move(value); }
    double watermarkOpacity() const { return _watermarkOpacity; }
    // Stored as given, without a range check.
    void setWatermarkOpacity(double value) { _watermarkOpacity = value; }
    bool writePermission() const { return _writePermission; }
    // Independent of isReadOnly after construction, and not consulted by isEditable.
    void setWritePermission(bool value) { _writePermission = value; }
    bool isWritable() const { return _isWritable; }
    void setWritable(bool value) { _isWritable = value; }
    bool isAllowChangeComments() const { return _isAllowChangeComments; }
    // Lets isEditable return true for a read-only session while isReadOnly itself stays true.
    void setAllowChangeComments(bool value) { _isAllowChangeComments = value; }
    bool isAllowManageRedlines() const { return _isAllowManageRedlines; }
    // Has the same effect on isEditable as the comment permission; either one is enough.
    void setAllowManageRedlines(bool value) { _isAllowManageRedlines = value; }
    bool isLockedByPassword() const { return _isLockedByPassword; }
    // While set, isEditable returns false whatever the other flags hold. Clearing it brings their
    // result back, since none of them is altered.
    void setLockedByPassword(bool value) { _isLockedByPassword = value; }
    bool haveDocPwd() const { return _haveDocPwd; }
    void setHaveDocPwd(bool value) { _haveDocPwd = value; }
    bool isDocPwdProtected() const { return _isDocPwdProtected; }
    // Separate from haveDocPwd: setting one leaves the other alone.
    void setDocPwdProtected(bool value) { _isDocPwdProtected = value; }
    // The load option sets this only for the exact text "true"; values such as "1" or "True" give
    // false.
    bool accessibilityState() const { return _accessibilityState; }
    void setAccessibilityState(bool value) { _accessibilityState = value; }
    bool noVerifyHost() const { return _noVerifyHost; }
    void setNoVerifyHost(bool value) { _noVerifyHost = value; }
    const std::string& infilterOptions() const { return _infilterOptions; }
    void setInfilterOptions(std::string value) { _infilterOptions = std::move(value); }
    const std::string& zoteroAPIKey() const { return _zoteroAPIKey; }
    // dumpState shows this key as "<set>" or as empty text, and a new secret field needs the same
    // treatment there.
    void setZoteroAPIKey(std::string value) { _zoteroAPIKey = std::move(value); }
    const std::string& aiProviderAPIKey() const { return _aiProviderAPIKey; }
    void setAiProviderAPIKey(std::string value) { _aiProviderAPIKey = std::move(value); }
    const std::string& aiProviderModel() const { return _aiProviderModel; }
    void setAiProviderModel(std::string value) { _aiProviderModel = std::move(value); }
    const std::string& aiProviderURL() const { return _aiProviderURL; }
    void setAiProviderURL(std::string value) { _aiProviderURL = std::move(value); }
    const std::string& aiImageModel() const { return _aiImageModel; }
    void setAiImageModel(std::string value) { _aiImageModel = std::move(value); }
    const std::string& aiImageProviderAPIKey() const { return _aiImageProviderAPIKey; }
    void setAiImageProviderAPIKey(std::string value) { _aiImageProviderAPIKey = std::move(value); }
    const std::string& aiImageProviderURL() const { return _aiImageProviderURL; }
    void setAiImageProviderURL(std::string value) { _aiImageProviderURL = std::move(value); }
    const std::string& aiImageSize() const { return _aiImageSize; }
    void setAiImageSize(std::string value) { _aiImageSize = std::move(value); }
    const std::string& aiRequestTimeout() const { return _aiRequestTimeout; }
    void setAiRequestTimeout(std::string value) { _aiRequestTimeout = std::move(value); }
    const std::string& signatureCert() const { return _signatureCert; }
    void setSignatureCert(std::string value) { _signatureCert = std::move(value); }
    const std::string& signatureKey() const { return _signatureKey; }
    // Printed by dumpState only as set or not; the certificate and CA are left out of the dump.
    void setSignatureKey(std::string value) { _signatureKey = std::move(value); }
    const std::string& signatureCa() const { return _signatureCa; }
    void setSignatureCa(std::string value) { _signatureCa = std::move(value); }

protected:
    /// The subclass's dispatcher for one incoming message.
    virtual bool _handleInput(const char* buffer, int length) = 0;

private:
    // Constant, like the name, so references from getId and getName keep the same text for the
    // session's whole life.
    const std::string _id;
    const std::string _name;
    // Not changed by the browser's "url" option, which applyBrowserLoadOption accepts and ignores.
    std::string _docURL;
    std::string _jailedFilePath;
    std::string _xjail;
    // An empty string alone does not say that no password was given; read it with _haveDocPwd.
    std::string _docPwd;
    std::string _userId;
    std::string _xauthorid;
    std::string _userName;
    std::string _xauthor;
    std::string _authorextrainfo;
    std::string _authorprivateinfo;
    std::string _serverprivateinfo;
    std::string _watermarkText;
    std::string _lang;
    std::string _timezone;
    std::string _deviceFormFactor;
    std::string _spellOnline;
    std::string _formattingMarks;
    std::string _darkTheme;
    std::string _focusRingColor;
    std::string _darkBackground;
    std::string _batch;
    std::string _enableMacrosExecution;
    std::string _macroSecurityLevel;
    // Kept as the unparsed text of the load option.
    std::string _clientvisiblearea;
    std::string _originaldocumenturl;
    std::string _docTemplate;
    // Applies until setWatermarkOpacity is called.
    double _watermarkOpacity = 0.2;
    // Has to stay declared before _lastActivityTime: members are initialised in declaration order,
    // and that one copies this value.
    const TimePoint _startTime;
    TimePoint _lastActivityTime;
    // Goes from false to true once and is not reset, so a disconnected session cannot be reused.
    std::atomic<bool> _disconnected{ false };
    // A session counts as active from construction until setActive says otherwise.
    std::atomic<bool> _isActive{ true };
    std::atomic<bool> _isCloseFrame{ false };
    // Has no default here; the constructor sets it from its readOnly argument.
    bool _isReadOnly;
    // The constructor replaces this default, and that of _isWritable, with the opposite of
    // readOnly.
    bool _writePermission = false;
    bool _isWritable = false;
    bool _isAllowChangeComments = false;
    bool _isAllowManageRedlines = false;
    bool _isLockedByPassword = false;
    // Tells a supplied but empty password from one that was not supplied.
    bool _haveDocPwd = false;
    bool _isDocPwdProtected = false;
    bool _accessibilityState = false;
    bool _noVerifyHost = false;
    std::string _infilterOptions;
    std::string _zoteroAPIKey;
    std::string _aiProviderAPIKey;
    std::string _aiProviderModel;
    std::string _aiProviderURL;
    std::string _aiImageModel;
    std::string _aiImageProviderAPIKey;
    std::string _aiImageProviderURL;
    std::string _aiImageSize;
    std::string _aiRequestTimeout;
    std::string _signatureCert;
    std::string _signatureKey;
    std::string _signatureCa;
    // Stays 0 until setUserPersistenceMode is called, which marks the mode as not yet set.
    int _userPersistenceMode = 0;
};
