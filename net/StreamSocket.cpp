/*
 * Moves messages between an in-process socket descriptor and a protocol handler, with one buffer
 * for each direction. The poll first asks getPollEvents what to wait for, then hands the result to
 * handlePoll, which checks timeouts and limits, reads, lets the handler consume input, writes
 * output and last decides on closing. Closing has two speeds: asyncShutdown sets a flag that
 * handlePoll acts on once the output has drained, while shutdown acts at once. The calls that
 * read, write, poll or disconnect assert that they run on the owner thread, since the buffers have
 * no lock.
 */
#include "net/StreamSocket.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "common/ErrnoText.hpp"
#include "common/Log.hpp"
#include "common/Rng.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Util.hpp"
#include "net/FakeSocket.hpp"
#include "net/HttpRequest.hpp"
#include "net/ProtocolHandler.hpp"
#include "net/SocketDisposition.hpp"

namespace
{
// 200 MiB (200 * 1024 * 1024). Passing it only causes a warning; overMemoryLimit has its own limit
// and is the check that leads to closing.
constexpr uint64_t LargeOutputBytes = 209'715'200;
constexpr int HangupBits = FakePoll::Err | FakePoll::Hup | FakePoll::Nval;

// Whole milliseconds, the fraction cut off: 1.9 ms gives 1, and anything under a millisecond gives
// 0, which writeStats must not divide by.
int64_t millisBetween(Socket::TimePoint from, Socket::TimePoint to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
} // namespace

// Leaves the socket without a handler; create attaches one as a second step.
StreamSocket::StreamSocket(std::string host, int fd, Type type, bool isClient, HostType hostType, ReadType readType,
                           TimePoint creationTime)
    : Socket(fd, type, creationTime)
    , _hostname(std::move(host))
    , _hostType(hostType)
    , _readType(readType)
    , _isClient(isClient)
{
    Log::trace(prefix(), "StreamSocket ctor");
}

// Must run on the owner thread if the socket was not disconnected before, because
// ensureDisconnected asserts it. The handler is still attached at that point, so it hears
// onDisconnect even when the poll simply dropped the socket.
StreamSocket::~StreamSocket()
{
    Log::trace(prefix(), "StreamSocket dtor called with pending write: ", _outBuffer.size(),
               ", read: ", _inBuffer.size());
    if (!_disconnected)
        ensureDisconnected();
    _handler.reset();
    // exchange returns the old value, so the socket is shut down here only if no shutdown was
    // requested earlier.
    if (!_shutdownSignalled.exchange(true))
        Socket::syncShutdown();
    _inBuffer.clear();
    _outBuffer.clear();
}

std::shared_ptr<StreamSocket> StreamSocket::create(std::string host, int fd, Type type, bool isClient,
                                                   HostType hostType,
                                                   std::shared_ptr<ProtocolHandlerInterface> handler,
                                                   ReadType readType, TimePoint creationTime)
{
    // Checked before a socket is built around fd, so after this throw the descriptor is still the
    // caller's.
    if (!handler)
        throw std::runtime_error("StreamSocket " + std::to_string(fd) + " expects a valid SocketHandler instance.");
    auto socket = std::make_shared<StreamSocket>(std::move(host), fd, type, isClient, hostType, readType,
                                                 creationTime);
    // Cannot move into the constructor: setHandler calls shared_from_this, which works only once a
    // shared_ptr owns the socket.
    socket->setHandler(std::move(handler));
    return socket;
}

// Replaces the handler, for instance on a protocol upgrade; handler must not be null. The old one
// is released without an onDisconnect, as the connection itself goes on. The new one gets its
// thread owner before onConnect, so that onConnect already runs with the right owner.
void StreamSocket::setHandler(std::shared_ptr<ProtocolHandlerInterface> handler)
{
    Log::trace(prefix(), "setHandler");
    resetHandler();
    _handler = std::move(handler);
    _handler->setThreadOwner(getThreadOwner());
    _handler->onConnect(shared_from_this());
}

void StreamSocket::resetHandler()
{
    Log::trace(prefix(), "resetHandler");
    _handler.reset();
}

void StreamSocket::describe(std::ostream& os) const
{
    os << "StreamSocket[#" << getFD() << ", " << (_wsState == WSState::WS ? "WS" : "HTTP") << ", "
       << typeName(getType()) << " @ ";
    // An IPv6 address contains colons itself, so brackets keep it apart from the port.
    if (getType() == Type::IPv6)
        os << '[' << peerAddress() << "]:" << peerPort() << ']';
    else
        os << peerAddress() << ':' << peerPort() << ']';
}

// The handler chooses the events and may change the timeout through the reference.
int StreamSocket::getPollEvents(TimePoint now, int64_t& timeoutMaxMicroS)
{
    assertCorrectThread();
    int events = _handler ? _handler->getPollEvents(now, timeoutMaxMicroS) : 0;
    // A requested shutdown asks for Out even with nothing to write: the resulting event brings
    // handlePoll to the place where it closes a drained socket.
    if (!_outBuffer.empty() || _shutdownSignalled)
        events |= FakePoll::Out;
    return events;
}

bool StreamSocket::hasPendingData() const
{
    return !_outBuffer.empty() || !_inBuffer.empty();
}

// Counts capacity, not size: this is the memory the buffers hold, which can stay large after their
// content has been consumed.
uint64_t StreamSocket::getBufferedBytes() const
{
    return _inBuffer.capacity() + _outBuffer.capacity();
}

// Owner thread only, since it calls getPollEvents.
void StreamSocket::dumpState(std::ostream& os)
{
    // A local stand-alone value, so that whatever the handler does to the timeout reaches no poll
    // loop.
    int64_t timeout = 64'000'000;
    const int events = getPollEvents(std::chrono::steady_clock::now(), timeout);
    os << '\t' << getFD() << "\t0x" << Util::toHexPadded(events, 1, '0') << '\t' << (isIgnoringInput() ? "ignore" : "process")
       << '\t' << _inBuffer.size() << '\t' << _inBuffer.capacity() << '\t' << _outBuffer.size() << '\t'
       << _outBuffer.capacity() << '\t' << bytesRcvd() << '\t' << bytesSent() << '\t' << _hostname << '\n';
    if (_handler)
        _handler->dumpState(os, "\t");
    if (!_inBuffer.empty())
        _inBuffer.dumpHex(os, "\t\tinBuffer:\n", "\t\t");
    if (!_outBuffer.empty())
        _outBuffer.dumpHex(os, "\t\toutBuffer:\n", "\t\t");
}

// Also drops what was read already; otherwise handlePoll would still pass those bytes to the
// handler.
void StreamSocket::ignoreInput()
{
    Socket::ignoreInput();
    _inBuffer.clear();
}

// Socket and handler change owner together, or the handler would keep the former thread after a
// move to another poll.
void StreamSocket::setThreadOwner(ProcUtil::ThreadId owner, const Log::SourceLocationGetter& caller)
{
    Socket::setThreadOwner(owner, caller);
    if (_handler)
        _handler->setThreadOwner(owner, caller);
}

void StreamSocket::resetThreadOwner(const Log::SourceLocationGetter& caller)
{
    Socket::resetThreadOwner(caller);
    if (_handler)
        _handler->resetThreadOwner(caller);
}

void StreamSocket::shutdown()
{
    Socket::syncShutdown();
}

// ---- Reading and writing ----------------------------------------------------

int StreamSocket::readIncomingData()
{
    assertCorrectThread();
    if (isIgnoringInput())
    {
        Log::warn(prefix(), "Ignoring attempted read from ", getFD());
        return 0;
    }
    // Reads whole messages into _inBuffer, each behind a header holding its length. Returns the
    // number of payload bytes read, headers not counted; with nothing read, it returns the 0 or
    // negative result that stopped it.
    Log::trace(prefix(), "readIncomingData #", getFD());

    int64_t len = fakeSocketAvailableDataLength(getFD());
    if (len <= 0)
        return static_cast<int>(len);
    int64_t total = 0;
    for (;;)
    {
        _readScratch.resize(static_cast<std::size_t>(len));
        const int n = readData(_readScratch.data(), static_cast<int>(len));
        // Once a message has been buffered, a later failure is hidden behind the total, so the
        // caller handles the data first and meets the failure on a following read.
        if (n != len)
            return total != 0 ? static_cast<int>(total) : n;
        addBytesRcvd(static_cast<uint64_t>(len));

        char header[RecordHeaderSize];
        const uint64_t length = static_cast<uint64_t>(n);
        // The length goes in least significant byte first: 300 (0x12C) starts with 0x2C, then
        // 0x01. It keeps message boundaries visible in a buffer that is otherwise a plain run of
        // bytes.
        for (std::size_t i = 0; i < RecordHeaderSize; ++i)
            header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
        _inBuffer.append(header, RecordHeaderSize);
        _inBuffer.append(_readScratch.data(), length);
        total += n;

        // Before the upgrade one step takes one message; after it, all that are ready.
        if (_wsState == WSState::HTTP)
            return static_cast<int>(total);
        len = fakeSocketAvailableDataLength(getFD());
        if (len <= 0)
            return total != 0 ? static_cast<int>(total) : static_cast<int>(len);
    }
}

// Reads straight into the caller's memory; adding to _inBuffer and to the received count is left
// to readIncomingData.
int StreamSocket::readData(char* buf, int len)
{
    assertCorrectThread();
    if (isIgnoringInput())
        return -1;
    return static_cast<int>(fakeSocketRead(getFD(), buf, len));
}

int StreamSocket::writeData(const char* buf, int len)
{
    assertCorrectThread();
    return static_cast<int>(fakeSocketWrite(getFD(), buf, len));
}

void StreamSocket::logWriteFailure(int result, int error) const
{
    // A full peer is ordinary and will be retried on a later Out event, so it is only traced.
    if (error == EAGAIN || error == EWOULDBLOCK || result == 0)
        Log::trace(prefix(), "Write failed, have ", _outBuffer.size(), " buffered bytes (", Util::errnoText(error), ")");
    else
        Log::error(prefix(), "Socket write returned ", result, " (", Util::errnoText(error),
                   ")");
}

// Writes until the buffer is empty or the socket takes no more. The return value is the last
// write's result, not a sum: with 1000 bytes buffered, a write of 600 followed by EAGAIN returns
// -1 and leaves 400 in the buffer.
int StreamSocket::writeOutgoingData()
{
    assertCorrectThread();
    int savedError = 0;
    int result = 0;
    for (;;)
    {
        const int size = static_cast<int>(_outBuffer.size());
        if (size == 0)
            break;
        result = writeData(_outBuffer.getBlock(), size);
        if (result < 0)
        {
            // Saved before logging, which may overwrite errno, and put back at the end because
            // handlePoll reads errno after this call.
            savedError = errno;
            logWriteFailure(result, savedError);
            if (savedError == EINTR)
                continue;
            break;
        }
        if (result == 0)
        {
            logWriteFailure(result, errno);
            break;
        }
        Log::trace(prefix(), "Wrote ", result, " bytes of ", size, " buffered data");
        addBytesSent(static_cast<uint64_t>(result));
        // Removes only what the socket accepted, so the next write continues at the first unsent
        // byte.
        _outBuffer.eraseFirst(static_cast<uint64_t>(result));
        if (_outBuffer.empty())
            break;
    }
    errno = savedError;
    return result;
}

// Appends behind earlier output, which keeps the byte order. Without flush the data waits for an
// Out event; with flush, whatever the socket does not accept stays buffered for one. Null data or
// a length of zero or less is ignored.
void StreamSocket::send(const char* data, int len, bool flush)
{
    assertCorrectThread();
    if (!data || len <= 0)
        return;
    _outBuffer.append(data, static_cast<uint64_t>(len));
    if (flush)
        writeOutgoingData();
}

bool StreamSocket::sendAndShutdown(http::Response& response)
{
    response.set("Connection", "close");
    const bool appended = response.appendTo(_outBuffer);
    if (appended && !_outBuffer.empty())
        writeOutgoingData();
    // Requested even when the response could not be appended. The connection stays open until
    // handlePoll finds the output buffer empty, so a partly written response can still finish.
    asyncShutdown();
    return appended;
}

void StreamSocket::eraseFirstInputBytes(uint64_t count)
{
    const uint64_t size = _inBuffer.size();
    if (count > size)
        Log::error(prefix(), "Attempted to remove: ", count, " which is > size: ", size, " clamped to ", size);
    _inBuffer.eraseFirst(count);
}

// ---- Closing ----------------------------------------------------------------

void StreamSocket::asyncShutdown()
{
    // Only sets the flag; the buffers stay as they are and the closing happens in a later step of
    // handlePoll.
    _shutdownSignalled.exchange(true);
    Log::trace(prefix(), "Async shutdown requested");
}

void StreamSocket::ensureDisconnected()
{
    assertCorrectThread();
    if (!_disconnected)
    {
        // Set before the handler is called, so that a nested call from onDisconnect cannot fire it
        // a second time.
        _disconnected = true;
        if (_handler)
        {
            _handler->onDisconnect();
            // The handler may have closed the socket itself in onDisconnect.
            if (!isClosed())
            {
                asyncShutdown();
                shutdown();
            }
        }
    }
    if (getFD() >= 0 && !isClosed())
        Log::warn(prefix(), "Socket still open post onDisconnect(), forced shutdown.");
}

// Applies to IPv4 and IPv6 sockets only. Returns true after disconnecting a socket that was idle
// too long or when the process is terminating, however active the socket is then.
bool StreamSocket::checkRemoval(TimePoint now)
{
    if (getType() != Type::IPv4 && getType() != Type::IPv6)
        return false;
    const int64_t inactivityTimeout = net::Defaults.inactivityTimeout;
    // The timeout is in microseconds, and zero or less turns it off. With 3,000,000, a socket last
    // seen 3,500 ms ago gives 3,500,000 and counts as inactive.
    const bool inactive = inactivityTimeout > 0 && millisBetween(getLastSeenTime(), now) * 1000 > inactivityTimeout;
    const bool terminating = ShutdownFlags::getTerminationFlag();
    if (!inactive && !terminating)
        return false;

    std::ostringstream description;
    describe(description);
    Log::warn(prefix(), "CheckRemoval: Timeout: {Inactive ", inactive ? "true" : "false", ", Termination ",
              terminating ? "true" : "false", "}, ", getStats(now), ", ", description.str());
    ensureDisconnected();
    if (!isClosed())
    {
        asyncShutdown();
        shutdown();
    }
    return true;
}

// ---- One poll event ---------------------------------------------------------

void StreamSocket::warnOnLargeOutput()
{
    if (_outBuffer.size() <= LargeOutputBytes)
    {
        // Falling back to the threshold re-arms the warning, so each period of large output is
        // reported once rather than on every event.
        _outputWarningGiven = false;
        return;
    }
    if (_outputWarningGiven)
        return;
    Log::warn(prefix(), "Outgoing buffer for socket #", getFD(), " has grown to ", _outBuffer.size(),
              " bytes; the peer appears to be reading slowly.");
    _outputWarningGiven = true;
}

// Only judges; handlePoll does the closing. The limit must be exceeded on every check for the
// whole period, so a short burst is tolerated. With maxBufferedTime at 30,000 ms, a socket first
// found over the limit at 0 is kept at 29,999 and given up at 30,000.
bool StreamSocket::overMemoryLimit(TimePoint now)
{
    // The larger buffer counts, not the sum: two buffers just below the limit pass.
    const uint64_t held = std::max(_inBuffer.size(), _outBuffer.size());
    if (held <= net::Defaults.maxBufferedBytes)
    {
        // The default TimePoint means "not over the limit"; one check below the limit restarts the
        // clock.
        _overLimitSince = TimePoint{};
        return false;
    }
    if (_overLimitSince == TimePoint{})
    {
        _overLimitSince = now;
        return false;
    }
    if (millisBetween(_overLimitSince, now) < net::Defaults.maxBufferedTime)
        return false;
    Log::warn(prefix(), "Socket #", getFD(), " has kept over ", net::Defaults.maxBufferedBytes,
              " bytes buffered (in: ", _inBuffer.size(), ", out: ", _outBuffer.size(), ") for more than ",
              net::Defaults.maxBufferedTime / 1000, " seconds; closing the connection to reclaim the memory.");
    return true;
}

void StreamSocket::disconnect(SocketDisposition& disposition)
{
    Log::trace(prefix(), "Closed. Firing onDisconnect.");
    // Comes before setClosed, because ensureDisconnected shuts the socket down only while isClosed
    // is false.
    ensureDisconnected();
    setClosed();
    disposition.setClosed();
}

void StreamSocket::handlePoll(SocketDisposition& disposition, TimePoint now, int events)
{
    assertCorrectThread();
    if (_handler && _handler->checkTimeout(now))
    {
        // onDisconnect is not fired here; the destructor does that if it has not happened by then.
        setClosed();
        std::ostringstream description;
        describe(description);
        Log::debug(prefix(), "socket timeout: ", getStats(now), ", ", description.str());
        disposition.setClosed();
        return;
    }
    // checkRemoval runs before the last-seen time is refreshed, so an event arriving after the
    // idle limit does not rescue the socket.
    if (getFD() < 0 || isClosed() || checkRemoval(now))
    {
        disposition.setClosed();
        return;
    }
    warnOnLargeOutput();
    if (overMemoryLimit(now))
    {
        ensureDisconnected();
        setClosed();
        disposition.setClosed();
        return;
    }

    // Reading.
    bool peerClosed = false;
    // Cleared when a hangup came with a read that should be retried; a failed write then must not
    // close the socket before its input is drained.
    bool closeOnWriteError = true;
    if (events == 0)
    {
        // Without events there is work only if the handler left input unconsumed earlier.
        if (_inBuffer.empty())
            return;
        setLastSeenTime(now);
    }
    else
    {
        setLastSeenTime(now);
        const bool hangup = events & HangupBits;
        peerClosed = hangup;
        if (events & FakePoll::In)
        {
            const int n = readIncomingData();
            // Taken before the logging below can change it.
            const int error = errno;
            Log::trace(prefix(), "Incoming data buffer ", _inBuffer.size(), " bytes, read result: ", n,
                       ", events: 0x", Util::toHexPadded(events, 1, '0'), " (", hangup ? "closed" : "not closed", ")");
            if (n > 0 && hangup)
            {
                // More messages may be waiting, as only one is read per step before the upgrade.
                // Closing now would lose them, so the hangup is left to a later pass.
                peerClosed = false;
                Log::debug(prefix(), "Closed but will drain incoming data per POLLIN");
            }
            else if (n < 0 && hangup && (error == EINTR || error == EAGAIN))
            {
                peerClosed = false;
                closeOnWriteError = false;
                Log::debug(prefix(), "Ignoring POLLHUP to drain incoming data as we had POLLIN but got ",
                           Util::errnoName(error), " on read");
            }
            else if (n == 0 || (n < 0 && (error == ECONNRESET || error == EPIPE)))
            {
                // Zero is the end of the stream. EAGAIN without a hangup matches none of these
                // branches and leaves the connection open. Closing waits until the handler has
                // seen the input already buffered.
                Log::debug(prefix(), "Closed after reading. Read result: ", n, " errno: ", Util::errnoName(error));
                peerClosed = true;
                closeOnWriteError = true;
            }
        }
    }

    // Handler input: call again only while each call consumed something.
    uint64_t previousSize = 0;
    // With 300 bytes buffered, a call that consumes 100 leaves 200 and leads to another call; if
    // that one leaves 200 as well, the message is incomplete and the loop ends until more arrives.
    while (!_inBuffer.empty() && _inBuffer.size() != previousSize && _inputProcessingEnabled)
    {
        previousSize = _inBuffer.size();
        // This copy keeps the handler alive during its own call, even if that call replaces it
        // through setHandler.
        const std::shared_ptr<ProtocolHandlerInterface> handler = _handler;
        if (!handler)
            break;
        // An exception ends this connection only, instead of passing into the poll loop that
        // serves other sockets too.
        try
        {
            handler->handleIncomingMessage(disposition);
        }
        catch (const std::exception& exc)
        {
            Log::error(prefix(), "Error during handleIncomingMessage: ", exc.what());
            disposition.setClosed();
        }
        catch (...)
        {
            Log::error(prefix(), "Error during handleIncomingMessage.");
            disposition.setClosed();
        }
        // The socket is about to move to another poll, so nothing more is written here; pending
        // output stays in its buffer and goes along.
        if (disposition.getType() == SocketDisposition::Type::TRANSFER)
            return;
    }

    // Output.
    for (;;)
    {
        // The handler gets to refill the buffer before each write. If it adds 5000 bytes and the
        // socket takes them all, the size changed and the loop asks again; when it then adds
        // nothing, the size stays 0 and the loop ends.
        if ((events & FakePoll::Out) && _handler)
            _handler->performWrites(INT_MAX);
        // Tested after performWrites, so the handler's last output is still sent before the close.
        if (_shutdownSignalled && _outBuffer.empty())
        {
            Log::trace(prefix(), "Shutdown Signaled. Close Connection.");
            shutdown();
            return disconnect(disposition);
        }
        const uint64_t before = _outBuffer.size();
        if ((events & FakePoll::Out) && !_outBuffer.empty())
        {
            const int result = writeOutgoingData();
            const int error = errno;
            if (result < 0 && (error == ECONNRESET || error == EPIPE))
            {
                Log::debug(prefix(), "Disconnected while writing (", Util::errnoName(error), "): ", std::strerror(error), ")");
                // Otherwise unread input may remain: stay open and let a later pass read it.
                if (closeOnWriteError)
                    return disconnect(disposition);
                peerClosed = false;
                break;
            }
        }
        if (_outBuffer.size() == before)
            break;
    }

    if (peerClosed)
        return disconnect(disposition);
    // The handler may have closed the socket during its calls above.
    if (getFD() < 0 || isClosed())
        disposition.setClosed();
}

// ---- Diagnostics ------------------------------------------------------------

std::string StreamSocket::getStats(TimePoint now) const
{
    std::ostringstream os;
    writeStats(os, now);
    return os.str();
}

void StreamSocket::writeStats(std::ostream& os, TimePoint now) const
{
    const int64_t total = millisBetween(getCreationTime(), now);
    const int64_t last = millisBetween(getLastSeenTime(), now);
    // Here total is 0, so a fixed divisor avoids dividing by zero. Otherwise bytes per millisecond
    // equal kB per second: 6000 bytes in 2000 ms give 3.
    const bool underOneMilli = now - getCreationTime() < std::chrono::nanoseconds(1'000'000);
    const float divisor = underOneMilli ? 1000.0f : static_cast<float>(total);
    const std::streamsize precision = os.precision(1);
    os << "Stats[dur[total " << total << "ms, last " << last << " ms], kBps[in "
       << static_cast<float>(bytesRcvd()) / divisor << ", out " << static_cast<float>(bytesSent()) / divisor << "]]";
    // The stream belongs to the caller, so its precision is restored.
    os.precision(precision);
}

// A new random key per call, as a WebSocket client handshake needs: 16 bytes become 24 base64
// characters, the last two being padding.
std::string generateWebSocketKey()
{
    const std::vector<char> bytes = Util::rng::getBytes(16);
    return Util::base64Encode(bytes.data(), bytes.size());
}
