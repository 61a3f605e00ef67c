/*
 * Offers the core's content on the system clipboard without producing it up front, and reads
 * clipboard content back by MIME type. offerClipboardMimeTypes announces formats under the hidden
 * owner window; when one is wanted, handleClipboardOwnerMessage has renderClipboardFormat ask the
 * core, encode the bytes and copy them into a movable block. Reading runs from a MIME type through
 * its candidate formats to the first readable block. The office pointer and two flags are atomics
 * shared by these paths, and installClipboardCallbacks must run first, since rendering without an
 * office yields null.
 */
#include "windows/nimb/ClipboardBridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Messages.hpp"
#include "windows/nimb/ClipboardHtml.hpp"
#include "windows/nimb/CoreThreadCall.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostWindows.hpp"

using namespace Platform;

namespace
{
constexpr const char* PlainText = "text/plain;charset=utf-8";
constexpr const char* UriList = "text/uri-list";
constexpr const char* EmbedSource =
    "application/x-quenor-embed-source-xml;windows_formatname=\"Varn Embed Source (XML)\"";
constexpr const char* ObjectDescriptorPrefix = "application/x-quenor-objectdescriptor-xml;";
constexpr const char* ObjectDescriptor =
    "application/x-quenor-objectdescriptor-xml;windows_formatname=\"Varn Object Descriptor (XML)\"";
constexpr const char* SvgWithName = "image/svg+xml;windows_formatname=\"image/svg+xml\"";

// Not owned; null until installClipboardCallbacks runs.
std::atomic<TOKit*> Office{ nullptr };
// Set once a format has been announced, cleared by WM_DESTROYCLIPBOARD.
std::atomic<bool> OwnsClipboard{ false };
// Goes from false to true once and is not reset.
std::atomic<bool> RenderedAll{ false };

// The core receives a pointer to this table, so it has static storage. The entries are positional
// and must follow the member order of ClipboardCallbacks.
const ClipboardCallbacks CallbackTable{ offerClipboardMimeTypes, ownsClipboard, listClipboardMimeTypes,
                                        readClipboardContent };

// Registering a name again yields the same id, so callers look formats up by name each time
// instead of caching them.
UINT registered(const char16_t* name) { return registerClipboardFormat(name); }

/// Registered formats and their MIME types, for reading the clipboard.
const std::pair<const char16_t*, const char*> NamedFormatTypes[] = {
    { u"text/markdown", "text/markdown" },
    { u"text/rtf", "text/rtf" },
    { u"image/png", "image/png" },
    { u"image/svg+xml", "image/svg+xml" },
    { u"Markdown", "text/markdown" },
    { u"Varn Embed Source (XML)", EmbedSource },
    { u"Varn Object Descriptor (XML)", ObjectDescriptor },
    { u"PNG", "image/png" },
    { u"Rich Text Format", "text/rtf" },
    { u"HTML Format", "text/html" },
    { u"FileNameW", UriList },
};

/// The bytes of a clipboard format, read by reader from its locked block; false when unreadable.
template <typename Reader> bool readFormat(UINT format, Reader reader)
{
    // The clipboard must already be open. The block stays the clipboard's property, so it is
    // unlocked but not freed, and the reader has to copy what it needs before returning.
    const HGLOBAL block = getClipboardData(format);
    if (!block)
        return false;
    const void* data = globalLock(block);
    if (!data)
        return false;
    reader(data, globalSize(block));
    globalUnlock(block);
    return true;
}

/// UTF-16 text of a block up to its first NUL or the block's end.
std::u16string wideText(const void* data, std::size_t bytes)
{
    const auto* text = static_cast<const char16_t*>(data);
    // The limit keeps the search inside a block without a NUL. An odd last byte is dropped: 7
    // bytes give 3 units.
    const std::size_t limit = bytes / 2;
    return std::u16string(text, std::find(text, text + limit, u'\0'));
}

// Needs an open clipboard. The drop list is preferred because it can hold several files; FileNameW
// adds at most one name and is read only when the list gave none.
std::vector<std::u16string> clipboardPaths()
{
    std::vector<std::u16string> paths;
    if (const HGLOBAL drop = getClipboardData(CF_HDROP))
        paths = getDroppedFiles(static_cast<HDROP>(drop));
    if (paths.empty())
        readFormat(registered(u"FileNameW"), [&](const void* data, std::size_t bytes) {
            if (std::u16string name = wideText(data, bytes); !name.empty())
                paths.push_back(std::move(name));
        });
    return paths;
}

// Copies the paths out and closes the clipboard before building the URIs, so other programs are
// kept waiting no longer than needed. Each URI ends in CRLF, the line end of text/uri-list.
bool readUriList(std::vector<char>& out)
{
    if (!try_open_clipboard(nullptr))
        return false;
    const std::vector<std::u16string> paths = clipboardPaths();
    closeClipboard();
    if (paths.empty())
        return false;
    std::string list;
    for (const std::u16string& path : paths)
        list += fileUriOfPath(Util::wideToUtf8(path)) + "\r\n";
    out.assign(list.begin(), list.end());
    return true;
}

void assign(std::vector<char>& out, std::string_view bytes) { out.assign(bytes.begin(), bytes.end()); }

// Needs an open clipboard. The order of formats is the order of preference, and the first block
// that can be locked settles the result, even if it decodes to no bytes.
bool readFirstFormat(const std::vector<UINT>& formats, std::vector<char>& out)
{
    const UINT html = registered(u"HTML Format");
    for (const UINT format : formats)
    {
        const bool read = readFormat(format, [&](const void* data, std::size_t bytes) {
            const auto* chars = static_cast<const char*>(data);
            if (format == CF_UNICODETEXT)
                assign(out, Util::wideToUtf8(wideText(data, bytes)));
            else if (format == html)
                assign(out, readClipboardHtmlFragment(std::string_view(chars, bytes)));
            else
                assign(out, std::string_view(chars, bytes));
        });
        if (read)
            return true;
    }
    return false;
}

/// The bytes a format's block holds for the core's content.
std::string encodeContent(UINT format, const std::string& mimeType, const std::vector<char>& content)
{
    const std::string_view bytes(content.data(), content.size());
    if (format == CF_UNICODETEXT && mimeType == PlainText)
    {
        const std::u16string text = Util::utf8ToWide(bytes);
        // CF_UNICODETEXT data must end in a NUL, so the terminator is counted in: "ab" becomes 3
        // units, 6 bytes.
        return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(char16_t));
    }
    if (format == registered(u"HTML Format") && mimeType == "text/html")
        return makeClipboardHtml(bytes);
    return std::string(bytes);
}

HGLOBAL movableBlock(const std::string& bytes)
{
    // Clipboard data has to be in a GMEM_MOVEABLE block. Once setClipboardData accepts the block
    // it belongs to the system and must not be freed here.
    const HGLOBAL block = globalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!block)
        return nullptr;
    void* data = globalLock(block);
    if (!data)
    {
        globalFree(block);
        return nullptr;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    globalUnlock(block);
    return block;
}
} // namespace

void installClipboardCallbacks(TOKit& office)
{
    // Stored before the core gets the table, so a render request that follows its first offer
    // already finds the office. The office must outlive any later rendering.
    Office = &office;
    office.setClipboardCallbacks(&CallbackTable);
}

void offerClipboardMimeTypes(const char** mimeTypes)
{
    // emptyClipboard makes the window that opened the clipboard its owner, and the owner receives
    // the render messages. Without a window the announced formats could not be delivered.
    const HWND owner = hiddenOwnerWindow();
    if (!owner || !try_open_clipboard(owner))
        return;
    if (!emptyClipboard())
    {
        closeClipboard();
        return;
    }
    bool announced = false;
    // The list ends at a null pointer. An unknown MIME type adds nothing, while "text/markdown"
    // announces two formats.
    for (const char** type = mimeTypes; type && *type; ++type)
        for (const UINT format : mimeTypeToClipboardFormats(*type))
        {
            // A null handle promises the format; the system sends the owner WM_RENDERFORMAT when a
            // program asks for it.
            setClipboardData(format, nullptr);
            announced = true;
        }
    // Set only after emptyClipboard, which sends WM_DESTROYCLIPBOARD to the previous owner. If
    // that was this same window, the message has just cleared the flag.
    if (announced)
        OwnsClipboard = true;
    closeClipboard();
}

bool ownsClipboard() { return OwnsClipboard; }

std::vector<std::string> listClipboardMimeTypes()
{
    std::vector<std::string> types;
    if (!try_open_clipboard(nullptr))
        return types;
    // Zero both starts the enumeration and marks its end. Several formats can share a type: "PNG"
    // and "image/png" list "image/png" once, at the place of the first.
    for (UINT format = enumClipboardFormats(0); format != 0; format = enumClipboardFormats(format))
    {
        const std::string type = format == CF_UNICODETEXT ? PlainText : clipboardFormatToMimeType(format);
        if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(type);
    }
    closeClipboard();
    return types;
}

bool readClipboardContent(const char* mimeType, std::vector<char>& out)
{
    const std::string type = mimeType ? mimeType : "";
    // Handled apart because file paths must be converted to URIs; mimeTypeToClipboardFormats has
    // no entry for this type.
    if (type == UriList)
        return readUriList(out);
    const std::vector<UINT> formats = mimeTypeToClipboardFormats(type);
    if (formats.empty() || !try_open_clipboard(nullptr))
        return false;
    const bool read = readFirstFormat(formats, out);
    closeClipboard();
    return read;
}

std::vector<UINT> mimeTypeToClipboardFormats(const std::string& mimeType)
{
    if (mimeType == PlainText)
        return { CF_UNICODETEXT };
    if (mimeType == "text/rtf")
        return { registered(u"Rich Text Format") };
    if (mimeType == "text/html")
        return { registered(u"HTML Format") };
    if (mimeType == "text/markdown")
        return { registered(u"text/markdown"), registered(u"Markdown") };
    if (mimeType == "image/png")
        return { registered(u"image/png"), registered(u"PNG") };
    if (mimeType == EmbedSource)
        return { registered(u"Varn Embed Source (XML)") };
    // Only the prefix has to match, so the parameters after the semicolon may differ; the other
    // types are compared whole.
    if (mimeType.rfind(ObjectDescriptorPrefix, 0) == 0)
        return { registered(u"Varn Object Descriptor (XML)") };
    if (mimeType == SvgWithName)
        return { registered(u"image/svg+xml") };
    return {};
}

std::string clipboardFormatToMimeType(UINT format)
{
    if (format == CF_HDROP)
        return UriList;
    if (format == CF_UNICODETEXT)
        return PlainText;
    // Predefined formats have no registered name, so the two handled ones are tested above and the
    // rest end here with an empty type.
    char16_t buffer[1000] = {};
    if (getClipboardFormatName(format, buffer, 1000) <= 0)
        return std::string();
    const std::u16string_view name(buffer);
    for (const auto& [formatName, type] : NamedFormatTypes)
        if (name == formatName)
            return type;
    return std::string();
}

// The caller takes over the block. Null means there is no office, no content for the type, or no
// memory.
HGLOBAL renderClipboardFormat(UINT format, const std::string& mimeType)
{
    TOKit* office = Office;
    std::vector<char> content;
    if (!office || !getCoreClipboardContent(*office, mimeType, content))
        return nullptr;
    return movableBlock(encodeContent(format, mimeType, content));
}

void renderAllClipboardFormats()
{
    // The exchange tests and sets in one step, so of two threads only one goes on. A first call
    // that stops at the checks below uses up the single run as well.
    if (RenderedAll.exchange(true))
        return;
    // When another window owns the clipboard, the formats on it are not this program's to render.
    const HWND owner = hiddenOwnerWindow();
    if (!owner || getClipboardOwner() != owner || !try_open_clipboard(owner))
        return;
    // Collected first, because setClipboardData would change the clipboard in the middle of the
    // enumeration.
    std::vector<UINT> formats;
    for (UINT format = enumClipboardFormats(0); format != 0; format = enumClipboardFormats(format))
        formats.push_back(format);
    for (const UINT format : formats)
    {
        const std::string type = clipboardFormatToMimeType(format);
        if (type.empty())
            continue;
        if (const HGLOBAL block = renderClipboardFormat(format, type))
            setClipboardData(format, block);
    }
    closeClipboard();
}

BOOL try_open_clipboard(HWND owner)
{
    // Only one window can have the clipboard open at a time, so a failure is often another
    // program's brief hold. Ten failures block the caller for about 10 x 5 = 50 ms. A success must
    // be paired with closeClipboard.
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        if (openClipboard(owner))
            return TRUE;
        Platform::sleep(5);
    }
    Log::error("OpenClipboard() failed repeatedly, last error: ", getLastError());
    return FALSE;
}

bool getCoreClipboardContent(TOKit& office, const std::string& mimeType, std::vector<char>& out)
{
    // The task shares these results and copies mimeType, so it stays valid even if it runs after
    // this function has returned. The office is captured by reference and has to outlive the task.
    auto content = std::make_shared<std::vector<char>>();
    auto found = std::make_shared<bool>(false);
    const bool answered = callOnCoreThread([&office, mimeType, content, found] {
        const char* types[] = { mimeType.c_str(), nullptr };
        std::vector<std::string> outTypes;
        std::vector<std::vector<char>> contents;
        if (office.getClipboard(types, outTypes, contents) && !contents.empty() && !contents.front().empty())
        {
            *content = std::move(contents.front());
            *found = true;
        }
    });
    // Testing answered first means the shared results are read only after the task has run. Empty
    // content counts as none, and out is then left unchanged.
    if (!answered || !*found)
        return false;
    out = std::move(*content);
    return true;
}

bool handleClipboardOwnerMessage(UINT message, WPARAM wParam)
{
    switch (message)
    {
        case WM_RENDERFORMAT:
        {
            // The requesting program already has the clipboard open, so the block is set without
            // opening or closing it here.
            const auto format = static_cast<UINT>(wParam);
            const std::string type = clipboardFormatToMimeType(format);
            if (!type.empty())
                if (const HGLOBAL block = renderClipboardFormat(format, type))
                    setClipboardData(format, block);
            return true;
        }
        case WM_RENDERALLFORMATS:
            renderAllClipboardFormats();
            return true;
        case WM_DESTROYCLIPBOARD:
            OwnsClipboard = false;
            return true;
        default:
            return false;
    }
}
