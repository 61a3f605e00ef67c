#pragma once
// The page bridge of a document tab: the page's "MSG ", "CALL ", "ERR " and "DBG "
// messages, the connection to the in-process server, and the tab's reader thread
// ("app2js <id>") that turns the server's messages into scripts for the page.
// Everything runs on "main" except readerThreadMain and send2JS (the reader) and
// sendCallReply (any thread); other threads reach the page by posting to "main".

#include <string>
#include <string_view>

#include "platform/win32/TaskMemoryString.hpp"
#include "platform/win32/WebView2.hpp"

namespace Poco::Dynamic
{
class Var;
}

struct DocumentTab;

/// The host command rows after "MSG " and the call rows after "CALL ": true when
/// the row handled the text. Set once on "main" by the page commands.
using PageCommandHook = bool (*)(DocumentTab& tab, std::u16string_view command);
using PageCallHook = bool (*)(DocumentTab& tab, int callId, std::u16string_view keyword);
void setPageCommandHooks(PageCommandHook commands, PageCallHook calls);

/// The WebMessageReceived handler of a document view; always S_OK.
Platform::HRESULT onDocumentWebMessage(int viewId, Platform::ICoreWebView2* webView,
                                       Platform::ICoreWebView2WebMessageReceivedEventArgs* args);

/// Handles one page message; the caller keeps and frees the text.
void processMessage(DocumentTab& tab, Platform::unique_cotaskmem_string& message);

/// Makes the stop pipe and starts the reader; throws std::system_error when no thread starts.
void startReaderThread(DocumentTab& tab);

/// The reader's body: delivers the server's messages until stopped or the server is gone.
void readerThreadMain(DocumentTab* tab);

/// Stops and joins the reader and closes the tab's socket and stop pipe, whoever
/// still holds them; the tab is then unconnected with no descriptors.
void stopReaderThread(DocumentTab& tab);

/// Writes the handshake line ("<url> <appDocId>") on the tab's connected socket.
void writeHandshake(DocumentTab& tab);

/// Writes one protocol line to the server as one message; lost when not connected.
void forwardToServer(DocumentTab& tab, const char* line);

/// Posts the script that hands one server message to the page; any thread.
void send2JS(const DocumentTab& tab, const char* data, int length);

/// Posts a heap copy of text (WM_APP_EXECUTE_SCRIPT or WM_APP_POST_JSON) for the page of
/// viewId; the receiver frees it, or we do when it cannot be posted. Any thread.
void postCopy(Platform::HWND window, Platform::UINT message, const std::string& text, int viewId);

/// Posts {"id": callId, "reply": reply} to the page of viewId; any thread.
void sendCallReply(Platform::HWND window, int viewId, int callId, const Poco::Dynamic::Var& reply);
