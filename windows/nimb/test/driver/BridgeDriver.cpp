// Test program: the desktop host on the real server, whose document tabs have the
// stand-in's web views and are driven through the page bridge on "main" as a page
// would: "HULLO", the client's version and the load line, then, once the document
// reports its status, the first screen's tiles. A watcher prints every message the
// page receives ("text: " or "binary: " and its first line) and closes the windows
// once a tile has arrived; the last window's end ends the process.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/Util.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/DocumentViews.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"

namespace
{
std::atomic<uint32_t> MainThreadId{0};
std::atomic<int> PageViewId{0};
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

/// What a page asks once its document is open, sent on "main" as the page would.
void requestFirstScreen()
{
    Platform::postThreadTask(MainThreadId, []
    {
        DocumentTab* tab = findTab(PageViewId);
        if (!tab)
            return;
        pageSends(*tab, "MSG clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 "
                        "tiletwipheight=3840");
        pageSends(*tab, "MSG clientvisiblearea x=0 y=0 width=15360 height=7680");
        pageSends(*tab, "MSG tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 "
                        "tilewidth=3840 tileheight=3840");
    });
}

/// Prints what the pages receive; asks for tiles after the first status and closes
/// the windows once one has arrived.
void watchPages()
{
    std::size_t printed = 0;
    bool requested = false;
    for (int round = 0; round < 600; ++round)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool status = false;
        bool tile = false;
        std::size_t seen = 0;
        for (const Platform::WebViewRecord& view : Platform::webViews())
            for (const std::u16string& script : view.scripts)
            {
                const std::string line = describe(script);
                status = status || line.starts_with("text: status: ");
                tile = tile || line.starts_with("binary: tile: ");
                if (++seen > printed)
                    std::printf("%s\n", line.c_str());
            }
        printed = seen;
        std::fflush(stdout);
        if (tile)
            break;
        if (status && !requested)
        {
            requested = true;
            requestFirstScreen();
        }
    }
    closeHostWindows();
}

void installBridgeDriver()
{
    DocumentViewPlaceholder placeholder;
    placeholder.open = [](int viewId, int, const std::string& url, unsigned) {
        MainThreadId = Platform::getCurrentThreadId();
        PageViewId = viewId;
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
