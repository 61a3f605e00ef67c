/*
 * Hands each warning to the sink held in one atomic pointer, or to standard error while that is
 * null.
 */
#include "components/grammar/tamselcheck/CheckLog.hpp"

#include <atomic>
#include <cstdio>

namespace tamsel
{
namespace
{
std::atomic<LogSink> sink{nullptr};
} // namespace

void logWarning(std::string_view line)
{
    // Loaded once, so the pointer tested is the one called.
    if (const LogSink to = sink.load())
        to(line);
    else
        std::fprintf(stderr, "tamsel: %.*s\n", static_cast<int>(line.size()), line.data());
}

LogSink setLogSink(LogSink replacement) { return sink.exchange(replacement); }
} // namespace tamsel
