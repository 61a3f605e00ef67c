/*
 * Writes client messages to a trace file as text lines, each with the time since the record before
 * it. MIRLWSD::dumpIncomingTrace() hands a message to the writer, which filters it, redacts its
 * secrets and appends it, through a gzip stream if compression is on. Filtering, time and output
 * run under one mutex, so records stay whole and their time differences follow the file's order.
 */
#include "wsd/TraceFile.hpp"

#include <fstream>
#include <sstream>

#include <Poco/DateTimeFormatter.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include "common/Log.hpp"
#include "common/PatternListMatcher.hpp"
#include "common/Protocol.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
int64_t toMicroseconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}
} // namespace

// nowMicroseconds() calls _clock while the members are still being initialised, so _clock must
// stay declared before _lastTime.
TraceFileWriter::TraceFileWriter(const std::string& path, bool recordOutgoing, bool compress, bool takeSnapshot,
                                 const std::vector<std::string>& filters, Clock clock)
    : _clock(std::move(clock))
    , _filter(std::make_unique<PatternListMatcher>(true))
    , _lastTime(nowMicroseconds())
    , _recordOutgoing(recordOutgoing)
    , _compress(compress)
    , _takeSnapshot(takeSnapshot)
{
    const std::string processed = processPath(path);
    _file = std::make_unique<std::ofstream>(processed, compress ? std::ios::binary | std::ios::trunc
                                                                : std::ios::out | std::ios::trunc);
    // A failed open leaves a usable object without a deflater; writeRecord() then returns before
    // any output.
    if (!_file->is_open())
        Log::error("Cannot open trace file [", processed, "]: nothing will be traced");
    else if (compress)
        _deflater = std::make_unique<Poco::DeflatingOutputStream>(*_file, Poco::DeflatingStreamBuf::STREAM_GZIP);

    for (const std::string& filter : filters)
        _filter->deny(filter);
}

TraceFileWriter::~TraceFileWriter()
{
    std::lock_guard<std::mutex> lock(_mutex);
    try
    {
        // The deflater must close before the file, since closing it writes the rest of the gzip
        // data into that file.
        if (_deflater)
            _deflater->close();
    }
    catch (const std::exception& exception)
    {
        Log::error("Failed to finish the trace file: ", exception.what());
    }
    _file->close();
}

std::string TraceFileWriter::processPath(const std::string& path)
{
    // The file name takes the system time even when the constructor was given another clock.
    return processPath(path, std::chrono::system_clock::now());
}

std::string TraceFileWriter::processPath(const std::string& path, std::chrono::system_clock::time_point now)
{
    const std::size_t pos = path.find('%');
    if (pos == std::string::npos)
        return path;
    const std::string stamp =
        Poco::DateTimeFormatter::format(Poco::Timestamp(toMicroseconds(now)), "%Y%m%d_%H-%M-%S");
    std::string result = path.substr(0, pos) + stamp + path.substr(pos + 1);
    Log::info("Command trace dumping enabled to file: ", result);
    return result;
}

void TraceFileWriter::writeIncoming(const std::string& id, const std::string& sessionId, const std::string& data)
{
    std::lock_guard<std::mutex> lock(_mutex);
    try
    {
        // A message left out here does not move _lastTime, so the next record's time spans it.
        if (!_filter->match(data))
            return;
        // Tile acknowledgements would swamp the trace.
        if (data.starts_with("tileprocessed "))
            return;
        writeRecord('>', id, sessionId, Protocol::redactSecrets(data));
    }
    catch (const std::exception& exception)
    {
        Log::error("Failed to trace a message of session ", sessionId, ": ", exception.what());
    }
}

void TraceFileWriter::writeRecord(char direction, const std::string& id, const std::string& sessionId,
                                  const std::string& data)
{
    const int64_t now = nowMicroseconds();
    const int64_t delta = now - _lastTime;
    _lastTime = now;
    if (!_file->is_open())
        return;

    // With a delta of 250, id d1, session s1 and data ping, the line is ">+250us>d1>s1>ping".
    std::ostringstream record;
    record << direction << '+' << delta << "us" << direction << id << direction << sessionId << direction << data
           << '\n';
    const std::string text = record.str();
    // The cast gives both branches the common type std::ostream&.
    std::ostream& out = _deflater ? static_cast<std::ostream&>(*_deflater) : *_file;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int64_t TraceFileWriter::nowMicroseconds() const { return toMicroseconds(_clock()); }

void MIRLWSD::dumpIncomingTrace(const std::string& id, const std::string& sessionId, const std::string& data)
{
    if (TraceWriter)
        TraceWriter->writeIncoming(id, sessionId, data);
}
