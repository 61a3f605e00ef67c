#pragma once
// Process-wide logging to the debugger output. Any thread may log: the level
// is a relaxed atomic byte and each thread keeps its own line prefix.
//
//   Log::error("Failed to open ", path, ": ", Util::errnoName(err));
//   Log::logFrom(Log::Level::Error, callerLocation, "Incorrect thread affinity");

#include <cstdint>
#include <map>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "common/Util.hpp"

namespace Log
{
enum class Level : uint8_t
{
    Fatal = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Information = 6,
    Debug = 7,
    Trace = 8
};

/// A caller's source location, handed to a function that logs on its behalf.
struct SourceLocationGetter
{
    uint32_t line;
    uint32_t column;
    const char* file;
    const char* function;

    SourceLocationGetter(const std::source_location& loc = std::source_location::current())
        : line(loc.line())
        , column(loc.column())
        , file(loc.file_name())
        , function(loc.function_name())
    {
    }
};

void initialize(const std::string& name, const std::string& levelName, bool withColor = false,
                bool logToFile = false, const std::map<std::string, std::string>& config = {},
                bool takeFileLock = false, const std::map<std::string, std::string>& extra = {});
void setLevel(const std::string& name);
void setLogLevelByName(const std::string& name);
const std::string& getLevelName();
unsigned getLevel();
bool isLevelEnabled(unsigned level);
inline bool isLevelEnabled(Level level) { return isLevelEnabled(static_cast<unsigned>(level)); }

/// The calling thread's prefix for tag at time, valid until its next call.
std::string_view linePrefix(const char* tag, Util::SystemTime time);
/// Rebuilds the calling thread's prefix from the time and thread name now.
void initLinePrefix();
/// "(from file:line)|" when caller differs from own, else nothing.
void printCallerLocation(std::ostream& os, const SourceLocationGetter& caller, const SourceLocationGetter& own);
/// Hands one finished line to the debugger output (adds the newline).
void writeLine(std::string_view line);
/// The 3-letter tag of a statement level.
const char* tagOf(Level level);

namespace detail
{
void beginLine(std::ostringstream& os, Level level);
void endLine(std::ostringstream& os, const SourceLocationGetter* caller, const SourceLocationGetter& own);

template <typename... Args>
void emit(Level level, const SourceLocationGetter* caller, const SourceLocationGetter& own, const Args&... args)
{
    std::ostringstream os;
    beginLine(os, level);
    (os << ... << args);
    endLine(os, caller, own);
}
} // namespace detail

// Each statement is a small type so that its source location can default after a pack.
template <typename... Args> struct fatal
{
    fatal(const Args&... args, const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(Level::Fatal))
            detail::emit(Level::Fatal, nullptr, here, args...);
    }
};
template <typename... Args> struct error
{
    error(const Args&... args, const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(Level::Error))
            detail::emit(Level::Error, nullptr, here, args...);
    }
};
template <typename... Args> struct warn
{
    warn(const Args&... args, const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(Level::Warning))
            detail::emit(Level::Warning, nullptr, here, args...);
    }
};
template <typename... Args> struct info
{
    info(const Args&... args, const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(Level::Information))
            detail::emit(Level::Information, nullptr, here, args...);
    }
};
template <typename... Args> struct debug
{
    debug(const Args&... args, const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(Level::Debug))
            detail::emit(Level::Debug, nullptr, here, args...);
    }
};
template <typename... Args> struct trace
{
    trace(const Args&... args, const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(Level::Trace))
            detail::emit(Level::Trace, nullptr, here, args...);
    }
};
/// A statement that also names the caller on whose behalf it logs.
template <typename... Args> struct logFrom
{
    logFrom(Level level, const SourceLocationGetter& caller, const Args&... args,
            const SourceLocationGetter& here = std::source_location::current())
    {
        if (isLevelEnabled(level))
            detail::emit(level, &caller, here, args...);
    }
};

template <typename... Args> fatal(const Args&...) -> fatal<Args...>;
template <typename... Args> error(const Args&...) -> error<Args...>;
template <typename... Args> warn(const Args&...) -> warn<Args...>;
template <typename... Args> info(const Args&...) -> info<Args...>;
template <typename... Args> debug(const Args&...) -> debug<Args...>;
template <typename... Args> trace(const Args&...) -> trace<Args...>;
template <typename... Args> logFrom(Level, const SourceLocationGetter&, const Args&...) -> logFrom<Args...>;
} // namespace Log
