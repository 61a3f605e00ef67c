// The checker's warnings: one line each, to standard error unless a sink is set (tests set one).
// Written on the checking thread.
#pragma once

#include <string_view>

namespace tamsel
{
using LogSink = void (*)(std::string_view line);

void logWarning(std::string_view line);

// Answers the sink it replaces; null restores standard error.
LogSink setLogSink(LogSink sink);
} // namespace tamsel
