// One typed character through the whole program: the page's "textinput" message to
// the host, the bridge to the server, the broker, the kit and the stand-in core, its
// "invalidatetiles:", the tile request and the "tile:" or "delta:" back at the page,
// against one round trip through a kernel socket pair in the same run (it shares
// nothing with the program). The host runs on its own "main" with four other
// documents open beside the typed one. Reports the "ratio", the median and the
// 99th percentile in ms; a second benchmark reports the program's resident memory
// growth over 10,000 typed characters.

#include "bench/RatioCompare.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <Poco/Base64Decoder.h>

#include "common/Process.hpp"
#include "common/Util.hpp"
#include "net/FakeSocket.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/webview2/PageBackEnd.hpp"
#include "windows/nimb/NIMB.hpp"

namespace
{
/// What the page has seen; guarded by Mutex.
std::mutex Mutex;
std::condition_variable Changed;
std::shared_ptr<Platform::PageSite> Site; // of the typed document
int FirstScreens = 0; // documents whose first tile arrived
constexpr int Documents = 5;
bool Invalidated = false;
int TilesAfterInvalidation = 0;
Bench::Clock::time_point LastMessage;

void sendTo(Platform::PageSite& site, const std::string& line) { site.postWebMessage(Util::utf8ToWide("MSG " + line)); }

void send(const std::string& line)
{
    std::shared_ptr<Platform::PageSite> site;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        site = Site;
    }
    sendTo(*site, line);
}

std::string decode(const std::string& script)
{
    const std::size_t from = script.find("('", 40) + 2;
    std::istringstream encoded(script.substr(from, script.size() - 5 - from));
    Poco::Base64Decoder decoder(encoded);
    return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
}

/// Loads its document, asks for the first screen, acknowledges tiles and, for the
/// typed document, notes what arrives.
class BenchPage : public Platform::Page
{
public:
    BenchPage(std::string filePath, std::shared_ptr<Platform::PageSite> site)
        : _filePath(std::move(filePath))
        , _site(std::move(site))
        , _typed(_filePath.ends_with("typing.txt"))
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (_typed)
            Site = _site;
    }
    void loaded() override
    {
        sendTo(*_site, "HULLO");
        sendTo(*_site, "mirlclient 0.1");
        sendTo(*_site, "load url=" + _filePath);
    }
    std::u16string executeScript(std::u16string_view script) override
    {
        const std::string text = Util::wideToUtf8(script);
        if (!text.starts_with("window.TheFakeWebSocket"))
            return u"null";
        const std::string message = decode(text);
        if (message.starts_with("status:") && !_asked)
        {
            _asked = true;
            sendTo(*_site, "clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
            sendTo(*_site, "clientvisiblearea x=0 y=0 width=15360 height=7680");
            sendTo(*_site, "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 "
                           "tilewidth=3840 tileheight=3840");
        }
        const bool tile = message.starts_with("tile:") || message.starts_with("delta:");
        if (tile)
        {
            const std::size_t at = message.find(" wid=") + 5;
            sendTo(*_site, "tileprocessed wids=" + message.substr(at, message.find_first_of(" \n", at) - at));
        }
        std::lock_guard<std::mutex> lock(Mutex);
        if (tile && !_screen)
        {
            _screen = true;
            ++FirstScreens;
            Changed.notify_all();
        }
        if (!_typed)
            return u"null";
        LastMessage = Bench::Clock::now();
        if (message.starts_with("invalidatetiles:"))
            Invalidated = true;
        else if (tile && Invalidated)
            ++TilesAfterInvalidation;
        Changed.notify_all();
        return u"null";
    }

private:
    std::string _filePath;
    std::shared_ptr<Platform::PageSite> _site;
    const bool _typed;
    bool _asked = false;
    bool _screen = false;
};

/// Forgets the last round without waiting for stragglers.
void settleQuickly()
{
    std::lock_guard<std::mutex> lock(Mutex);
    Invalidated = false;
    TilesAfterInvalidation = 0;
}

/// Waits until nothing has arrived for a while, then forgets the last round.
void settle()
{
    std::unique_lock<std::mutex> lock(Mutex);
    while (Bench::Clock::now() - LastMessage < std::chrono::milliseconds(30))
        Changed.wait_for(lock, std::chrono::milliseconds(10));
    Invalidated = false;
    TilesAfterInvalidation = 0;
}

void typeOneCharacter()
{
    send("textinput id=0 text=a");
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [] { return TilesAfterInvalidation > 0; });
}

/// The reference: one message to an echo thread and back through a kernel socket pair.
class KernelRoundTrip
{
public:
    KernelRoundTrip()
    {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, _fds) != 0)
            std::abort();
        _echo = std::thread([fd = _fds[1]] {
            char buffer[64];
            for (;;)
            {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(fd, buffer, static_cast<std::size_t>(n), 0) != n)
                    break;
            }
        });
    }
    ~KernelRoundTrip()
    {
        ::shutdown(_fds[0], SHUT_RDWR);
        _echo.join();
        ::close(_fds[0]);
        ::close(_fds[1]);
    }
    void operator()()
    {
        char reply[64];
        ::send(_fds[0], "textinput id=0 text=a", 21, 0);
        ::recv(_fds[0], reply, sizeof reply, 0);
    }

private:
    int _fds[2];
    std::thread _echo;
};

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void BM_TypedCharacterToTile(benchmark::State& state)
{
    KernelRoundTrip pair;
    std::vector<double> ms;
    Bench::compare(state, settle,
                   [&ms]
                   {
                       const auto start = Bench::Clock::now();
                       typeOneCharacter();
                       ms.push_back(std::chrono::duration<double, std::milli>(Bench::Clock::now() - start).count());
                   },
                   [&pair] { pair(); });
    if (!ms.empty())
    {
        state.counters["median_ms"] = percentile(ms, 0.5);
        state.counters["p99_ms"] = percentile(ms, 0.99);
    }
}
BENCHMARK(BM_TypedCharacterToTile)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(5.0);

/// The process's resident memory in MiB.
double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// 10,000 typed characters, each awaited at the page: the resident memory after the
// first 1,000 and its growth over the other 9,000.
void BM_MemoryOverTypedCharacters(benchmark::State& state)
{
    for (auto _ : state)
    {
        double after1000 = 0;
        for (int i = 0; i < 10000; ++i)
        {
            settleQuickly();
            typeOneCharacter();
            if (i == 999)
                after1000 = residentMiB();
        }
        state.counters["rss_after_1000_mib"] = after1000;
        state.counters["rss_growth_mib"] = residentMiB() - after1000;
    }
}
BENCHMARK(BM_MemoryOverTypedCharacters)->Iterations(1)->Unit(benchmark::kSecond);

/// The program on a small document in a private folder; returns once its first screen is in.
std::filesystem::path startProgram(const char* self)
{
    char pattern[] = "/tmp/typing-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    for (const auto& [name, sub] : { std::pair{ "NIMB_TEST_DATA_DIR", "nimb" }, std::pair{ "XDG_DATA_HOME", "data" },
                                     std::pair{ "XDG_CONFIG_HOME", "config" }, std::pair{ "TARNWICK_REGISTRY_FILE", "registry" } })
        ::setenv(name, (folder / sub).c_str(), 1);
    // As the program's main does, before the first thread.
    setProgramEnvironment();
    Platform::ProcessEnvironment::endStartUp();
    static std::vector<std::string> documents;
    for (int i = 1; i < Documents; ++i)
    {
        documents.push_back((folder / ("other-" + std::to_string(i) + ".txt")).string());
        std::ofstream(documents.back()) << "Another open document\n";
    }
    documents.push_back((folder / "typing.txt").string());
    std::ofstream(documents.back()) << "A line to type into\n";
    Platform::setPageBackEnd([](std::u16string_view uri, std::shared_ptr<Platform::PageSite> site) {
        const std::string address = Util::wideToUtf8(uri);
        const std::size_t start = address.find("file_path=");
        if (start == std::string::npos)
            return std::unique_ptr<Platform::Page>();
        const std::string path = address.substr(start + 10, address.find('&', start) - start - 10);
        return std::unique_ptr<Platform::Page>(std::make_unique<BenchPage>(path, std::move(site)));
    });
    static std::string program = self;
    static std::vector<char*> argv{ program.data() };
    for (std::string& document : documents)
        argv.push_back(document.data());
    argv.push_back(nullptr);
    std::thread([] { Platform::runWinMain(static_cast<int>(argv.size()) - 1, argv.data(), wWinMain); }).detach();
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [] { return FirstScreens == Documents; });
    return folder;
}
} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = startProgram(argv[0]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server ends the process when its windows close; here the run just ends.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    const std::filesystem::path jails = std::filesystem::path(argv[0]).parent_path() / "jails";
    for (const auto& entry : std::filesystem::directory_iterator(jails, ignored))
        if (entry.path().filename().string().starts_with(std::to_string(::getpid()) + "-"))
            std::filesystem::remove_all(entry.path(), ignored);
    Util::endProcess(0);
}
