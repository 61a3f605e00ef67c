#include "platform/fileurl/FileUrl.hpp"
#include "windows/nimb/Printing.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/AppDocRegistry.hpp"
#include "common/FileAccess.hpp"
#include "common/TempFolders.hpp"
#include "common/Log.hpp"
#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "kit/TOKit.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Process.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/CoreThreadCall.hpp"
#include "windows/nimb/DocumentRequest.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageCommandRows.hpp"
#include "windows/nimb/AIModels.hpp"
#include "windows/nimb/TabStrip.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Windows.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/WindowProcedures.hpp"

namespace fs = std::filesystem;

namespace
{
constexpr const char* PrintFilterOptions =
    R"({"ExportFormFields":{"type":"boolean","value":"false"},"ExportNotes":{"type":"boolean","value":"false"}})";

/// The PDF's folder: removed when its last holder lets go, unless the print helper got it.
class PrintFolder
{
public:
    explicit PrintFolder(std::string path)
        : _path(std::move(path))
    {
    }
    ~PrintFolder()
    {
        // The guarded removal: it never takes the shared temporary folder, whatever the path.
        if (!_kept)
            FileUtil::removeFile(_path, true);
    }
    PrintFolder(const PrintFolder&) = delete;
    PrintFolder& operator=(const PrintFolder&) = delete;

    void keep() { _kept = true; }

private:
    std::string _path;
    std::atomic<bool> _kept{false};
};

/// Starts "Valdrun <url>" without handing it any of our descriptors.
bool startPrintHelper(const std::string& url)
{
    const std::u16string application = Util::utf8ToWide(gProgramFolder + "../Valdrun.exe");
    std::u16string commandLine = Util::utf8ToWide("Valdrun " + url);
    Platform::STARTUPINFOW startup;
    Platform::PROCESS_INFORMATION process;
    if (!Platform::createProcess(application.c_str(), commandLine.data(), nullptr, nullptr, Platform::FALSE, 0,
                                 nullptr, nullptr, &startup, &process))
    {
        Log::error("CreateProcess failed: ", Platform::getLastError());
        return false;
    }
    Platform::closeHandle(process.hProcess);
    Platform::closeHandle(process.hThread);
    return true;
}

std::vector<Platform::HMONITOR> displayMonitors()
{
    std::vector<MonitorEntry> entries;
    Platform::enumDisplayMonitors(nullptr, nullptr, monitorEnumProc, reinterpret_cast<Platform::LPARAM>(&entries));
    std::vector<Platform::HMONITOR> monitors;
    for (const MonitorEntry& entry : entries)
        monitors.push_back(entry.monitor);
    return monitors;
}

std::size_t indexOf(const std::vector<Platform::HMONITOR>& monitors, Platform::HMONITOR monitor, std::size_t missing)
{
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i] == monitor)
            return i;
    return missing;
}

/// The scheme of a link, lower-cased; empty without one.
std::string schemeOf(const std::string& link)
{
    const std::size_t colon = link.find(':');
    if (colon == std::string::npos || link.find_first_of("/?#") < colon)
        return std::string();
    return Util::toLower(link.substr(0, colon));
}

/// Whether a web link ("scheme://authority...") names a host.
bool namesHost(const std::string& link, std::size_t schemeEnd)
{
    if (link.compare(schemeEnd, 3, "://") != 0)
        return false;
    const std::size_t start = schemeEnd + 3;
    std::string host = link.substr(start, link.find_first_of("/?#", start) - start);
    host.erase(0, host.rfind('@') + 1);
    const std::size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos)
        host.erase(colon);
    return !host.empty();
}

/// The link as one well-formed URL for the shell, which hands it on to another program's
/// command line: every byte that a URL never holds raw (controls, blanks, quotes, '<', '>',
/// '\\', '^', '`', '{', '|', '}', non-ASCII) is percent-encoded, as is a '%' that starts no
/// escape; all else stays as it was. Empty when a web link names no host or a mail link no one.
std::string serializedLink(const std::string& link, const std::string& scheme)
{
    const std::size_t schemeEnd = scheme.size();
    if (scheme == "mailto" ? link.size() == schemeEnd + 1 : !namesHost(link, schemeEnd))
        return std::string();
    static constexpr std::string_view NeverRaw = "\"<>\\^`{|}";
    std::string url;
    url.reserve(link.size());
    for (std::size_t i = 0; i < link.size(); ++i)
    {
        const auto byte = static_cast<unsigned char>(link[i]);
        const bool escape = byte == '%' && i + 2 < link.size() && Util::hexDigitValue(link[i + 1]) >= 0
                            && Util::hexDigitValue(link[i + 2]) >= 0;
        if (byte <= 0x20 || byte >= 0x7F || NeverRaw.find(link[i]) != std::string_view::npos
            || (byte == '%' && !escape))
            Uri::appendPercentEncoded(url, byte);
        else
            url += link[i];
    }
    return url;
}

/// Queues a file link that names an existing document; false otherwise.
bool queueFileDocument(const std::string& link)
{
    const std::string path = fileUriToNativePath(link);
    std::error_code error;
    if (path == link || !fs::is_regular_file(path, error))
        return false;
    const DocumentRequest request = documentRequestForPath(path);
    if (documentKind(request.name) == "other")
        return false;
    gFilesToOpen.push_back(request);
    postOpenNextQueuedFileMessage();
    return true;
}
} // namespace

void do_print(const DocumentTab& tab, std::chrono::milliseconds exportTimeout)
{
    const std::shared_ptr<TOKitDocument> document = loadedDocument(tab, "PRINT");
    if (!document)
        return;
    // Only a folder of our own: the PDF and its removal must not touch the shared one.
    const std::string path = FileUtil::createRandomTmpDir();
    if (path.empty())
    {
        Log::error("PRINT: no folder of its own for the PDF in the temporary folder; nothing is printed");
        tellPage(tab, FailedExportLine);
        return;
    }
    auto folder = std::make_shared<PrintFolder>(path);
    const std::string pdf = path + "/p.pdf";
    const std::string url = Platform::fileUrlOfPath(pdf);
    // The export lets go of the folder as soon as it ends: after a time-out the core may still
    // write into it, so it is removed then, not here.
    std::shared_ptr<PrintFolder> exporting = folder;
    const bool ended = callOnCoreThread(
        [document, url, exporting]() mutable
        {
            document->saveAs(url.c_str(), "pdf", PrintFilterOptions);
            exporting.reset();
        },
        exportTimeout);
    if (!ended)
    {
        Log::error("PRINT: the export did not end in time; its folder goes when it does");
        return;
    }
    std::error_code error;
    if (!fs::is_regular_file(pdf, error))
    {
        Log::error("PRINT: the document was not exported to ", pdf);
        return;
    }
    if (startPrintHelper(url))
        folder->keep();
}

void openHyperlink(Platform::HWND window, const std::u16string& link)
{
    const std::string utf8 = Util::wideToUtf8(link);
    const std::string scheme = schemeOf(utf8);
    if (scheme == "http" || scheme == "https" || scheme == "mailto")
    {
        const std::string url = serializedLink(utf8, scheme);
        if (!url.empty())
        {
            Platform::shellExecute(window, nullptr, Util::utf8ToWide(url).c_str(), nullptr, nullptr,
                                   Platform::SW_SHOW);
            return;
        }
    }
    if (scheme == "file" && queueFileDocument(utf8))
        return;
    Log::warn("Refused to open the link [", utf8, "]");
}

void exchangeMonitors(DocumentTab& tab)
{
    const std::vector<Platform::HMONITOR> monitors = displayMonitors();
    const std::size_t count = monitors.size();
    WindowState* window = findWindow(tab.window.load());
    if (count < 2 || !window)
        return;
    WindowState* secondary = tab.secondaryWindow ? findWindow(tab.secondaryWindow) : nullptr;
    const Platform::HMONITOR secondaryMonitor
        = tab.secondaryWindow ? Platform::monitorFromWindow(tab.secondaryWindow, Platform::MONITOR_DEFAULTTONEAREST)
                              : nullptr;
    const Platform::HMONITOR windowMonitor
        = Platform::monitorFromWindow(window->hwnd, Platform::MONITOR_DEFAULTTONEAREST);
    std::size_t d = indexOf(monitors, windowMonitor, 0);
    std::size_t e = indexOf(monitors, secondaryMonitor, 0) + 1;
    leaveFullScreen(*window);
    if (secondary)
    {
        leaveFullScreen(*secondary);
        e %= count;
        if (e == d)
            d = (d + 1) % count;
        enterFullScreen(*secondary, monitors[e], false);
        enterFullScreen(*window, monitors[d], false);
        return;
    }
    d = (d + 1) % count;
    enterFullScreen(*window, monitors[d], false);
}
