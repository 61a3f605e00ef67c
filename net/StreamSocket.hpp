#pragma once
// StreamSocket: the socket of every conversation. Each message read from the
// descriptor becomes one length-prefixed record of the input buffer; each
// flush writes the whole output buffer as one message. A protocol handler
// interprets both. Used by its owner thread (its poll's); any thread may ask
// it to close with asyncShutdown.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/Buffer.hpp"
#include "net/Socket.hpp"

class ProtocolHandlerInterface;
namespace http
{
class Response;
}

class StreamSocket : public Socket, public std::enable_shared_from_this<StreamSocket>
{
public:
    /// HTTP: one message per read step; WS: every ready message per read step.
    enum class WSState : uint8_t
    {
        HTTP = 0,
        WS = 1
    };
    /// Recorded only.
    enum class HostType : uint8_t
    {
        Other = 0,
        Local = 1
    };
    /// Recorded only (1 for the server end of a kit connection).
    enum class ReadType : uint8_t
    {
        Normal = 0,
        Kit = 1
    };

    /// Size of the length field that starts every input record.
    static constexpr std::size_t RecordHeaderSize = 8;

    StreamSocket(std::string host, int fd, Type type, bool isClient, HostType hostType, ReadType readType,
                 TimePoint creationTime = std::chrono::steady_clock::now());
    ~StreamSocket() override;

    /// A socket owned by a shared pointer with handler attached; throws
    /// std::runtime_error when handler is empty.
    static std::shared_ptr<StreamSocket> create(std::string host, int fd, Type type, bool isClient, HostType hostType,
                                                std::shared_ptr<ProtocolHandlerInterface> handler,
                                                ReadType readType = ReadType::Normal,
                                                TimePoint creationTime = std::chrono::steady_clock::now());

    /// Drops the current handler, then binds the new one (its onConnect).
    void setHandler(std::shared_ptr<ProtocolHandlerInterface> handler);
    void resetHandler();

    void describe(std::ostream& os) const override;
    int getPollEvents(TimePoint now, int64_t& timeoutMaxMicroS) override;
    void handlePoll(SocketDisposition& disposition, TimePoint now, int events) override;
    bool hasPendingData() const override;
    uint64_t getBufferedBytes() const override;
    void dumpState(std::ostream& os) override;
    void ignoreInput() override;
    void setThreadOwner(ProcUtil::ThreadId owner,
                        const Log::SourceLocationGetter& caller = std::source_location::current()) override;
    void resetThreadOwner(const Log::SourceLocationGetter& caller = std::source_location::current()) override;

    virtual void shutdown();
    /// Reads ready messages into input records; the bytes read, 0 at end of stream or -1.
    virtual int readIncomingData();
    /// Writes the whole output buffer as one message; the last write's result.
    virtual int writeOutgoingData();
    virtual int readData(char* buf, int len);
    virtual int writeData(const char* buf, int len);

    /// Appends to the output buffer and, when flush is set, writes it.
    void send(const char* data, int len, bool flush = true);
    /// Sends the response with "Connection: close" and asks for shutdown.
    bool sendAndShutdown(http::Response& response);
    void eraseFirstInputBytes(uint64_t count);

    /// Any thread: the poll thread shuts down once the output is flushed.
    void asyncShutdown();
    /// Tells the handler, once, that the connection is gone.
    void ensureDisconnected();
    bool checkRemoval(TimePoint now);

    std::string getStats(TimePoint now) const;
    void writeStats(std::ostream& os, TimePoint now) const;

    Buffer& getInBuffer() { return _inBuffer; }
    Buffer& getOutBuffer() { return _outBuffer; }
    WSState getWebSocketState() const { return _wsState; }
    void setWebSocket() { _wsState = WSState::WS; }
    bool isInputProcessingEnabled() const { return _inputProcessingEnabled; }
    void enableInputProcessing(bool enable) { _inputProcessingEnabled = enable; }
    bool isShutdownSignalled() const { return _shutdownSignalled; }
    bool isClient() const { return _isClient; }
    const std::string& hostname() const { return _hostname; }
    HostType hostType() const { return _hostType; }
    ReadType readType() const { return _readType; }

private:
    void warnOnLargeOutput();
    /// True when too much has been held for too long.
    bool overMemoryLimit(TimePoint now);
    void disconnect(SocketDisposition& disposition);
    void logWriteFailure(int result, int error) const;

    const std::string _hostname;
    TimePoint _overLimitSince{};
    Buffer _inBuffer;
    Buffer _outBuffer;
    std::vector<char> _readScratch;
    std::shared_ptr<ProtocolHandlerInterface> _handler;
    WSState _wsState = WSState::HTTP;
    const HostType _hostType;
    const ReadType _readType;
    std::atomic<bool> _shutdownSignalled{false};
    std::atomic<bool> _inputProcessingEnabled{true};
    bool _disconnected = false;
    const bool _isClient;
    bool _outputWarningGiven = false;
};

/// 16 random bytes in base64: the connection key a client handler draws.
std::string generateWebSocketKey();
