/*
 * Carries out the page commands that need a file dialog, a new document or a new connection.
 * Parameters are taken from the command text, and a missing required one is logged and ends the
 * command. Download-as has the office core save directly, with a time limit, while save-as only
 * builds a protocol line and leaves the saving to the server. Failed exports and writes are also
 * told to the page, in the form of server messages. Files picked for opening go into a shared
 * queue that posted messages work off one by one.
 */
#include "windows/nimb/PageCommandRows.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/AppDocRegistry.hpp"
#include "common/FileReplace.hpp"
#include "common/TempFolders.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "kit/TOKit.hpp"
#include "net/FakeSocket.hpp"
#include "platform/files/RegularFile.hpp"
#include "platform/win32/Crypt.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/CoreThreadCall.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/TabStrip.hpp"
#include "windows/nimb/Windows.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "wsd/MIRLWSD.hpp"

namespace fs = std::filesystem;

namespace
{
// The optional chaining makes the script do nothing while the page lacks one of these objects.
constexpr const char* ReturnToDocumentScript = "window.app?.map?.backstageView?.returnToDocumentView()";

// The specs point into the strings of filters, so filters must outlive them and stay unchanged
// while they are in use.
FilterSpecs specsOf(const FileFilters& filters)
{
    FilterSpecs specs;
    for (const auto& [name, pattern] : filters)
        specs.push_back(Platform::COMDLG_FILTERSPEC{ name.c_str(), pattern.c_str() });
    return specs;
}

ChosenFile saveDialog(const DocumentTab& tab, const std::string& suggested, const FileFilters& filters,
                      std::size_t index)
{
    return showSaveDialog(tab.window.load(), suggested, std::string(), specsOf(filters), index);
}

/// One filter for an extension: (extension, "*.extension").
FileFilters extensionFilter(const std::string& extension)
{
    const std::u16string wide = Util::utf8ToWide(extension);
    return { { wide, u"*." + wide } };
}

/// The text after the last "."; empty without one.
std::string extensionOf(const std::string& name)
{
    // Only the last part counts: "a.tar.gz" gives "gz". A trailing dot gives an empty text, as no
    // dot does.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Posted, not sent, so the tab and the references to it last until the running command has
// returned.
void postCloseTab(const DocumentTab& tab)
{
    Platform::postMessage(tab.window.load(), WM_APP_CLOSE_TAB, static_cast<Platform::WPARAM>(tab.viewId), 0);
}

// Does nothing for tabs of other types, so commands that can also come from a document's page may
// call it without a test.
void closeStartPage(const DocumentTab& tab)
{
    if (tab.type == Starter)
        postCloseTab(tab);
}

/// Saves the document to url in format; empty, or why it failed. The work owns all it
/// touches: after a time-out the core may still run it.
std::string saveDocumentAs(const std::shared_ptr<TOKitDocument>& document, const std::string& url,
                           const std::string& format, std::chrono::milliseconds timeout)
{
    auto saved = std::make_shared<std::atomic<bool>>(false);
    const bool ended = callOnCoreThread(
        [document, url, format, saved] { saved->store(document->saveAs(url.c_str(), format.c_str(), nullptr)); },
        timeout);
    // A time-out counts as a failure even though the file may still appear later, when the core
    // gets to it.
    if (!ended)
        return "the office core did not finish within " + std::to_string(timeout.count()) + " ms";
    if (!saved->load())
        return "the office core could not save it";
    return std::string();
}

/// Whether path lies inside folder, both taken canonically.
bool isInside(const fs::path& path, const fs::path& folder)
{
    // Only folder is resolved here; path must already be canonical, as isExportSource passes it.
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error || root.empty())
        return false;
    // The comparison goes by path components, so C:\jails2 is not inside C:\jails, which a test on
    // the text's beginning would accept. The second condition excludes the folder itself.
    const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end() && pathAt != path.end();
}

/// Exported images come from the jails or the temporary folder, nowhere else.
bool isExportSource(const fs::path& source)
{
    // Resolving links and ".." first means that a link inside the temporary folder is judged by
    // where it leads. The call throws when the file is missing; exportFile catches that.
    const fs::path canonical = fs::canonical(source);
    return (!MIRLWSD::ChildRoot.empty() && isInside(canonical, MIRLWSD::ChildRoot))
           || isInside(canonical, FileUtil::getTempDirectory());
}

bool decodeBase64(const std::string& data, std::vector<std::uint8_t>& bytes)
{
    // The first call has no buffer and only yields the size; the second one decodes.
    Platform::DWORD size = 0;
    const auto length = static_cast<Platform::DWORD>(data.size());
    if (!Platform::cryptStringToBinary(data.c_str(), length, Platform::CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                                       nullptr))
    {
        Log::error("extensionsavefile: base64 decode sizing failed: ", Platform::getLastError());
        return false;
    }
    bytes.resize(size);
    if (!Platform::cryptStringToBinary(data.c_str(), length, Platform::CRYPT_STRING_BASE64, bytes.data(), &size,
                                       nullptr, nullptr))
    {
        Log::error("extensionsavefile: base64 decode failed: ", Platform::getLastError());
        return false;
    }
    // The second call stores the number of bytes written, so the vector is cut to the real data.
    bytes.resize(size);
    return true;
}

/// The filter index that matches the title's extension, appending an entry for it when none does.
std::size_t saveAsFilterIndex(const std::string& title, FileFilters& filters)
{
    // Among the text document filters "Report.ODT" gives index 0, because the extension is
    // compared in lower case. "Report.txt" matches none of the four, so ("TXT", "*.txt") is
    // appended and index 4 returned. A title without an extension selects the first entry.
    const std::size_t dot = title.rfind('.');
    if (dot == std::string::npos || dot + 1 == title.size())
        return 0;
    const std::string extension = Util::toLower(title.substr(dot + 1));
    const std::u16string pattern = u"*." + Util::utf8ToWide(extension);
    for (std::size_t i = 0; i < filters.size(); ++i)
        if (filters[i].second == pattern)
            return i;
    std::u16string name = Util::utf8ToWide(extension);
    for (char16_t& c : name)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    // Appending may move the strings, so filter specs must be built after this call, as saveDialog
    // does.
    filters.emplace_back(name, pattern);
    return filters.size() - 1;
}

/// The document kind index of a "newdoc" type; -1 for an unknown one.
int newDocumentKind(const std::string& type)
{
    // The numbers are the same as the cases of saveAsFilters. The names must match exactly,
    // including case.
    static const std::pair<const char*, int> Kinds[] = { { "writer", 0 }, { "calc", 1 }, { "impress", 2 }, { "draw", 3 } };
    for (const auto& [name, kind] : Kinds)
        if (type == name)
            return kind;
    return -1;
}
} // namespace

// Takes the same way as a message from the server, so the page cannot tell the two apart.
void tellPage(const DocumentTab& tab, const std::string& line)
{
    send2JS(tab, line.data(), static_cast<int>(line.size()));
}

// The shared pointer keeps the document alive while a dialog is open or the core works on it, even
// if the tab goes away meanwhile. A null result has already been logged, so callers just return.
std::shared_ptr<TOKitDocument> loadedDocument(const DocumentTab& tab, const char* command)
{
    std::shared_ptr<TOKitDocument> document = AppDocRegistry::document(tab.appDocId);
    if (!document)
        Log::error(command, ": no document is loaded in view ", tab.viewId);
    return document;
}

// The UTF-8 form is made once here; the parameter lookup and the log lines both read it.
PageCommand::PageCommand(std::u16string_view text, std::u16string_view argument)
    : text(text)
    , argument(argument)
    , utf8(Util::wideToUtf8(text))
{
}

// The command is split at blanks, so a value cannot contain one itself; a page has to encode such
// values, as openDocumentFile expects.
bool PageCommand::parameter(std::string_view name, std::string& value) const
{
    return Protocol::getTokenString(StringVector::tokenize(utf8, ' '), name, value);
}

// The first entry of each list is the one preselected when the title has no extension. For an
// unknown type the list is empty, and saveAsFilterIndex may then add the title's own extension as
// the only entry.
FileFilters saveAsFilters(int documentType)
{
    switch (documentType)
    {
        case 0:
            return { { u"ODT", u"*.odt" }, { u"RTF", u"*.rtf" }, { u"DOCX", u"*.docx" }, { u"DOC", u"*.doc" } };
        case 1:
            return { { u"ODS", u"*.ods" }, { u"XLSX", u"*.xlsx" }, { u"XLS", u"*.xls" } };
        case 2:
            return { { u"ODP", u"*.odp" }, { u"PPTX", u"*.pptx" }, { u"PPT", u"*.ppt" } };
        case 3:
            return { { u"ODG", u"*.odg" } };
        default:
            return {};
    }
}

FileFilters openFilters()
{
    // One entry joins the document extensions with semicolons, as the dialog expects, and the
    // other admits any file.
    return { { u"", u"*.odt;*.fodt;*.docx;*.docm;*.doc;*.rtf;*.txt;*.md;*.ods;*.fods;*.xlsx;*.xlsm;*.xls;*.odp;"
                    u"*.fodp;*.pptx;*.pptm;*.ppsx;*.ppt" },
             { u"", u"*.*" } };
}

// Exports the loaded document in the format that the extension of "name" gives; the rest of that
// name is not used.
void downloadAs(DocumentTab& tab, const PageCommand& command, std::chrono::milliseconds exportTimeout)
{
    std::string name;
    if (!command.parameter("name", name))
    {
        Log::error("No name parameter in message '", command.utf8, "'");
        return;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
    {
        Log::error("No file name extension in '", command.utf8, "'");
        return;
    }
    const std::string extension = name.substr(dot + 1);
    // Fetched before the dialog, so the user is not asked for a target when there is nothing to
    // save.
    const std::shared_ptr<TOKitDocument> document = loadedDocument(tab, "downloadas");
    if (!document)
        return;
    // The title "Budget.ods" with the extension "pdf" suggests "Budget.pdf". A title without a dot
    // is kept whole, because substr then runs to its end.
    const std::string suggested = tab.title.substr(0, tab.title.rfind('.')) + "." + extension;
    const ChosenFile chosen = saveDialog(tab, suggested, extensionFilter(extension), 0);
    // An empty URI means that no file was chosen; that is not a failure and the page is not told.
    if (chosen.fileUri.empty())
        return;
    if (const std::string failure = saveDocumentAs(document, chosen.fileUri, extension, exportTimeout);
        !failure.empty())
    {
        Log::error("downloadas: failed to save '", fileUriToNativePath(chosen.fileUri), "' as ", extension, ": ",
                   failure);
        tellPage(tab, FailedExportLine);
    }
}

// Copies a file that already exists on disk, such as a rendered image, to a place the user picks.
// The source is checked before the dialog appears.
void exportFile(DocumentTab& tab, const PageCommand& command)
{
    std::string url;
    if (!command.parameter("url", url))
    {
        Log::error("No url parameter in message '", command.utf8, "'");
        return;
    }
    const std::string source = fileUriToNativePath(url);
    try
    {
        // Tested on its own because isExportSource would throw on a missing file and the log would
        // be less clear.
        if (!fs::exists(source))
        {
            Log::error("exportfile: source file not found: ", source);
            tellPage(tab, FailedExportLine);
            return;
        }
        if (!isExportSource(source))
        {
            Log::error("exportfile: refused to copy a file outside the export folders: ", source);
            tellPage(tab, FailedExportLine);
            return;
        }
        const std::string extension = extensionOf(fs::path(source).filename().string());
        const ChosenFile chosen = saveDialog(tab, "image." + extension, extensionFilter(extension), 0);
        if (chosen.fileUri.empty())
            return;
        const std::string target = fileUriToNativePath(chosen.fileUri);
        // Replaced whole or not at all: a failed copy keeps the file that was there.
        const Platform::RegularFile file(source);
        // Starts with the error of opening the source. If the source is good, the copy replaces
        // the text with its own error, so the log line below fits both cases.
        std::string error = file.error();
        if (file.good() && FileUtil::writeFileAtomicFrom(target, file.descriptor(), error))
        {
            Log::info("exportfile: saved image to ", target);
            return;
        }
        Log::error("exportfile: failed to copy to '", target, "': ", error);
        tellPage(tab, FailedExportLine);
    }
    catch (const std::exception& exception)
    {
        // File system calls that throw end here, so the page hears of these failures too.
        Log::error("exportfile: cannot export ", source, ": ", exception.what());
        tellPage(tab, FailedExportLine);
    }
}

// Saves data that the page sends along as base64. The name is optional and only shapes the
// suggestion and the filter.
void extensionSaveFile(DocumentTab& tab, const PageCommand& command)
{
    std::string name;
    std::string data;
    command.parameter("name", name);
    if (!command.parameter("data", data))
    {
        Log::error("extensionsavefile: no data= in message '", command.utf8, "'");
        return;
    }
    const std::string fileName = name.empty() ? "file" : name;
    std::vector<std::uint8_t> bytes;
    // Decoding comes before the dialog, so broken data ends the command before the user has chosen
    // anything.
    if (!decodeBase64(data, bytes))
        return;
    const std::string extension = extensionOf(fileName);
    const FileFilters filters = extension.empty() ? FileFilters() : extensionFilter(extension);
    // Both kinds of slash count as separators, so "a/b\c.png" is suggested as "c.png" and the page
    // cannot preset a folder.
    const std::size_t slash = fileName.find_last_of("/\\");
    const std::string suggested = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    const ChosenFile chosen = saveDialog(tab, suggested, filters, 0);
    if (chosen.fileUri.empty())
        return;
    const std::string target = fileUriToNativePath(chosen.fileUri);
    // Replaced whole or not at all: a failed write keeps the file that was there.
    std::string error;
    if (FileUtil::writeFileAtomic(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                  error))
    {
        Log::info("extensionsavefile: saved ", target);
        return;
    }
    Log::error("extensionsavefile: failed to write '", target, "': ", error);
    // The file name is encoded so that blanks in it do not split the line into more fields.
    tellPage(tab, "error: cmd=saveas kind=savefailed filename=" + Uri::encode(chosen.fileName));
}

// Puts another document into an existing tab: the old connection is ended, the tab gets a new
// socket and document id, and its fields are replaced before the new connection starts.
void loadDocument(DocumentTab& tab, const PageCommand& command)
{
    std::string url;
    if (!command.parameter("url", url))
    {
        Log::error("No url parameter in message '", command.utf8, "'");
        return;
    }
    // Parsing comes before any change, so a malformed URL throws while the tab is still as it was.
    const Poco::URI uri(url);
    const std::string path = uri.getPath();
    // Without a slash rfind gives npos, and adding one makes it 0, so the whole path becomes the
    // name.
    const std::string name = path.substr(path.rfind('/') + 1);
    // The reader uses fd until it has been joined; an unconnected tab's id goes at once.
    const bool connected = tab.readerThread.joinable();
    // Joining makes the thread unjoinable, which is why connected had to be read before this call.
    stopReaderThread(tab);
    if (!connected)
        AppDocRegistry::deallocate(tab.appDocId);
    tab.fd = fakeSocketSocket();
    tab.appDocId = newAppDocId();
    // Kept because tab.url is overwritten next, while the recent files still list a new document
    // under its old URL.
    const std::string oldUrl = tab.url;
    tab.title = name;
    tab.url = uri.toString();
    if (tab.type == NewDocument)
        gRecentFiles.remove(oldUrl);
    // From here on the tab counts as an ordinary file. A start page must change its type as well,
    // since connectTab ignores HULLO for a Starter.
    if (tab.type == NewDocument || tab.type == Starter)
        tab.type = File;
    gRecentFiles.add(tab.url, "");
    tab.docType = documentKind(name);
    tab.modified = false;
    tab.closing = false;
    // After a failure the tab keeps its new URL, socket and id but has no reader, so a later HULLO
    // can still connect it.
    if (fakeSocketConnect(tab.fd, MIRLWSD::ClientListenFD) != 0)
    {
        Log::error("loaddocument: failed to connect fakesocket");
        return;
    }
    startReaderThread(tab);
    writeHandshake(tab);
    if (WindowState* window = findWindow(tab.window.load()))
    {
        // The window title belongs to the active tab; a tab in the background only changes its
        // label in the strip.
        if (window->activeViewId == tab.viewId)
            Platform::setWindowText(window->hwnd, windowTitleFor(tab).c_str());
        syncTabStrip(*window);
    }
}

void openWithDialog(DocumentTab& tab, const PageCommand&)
{
    // Held in a variable because the specs passed to the dialog point into its strings.
    const FileFilters filters = openFilters();
    const std::vector<ChosenFile> chosen = showOpenDialog(tab.window.load(), std::u16string(), specsOf(filters), true);
    if (chosen.empty())
        return;
    // The files are queued in the order the dialog returned them, and one posted message starts
    // the first; the others follow as the queue moves on.
    for (const ChosenFile& file : chosen)
        gFilesToOpen.push_back({ file.fileName, file.fileUri });
    postOpenNextQueuedFileMessage();
    // A start page has done its work and closes, while a document's page only leaves its backstage
    // view.
    if (tab.type == Starter)
        postCloseTab(tab);
    else
        postCopy(tab.window.load(), WM_APP_EXECUTE_SCRIPT, ReturnToDocumentScript, tab.viewId);
}

void saveAsWithDialog(DocumentTab& tab, const PageCommand&)
{
    const std::shared_ptr<TOKitDocument> document = loadedDocument(tab, "SaveAs");
    if (!document)
        return;
    // The value is shared with the work on the core thread, so it stays valid however long that
    // takes. It remains -1 if the work does not run, which gives an empty filter list.
    auto documentType = std::make_shared<int>(-1);
    callOnCoreThread([document, documentType] { *documentType = document->documentType(); });
    FileFilters filters = saveAsFilters(*documentType);
    const std::size_t index = saveAsFilterIndex(tab.title, filters);
    const ChosenFile chosen = saveDialog(tab, tab.title, filters, index);
    if (chosen.fileUri.empty())
        return;
    const std::size_t dot = chosen.fileName.rfind('.');
    // The format is taken from the extension, so a name without one cannot be saved.
    if (dot == std::string::npos || dot + 1 == chosen.fileName.size())
    {
        Log::error("No file name extension in '", chosen.fileName, "'");
        return;
    }
    const std::string line = "saveas url=" + chosen.fileUri + " format=" + chosen.fileName.substr(dot + 1) + " options=";
    forwardToServer(tab, line.c_str());
}

void newDocument(DocumentTab& tab, const PageCommand& command)
{
    std::string type;
    std::string baseName;
    if (!command.parameter("type", type))
    {
        Log::error("No type parameter in message '", command.utf8, "'");
        return;
    }
    if (!command.parameter("basename", baseName))
    {
        Log::error("No basename parameter in message '", command.utf8, "'");
        return;
    }
    // The type is checked before a file is created from the template, so an unknown one leaves
    // nothing on disk.
    const int kind = newDocumentKind(type);
    if (kind < 0)
    {
        Log::error("Unexpected type in newdoc message");
        return;
    }
    // The template is optional; an empty name is passed on when the page gives none.
    std::string templateName;
    command.parameter("template", templateName);
    const std::u16string path = createDocumentFromTemplate(kind, templateName, baseName);
    // The type NewDocument skips the search for a tab that already shows the file, and lets
    // loadDocument later drop this URL from the recent files.
    if (!path.empty())
        openDocument(documentRequestForPath(Util::wideToUtf8(path)), NewDocument);
    closeStartPage(tab);
}

void openDocumentFile(DocumentTab& tab, const PageCommand& command)
{
    std::string file;
    if (!command.parameter("file", file))
    {
        Log::error("No file parameter in message '", command.utf8, "'");
        return;
    }
    std::string decoded;
    std::vector<std::string> segments;
    try
    {
        decoded = Uri::decode(file);
        Poco::URI(decoded).getPathSegments(segments);
    }
    catch (const Poco::Exception&)
    {
        // Clearing sends a URI that failed halfway down the same error path as one without a path.
        segments.clear();
    }
    if (segments.empty())
    {
        Log::error("Weird file parameter in message '", command.utf8, "'");
        return;
    }
    // The decoded URI may hold raw line breaks: it is kept as a well-formed one.
    gFilesToOpen.push_back({ segments.back(), Uri::encodeControlCharacters(decoded) });
    // Even a single file goes through the queue, so it takes its turn behind files that are
    // already waiting.
    postOpenNextQueuedFileMessage();
    closeStartPage(tab);
}
