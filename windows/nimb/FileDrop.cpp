/*
 * Takes files dropped on a window's document area and either inserts them into the open document
 * or queues them for opening. An almost invisible popup over the document view is the registered
 * drop target; showDropOverlay creates it when the window has none, then places and shows it, and
 * leaving or dropping hides it again. A drop runs from FileDropTarget::Drop to handleDroppedFiles,
 * which decides file by file, and on to insertDroppedFile, which posts the content to the page as
 * base64 inside JSON. The window's state holds both the popup and the target until
 * removeDropOverlay.
 */
#include "windows/nimb/FileDrop.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "platform/files/RegularFile.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Crypt.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/WindowProcedures.hpp"

using namespace Platform;

namespace
{
/// 256 MiB: larger files are not sent to the page.
constexpr std::uint64_t MaxInsertedFileSize = 268435456;
// Timer ids are per window: showDropOverlay sets this one on the owner window, and hideOverlay
// must stop it on the same window.
constexpr std::uintptr_t OverlayTimer = 1;
/// How the insert message begins: its first member in key order.
constexpr std::string_view CommandMember = R"({"command":"insertdroppedfile",)";

// Describes the shell's file list in a global memory block; an lindex of -1 asks for all of the
// content. DragEnter and Drop share it, so the format tested is the one fetched.
FORMATETC fileListFormat()
{
    FORMATETC format;
    format.cfFormat = static_cast<std::uint16_t>(CF_HDROP);
    format.ptd = nullptr;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_HGLOBAL;
    return format;
}

// Expects the owner window, not the popup. The popup is only hidden, so the next drag can use it
// again with its registered target.
void hideOverlay(HWND hwnd)
{
    const WindowState* window = findWindow(hwnd);
    if (!window || !window->dropOverlay)
        return;
    killTimer(hwnd, OverlayTimer);
    showWindow(window->dropOverlay, SW_HIDE);
}

/// The content type of an extension (".png"); empty when unknown.
std::string contentType(const std::string& extension)
{
    if (extension.empty())
        return std::string();
    char16_t buffer[200] = {};
    // Counted in characters, matching the buffer. A type that does not fit fails the query and
    // counts as unknown.
    DWORD size = 200;
    if (failed(assocQueryString(0, ASSOCSTR_CONTENTTYPE, Util::utf8ToWide(extension).c_str(), nullptr, buffer, &size)))
        return std::string();
    return Util::wideToUtf8(buffer);
}

bool isInsertable(const std::string& mimeType)
{
    return mimeType.size() >= 6
           && (mimeType.starts_with("image/") || mimeType.starts_with("audio/") || mimeType.starts_with("video/"));
}

/// The active tab of the window when a file can be inserted into it, else 0.
int insertionViewId(const WindowState* window)
{
    const DocumentTab* tab = window ? findTab(window->activeViewId) : nullptr;
    return tab && tab->type == File && !tab->isSecondary ? tab->viewId : 0;
}

/// A client point of the window in the document view's coordinates.
POINT toDocumentView(const WindowState* window, POINT point)
{
    // A point left of or above the client area is passed on unchanged, as is any point without a
    // window.
    if (!window || point.x < 0 || point.y < 0)
        return point;
    RECT area;
    documentRect(area, *window);
    const bool rightToLeft = static_cast<DWORD>(getWindowLongPtr(window->hwnd, GWL_EXSTYLE)) & WS_EX_LAYOUTRTL;
    // In a right-to-left window x is measured from the right edge of the area. With an area from
    // 100 to 900, a client x of 250 becomes 150, or 650 when mirrored.
    return { rightToLeft ? area.right - point.x : point.x - area.left, point.y - area.top };
}

/// The "insertdroppedfile" object without "data", its members in key order.
std::string insertMessageWithoutData(const std::string& mimeType, const std::string& name, POINT point)
{
    // A default Poco object writes its keys sorted, so "command" comes first whatever the order of
    // these calls. insertDroppedFile relies on that when it cuts this member off by its length.
    JsonUtil::ObjectPtr message(new Poco::JSON::Object());
    message->set("command", "insertdroppedfile");
    message->set("mimetype", mimeType);
    message->set("name", name);
    message->set("x", static_cast<int>(point.x));
    message->set("y", static_cast<int>(point.y));
    return JsonUtil::objectToString(message);
}

/// Makes the overlay window with its registered target; false (logged) when a step fails.
bool createOverlay(WindowState& window, const RECT& rect)
{
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    window.dropOverlay = createWindowEx(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW, u"NIMBDropOverlayWindow",
                                        u"", WS_POPUP, rect.left, rect.top, width, height, window.hwnd, nullptr,
                                        gInstance, nullptr);
    if (!window.dropOverlay)
    {
        Log::error("CreateWindowExW() for the drop overlay failed: ", getLastError(), ", owner window ", window.hwnd,
                   ", size ", width, "x", height);
        return false;
    }
    // An alpha of 1 out of 255 cannot be seen but still catches the mouse; at 0 the drag would
    // pass through to the window below.
    if (!setLayeredWindowAttributes(window.dropOverlay, 0, 1, LWA_ALPHA))
        Log::error("SetLayeredWindowAttributes() for the drop overlay failed: ", getLastError());
    // The state's pointer owns one reference, and the registration takes its own.
    window.dropTarget = new FileDropTarget(window.hwnd);
    const HRESULT registered = registerDragDrop(window.dropOverlay, window.dropTarget);
    if (succeeded(registered))
        return true;
    Log::error("RegisterDragDrop() failed: ", registered);
    // Undone completely, so that the next showDropOverlay finds no popup and tries again.
    window.dropTarget->Release();
    window.dropTarget = nullptr;
    destroyWindow(window.dropOverlay);
    window.dropOverlay = nullptr;
    return false;
}
} // namespace

HRESULT FileDropTarget::QueryInterface(REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    // COM rules: an unsupported interface clears the output, and a pointer handed out carries a
    // reference the caller must release.
    if (riid != IUnknown::iid && riid != IDropTarget::iid)
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
}

ULONG FileDropTarget::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG FileDropTarget::Release()
{
    // Kept in a local, as the member is gone once the object has deleted itself.
    const long left = --refCount;
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

// The answer is stored because DragOver is not given the data object.
HRESULT FileDropTarget::DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect)
{
    FORMATETC format = fileListFormat();
    acceptsFiles = data && data->QueryGetData(&format) == S_OK;
    return DragOver(0, POINTL(), effect);
}

// Offers a copy whatever keys are held, never a move, so the source has no reason to delete its
// files.
HRESULT FileDropTarget::DragOver(DWORD, POINTL, DWORD* effect)
{
    if (effect)
        *effect = acceptsFiles ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return S_OK;
}

HRESULT FileDropTarget::DragLeave()
{
    hideOverlay(window);
    return S_OK;
}

HRESULT FileDropTarget::Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect)
{
    // Set before anything can fail, so that a drop without a readable file list reports no effect.
    if (effect)
        *effect = DROPEFFECT_NONE;
    hideOverlay(window);
    FORMATETC format = fileListFormat();
    STGMEDIUM medium;
    if (!data || failed(data->GetData(&format, &medium)))
        return S_OK;
    POINT client{ point.x, point.y };
    // OLE gives screen coordinates, while handleDroppedFiles expects client ones of the owner
    // window.
    screenToClient(window, &client);
    handleDroppedFiles(window, static_cast<HDROP>(medium.hGlobal), client);
    // This frees the file list, so it has to follow the handling.
    releaseStgMedium(&medium);
    if (effect)
        *effect = DROPEFFECT_COPY;
    return S_OK;
}

void showDropOverlay(WindowState& window)
{
    RECT rect;
    documentRect(rect, window);
    POINT topLeft{ rect.left, rect.top };
    POINT bottomRight{ rect.right, rect.bottom };
    // The popup is placed in screen coordinates, but documentRect is relative to the window's
    // client area.
    clientToScreen(window.hwnd, &topLeft);
    clientToScreen(window.hwnd, &bottomRight);
    rect = RECT{ topLeft.x, topLeft.y, bottomRight.x, bottomRight.y };
    if (!window.dropOverlay && !createOverlay(window, rect))
        return;
    setWindowPos(window.dropOverlay, HWND_TOP, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_SHOWWINDOW | SWP_NOACTIVATE);
    // Setting a timer that is already running restarts it, so repeated calls do not pile up
    // timers.
    setTimer(window.hwnd, OverlayTimer, 500, nullptr);
}

void removeDropOverlay(WindowState& window)
{
    if (!window.dropOverlay)
        return;
    // Revoked while the popup still exists, since the registration is tied to its handle. Then the
    // state gives up its own reference. A second call finds no popup and does nothing.
    revokeDragDrop(window.dropOverlay);
    if (window.dropTarget)
        window.dropTarget->Release();
    window.dropTarget = nullptr;
    destroyWindow(window.dropOverlay);
    window.dropOverlay = nullptr;
}

void handleDroppedFiles(HWND hwnd, HDROP drop, POINT point)
{
    const WindowState* window = findWindow(hwnd);
    const int viewId = insertionViewId(window);
    const POINT at = toDocumentView(window, point);
    bool queued = false;
    for (const std::u16string& widePath : getDroppedFiles(drop))
    {
        const std::string path = Util::wideToUtf8(widePath);
        const DocumentRequest request = documentRequestForPath(path);
        const std::size_t dot = request.name.rfind('.');
        const std::string mimeType = contentType(dot == std::string::npos ? std::string() : request.name.substr(dot));
        if (viewId != 0 && isInsertable(mimeType))
        {
            insertDroppedFile(hwnd, viewId, path, mimeType, at);
            continue;
        }
        gFilesToOpen.push_back(request);
        queued = true;
    }
    // Posted once, after the whole batch is in the queue.
    if (queued)
        postOpenNextQueuedFileMessage();
}

void insertDroppedFile(HWND window, int viewId, const std::string& path, const std::string& mimeType, POINT point)
{
    Platform::RegularFile file(path);
    if (!file.good())
    {
        Log::error("Cannot open dropped file [", path, "]: ", file.error());
        return;
    }
    const std::string name = documentRequestForPath(path).name;
    const auto size = static_cast<std::uint64_t>(file.status().st_size);
    if (size > MaxInsertedFileSize)
    {
        Log::error("Dropped file [", name, "] is too large to insert, ", size, " bytes");
        return;
    }
    std::string data;
    // The limit is passed again because the file may have grown since its size was read.
    if (!file.readAll(data, MaxInsertedFileSize))
    {
        Log::error("Cannot read dropped file [", path, "]: ", file.error());
        return;
    }
    if (data.empty())
        return;
    const std::size_t count = data.size();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    // The bulky base64 text is written in place, as the member after "command".
    const std::string rest = insertMessageWithoutData(mimeType, name, point);
    // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes need (10 + 2) / 3 * 4
    // = 16, plus 8 spare for the NUL. The largest accepted file needs about 358 million, which
    // fits a DWORD.
    const std::size_t capacity = (count + 2) / 3 * 4 + 8;
    std::string text(CommandMember);
    // The extra 10 are the 8 characters that open the "data" member and the 2 that close it, so
    // the large text is not reallocated later.
    text.reserve(text.size() + capacity + rest.size() + 10);
    text.append("\"data\":\"");
    const std::size_t start = text.size();
    text.resize(start + capacity);
    DWORD length = static_cast<DWORD>(capacity);
    // Without CRYPT_STRING_NOCRLF the text would contain raw line breaks, which a JSON string may
    // not hold.
    if (!cryptBinaryToString(bytes, static_cast<DWORD>(count), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                             text.data() + start, &length))
    {
        Log::error("CryptBinaryToStringA failed: ", getLastError());
        return;
    }
    // On return length is the number of characters written without the NUL, so this drops the NUL
    // and the spare room.
    text.resize(start + length);
    // Skips the opening brace and "command" member of rest, which text already begins with, and
    // keeps everything from "mimetype" to the closing brace.
    text.append("\",").append(rest, CommandMember.size());
    postCopy(window, WM_APP_POST_JSON, text, viewId);
}
