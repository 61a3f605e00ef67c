#pragma once
// Records the protocol lines that clients send in a trace file, optionally
// gzip-compressed. The server creates one at start-up when tracing is enabled;
// client sessions on every broker thread write to it, one record at a time
// under its mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PatternListMatcher;

namespace Poco
{
class DeflatingOutputStream;
}

class TraceFileWriter
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    /// Opens the file at processPath(path); each filter names messages to leave out.
    TraceFileWriter(const std::string& path, bool recordOutgoing, bool compress, bool takeSnapshot,
                    const std::vector<std::string>& filters, Clock clock = std::chrono::system_clock::now);
    /// Finishes the compressed stream and closes the file.
    ~TraceFileWriter();

    TraceFileWriter(const TraceFileWriter&) = delete;
    TraceFileWriter& operator=(const TraceFileWriter&) = delete;

    /// path with its first '%' replaced by the UTC time as "%Y%m%d_%H-%M-%S".
    static std::string processPath(const std::string& path);
    static std::string processPath(const std::string& path, std::chrono::system_clock::time_point now);

    /// Records one message from a client; never throws.
    void writeIncoming(const std::string& id, const std::string& sessionId, const std::string& data);

private:
    void writeRecord(char direction, const std::string& id, const std::string& sessionId, const std::string& data);
    int64_t nowMicroseconds() const;

    const Clock _clock;
    std::unique_ptr<std::ofstream> _file;
    std::unique_ptr<Poco::DeflatingOutputStream> _deflater;
    std::unique_ptr<PatternListMatcher> _filter;
    /// Guards the streams and _lastTime; held with no other lock. Only the trace file is written under it.
    std::mutex _mutex;
    int64_t _lastTime;
    const bool _recordOutgoing;
    const bool _compress;
    const bool _takeSnapshot;
};
