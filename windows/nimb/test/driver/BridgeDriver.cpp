// Test program: the desktop host on the real server, whose document tabs have the
// stand-in's web views and are driven through the page bridge on "main" as a page
// would: "HULLO", the client's version and the load line. A watcher prints every
// message the page receives ("text: " or "binary: " and its first line) and closes
// the windows once the document has loaded; the last window's end ends the process.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/Util.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/DocumentViews.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"

namespace
{
void pageSends(DocumentTab& tab, const std::string& text)
{
    Platform::unique_cotaskmem_string message(Platform::taskMemoryString(Util::utf8ToWide(text)));
    processMessage(tab, message);
}

/// The page's first line of a delivery script: "binary: ..." or "text: ...".
std::string describe(const std::u16string& script)
{
    const std::string text = Util::wideToUtf8(script);
    const bool binary = text.find("window.atob('") != std::string::npos;
    const std::size_t start = text.find("('", 44) + 2;
    const std::string message = Util::base64Decode(text.substr(start, text.size() - start - 5));
    return (binary ? "binary: " : "text: ") + message.substr(0, message.find('\n'));
}

void closeHostWindows()
{
    for (const Platform::HWND hwnd : Platform::liveWindows())
        if (Platform::getClassName(hwnd) == u"NIMB")
            Platform::postMessage(hwnd, Platform::WM_CLOSE, 0, 0);
}

/// Prints what the pages receive; closes the windows once a page has what the test waits for.
void watchPages()
{
    std::size_t printed = 0;
    for (int round = 0; round < 600; ++round)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool loaded = false;
        std::size_t seen = 0;
        for (const Platform::WebViewRecord& view : Platform::webViews())
            for (const std::u16string& script : view.scripts)
            {
                const std::string line = describe(script);
                loaded = loaded || line == "text: documentsettingslive: true";
                if (++seen > printed)
                    std::printf("%s\n", line.c_str());
            }
        printed = seen;
        std::fflush(stdout);
        if (loaded)
            break;
    }
    closeHostWindows();
}

void installBridgeDriver()
{
    DocumentViewPlaceholder placeholder;
    placeholder.open = [](int viewId, int, const std::string& url, unsigned) {
        DocumentTab* tab = findTab(viewId);
        pageSends(*tab, "MSG HULLO");
        pageSends(*tab, "MSG mirlclient 0.1");
        pageSends(*tab, "MSG load url=" + url);
    };
    placeholder.close = [](int viewId) {
        if (DocumentTab* tab = findTab(viewId))
            stopReaderThread(*tab);
        std::printf("closed: tab %d\n", viewId);
        std::fflush(stdout);
    };
    setDocumentViewPlaceholder(std::move(placeholder));
}
} // namespace

int main(int argc, char** argv)
{
    installBridgeDriver();
    std::thread(watchPages).detach();
    return Platform::runWinMain(argc, argv, wWinMain);
}
