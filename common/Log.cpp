/*
 * Builds log lines and hands them to the debugger. A statement that passes the level check starts
 * with the thread's prefix (UTC time, thread name, tag), gets its arguments streamed in, then the
 * source location, and goes out as wide text. Two process-wide atomics, the on switch and the
 * level, decide what is written; the prefix is per thread and needs no lock. Nothing is written
 * until initialize has found a debugger, and one attached later is noticed only when initialize
 * runs again.
 */
#include "common/Log.hpp"

#include <atomic>
#include <cstring>

#include "common/ProcUtil.hpp"
#include "platform/win32/Debugger.hpp"

namespace Log
{
namespace
{
std::atomic<bool> loggingOn{false};
std::atomic<uint8_t> levelNumber{0};

// The level name follows from the number, so readers never race with a writer.
const std::string LevelNames[] = {"", "fatal", "critical", "error", "warning",
                                  "notice", "information", "debug", "trace"};

// The per-thread prefix: only the digits that changed are rewritten.
struct LinePrefix
{
    char buffer[128];
    std::size_t length = 0;
    std::tm cachedTime{};
    int64_t cachedSeconds = 0;
    // Points into this object's own buffer, so a copied record would still write its tag into the
    // source's buffer.
    char* tagSlot = nullptr;

    LinePrefix() { rebuild(Util::systemNow()); }
    void rebuild(Util::SystemTime now);
    void update(const char* tag, Util::SystemTime now);
};

LinePrefix& prefixRecord()
{
    // Constructed on the thread's first use; freed with the thread.
    thread_local LinePrefix record;
    return record;
}

void writeDigits(char* at, int64_t value, int width)
{
    // Fills from the right with leading zeros and drops digits beyond width: 7 in width 2 gives
    // 07.
    for (int i = width - 1; i >= 0; --i)
    {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

int64_t floorDiv(int64_t a, int64_t b)
{
    // Division truncates toward zero, so a negative inexact quotient is lowered by one: -1 tick
    // over 10,000,000 gives second -1, not 0.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

void breakDown(int64_t seconds, std::tm& tm)
{
    if (!Util::toUtcTime(seconds, tm))
        tm = std::tm{};
}

void writeDate(char* b, const std::tm& tm)
{
    writeDigits(b, tm.tm_year + 1900, 4);
    writeDigits(b + 5, tm.tm_mon + 1, 2);
    writeDigits(b + 8, tm.tm_mday, 2);
}

void writeMicros(char* b, int64_t ticks, int64_t seconds)
{
    // Ticks are 100 ns: 12,345,678 ticks in second 1 give 1,234,567 - 1,000,000 = 234567.
    writeDigits(b + 20, ticks / 10 - seconds * 1'000'000, 6);
}

void LinePrefix::rebuild(Util::SystemTime now)
{
    const int64_t ticks = now.time_since_epoch().count();
    cachedSeconds = floorDiv(ticks, 10'000'000);
    breakDown(cachedSeconds, cachedTime);

    std::memcpy(buffer, "0000-00-00 00:00:00.000000 [ ", 29);
    writeDate(buffer, cachedTime);
    writeDigits(buffer + 11, cachedTime.tm_hour, 2);
    writeDigits(buffer + 14, cachedTime.tm_min, 2);
    writeDigits(buffer + 17, cachedTime.tm_sec, 2);
    writeMicros(buffer, ticks, cachedSeconds);

    const char* name = ProcUtil::getThreadName();
    // At most 31 name bytes are taken, so the longest prefix is 29 + 31 + 3 + 5 = 68 of the 128
    // bytes.
    const std::size_t nameLen = strnlen(name, 31);
    std::memcpy(buffer + 29, name, nameLen);
    char* p = buffer + 29 + nameLen;
    std::memcpy(p, " ] ", 3);
    tagSlot = p + 3;
    std::memcpy(tagSlot, "LVL  ", 5);
    length = static_cast<std::size_t>(tagSlot + 5 - buffer);
}

void LinePrefix::update(const char* tag, Util::SystemTime now)
{
    const int64_t ticks = now.time_since_epoch().count();
    const int64_t seconds = floorDiv(ticks, 10'000'000);
    const int64_t d = seconds > cachedSeconds ? seconds - cachedSeconds : cachedSeconds - seconds;
    std::tm tm = cachedTime;
    if (d != 0)
    {
        breakDown(seconds, tm);
        writeDigits(buffer + 17, tm.tm_sec, 2);
        // An equal minute proves nothing once 60 seconds or more have passed: from 10:05:00 to
        // 11:05:00 the minute matches but the hour does not. The hour and date tests below follow
        // the same rule.
        if (d > 59 || tm.tm_min != cachedTime.tm_min)
        {
            writeDigits(buffer + 14, tm.tm_min, 2);
            if (d > 3599 || tm.tm_hour != cachedTime.tm_hour)
            {
                writeDigits(buffer + 11, tm.tm_hour, 2);
                if (d > 86399 || tm.tm_mday != cachedTime.tm_mday)
                    writeDate(buffer, tm);
            }
        }
    }
    writeMicros(buffer, ticks, seconds);
    // Only three letters are replaced; the two blanks after them stay from rebuild.
    std::memcpy(tagSlot, tag, 3);
    cachedSeconds = seconds;
    cachedTime = tm;
}
} // namespace

void initialize(const std::string& name, const std::string& level, bool, bool,
                const std::map<std::string, std::string>&, bool, const std::map<std::string, std::string>&)
{
    loggingOn = Platform::isDebuggerPresent();
    setLevel(level);
    if (isLevelEnabled(Level::Information))
    {
        const std::string when = Util::getTimeNow("%a %F %T");
        info("Initializing ", name, ". UTC time: ", when, ". Log level is [", getLevelName(), "]");
    }
}

void setLevel(const std::string& name)
{
    for (unsigned i = 1; i <= 8; ++i)
    {
        if (name == LevelNames[i])
        {
            levelNumber.store(static_cast<uint8_t>(i), std::memory_order_relaxed);
            return;
        }
    }
    // An unrecognized name selects fatal, the quietest level.
    levelNumber.store(1, std::memory_order_relaxed);
}

void setLogLevelByName(const std::string& name) { setLevel(name); }

const std::string& getLevelName() { return LevelNames[levelNumber.load(std::memory_order_relaxed)]; }

unsigned getLevel() { return levelNumber.load(std::memory_order_relaxed); }

bool isLevelEnabled(unsigned level)
{
    // A higher number is more verbose: at warning (4), error (3) passes and information (6) does
    // not.
    return loggingOn.load(std::memory_order_relaxed) && levelNumber.load(std::memory_order_relaxed) >= level;
}

std::string_view linePrefix(const char* tag, Util::SystemTime time)
{
    LinePrefix& p = prefixRecord();
    p.update(tag, time);
    return std::string_view(p.buffer, p.length);
}

// update leaves the thread name alone, so a thread renamed after its first line shows the old name
// until this runs.
void initLinePrefix() { prefixRecord().rebuild(Util::systemNow()); }

void printCallerLocation(std::ostream& os, const SourceLocationGetter& caller, const SourceLocationGetter& own)
{
    const bool sameFile = caller.file == own.file || std::strcmp(caller.file, own.file) == 0;
    if (caller.line == own.line && sameFile)
        return;
    os << "(from " << caller.file << ':' << caller.line << ")|";
}

void writeLine(std::string_view line)
{
    if (!loggingOn.load(std::memory_order_relaxed))
        return;
    std::u16string wide = Util::utf8ToWide(line);
    wide += u'\n';
    Platform::outputDebugString(wide);
}

const char* tagOf(Level level)
{
    switch (level)
    {
        case Level::Fatal: return "FTL";
        case Level::Error: return "ERR";
        case Level::Warning: return "WRN";
        case Level::Information: return "INF";
        case Level::Debug: return "DBG";
        case Level::Trace: return "TRC";
        // Critical and Notice have no tag of their own and land here.
        default: return "LVL";
    }
}

namespace detail
{
void beginLine(std::ostringstream& os, Level level)
{
    // boolalpha stays set on the stream, so bool arguments that follow print as true or false.
    os << std::boolalpha << linePrefix(tagOf(level), Util::systemNow());
}

void endLine(std::ostringstream& os, const SourceLocationGetter* caller, const SourceLocationGetter& own)
{
    os << '|';
    if (caller)
        printCallerLocation(os, *caller, own);
    const char* slash = std::strrchr(own.file, '/');
    os << (slash ? slash + 1 : own.file) << ':' << own.line;
    writeLine(os.view());
}
} // namespace detail
} // namespace Log
