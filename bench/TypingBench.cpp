// One typed character through the whole program: the page's "textinput" message to
// the host, the bridge to the server, the broker, the kit and the stand-in core, its
// "invalidatetiles:", the tile request and the "tile:" or "delta:" back at the page,
// against one round trip through an in-process socket pair in the same run. The
// host runs on its own "main" with a bench page in its only document view.

#include "bench/RatioCompare.hpp"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <Poco/Base64Decoder.h>

#include "common/Util.hpp"
#include "net/FakeSocket.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/webview2/PageBackEnd.hpp"
#include "windows/nimb/NIMB.hpp"

namespace
{
/// What the page has seen; guarded by Mutex.
std::mutex Mutex;
std::condition_variable Changed;
std::shared_ptr<Platform::PageSite> Site;
bool FirstScreen = false;
bool Invalidated = false;
int TilesAfterInvalidation = 0;
Bench::Clock::time_point LastMessage;

void send(const std::string& line)
{
    std::shared_ptr<Platform::PageSite> site;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        site = Site;
    }
    site->postWebMessage(Util::utf8ToWide("MSG " + line));
}

std::string decode(const std::string& script)
{
    const std::size_t from = script.find("('", 40) + 2;
    std::istringstream encoded(script.substr(from, script.size() - 5 - from));
    Poco::Base64Decoder decoder(encoded);
    return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
}

/// Loads its document, asks for the first screen, acknowledges tiles and notes what arrives.
class BenchPage : public Platform::Page
{
public:
    BenchPage(std::string filePath, std::shared_ptr<Platform::PageSite> site) : _filePath(std::move(filePath))
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Site = std::move(site);
    }
    void loaded() override
    {
        send("HULLO");
        send("mirlclient 0.1");
        send("load url=" + _filePath);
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
            send("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
            send("clientvisiblearea x=0 y=0 width=15360 height=7680");
            send("tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 tileposy=0,0 "
                 "tilewidth=3840 tileheight=3840");
        }
        const bool tile = message.starts_with("tile:") || message.starts_with("delta:");
        if (tile)
        {
            const std::size_t at = message.find(" wid=") + 5;
            send("tileprocessed wids=" + message.substr(at, message.find_first_of(" \n", at) - at));
        }
        std::lock_guard<std::mutex> lock(Mutex);
        LastMessage = Bench::Clock::now();
        FirstScreen = FirstScreen || tile;
        if (message.starts_with("invalidatetiles:"))
            Invalidated = true;
        else if (tile && Invalidated)
            ++TilesAfterInvalidation;
        Changed.notify_all();
        return u"null";
    }

private:
    std::string _filePath;
    bool _asked = false;
};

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

/// The reference: one message to an echo thread and back through an in-process pair.
class PairRoundTrip
{
public:
    PairRoundTrip()
    {
        fakeSocketPipe2(_pipe);
        _echo = std::thread([fd = _pipe[1]] {
            std::vector<char> buffer(64);
            for (;;)
            {
                FakePollFd record{ fd, FakePoll::In, 0 };
                fakeSocketPoll(&record, 1, -1);
                const int64_t n = fakeSocketRead(fd, buffer.data(), 64);
                if (n <= 0 || fakeSocketWrite(fd, buffer.data(), n) != n)
                    break;
            }
        });
    }
    ~PairRoundTrip()
    {
        fakeSocketShutdown(_pipe[0]);
        _echo.join();
        fakeSocketClose(_pipe[0]);
        fakeSocketClose(_pipe[1]);
    }
    void operator()()
    {
        char reply[64];
        fakeSocketWrite(_pipe[0], "textinput id=0 text=a", 21);
        FakePollFd record{ _pipe[0], FakePoll::In, 0 };
        fakeSocketPoll(&record, 1, -1);
        fakeSocketRead(_pipe[0], reply, sizeof reply);
    }

private:
    int _pipe[2];
    std::thread _echo;
};

void BM_TypedCharacterToTile(benchmark::State& state)
{
    PairRoundTrip pair;
    Bench::compare(state, settle, typeOneCharacter, [&pair] { pair(); });
}
BENCHMARK(BM_TypedCharacterToTile)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// The program on a small document in a private folder; returns once its first screen is in.
std::filesystem::path startProgram(const char* self)
{
    char pattern[] = "/tmp/typing-bench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    for (const auto& [name, sub] : { std::pair{ "NIMB_TEST_DATA_DIR", "nimb" }, std::pair{ "XDG_DATA_HOME", "data" },
                                     std::pair{ "XDG_CONFIG_HOME", "config" }, std::pair{ "TARNWICK_REGISTRY_FILE", "registry" } })
        ::setenv(name, (folder / sub).c_str(), 1);
    const std::filesystem::path document = folder / "typing.txt";
    std::ofstream(document) << "A line to type into\n";
    Platform::setPageBackEnd([](std::u16string_view uri, std::shared_ptr<Platform::PageSite> site) {
        const std::string address = Util::wideToUtf8(uri);
        const std::size_t start = address.find("file_path=");
        if (start == std::string::npos)
            return std::unique_ptr<Platform::Page>();
        const std::string path = address.substr(start + 10, address.find('&', start) - start - 10);
        return std::unique_ptr<Platform::Page>(std::make_unique<BenchPage>(path, std::move(site)));
    });
    static std::string program = self;
    static std::string argument = document.string();
    static char* argv[] = { program.data(), argument.data(), nullptr };
    std::thread([] { Platform::runWinMain(2, argv, wWinMain); }).detach();
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [] { return FirstScreen; });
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
    std::_Exit(0);
}
