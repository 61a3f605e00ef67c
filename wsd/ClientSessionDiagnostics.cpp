// The session's own commands: the protocol handshake, the page's trace
// events, the trace-recording switch and the client's logging level.
// Broker thread; the flags and the level they touch are process-wide.

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>

#include "common/ConfigUtil.hpp"
#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/TraceEvent.hpp"
#include "common/Version.hpp"
#include "kit/Kit.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
/// The page's clocks are trusted between May 2021 and May 2033, in microseconds.
constexpr uint64_t EarliestEpoch = 1620000000000000;
// Both limits are inclusive in handleTraceEvent. An epoch outside them costs the page its trace
// events but doesn't fail the handshake.
constexpr uint64_t LatestEpoch = 2000000000000000;
/// The double nearest to (2^64 - 1) / 1000.
constexpr double LargestPerformanceClock = 18446744073709552.0;

// Shared by all sessions, so each cause is logged once per process and not once for every event or
// client.
std::atomic<bool> WarnedZeroEpoch{false};
std::atomic<bool> WarnedBogusEpoch{false};

// from_chars skips no leading blanks and ignores the locale. Requiring the end to be reached
// refuses "12x", and an unsigned target refuses a minus sign.
template <typename T> bool readWhole(std::string_view text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

/// The page's epoch from its Date.now() and performance.now(); 0 when either does not read.
uint64_t performanceEpoch(std::string_view wallClock, std::string_view performanceClock)
{
    uint64_t wall = 0;
    double performance = 0;
    // The comparisons are written negated so that a NaN, which from_chars can read, fails them
    // too. The upper limit keeps the product below within reach of a 64-bit integer, since
    // converting a larger double is undefined.
    if (!readWhole(wallClock, wall) || !readWhole(performanceClock, performance) || !(performance > 0) ||
        !(performance < LargestPerformanceClock))
        return 0;
    // Both clocks are in milliseconds and the result is in microseconds: 1700000000000 and 2500.5
    // give 1700000000000000 - 2500500 = 1699999997499500, the moment the page's performance clock
    // stood at 0.
    return wall * 1000 - static_cast<uint64_t>(performance * 1000);
}

/// JSON text parsed and written again, so that nothing but JSON reaches the record.
bool reserialized(const std::string& text, bool mustBeString, std::string& out)
{
    try
    {
        // Wrapped, so that a bare string or number parses too.
        const Poco::JSON::Array::Ptr wrapped =
            Poco::JSON::Parser().parse('[' + text + ']').extract<Poco::JSON::Array::Ptr>();
        // The wrapping would also let a list such as "1,2" through, so exactly one element is
        // required.
        if (wrapped->size() != 1 || (mustBeString && !wrapped->get(0).isString()))
            return false;
        const Poco::Dynamic::Var value = wrapped->get(0);
        std::ostringstream os;
        Poco::JSON::Stringifier::condense(value, os);
        out = os.str();
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void warnOnce(std::atomic<bool>& warned, const char* text)
{
    // exchange returns the earlier value, so when several threads arrive together only one of them
    // logs.
    if (!warned.exchange(true))
        Log::warn(std::string(text));
}

/// The client's level names by number, 1 to 8.
const std::array<const char*, 9> LevelNames{"none",    "fatal",       "critical", "error", "warning",
                                            "notice", "information", "debug",    "trace"};
} // namespace

bool ClientSession::handleClientHandshake(const StringVector& tokens)
{
    const std::string badVersion = "error: cmd=mirlclient kind=badprotocolversion";
    if (tokens.size() < 2)
    {
        sendTextFrameAndLogError(badVersion);
        return false;
    }
    const auto [major, minor, patch] = Protocol::parseVersion(tokens[1]);
    // Only the first two numbers count: 0.1.7 is accepted, 0.2.0 is refused. A refused client gets
    // neither the version replies nor a new clipboard key.
    if (major != 0 || minor != 1)
    {
        sendTextFrameAndLogError(badVersion);
        return false;
    }

    // Reset first, so a repeated handshake without usable clocks doesn't keep the earlier epoch.
    // At 0, handleTraceEvent ignores the page's events, but the handshake itself goes on.
    _performanceCounterEpoch = 0;
    if (tokens.size() >= 4)
    {
        const uint64_t epoch = performanceEpoch(tokens.view(2), tokens.view(3));
        if (epoch != 0)
        {
            _performanceCounterEpoch = epoch;
            Log::info(getName(), ": Client timestamps: Date.now():", tokens.view(2),
                      ", performance.now():", tokens.view(3), " => ", epoch);
        }
    }

    sendTextFrame("mirlserver " + Util::getVersionJSON());
    sendTextFrame("qvkitversion " + getQVKitVersion());
    if (TraceEvent::isRecordingOn())
        sendTextFrame("enabletraceeventlogging yes");
    rotateClipboardKey(true);
    return true;
}

// Builds one record, or returns an empty string when the message is refused. With epoch 1000000
// and pid 7, name="load" ph=X ts=500 dur=20 becomes
// {"name":"load","ph":"X","ts":1000500,"pid":7,"tid":1,"dur":20} followed by a comma and a line
// break.
std::string clientTraceEventRecord(const StringVector& tokens, uint64_t epoch, int pid)
{
    if (tokens.size() < 4)
    {
        Log::warn("Unrecognized TRACEEVENT message");
        return std::string();
    }
    std::string name;
    std::string phase;
    uint64_t timestamp = 0;
    if (!Protocol::getTokenString(tokens.view(1), "name", name) ||
        !Protocol::getTokenString(tokens.view(2), "ph", phase) ||
        !Protocol::getTokenUInt64(tokens.view(3), "ts", timestamp))
        return std::string();

    std::string args;
    // The arguments are searched for by name among all tokens, while name, phase and time must
    // stand in their fixed places.
    const bool hasArgs = tokens.size() >= 5 && Protocol::getTokenString(tokens, "args", args);
    std::string nameJson;
    std::string argsJson;
    if (!reserialized(name, true, nameJson) || (hasArgs && !reserialized(args, false, argsJson)))
    {
        Log::warn("Unrecognized TRACEEVENT message");
        return std::string();
    }

    // The name is already JSON with its own quotes after reserialized; the phase is raw text, so
    // it is escaped and quoted here.
    std::string record = "{\"name\":" + nameJson + ",\"ph\":\"" + JsonUtil::escapeJSONString(phase) + '"';
    if (hasArgs)
        record += ",\"args\":" + argsJson;
    // The record is left open after "tid", so each branch below must begin with a number.
    record += ",\"ts\":" + std::to_string(epoch + timestamp) + ",\"pid\":" + std::to_string(pid) + ",\"tid\":";

    uint64_t first = 0;
    uint64_t second = 0;
    if (phase == "i")
        record += '1';
    else if ((phase == "S" || phase == "F") && Protocol::getTokenUInt64(tokens.view(5), "tid", first) &&
             Protocol::getTokenUInt64(tokens.view(4), "id", second))
        record += std::to_string(first) + ",\"id\":" + std::to_string(second);
    else if (phase == "X" && Protocol::getTokenUInt64(tokens.view(4), "dur", second))
        record += "1,\"dur\":" + std::to_string(second);
    else
    {
        Log::warn("Unrecognized TRACEEVENT message");
        return std::string();
    }
    return record + "},\n";
}

void ClientSession::handleTraceEvent(const StringVector& tokens) const
{
    if (!TraceEvent::isRecordingOn())
        return;
    if (_performanceCounterEpoch == 0)
    {
        warnOnce(WarnedZeroEpoch, "For some reason the _performanceCounterEpoch is still zero, ignoring TRACEEVENT "
                                  "from mirl as the timestamp would be garbage");
        return;
    }
    if (_performanceCounterEpoch < EarliestEpoch || _performanceCounterEpoch > LatestEpoch)
    {
        warnOnce(WarnedBogusEpoch, "For some reason the _performanceCounterEpoch is bogus, ignoring TRACEEVENT "
                                   "from mirl as the timestamp would be garbage");
        return;
    }
    // The offset sets the page's events apart from this process's own in the recording: process
    // 1234 appears as 10001234.
    const std::string record = clientTraceEventRecord(tokens, _performanceCounterEpoch, ::getpid() + 10000000);
    if (!record.empty())
        MIRLWSD::writeTraceEventRecording(record.data(), record.size());
}

bool ClientSession::handleTraceEventRecording(const StringVector& tokens, const std::string& firstLine,
                                              const std::shared_ptr<DocumentBroker>& docBroker)
{
    // With tracing disabled in the configuration the command is swallowed: nothing changes and the
    // kit isn't told.
    if (!ConfigUtil::getBool("trace_event[@enable]", false))
        return true;
    if (tokens.equals(1, "start"))
    {
        TraceEvent::startRecording();
        Log::info(getName(), ": Trace Event recording in this WSD process turned on (might have been on already)");
    }
    else if (tokens.equals(1, "stop"))
    {
        TraceEvent::stopRecording();
        Log::info(getName(), ": Trace Event recording in this WSD process turned off (might have been off already)");
    }
    // Forwarded after the switch in this process, and also for a word that is neither start nor
    // stop. The result of forwarding is ignored.
    forwardToChild(firstLine, docBroker);
    return true;
}

// The level is changed for the current thread, within the two configured bounds. The result is
// false on every path, so it doesn't show whether the level was changed.
bool ClientSession::handleLoggingLevelOverride(const StringVector& tokens) const
{
    const std::string& least = MIRLWSD::ClientLogLevelLeastVerbose;
    const std::string& most = MIRLWSD::ClientLogLevelMostVerbose;
    const std::string level = tokens[1];
    try
    {
        if (level == "default")
        {
            Log::info(getName(), ": Thread-local logging level being set to default [", Log::getLevel(), ']');
            const std::string name = Log::getLevelName();
            Log::setLogLevelByName(name);
            return false;
        }
        // An unknown name makes parseLevel throw. Both bounds and the request are parsed before a
        // level is applied, so the handler below logs the error and the old level stays.
        const int leastLevel = Poco::Logger::parseLevel(least);
        const int mostLevel = Poco::Logger::parseLevel(most);
        if (level == "verbose" || level == "terse")
        {
            // These two words pick one of the bounds itself, so no range check is needed.
            const std::string& chosen = level == "verbose" ? most : least;
            Log::info(getName(), ": Client sets thread-local logging level to the ",
                      level == "verbose" ? "most" : "least", " verbose allowed [", chosen, ']');
            Log::setLogLevelByName(chosen);
            Log::info(getName(), ": Thread-local logging level was set to [", chosen, ']');
            return false;
        }
        const int number = Poco::Logger::parseLevel(level);
        // Higher numbers are more verbose. With bounds of warning (4) and debug (7), notice (5) is
        // accepted, while error (3) and trace (8) are refused.
        if (number < leastLevel || number > mostLevel)
        {
            Log::warn(getName(), ": Client tries to set logging level to [", level, "] which is outside of bounds [",
                      least, ',', most, ']');
            return false;
        }
        Log::info(getName(), ": Thread-local logging level being set to [", level, ']');
        // By name: a number names its level.
        Log::setLogLevelByName(LevelNames[static_cast<std::size_t>(number)]);
    }
    catch (const Poco::Exception& exc)
    {
        Log::warn(getName(), ": Exception while handling loggingleveloverride message: ", exc.message());
    }
    return false;
}
