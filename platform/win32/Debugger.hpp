#pragma once
// Stand-in for the debugger presence test and the debugger output channel.
// Any thread may call these; output goes to standard error in one write per line.

#include <functional>
#include <optional>
#include <string_view>

namespace Platform
{
/// True when a tracer is attached to this process (TracerPid in /proc/self/status).
bool isDebuggerPresent();

/// Writes one whole line (already UTF-16, with its newline) to the debugger output.
void outputDebugString(std::u16string_view text);

/// Test seam: force the presence answer (nullopt restores the real test).
void setDebuggerPresentOverride(std::optional<bool> present);

/// Test seam: receive debugger output instead of standard error (empty restores it).
void setDebugOutputSink(std::function<void(std::u16string_view)> sink);
} // namespace Platform
