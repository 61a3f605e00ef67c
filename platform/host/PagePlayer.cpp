/*
 * Plays one document connection on its own thread: it waits for the server's listener, introduces
 * itself, asks for the document, then polls, prints and answers messages until the connection ends
 * or the player is destroyed. The first status message triggers the tile requests, once, and tile
 * messages are acknowledged by their wid. The destructor raises the stop flag, joins the thread
 * and only then closes the socket, so the loop never works on a closed descriptor.
 */
#include "platform/host/PagePlayer.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/ProcUtil.hpp"
#include "net/FakeSocket.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
/// How long a tab waits for the server to listen.
constexpr std::chrono::seconds ListenWait{ 30 };

// Shared by all players, since each prints from its own thread; held over text and line break so
// that lines do not mix.
std::mutex OutputMutex;

void print(const std::string& line)
{
    std::lock_guard<std::mutex> lock(OutputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe or file is buffered in blocks; the flush lets a reader see each line at
    // once.
    std::fflush(stdout);
}

void write(int fd, const std::string& message) { fakeSocketWrite(fd, message.data(), static_cast<int64_t>(message.size())); }

/// Binary parts (tiles, images) follow the first line; only their size is shown.
void printMessage(const std::string& message)
{
    const std::size_t end = message.find('\n');
    if (end == std::string::npos)
        print(message);
    else
        print(message.substr(0, end) + " [+" + std::to_string(message.size() - end) + " bytes]");
}

/// What a page asks once its document is open: the first screen's tiles.
void requestFirstScreen(int fd)
{
    // A tile of 256 pixels covers 3840 twips, 15 twips to the pixel. The visible area is thus
    // 15360 / 3840 = 4 tiles wide and 7680 / 3840 = 2 high, and the eight positions below pair up
    // by index, row by row.
    write(fd, "clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    write(fd, "clientvisiblearea x=0 y=0 width=15360 height=7680");
    write(fd, "tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840,7680,11520,0,3840,7680,11520 "
              "tileposy=0,0,0,0,3840,3840,3840,3840 tilewidth=3840 tileheight=3840");
}

/// The page's acknowledgement of a tile message, empty for any other message.
std::string acknowledgement(const std::string& message)
{
    if (!message.starts_with("tile:") && !message.starts_with("delta:"))
        return std::string();
    const std::size_t at = message.find(" wid=");
    // A match behind the first line would be chance bytes of the binary part. Without a line break
    // find gives npos, which no position exceeds.
    if (at == std::string::npos || at > message.find('\n'))
        return std::string();
    const std::size_t from = at + 5;
    // "tile: part=0 wid=42 width=256" gives "tileprocessed wids=42". If wid ends the message, the
    // count is huge and substr stops at the end.
    return "tileprocessed wids=" + message.substr(from, message.find_first_of(" \n", from) - from);
}
} // namespace

PagePlayer::PagePlayer(int fd, std::string uri, uint32_t appDocId)
    : _fd(fd)
    , _uri(std::move(uri))
    , _appDocId(appDocId)
{
}

PagePlayer::~PagePlayer()
{
    // Both the wait in connect() and the loop in run() look at this flag, so the join does not
    // have to wait for the server.
    _stop = true;
    if (_thread.joinable())
        _thread.join();
    fakeSocketClose(_fd);
}

// The thread holds this, so the player must stay in place. Call it once: assigning over a running
// thread terminates the program.
void PagePlayer::start() { _thread = std::thread(&PagePlayer::run, this); }

bool PagePlayer::connect()
{
    const auto deadline = std::chrono::steady_clock::now() + ListenWait;
    int listenFd = -1;
    while (!_stop && (listenFd = MIRLWSD::ClientListenFD) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (listenFd < 0)
    {
        print("error: the server does not listen");
        return false;
    }
    // EINPROGRESS means the connection is still being made, which counts as success here.
    if (fakeSocketConnect(_fd, listenFd) != 0 && errno != EINPROGRESS)
    {
        print("error: cannot connect to the server");
        return false;
    }
    write(_fd, _uri + ' ' + std::to_string(_appDocId) + ' ' + _uri);
    write(_fd, handshake());
    write(_fd, "load url=" + _uri);
    return true;
}

// The wall clock counts milliseconds since the epoch, the other those since construction. The
// added 0.001 keeps the second above zero even when printed with three decimals.
std::string PagePlayer::handshake() const
{
    using namespace std::chrono;
    const auto wallClock = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // performance.now() is a positive fraction of milliseconds.
    const double performanceClock = duration<double, std::milli>(steady_clock::now() - _created).count() + 0.001;
    char clocks[64];
    std::snprintf(clocks, sizeof(clocks), " %lld %.3f", static_cast<long long>(wallClock), performanceClock);
    return "mirlclient 0.1" + std::string(clocks);
}

void PagePlayer::run()
{
    ProcUtil::setThreadName("tab_" + std::to_string(_appDocId));
    if (!connect())
        return;
    bool askedFirstScreen = false;
    while (!_stop)
    {
        FakePollFd record{ _fd, FakePoll::In, 0 };
        // A timeout and an error both lead back to the stop check, at least every 100 ms while the
        // socket is quiet.
        if (fakeSocketPoll(&record, 1, 100) <= 0)
            continue;
        const int64_t length = fakeSocketAvailableDataLength(_fd);
        if (length < 0)
            continue;
        std::string message(static_cast<std::size_t>(length), '\0');
        // A read of nothing is the end of the connection.
        if (fakeSocketRead(_fd, message.data(), length) <= 0)
            break;
        printMessage(message);
        if (!askedFirstScreen && message.starts_with("status:"))
        {
            askedFirstScreen = true;
            requestFirstScreen(_fd);
        }
        if (const std::string ack = acknowledgement(message); !ack.empty())
            write(_fd, ack);
    }
    print("closed: tab " + std::to_string(_appDocId));
}
