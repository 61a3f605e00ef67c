/*
 * A zone opened while recording is on notes its start time and its depth on the thread; its
 * destructor undoes the depth and builds one JSON line for emitRecord. A zone opened with
 * recording off keeps a pid of -1 and stays inert to its end, even if recording starts meanwhile.
 */
#include "common/TraceEvent.hpp"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Util.hpp"

namespace
{
std::atomic<bool> recordingOn{false};

long long nowTicks()
{
    return Util::systemNow().time_since_epoch().count();
}
} // namespace

void TraceEvent::startRecording()
{
    recordingOn = true;
    threadDepth() = 0;
}

bool TraceEvent::stopRecording()
{
    return recordingOn.exchange(false);
}

bool TraceEvent::isRecordingOn()
{
    return recordingOn.load();
}

void TraceEvent::emitRecord(const std::string&)
{
}

int& TraceEvent::threadDepth()
{
    thread_local int depth = 0;
    return depth;
}

ProfileZone::ProfileZone(const char* name, std::string args)
    : _name(name)
    , _args(std::move(args))
    , _pid(-1)
{
    if (!TraceEvent::isRecordingOn())
        return;
    _pid = static_cast<int>(::getpid());
    _startTicks = nowTicks();
    // The outermost zone stores 0 and leaves the depth at 1, so closing it must bring the depth
    // back to 0.
    _nesting = TraceEvent::threadDepth()++;
}

void ProfileZone::emitIfRecording()
{
    if (_pid <= 0)
        return;
    int& depth = TraceEvent::threadDepth();
    // Undone before the recording check, so a zone that outlives recording still leaves the depth
    // balanced.
    --depth;
    if (depth != _nesting)
    {
        Log::warn("Incorrect ProfileZone nesting for ", _name);
        return;
    }
    if (!TraceEvent::isRecordingOn())
        return;
    // A complete event of the trace-event format; times in microseconds.
    std::ostringstream record;
    // Ticks are 100 ns, so 25 of them print as 2. Name and args go in unescaped, so args must
    // already be JSON.
    record << "{\"name\":\"" << _name << "\",\"ph\":\"X\",\"ts\":" << _startTicks / 10
           << ",\"dur\":" << (nowTicks() - _startTicks) / 10 << ",\"pid\":" << _pid
           << ",\"tid\":" << ProcUtil::getThreadId();
    if (!_args.empty())
        record << ",\"args\":" << _args;
    record << "},\n";
    TraceEvent::emitRecord(record.str());
}
