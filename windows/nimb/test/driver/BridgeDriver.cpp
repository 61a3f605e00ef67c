// Test program: the desktop host on the real server, whose document tabs have the
// stand-in's web views, each showing a small page of this driver that speaks to the
// page bridge as the editor would: "HULLO", the client's version and the load line, then, once the document
// reports its status, the first screen's tiles. A watcher prints every message the
// page receives ("text: " or "binary: " and its first line) and closes the windows
// once a tile has arrived; the last window's end ends the process. As the program's main,
// the driver's sets the environment and ends start-up before its first thread; once the
// tile is in (host, server and first kit started) it prints whether the environment's table
// kept its place and its variables.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Util.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/processenv/test/EnvironmentTable.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/webview2/PageBackEnd.hpp"
#include "windows/nimb/NIMB.hpp"

namespace
{
/// The table as start-up left it; taken before the first thread.
EnvironmentTable::Shape StartUpTable;

/// "environment: kept" when the table is where start-up left it with the same variables;
/// otherwise a line for each difference.
void reportEnvironment()
{
    const EnvironmentTable::Shape now = EnvironmentTable::shape();
    if (now == StartUpTable)
    {
        std::printf("environment: kept\n");
        return;
    }
    if (now.table != StartUpTable.table)
        std::printf("environment: the table moved\n");
    const std::vector<std::string>& before = StartUpTable.names;
    for (const std::string& name : now.names)
        if (std::find(before.begin(), before.end(), name) == before.end())
            std::printf("environment: added %s\n", name.c_str());
    for (const std::string& name : before)
        if (std::find(now.names.begin(), now.names.end(), name) == now.names.end())
            std::printf("environment: removed %s\n", name.c_str());
}

/// The site of the driven page; set and read under SiteMutex.
std::mutex SiteMutex;
std::shared_ptr<Platform::PageSite> PageSite;

void pageSends(const std::string& text)
{
    std::lock_guard<std::mutex> lock(SiteMutex);
    if (PageSite)
        PageSite->postWebMessage(Util::utf8ToWide("MSG " + text));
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

/// What a page asks once its document is open.
void requestFirstScreen()
{
    pageSends("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    pageSends("clientvisiblearea x=0 y=0 width=15360 height=7680");
    pageSends("tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 "
              "tilewidth=3840 tileheight=3840");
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
        {
            reportEnvironment();
            std::fflush(stdout);
            break;
        }
        if (status && !requested)
        {
            requested = true;
            requestFirstScreen();
        }
    }
    closeHostWindows();
}

/// The editor's first messages on load; "closed: tab" when its view closes.
class DrivenPage : public Platform::Page
{
public:
    DrivenPage(std::string filePath, std::shared_ptr<Platform::PageSite> site) : _filePath(std::move(filePath))
    {
        std::lock_guard<std::mutex> lock(SiteMutex);
        PageSite = std::move(site);
    }
    ~DrivenPage() override
    {
        std::printf("closed: tab %s\n", _filePath.c_str());
        std::fflush(stdout);
    }
    void loaded() override
    {
        pageSends("HULLO");
        pageSends("mirlclient 0.1");
        pageSends("load url=" + _filePath);
    }
    /// Agrees when the host asks it to close.
    std::u16string executeScript(std::u16string_view script) override
    {
        if (script.find(u"_saveAndClose") != std::u16string_view::npos)
            pageSends("BYE");
        return u"null";
    }

private:
    std::string _filePath;
};

void installBridgeDriver()
{
    Platform::setPageBackEnd([](std::u16string_view uri, std::shared_ptr<Platform::PageSite> site) {
        const std::string address = Util::wideToUtf8(uri);
        const std::size_t start = address.find("file_path=");
        if (start == std::string::npos)
            return std::unique_ptr<Platform::Page>();
        const std::string filePath = address.substr(start + 10, address.find('&', start) - start - 10);
        return std::unique_ptr<Platform::Page>(std::make_unique<DrivenPage>(filePath, std::move(site)));
    });
}
} // namespace

int main(int argc, char** argv)
{
    setProgramEnvironment();
    Platform::ProcessEnvironment::endStartUp();
    StartUpTable = EnvironmentTable::shape();
    installBridgeDriver();
    std::thread(watchPages).detach();
    return Platform::runWinMain(argc, argv, wWinMain);
}
