/*
 * Answers the host's office calls with plain UTF-8 files and scripted results in place of a real
 * core, and lets tests steer and watch the exchange. Host calls go into a log; a load runs from
 * URL to file content, past an optional password line, into a StandInDocument. Settings, scripted
 * answers and callbacks sit behind _mutex, the main loop's wake data behind _loopMutex. Host
 * callbacks are copied under the lock and called after it is let go, since they may call back into
 * the office. Clipboard offers go out through the worker, so a test has to drain it before it
 * looks for their effect.
 */
#include "platform/officecore/StandInOffice.hpp"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/officecore/DocumentFiles.hpp"
#include "platform/officecore/StandInDocument.hpp"

namespace
{
// Null becomes an empty string; building a std::string straight from a null pointer is undefined.
std::string str(const char* text) { return text ? std::string(text) : std::string(); }

// The first line when it protects the document: (password, to modify).
bool splitPasswordLine(std::string& content, std::string& header, std::string& password, bool& toModify)
{
    // On a match the content is cut down to what follows the first line, while header keeps that
    // line with its line break. On no match the four arguments stay as they were, so the caller's
    // defaults hold.
    for (const char* prefix : { StandInPasswordLine, StandInPasswordToModifyLine })
    {
        const std::string start(prefix);
        // rfind with position 0 tries the start of the content alone, so the same words further
        // down in the text do not count as protection.
        if (content.rfind(start, 0) != 0)
            continue;
        // With a prefix of 10 characters and a first line of 16, end is 16: the password is the 6
        // characters from index 10, the header is 17 characters with its line break, and the
        // content goes on at index 17.
        const std::size_t end = content.find('\n');
        // A file that is nothing but the password line has no line break. One is added here so
        // that the header is a whole line and text can follow it; the content becomes empty.
        header = end == std::string::npos ? content + "\n" : content.substr(0, end + 1);
        password = content.substr(start.size(), (end == std::string::npos ? content.size() : end) - start.size());
        content = end == std::string::npos ? std::string() : content.substr(end + 1);
        // Compares addresses, not characters: prefix is one of the two pointers that the loop
        // walks through.
        toModify = prefix == StandInPasswordToModifyLine;
        return true;
    }
    return false;
}

// A plain function, because the file dialog takes a function pointer with a user data pointer. The
// user data is the office that requestFileOpenDialog passed, so that office must still exist when
// the answer comes.
void recordFileOpenAnswer(void* userData, const char* uri)
{
    static_cast<StandInOffice*>(userData)->fileOpenAnswered(uri);
}
} // namespace

// The members turn null into an empty string, while the log gets the pointers as they came.
StandInOffice::StandInOffice(const char* installPath, const char* profileUrl)
    : _installPath(str(installPath))
    , _profileUrl(str(profileUrl))
{
    _calls.add("tokit_hook", installPath, profileUrl);
}

StandInOffice::~StandInOffice()
{
    // Drained before the folder is removed and the members go, as posted jobs run on the worker
    // apart from this thread.
    _worker.drain();
    // The overload with an error code reports a failed removal instead of throwing, and an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    if (!_tempFolder.empty())
        std::filesystem::remove_all(_tempFolder, ignored);
}

// Gives each call a folder of its own inside one folder for the whole office, such as
// /tmp/officecore-a1B2c3/export-d4E5f6, so that the destructor has a single tree to remove.
// Returns an empty string when a folder cannot be made.
std::string StandInOffice::newExportFolder()
{
    // Held until the end, so that two threads exporting for the first time cannot each make an
    // outer folder and lose track of one.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_tempFolder.empty())
    {
        std::error_code noTemp;
        std::filesystem::path temp = std::filesystem::temp_directory_path(noTemp);
        if (noTemp)
            temp = "/tmp";
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string
        // of our own.
        std::string pattern = (temp / "officecore-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return std::string();
        // Set only after success: when the outer folder could not be made, the next call tries
        // again.
        _tempFolder = pattern;
    }
    std::string pattern = _tempFolder + "/export-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Reading does not clear the text, and neither does a later successful load; it belongs to the
// latest failure.
std::string StandInOffice::lastErrorText()
{
    _calls.add("lastErrorText");
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastError;
}

void StandInOffice::setLastError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _lastError = text;
}

// Each failure stores its text for lastErrorText() and returns null. The checks run from cheap to
// costly: scripted failure, URL, reading, encoding, password. Only then are the status callbacks
// sent and the document made.
TOKitDocument* StandInOffice::documentLoad(const char* url, const char* options)
{
    _calls.add("documentLoad", url, options);
    StandInDocument::Source source;
    source.url = str(url);
    source.path = DocumentFiles::pathFromUrl(source.url);
    std::string error;
    // Asked before the file is touched, so a scripted failure also works with a URL that does not
    // exist, and it is used up by this load.
    if (takeFailure("documentLoad", error))
    {
        setLastError(error);
        return nullptr;
    }
    if (source.path.empty())
    {
        setLastError("Cannot open '" + source.url + "': not a file URL");
        return nullptr;
    }
    if (!DocumentFiles::readFile(source.path, source.content, error))
    {
        setLastError(error);
        return nullptr;
    }
    if (!DocumentFiles::isUtf8(source.content))
    {
        setLastError("Cannot open '" + source.path + "': the file is not UTF-8 text");
        return nullptr;
    }
    std::string password;
    bool toModify = false;
    // Takes the password line out of the content, so the document's text starts after it; the line
    // itself travels on in source.header.
    if (splitPasswordLine(source.content, source.header, password, toModify))
    {
        if (toModify)
        {
            const std::optional<std::string> answer = askPassword(KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY, source.url);
            // A password to modify does not stop the load. A refusal, no answer or a wrong answer
            // opens the document locked for editing.
            source.lockedForEditing = !answer || *answer != password;
            source.passwordToModify = password;
        }
        else
        {
            // a wrong answer is asked again; a refusal ends the load
            bool opened = false;
            // Tells the two errors apart. A refusal at the first question gives "Password
            // required"; a wrong answer followed by a refusal, or three wrong answers, gives
            // "Wrong password".
            bool answered = false;
            for (int attempt = 0; attempt < 3 && !opened; ++attempt)
            {
                const std::optional<std::string> answer = askPassword(KIT_CALLBACK_DOCUMENT_PASSWORD, source.url);
                if (!answer)
                    break;
                answered = true;
                opened = *answer == password;
            }
            if (!opened)
            {
                setLastError(answered ? "Wrong password" : "Password required");
                return nullptr;
            }
        }
    }
    // The type follows from the file name alone, not from the content, and has to be set before
    // source is moved into the document.
    source.type = DocumentFiles::typeFromExtension(DocumentFiles::extension(source.path));
    // The three status callbacks enclose the making of the document, so a load that failed above
    // sends none of them and leaves no indicator running.
    emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_START, "Loading");
    emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE, "100");
    auto* document = new StandInDocument(*this, std::move(source));
    emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_FINISH, "");
    return document;
}

void StandInOffice::setGlobalCallback(TOKitCallback callback, void* data)
{
    _calls.add("setGlobalCallback", reinterpret_cast<const void*>(callback), static_cast<const void*>(data));
    // The function and its data change under one lock, so a reader cannot pair a new callback with
    // old data.
    std::lock_guard<std::mutex> lock(_mutex);
    _globalCallback = callback;
    _globalData = data;
}

void StandInOffice::enableFeatures(std::uint64_t features)
{
    _calls.add("enableFeatures", static_cast<unsigned long long>(features));
}

void StandInOffice::setDocumentPassword(const char* url, const char* password)
{
    // The log shows only whether a password was given, not its text.
    _calls.add("setDocumentPassword", url, password ? "(given)" : nullptr);
    std::lock_guard<std::mutex> lock(_mutex);
    // A null password is an answer too, namely a refusal: the flag is set and the optional stays
    // empty. The URL goes into the log but is not compared with the one being asked for.
    _passwordAnswered = true;
    _passwordAnswer = password ? std::optional<std::string>(password) : std::nullopt;
}

// Works only if the global callback has led to setDocumentPassword() by the time it returns; there
// is no waiting for a later answer. A refusal and no answer at all both come back as nullopt.
std::optional<std::string> StandInOffice::askPassword(TOKitCallbackType type, const std::string& url)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Clears what an earlier question left behind, so the second attempt of a load cannot take
        // the first one's answer. A password set before the question is dropped as well.
        _passwordAnswered = false;
        _passwordAnswer.reset();
    }
    // Must run without _mutex: setDocumentPassword() takes it, and a callback that answers
    // directly would lock up here.
    emitGlobal(type, url);
    std::lock_guard<std::mutex> lock(_mutex);
    return _passwordAnswered ? _passwordAnswer : std::nullopt;
}

std::string StandInOffice::versionInfoJson()
{
    _calls.add("versionInfoJson");
    return "{\"ProductName\":\"Tarnwick Office Core (stand-in)\",\"ProductVersion\":\"0.1\","
           "\"ProductExtension\":\"\",\"BuildId\":\"standin\"}";
}

// Polls on the calling thread until the callback returns a negative number or quitMainLoop() was
// called. A null poll callback ends the run at once. While the loop runs, wakeMainLoop() can reach
// the wake callback from other threads.
void StandInOffice::runMainLoop(TOKitPollCallback pollCallback, TOKitWakeCallback wakeCallback, void* data)
{
    ++_runs;
    _calls.add("runMainLoop", reinterpret_cast<const void*>(pollCallback),
               reinterpret_cast<const void*>(wakeCallback), static_cast<const void*>(data));
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        _wake = wakeCallback;
        _loopData = data;
    }
    // The flag is read before the first poll, so a quit that came before the loop started ends it
    // with no poll at all.
    while (!_quit.load() && pollCallback != nullptr)
    {
        // Counted ahead of the call, so the poll that ends the loop with a negative result is
        // included.
        ++_polls;
        if (pollCallback(data, -1) < 0)
            break;
    }
    // Clearing _wake under the lock turns away new wakes. Those that had already copied the
    // callback are counted in _wakesRunning, and the wait below lets go of the lock so that they
    // can count themselves out.
    std::unique_lock<std::mutex> lock(_loopMutex);
    _wake = nullptr;
    _loopData = nullptr;
    // Reset so that the loop can be run again after a quit.
    _quit = false;
    // The loop's data is its caller's once this returns: no wake may still be using it.
    _wakesEnded.wait(lock, [this] { return _wakesRunning == 0; });
}

void StandInOffice::postOfficeDialogEvent(std::uint64_t windowId, const char* arguments)
{
    _calls.add("postOfficeDialogEvent", static_cast<unsigned long long>(windowId), arguments);
}

void StandInOffice::setOfficeOption(const char* name, const char* value) { _calls.add("setOfficeOption", name, value); }

// Any readable file gives an empty list of targets; its content is not looked at. A URL that is no
// file URL, or a file that cannot be read, gives an empty string.
std::string StandInOffice::extractRequest(const char* url)
{
    _calls.add("extractRequest", url);
    std::string content;
    std::string error;
    const std::string path = DocumentFiles::pathFromUrl(str(url));
    return !path.empty() && DocumentFiles::readFile(path, content, error) ? "{\"Targets\":{}}" : std::string();
}

void StandInOffice::releaseMemory(int target) { _calls.add("releaseMemory", target); }

void StandInOffice::stopRemoteBridge(void* context)
{
    _calls.add("stopRemoteBridge", static_cast<const void*>(context));
}

// Lists the text of each part: a document with the parts "A" and "B" gives
// {"DocStructure":{"parts":["A","B"]}}. The filter is logged but has no effect. An unreadable file
// or one that is not UTF-8 gives an empty string.
std::string StandInOffice::extractDocumentStructureRequest(const char* url, const char* filter)
{
    _calls.add("extractDocumentStructureRequest", url, filter);
    std::string content;
    std::string error;
    const std::string path = DocumentFiles::pathFromUrl(str(url));
    if (path.empty() || !DocumentFiles::readFile(path, content, error) || !DocumentFiles::isUtf8(content))
        return std::string();
    const TextModel model(DocumentFiles::typeFromExtension(DocumentFiles::extension(path)), content);
    Poco::JSON::Array::Ptr parts = new Poco::JSON::Array();
    for (int i = 0; i < model.partCount(); ++i)
        parts->add(model.part(i));
    Poco::JSON::Object::Ptr structure = new Poco::JSON::Object();
    structure->set("parts", parts);
    Poco::JSON::Object root;
    root.set("DocStructure", structure);
    std::ostringstream out;
    root.stringify(out);
    return out.str();
}

void StandInOffice::setInputPendingQuery(TOKitInputPendingCallback callback, void* data)
{
    _calls.add("setInputPendingQuery", reinterpret_cast<const void*>(callback), static_cast<const void*>(data));
    std::lock_guard<std::mutex> lock(_mutex);
    _inputPending = callback;
    _inputPendingData = data;
}

void StandInOffice::setSaveAsDialogCallback(TOKitSaveAsDialogCallback callback)
{
    _calls.add("setSaveAsDialogCallback", reinterpret_cast<const void*>(callback));
    std::lock_guard<std::mutex> lock(_mutex);
    _saveAsDialog = callback;
}

void StandInOffice::abandonProxyCall(std::string_view callId) { _calls.add("abandonProxyCall", callId); }

void StandInOffice::forgetProxyOwner(const void* owner) { _calls.add("forgetProxyOwner", owner); }

bool StandInOffice::legacyApiUsed()
{
    _calls.add("legacyApiUsed");
    std::lock_guard<std::mutex> lock(_mutex);
    // Reading resets the flag, so a second call returns false until another script runs a "legacy"
    // line.
    return std::exchange(_legacyApiUsed, false);
}

void StandInOffice::setShowInFolderCallback(TOKitShowInFolderCallback callback)
{
    // Logs only whether a callback was given.
    _calls.add("setShowInFolderCallback", static_cast<bool>(callback));
    std::lock_guard<std::mutex> lock(_mutex);
    _showInFolder = std::move(callback);
}

void StandInOffice::setClipboardCallbacks(const ClipboardCallbacks* callbacks)
{
    _calls.add("setClipboardCallbacks", static_cast<const void*>(callbacks));
    std::lock_guard<std::mutex> lock(_mutex);
    // Only the pointer is kept, so the host's table has to stay valid while it is set and until
    // offers already posted to the worker have run. Null takes the host clipboard away.
    _hostClipboard = callbacks;
}

void StandInOffice::setFileDialogCallback(const FileDialogCallbacks* callbacks)
{
    _calls.add("setFileDialogCallback", static_cast<const void*>(callbacks));
    std::lock_guard<std::mutex> lock(_mutex);
    _fileDialogs = callbacks;
}

// Translates and writes nothing; the result follows from the access rights of the source file
// alone. It is -1 when the file cannot be read, 2 when it can be read but not written, and 0 when
// both are possible.
int StandInOffice::translateDocument(const char* source, const char* destination, const char* language)
{
    _calls.add("translateDocument", source, destination, language);
    const std::string path = DocumentFiles::pathFromUrl(str(source));
    if (path.empty() || access(path.c_str(), R_OK) != 0)
        return -1;
    return access(path.c_str(), W_OK) != 0 ? 2 : 0;
}

// Runs the lines in order. "fail" stops at once, while "return" only stores its value: later lines
// still run and a later "return" replaces it. Unknown verbs, and "print" or "proxy" without their
// callback, are skipped.
void StandInOffice::runScript(TOKitScriptResult& result, const char* script, const char* header, int number,
                              TOKitConsoleCallback console, void* consoleData, TOKitProxiedCallCallback proxiedCall,
                              void* proxiedCallData)
{
    _calls.add("runScript", script, header, number);
    // One statement a line: "print <text>", "proxy <json>" (sent from the
    // core's own thread), "legacy", "fail <text>", "return <json>".
    result = TOKitScriptResult();
    std::istringstream lines(str(script));
    std::string line;
    while (std::getline(lines, line))
    {
        // "print a b" splits into the verb "print" and the rest "a b". A line without a blank is
        // all verb: find gives npos, substr then takes the whole line, and the rest is empty.
        const std::size_t blank = line.find(' ');
        const std::string verb = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (verb == "print" && console)
            console(consoleData, "log", rest.c_str());
        else if (verb == "proxy" && proxiedCall)
            std::thread([&] { proxiedCall(proxiedCallData, rest.c_str()); }).join();
        else if (verb == "legacy")
        {
            // Noted twice: in the result for this run, and in the office for legacyApiUsed(),
            // which gathers it over several runs.
            result.legacyApi = true;
            std::lock_guard<std::mutex> lock(_mutex);
            _legacyApiUsed = true;
        }
        else if (verb == "fail")
        {
            result.err = rest;
            return;
        }
        else if (verb == "return")
            result.ok = rest;
    }
    // A script without "return" still succeeds, with the JSON value null. A bare "return" has set
    // an empty string, which counts as a value and is kept.
    if (!result.ok)
        result.ok = "null";
}

void StandInOffice::returnProxyCall(std::string_view callId, std::string_view answer)
{
    _calls.add("returnProxyCall", callId, answer);
}

bool StandInOffice::getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                                 std::vector<std::vector<char>>& outContents)
{
    _calls.add("getClipboard", mimeTypes ? "(list)" : "(all)");
    std::lock_guard<std::mutex> lock(_mutex);
    return Clipboard::fill(_clipboard, mimeTypes, outMimeTypes, outContents);
}

void StandInOffice::refuseRenames(std::function<int(const std::string& path)> refusal)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _renameRefusal = std::move(refusal);
}

// Services for the documents

int StandInOffice::renameRefusal(const std::string& path)
{
    // Copied out, so that the test's function runs without _mutex and may use the office itself.
    // With no function set the answer is 0.
    std::function<int(const std::string&)> refusal;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        refusal = _renameRefusal;
    }
    return refusal ? refusal(path) : 0;
}

// Hands out a failure once: the entry is erased, and the next operation of that name goes through.
// Without an entry errorText is left alone.
bool StandInOffice::takeFailure(const std::string& operation, std::string& errorText)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _failures.find(operation);
    if (it == _failures.end())
        return false;
    errorText = it->second;
    _failures.erase(it);
    return true;
}

// Unlike a failure, a scripted value stays and answers each later query. nullopt means that none
// was set, which keeps an empty answer distinct.
std::optional<std::string> StandInOffice::scriptedCommandValues(const std::string& command)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _scriptedValues.find(command);
    return it == _scriptedValues.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TOKitTileMode StandInOffice::tileMode()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _tileMode;
}

int StandInOffice::signatureState()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _signatureState;
}

// The payload pointer is valid only during the callback; a receiver that needs the text later must
// copy it.
void StandInOffice::emitGlobal(TOKitCallbackType type, const std::string& payload)
{
    TOKitCallback callback = nullptr;
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        callback = _globalCallback;
        data = _globalData;
    }
    if (callback)
        callback(type, payload.c_str(), data);
}

// Replaces the office's own clipboard in any case, and offers the types to the host only if it has
// a function for that. The contents are not sent along.
void StandInOffice::copied(const std::vector<ClipboardEntry>& entries)
{
    const ClipboardCallbacks* host = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _clipboard = entries;
        host = _hostClipboard;
    }
    if (host == nullptr || host->offerClipboardMimeTypes == nullptr)
        return;
    std::vector<std::string> types;
    for (const ClipboardEntry& entry : entries)
        types.push_back(entry.mimeType);
    // The job may run after this method has returned, so it owns a copy of the type names. The
    // pointer list is built inside the job, where it points into that copy, and ends with a null
    // as its end mark.
    _worker.post(nullptr,
                 [host, types]()
                 {
                     std::vector<const char*> list;
                     for (const std::string& type : types)
                         list.push_back(type.c_str());
                     list.push_back(nullptr);
                     host->offerClipboardMimeTypes(list.data());
                 });
}

// Reads from the host only if it offers both functions and says that the office does not own the
// clipboard. If that read fails, the office's own entries serve. A successful read of nothing
// gives empty text, not the fallback.
std::string StandInOffice::pasteText()
{
    const ClipboardCallbacks* host = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        host = _hostClipboard;
    }
    if (host && host->ownsClipboard && host->readClipboardContent && !host->ownsClipboard())
    {
        std::vector<char> content;
        if (host->readClipboardContent(Clipboard::PlainText, content))
            return std::string(content.begin(), content.end());
    }
    std::lock_guard<std::mutex> lock(_mutex);
    return Clipboard::text(_clipboard);
}

// Test interface

std::vector<CoreCall> StandInOffice::calls() { return _calls.calls(); }

void StandInOffice::clearCalls() { _calls.clear(); }

bool StandInOffice::waitForCall(const std::string& name, int timeoutMs) { return _calls.waitFor(name, timeoutMs); }

void StandInOffice::raiseGlobalCallback(TOKitCallbackType type, const char* payload, bool foreignThread)
{
    // Keeps the payload alive for the call. Null is passed on as null here, whereas emitGlobal()
    // can only send a string.
    const std::string text = str(payload);
    const char* value = payload ? text.c_str() : nullptr;
    TOKitCallback callback = nullptr;
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        callback = _globalCallback;
        data = _globalData;
    }
    if (callback == nullptr)
        return;
    // The thread gets a pointer into text, not a copy, so it must be joined before this method
    // returns. The caller therefore waits for the callback on either path.
    if (foreignThread)
        std::thread([=] { callback(type, value, data); }).join();
    else
        callback(type, value, data);
}

void StandInOffice::raiseViewCallback(TOKitDocument* document, int viewId, TOKitCallbackType type,
                                      const char* payload, bool foreignThread)
{
    // A null document or one of another class gives null from the cast, and the call does nothing.
    if (auto* standIn = dynamic_cast<StandInDocument*>(document))
        standIn->raiseViewCallback(viewId, type, payload, foreignThread);
}

void StandInOffice::setCommandValues(const std::string& command, const std::string& answer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _scriptedValues[command] = answer;
}

void StandInOffice::setOfficeClipboard(const std::string& mimeType, const std::string& content)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Replaces all entries by this one, without an offer to the host.
    _clipboard = { ClipboardEntry{ mimeType, content } };
}

void StandInOffice::failNext(const std::string& operation, const std::string& errorText)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // One failure for each operation name: a second call before the first is used replaces its
    // text and does not add another failure.
    _failures[operation] = errorText;
}

void StandInOffice::setTileMode(TOKitTileMode mode)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _tileMode = mode;
}

void StandInOffice::setViewMarksInTiles(bool painted)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _viewMarksInTiles = painted;
}

bool StandInOffice::viewMarksInTiles()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _viewMarksInTiles;
}

void StandInOffice::setSignatureState(int state)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _signatureState = state;
}

void StandInOffice::setSlideLinkAnswers(const SlideLinkAnswers& answers)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _slideLinks = answers;
}

SlideLinkAnswers StandInOffice::slideLinkAnswers()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _slideLinks;
}

std::string StandInOffice::documentText(TOKitDocument* document)
{
    auto* standIn = dynamic_cast<StandInDocument*>(document);
    return standIn ? standIn->text() : std::string();
}

void StandInOffice::waitForCoreThread() { _worker.drain(); }

std::string StandInOffice::requestSaveAsDialog(const std::string& suggestedUri)
{
    TOKitSaveAsDialogCallback dialog = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        dialog = _saveAsDialog;
    }
    if (dialog == nullptr)
        return std::string();
    // Filled with zeros, so a dialog that writes nothing, as on a cancel, gives an empty string.
    std::vector<char> chosen(4096, '\0');
    dialog(suggestedUri.c_str(), chosen.data(), chosen.size());
    // Ends the string even if the dialog filled the whole buffer: of 4096 characters written, 4095
    // remain.
    chosen.back() = '\0';
    return std::string(chosen.data());
}

void StandInOffice::requestShowInFolder(const std::string& uri)
{
    TOKitShowInFolderCallback show;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        show = _showInFolder;
    }
    if (show)
        show(uri.c_str());
}

// Returns what the host's function returns, or 0 when there is none. The chosen file does not come
// back here but through fileOpenAnswered(), during the call or later.
int StandInOffice::requestFileOpenDialog(const std::string& title,
                                         const std::vector<std::pair<std::string, std::string>>& filters)
{
    const FileDialogCallbacks* dialogs = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        dialogs = _fileDialogs;
    }
    if (dialogs == nullptr || dialogs->requestFileOpenDialog == nullptr)
        return 0;
    // The entries point into the caller's strings and the list is local, so the host may use them
    // only until its function returns.
    std::vector<FileDialogFilter> list;
    for (const auto& filter : filters)
        list.push_back(FileDialogFilter{ filter.first.c_str(), filter.second.c_str() });
    return dialogs->requestFileOpenDialog(title.c_str(), list.data(), list.size(), recordFileOpenAnswer, this);
}

void StandInOffice::fileOpenAnswered(const char* uri)
{
    _calls.add("fileOpenAnswer", uri);
    std::lock_guard<std::mutex> lock(_mutex);
    _fileOpenAnswers.push_back(CallArg::text(uri));
}

std::vector<std::string> StandInOffice::fileOpenAnswers()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _fileOpenAnswers;
}

void StandInOffice::quitMainLoop()
{
    // Set before the wake: a loop woken first could find the flag still unset and go back into an
    // endless poll. Without a running loop the flag stays and ends the next run before its first
    // poll.
    _quit = true;
    wakeMainLoop();
}

void StandInOffice::wakeMainLoop()
{
    TOKitWakeCallback wake = nullptr;
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        // With no loop running the wake is dropped, not saved for the next run.
        if (_wake == nullptr)
            return;
        wake = _wake;
        data = _loopData;
        // Counted under the same lock that copied the callback. Either runMainLoop() has cleared
        // _wake and this call returned above, or it sees the count at 1 and waits until it is 0
        // again. A wake callback must therefore not wait for runMainLoop() to return.
        ++_wakesRunning;
    }
    // Called with the lock let go: the wake may quit or wake the loop itself.
    wake(data);
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        --_wakesRunning;
    }
    // Wakes a runMainLoop() that waits for the last running wake; it checks the count again
    // itself, so a notification with other wakes still running does no harm.
    _wakesEnded.notify_all();
}

// Counts over all runs of the loop, not just the current one.
int StandInOffice::mainLoopPolls() { return _polls.load(); }

int StandInOffice::mainLoopRuns() { return _runs.load(); }

// Answers that tests give for document operations

void StandInOffice::setDocumentAnswer(const std::string& operation, const std::string& answer)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _documentAnswers[operation] = answer;
}

// The answer stays set after it is read. nullopt tells the document that the test gave none, as
// opposed to an empty one.
std::optional<std::string> StandInOffice::scriptedDocumentAnswer(const std::string& operation)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _documentAnswers.find(operation);
    return it == _documentAnswers.end() ? std::nullopt : std::optional<std::string>(it->second);
}
