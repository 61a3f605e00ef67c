#pragma once
// Calls into the office core from the host's other threads ("main", "app"): the core
// is never called concurrently with its own thread, so the work is posted there and
// the caller waits, serving the window messages sent to it meanwhile (a clipboard
// emptied by the core's thread sends one to "main"). Any thread.

#include <chrono>
#include <functional>

/// Queues work on the core's thread; false when there is none or the caller is on it.
using CoreThreadPoster = std::function<bool(std::function<void()>)>;

/// The poster in use; the kit's run loop unless set. An empty poster restores that.
void setCoreThreadPoster(CoreThreadPoster poster);

/// Long enough for the core to export a large document (printing, downloads).
constexpr std::chrono::minutes CoreExportTimeout{ 2 };

/// Runs work on the core's thread, or directly when there is none. False when it did not
/// finish within the time-out; work must then own all it touches, as it may still run later.
bool callOnCoreThread(std::function<void()> work,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
