#pragma once
// The stand-in office core's office object: opens documents, keeps the
// office-wide callbacks and clipboard, runs the main loop, and serves the
// test interface. Made by the library's hook; operations come on
// "qvkit_runloop", the clipboard, the test interface and the host's
// document calls on any thread (one mutex guards the shared state).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/TOKit.hpp"
#include "platform/officecore/CallLog.hpp"
#include "platform/officecore/Clipboard.hpp"
#include "platform/officecore/CoreWorker.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"
#include "platform/officecore/TextFont.hpp"

class StandInDocument;

class StandInOffice final : public TOKit, public OfficeCoreTesting
{
public:
    StandInOffice(const char* installPath, const char* profileUrl);
    ~StandInOffice() override;

    std::string lastErrorText() override;
    TOKitDocument* documentLoad(const char* url, const char* options) override;
    void setGlobalCallback(TOKitCallback callback, void* data) override;
    void enableFeatures(std::uint64_t features) override;
    void setDocumentPassword(const char* url, const char* password) override;
    std::string versionInfoJson() override;
    void runMainLoop(TOKitPollCallback pollCallback, TOKitWakeCallback wakeCallback, void* data) override;
    void postOfficeDialogEvent(std::uint64_t windowId, const char* arguments) override;
    void setOfficeOption(const char* name, const char* value) override;
    std::string extractRequest(const char* url) override;
    void releaseMemory(int target) override;
    void stopRemoteBridge(void* context) override;
    std::string extractDocumentStructureRequest(const char* url, const char* filter) override;
    void setInputPendingQuery(TOKitInputPendingCallback callback, void* data) override;
    void setSaveAsDialogCallback(TOKitSaveAsDialogCallback callback) override;
    void abandonProxyCall(std::string_view callId) override;
    void forgetProxyOwner(const void* owner) override;
    bool legacyApiUsed() override;
    void setShowInFolderCallback(TOKitShowInFolderCallback callback) override;
    void setClipboardCallbacks(const ClipboardCallbacks* callbacks) override;
    void setFileDialogCallback(const FileDialogCallbacks* callbacks) override;
    int translateDocument(const char* source, const char* destination, const char* language) override;
    void runScript(TOKitScriptResult& result, const char* script, const char* header, int number,
                   TOKitConsoleCallback console, void* consoleData, TOKitProxiedCallCallback proxiedCall,
                   void* proxiedCallData) override;
    void returnProxyCall(std::string_view callId, std::string_view answer) override;
    bool getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                      std::vector<std::vector<char>>& outContents) override;

    std::vector<CoreCall> calls() override;
    void clearCalls() override;
    bool waitForCall(const std::string& name, int timeoutMs) override;
    void raiseGlobalCallback(TOKitCallbackType type, const char* payload, bool foreignThread) override;
    void raiseViewCallback(TOKitDocument* document, int viewId, TOKitCallbackType type, const char* payload,
                           bool foreignThread) override;
    void setCommandValues(const std::string& command, const std::string& answer) override;
    void setOfficeClipboard(const std::string& mimeType, const std::string& content) override;
    void failNext(const std::string& operation, const std::string& errorText) override;
    void setTileMode(TOKitTileMode mode) override;
    void setViewMarksInTiles(bool painted) override;
    void setSignatureState(int state) override;
    std::string documentText(TOKitDocument* document) override;
    void waitForCoreThread() override;
    std::string requestSaveAsDialog(const std::string& suggestedUri) override;
    void requestShowInFolder(const std::string& uri) override;
    int requestFileOpenDialog(const std::string& title,
                              const std::vector<std::pair<std::string, std::string>>& filters) override;
    std::vector<std::string> fileOpenAnswers() override;
    void quitMainLoop() override;
    void wakeMainLoop() override;
    int mainLoopPolls() override;
    int mainLoopRuns() override;
    void setDocumentAnswer(const std::string& operation, const std::string& answer) override;
    void setSlideLinkAnswers(const SlideLinkAnswers& answers) override;
    SlideLinkAnswers slideLinkAnswers() override;
    void refuseRenames(std::function<int(const std::string& path)> refusal) override;

    // Services for the documents.
    CallLog& callLog() { return _calls; }
    const TextFont& font() const { return _font; }
    CoreWorker& worker() { return _worker; }
    void setLastError(const std::string& text);
    /// The errno that a write's rename onto path fails with (refuseRenames); 0: it goes through.
    int renameRefusal(const std::string& path);
    /// Scripted failure of an operation: true (with its text) once per failNext.
    bool takeFailure(const std::string& operation, std::string& errorText);
    std::optional<std::string> scriptedCommandValues(const std::string& command);
    /// A test's answer for a document operation (setDocumentAnswer), if any.
    std::optional<std::string> scriptedDocumentAnswer(const std::string& operation);
    TOKitTileMode tileMode();
    bool viewMarksInTiles();
    int signatureState();
    /// Raises a callback on the global callback, on the calling thread.
    void emitGlobal(TOKitCallbackType type, const std::string& payload);
    /// Asks the kit for a password; nothing when it refuses.
    std::optional<std::string> askPassword(TOKitCallbackType type, const std::string& url);
    /// Keeps a copy as the office-wide clipboard and offers it to the host
    /// from the core's own thread.
    void copied(const std::vector<ClipboardEntry>& entries);
    /// The text to paste: the host's clipboard when another program owns it,
    /// else the office-wide clipboard.
    std::string pasteText();
    /// Records the answer of a file-open dialog (see fileOpenAnswers).
    void fileOpenAnswered(const char* uri);
    /// A new folder for one export, in the core's own temporary folder: made under TMPDIR on first
    /// use, as a real core's, and removed with everything in it when the office goes. Empty when
    /// it cannot be made.
    std::string newExportFolder();

private:
    CallLog _calls;
    TextFont _font{ TextFont::DefaultPath };
    std::string _installPath;
    std::string _profileUrl;

    // Guards the office's settings and answers below; held with no other lock,
    // though a document may hold its own lock around a call here. Callbacks and
    // hooks are copied out and called after it.
    std::mutex _mutex;
    std::string _lastError;
    std::string _tempFolder;
    TOKitCallback _globalCallback = nullptr;
    void* _globalData = nullptr;
    bool _passwordAnswered = false;
    std::optional<std::string> _passwordAnswer;
    std::map<std::string, std::string> _scriptedValues;
    std::map<std::string, std::string> _documentAnswers;
    std::map<std::string, std::string> _failures;
    std::function<int(const std::string&)> _renameRefusal;
    TOKitTileMode _tileMode = TOKIT_TILEMODE_BGRA;
    bool _viewMarksInTiles = true;
    int _signatureState = 0;
    SlideLinkAnswers _slideLinks;
    std::vector<ClipboardEntry> _clipboard;
    std::vector<std::string> _fileOpenAnswers;
    bool _legacyApiUsed = false;
    TOKitSaveAsDialogCallback _saveAsDialog = nullptr;
    TOKitShowInFolderCallback _showInFolder;
    const ClipboardCallbacks* _hostClipboard = nullptr;
    const FileDialogCallbacks* _fileDialogs = nullptr;
    TOKitInputPendingCallback _inputPending = nullptr;
    void* _inputPendingData = nullptr;

    // The main loop; the wake callback may be used from any thread.
    // _loopMutex guards _wake, _loopData and _wakesRunning; held with no other
    // lock. A wake is called with it released; the loop's end waits on
    // _wakesEnded for the wakes under way.
    std::mutex _loopMutex;
    std::condition_variable _wakesEnded;
    TOKitWakeCallback _wake = nullptr;
    void* _loopData = nullptr;
    int _wakesRunning = 0;
    std::atomic<bool> _quit{ false };
    std::atomic<int> _polls{ 0 };
    std::atomic<int> _runs{ 0 };

    // Last member: its thread ends before the state above goes.
    CoreWorker _worker;
};
