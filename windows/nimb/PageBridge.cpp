/*
 * Carries messages both ways between a tab's page and the in-process server. Page text is sorted
 * by its prefix: commands go to HULLO, the command hook or the server, calls go to the call hook,
 * and the rest is logged. HULLO connects the socket, starts the reader thread and then writes the
 * handshake. The reader polls the socket and a stop pipe, wraps each server message as base64 in a
 * script and posts it to the tab's window. The reader works on its own copies of the descriptors,
 * so stopReaderThread has to run before the tab gets new ones.
 */
#include "windows/nimb/PageBridge.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Protocol.hpp"
#include "common/Util.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/Crypt.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
// While these are null, commands other than HULLO go to the server and calls are logged as
// unhandled.
PageCommandHook CommandHook = nullptr;
PageCallHook CallHook = nullptr;

/// How long "HULLO" waits for the server to listen.
constexpr std::chrono::seconds ListenWait{10};

// The payload stands between single quotes without escaping, which works because base64 contains
// neither quotes nor backslashes.
constexpr std::string_view BinaryPrefix = "window.TheFakeWebSocket.onmessage({'data': window.atob('";
constexpr std::string_view TextPrefix = "window.TheFakeWebSocket.onmessage({'data': window.b64d('";
constexpr std::string_view ScriptSuffix = "')});";

/// Server messages that the page receives as bytes rather than text.
constexpr std::array<std::string_view, 13> BinaryMessagePrefixes = {
    "exportslides:",
    "tile:",
    "tilecombine:",
    "delta:",
    "rendersearchresult:",
    "slidelayer:",
    "zstdslidelayer:",
    "zstdvectorprimitives:",
    "zstdvectorprimitivesdelta:",
    "zstdvectorrenderingfont:",
    "windowpaint:",
    "urp:",
    "remotedoccommandresult:",
};

// A matching prefix needs at least two more bytes to count as binary: "tile:" with one byte after
// it goes out as text, with two as binary. Each prefix ends in a colon, so none is the start of
// another and the first match decides.
bool isBinaryMessage(std::string_view message)
{
    for (const std::string_view prefix : BinaryMessagePrefixes)
    {
        if (message.starts_with(prefix))
            return message.size() >= prefix.size() + 2;
    }
    return false;
}

/// Log form of page or server text: UTF-8 without secrets.
std::string loggable(std::u16string_view text) { return Protocol::redactSecrets(Util::wideToUtf8(text)); }

/// The server's client socket once it listens; -1 when it does not within ListenWait.
int waitForClientListenFd()
{
    // The wait blocks the calling thread in steps of 10 ms. A steady clock keeps changes of the
    // system time from stretching or cutting it.
    const auto deadline = std::chrono::steady_clock::now() + ListenWait;
    int fd = MIRLWSD::ClientListenFD;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fd = MIRLWSD::ClientListenFD;
    }
    return fd;
}

/// "HULLO": connects the tab, starts its reader, then writes the handshake.
void connectTab(DocumentTab& tab)
{
    if (tab.type == TabType::Starter)
        return;
    // A reader that ended by itself stays joinable until stopReaderThread joins it, so a HULLO
    // after a lost connection is ignored as well.
    if (tab.readerThread.joinable())
    {
        Log::warn("View ", tab.viewId, " is already connected; HULLO ignored");
        return;
    }
    const int listenFd = waitForClientListenFd();
    if (listenFd < 0)
    {
        Log::error("View ", tab.viewId, " cannot connect: the server does not listen");
        return;
    }
    // Neither failure starts a reader, so a later HULLO may try again with the same socket.
    if (fakeSocketConnect(tab.fd, listenFd) != 0)
    {
        Log::error("View ", tab.viewId, " cannot connect to the server: ", std::strerror(errno));
        return;
    }
    // Starting the thread can throw; then no handshake goes out and onDocumentWebMessage logs the
    // exception.
    startReaderThread(tab);
    writeHandshake(tab);
}

// HULLO is tested before the hook, which therefore does not see it. Text that the hook declines
// reaches the server unchanged, as UTF-8.
void handleCommand(DocumentTab& tab, std::u16string_view command)
{
    if (command == u"HULLO")
        connectTab(tab);
    else if (!CommandHook || !CommandHook(tab, command))
        forwardToServer(tab, Util::wideToUtf8(command).c_str());
}

/// "<id> <keyword>": the id read as strtol reads it (0 when there is none).
void handleCall(DocumentTab& tab, std::u16string_view rest)
{
    // "7 print" gives id 7 and keyword "print"; "print" alone gives id 0 and the whole text as
    // keyword. The clamp has an effect only where long is wider than int.
    const std::string utf8 = Util::wideToUtf8(rest);
    const long id = std::strtol(utf8.c_str(), nullptr, 10);
    const int callId = static_cast<int>(std::clamp<long>(id, INT_MIN, INT_MAX));
    const std::size_t blank = rest.find(u' ');
    const std::u16string_view keyword = blank == std::u16string_view::npos ? rest : rest.substr(blank + 1);
    if (!CallHook || !CallHook(tab, callId, keyword))
        Log::error("Unhandled CALL message: ", loggable(keyword));
}

/// Reads and delivers the next message; false when the connection has ended.
bool deliverNextMessage(const DocumentTab& tab, int fd)
{
    // The size is asked first so that one read takes one whole message. It may not exceed INT_MAX
    // because send2JS takes an int.
    const int64_t size = fakeSocketAvailableDataLength(fd);
    if (size == 0)
    {
        Log::debug("app2js: the server closed the connection of view ", tab.viewId);
        return false;
    }
    if (size < 0 || size > INT_MAX)
    {
        Log::error("app2js: no message size on view ", tab.viewId, ": ", size);
        return false;
    }
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const int64_t got = fakeSocketRead(fd, buffer.data(), size);
    if (got < 0)
    {
        Log::error("app2js: reading view ", tab.viewId, " failed: ", std::strerror(errno));
        return false;
    }
    send2JS(tab, buffer.data(), static_cast<int>(got));
    return true;
}

// Resets the caller's variable, so a second call on it does nothing; stopReaderThread relies on
// this.
void closeIfOpen(int& fd)
{
    if (fd >= 0)
        fakeSocketClose(fd);
    fd = -1;
}
} // namespace

void postCopy(Platform::HWND window, Platform::UINT message, const std::string& text, int viewId)
{
    // The text comes from strdup, so the receiver must release it with free. The pointer travels
    // in WPARAM and the view id in LPARAM.
    char* copy = ::strdup(text.c_str());
    if (!copy || !Platform::postMessage(window, message, reinterpret_cast<Platform::WPARAM>(copy), viewId))
    {
        Log::warn("Cannot post to the window of view ", viewId, ", error ", Platform::getLastError());
        std::free(copy);
    }
}

void setPageCommandHooks(PageCommandHook commands, PageCallHook calls)
{
    CommandHook = commands;
    CallHook = calls;
}

Platform::HRESULT onDocumentWebMessage(int viewId, Platform::ICoreWebView2*,
                                       Platform::ICoreWebView2WebMessageReceivedEventArgs* args)
{
    // An exception must not escape into the COM caller, so it ends here as a log line.
    try
    {
        DocumentTab* tab = findTab(viewId);
        if (!tab)
            return Platform::S_OK;
        Platform::unique_cotaskmem_string message;
        if (Platform::failed(args->TryGetWebMessageAsString(message.put())) || !message)
        {
            Log::warn("Ignoring a web message of view ", viewId, " that is not a string");
            return Platform::S_OK;
        }
        processMessage(*tab, message);
    }
    catch (const std::exception& exc)
    {
        Log::error("Web message of view ", viewId, " failed: ", exc.what());
    }
    return Platform::S_OK;
}

void processMessage(DocumentTab& tab, Platform::unique_cotaskmem_string& message)
{
    // A null string is treated as empty; it matches no prefix and is dropped, as is text with an
    // unknown prefix.
    const std::u16string_view text = message.get() ? message.get() : u"";
    // The level is tested first to spare the conversion and redaction of each message when tracing
    // is off.
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Message from JS: ", loggable(text));
    if (text.starts_with(u"MSG "))
        handleCommand(tab, text.substr(4));
    else if (text.starts_with(u"CALL "))
        handleCall(tab, text.substr(5));
    else if (text.starts_with(u"ERR "))
        Log::error("From JS: ", loggable(text));
    else if (text.starts_with(u"DBG "))
        Log::debug("From JS: ", loggable(text));
}

void startReaderThread(DocumentTab& tab)
{
    // Closing end 0 is the stop signal and end 1 is what the reader polls. The flag is cleared
    // before the thread starts, because from then on the reader may set it.
    fakeSocketPipe2(tab.stopPipe);
    tab.readerClosedDescriptors = false;
    try
    {
        tab.readerThread = std::thread(readerThreadMain, &tab);
    }
    catch (...)
    {
        // Without a reader the pipe has no use; tab.fd stays open for the caller.
        closeIfOpen(tab.stopPipe[0]);
        closeIfOpen(tab.stopPipe[1]);
        throw;
    }
}

void readerThreadMain(DocumentTab* tab)
{
    ProcUtil::setThreadName("app2js " + std::to_string(tab->appDocId));
    // Both stay fixed while the reader lives; the UI thread only closes stopPipe[0].
    int fd = tab->fd;
    int stop = tab->stopPipe[1];
    for (;;)
    {
        FakePollFd polls[2] = {{fd, FakePoll::In, 0}, {stop, FakePoll::In, 0}};
        // The time-out of -1 waits without limit, so a result of zero or less is not an ordinary
        // time-out.
        if (fakeSocketPoll(polls, 2, -1) <= 0)
        {
            Log::error("app2js: poll failed on view ", tab->viewId, ": ", std::strerror(errno));
            break;
        }
        // The stop signal is looked at before the data, so messages still waiting are not
        // delivered once a stop is asked for. This path also leaves the file queue alone.
        if (polls[1].revents != 0)
        {
            closeIfOpen(stop);
            closeIfOpen(fd);
            // Only the local copies became -1 above; the flag tells stopReaderThread that the
            // numbers in the tab are stale.
            tab->readerClosedDescriptors = true;
            return;
        }
        // Hang-up or an error without data: the connection is over.
        if (polls[0].revents != 0 && !(polls[0].revents & FakePoll::In))
        {
            // When the loop ends this way the descriptors stay open and the flag stays false, so
            // stopReaderThread closes them.
            Log::debug("app2js: view ", tab->viewId, " connection ended, events ", polls[0].revents);
            break;
        }
        if ((polls[0].revents & FakePoll::In) && !deliverNextMessage(*tab, fd))
            break;
    }
    // The server let go of the tab (a document it refused before any load): nothing more
    // loads here, so the files queued after it must not wait for it.
    if (hiddenOwnerWindow())
        postOpenNextQueuedFileMessage();
}

void stopReaderThread(DocumentTab& tab)
{
    if (tab.readerThread.joinable())
    {
        // Closing this end wakes the reader out of its endless poll; without it the join would not
        // return on an idle connection.
        closeIfOpen(tab.stopPipe[0]);
        tab.readerThread.join();
        // The join makes the reader's write to the flag visible here. The numbers it closed are
        // forgotten, not closed again, since a new socket could already have them.
        if (tab.readerClosedDescriptors)
        {
            tab.stopPipe[1] = -1;
            tab.fd = -1;
        }
    }
    // This closes what is left when the reader ended by itself or was not started. A repeated call
    // finds -1 everywhere and does nothing.
    closeIfOpen(tab.stopPipe[0]);
    closeIfOpen(tab.stopPipe[1]);
    closeIfOpen(tab.fd);
    tab.readerClosedDescriptors = false;
}

void writeHandshake(DocumentTab& tab)
{
    const std::string handshake = tab.url + ' ' + std::to_string(tab.appDocId);
    fakeSocketWrite(tab.fd, handshake.data(), static_cast<int64_t>(handshake.size()));
}

void forwardToServer(DocumentTab& tab, const char* line)
{
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Handling other message:'", Protocol::redactSecrets(line), '\'');
    // A zero-length write reads as the end of the connection on the server's side.
    if (*line == '\0')
    {
        Log::warn("Dropped an empty message of view ", tab.viewId);
        return;
    }
    fakeSocketWrite(tab.fd, line, static_cast<int64_t>(std::strlen(line)));
}

void send2JS(const DocumentTab& tab, const char* data, int length)
{
    const std::string_view message(data, static_cast<std::size_t>(length));
    const bool binary = isBinaryMessage(message);
    // Base64 needs four characters for every three bytes plus a terminator, so twice the length
    // plus 100 suffices: 3000 bytes need 4001 characters and get 6100.
    std::vector<char> encoded(2 * static_cast<std::size_t>(length) + 100, '\0');
    Platform::DWORD size = static_cast<Platform::DWORD>(encoded.size());
    if (!Platform::cryptBinaryToString(reinterpret_cast<const std::uint8_t*>(data), static_cast<Platform::DWORD>(length),
                                       Platform::CRYPT_STRING_BASE64 | Platform::CRYPT_STRING_NOCRLF, encoded.data(),
                                       &size))
    {
        Log::error("CryptBinaryToStringA failed: ", Platform::getLastError());
        return;
    }
    const std::string_view prefix = binary ? BinaryPrefix : TextPrefix;
    std::string script;
    // After success size no longer counts the terminator. It only serves the reservation; the
    // append below stops at the terminating null.
    script.reserve(prefix.size() + size + ScriptSuffix.size());
    script.append(prefix).append(encoded.data()).append(ScriptSuffix);
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("To execute in JS: ", prefix, binary ? std::string("stuff") : Protocol::redactSecrets(message),
                   ScriptSuffix);
    // The script has to run on the window's thread, so the reader only posts it.
    postCopy(tab.window.load(), WM_APP_EXECUTE_SCRIPT, script, tab.viewId);
}

// Takes the window and view id rather than the tab, so a worker that finishes late does not touch
// a tab record that may be gone.
void sendCallReply(Platform::HWND window, int viewId, int callId, const Poco::Dynamic::Var& reply)
{
    JsonUtil::ObjectPtr object(new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER));
    object->set("id", callId);
    object->set("reply", reply);
    postCopy(window, WM_APP_POST_JSON, JsonUtil::objectToString(object), viewId);
}
