#pragma once
// One browser child: started with its debugging pipe and a short scratch folder of its own,
// and at the end asked to quit, given a short time, and killed only when it does not. Owned
// by its DevTools; the process's end (endBrowsers) reaches every running one from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Platform::Chromium
{
/// How a browser ended: it quit when asked, or was killed because it did not in time.
enum class Ending
{
    Running,
    Quit,
    Killed
};

class BrowserProcess
{
public:
    /// Starts arguments[0] with the pipe on descriptors 3 and 4 and TMPDIR set to a new private
    /// folder; throws std::runtime_error when that fails.
    static std::shared_ptr<BrowserProcess> start(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds quitWithin);
    /// Quits it when that was not done yet, then closes the pipe.
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    /// This side's end of the pipe, open until the object goes.
    int pipe() const { return socket; }
    int pid() const { return child; }
    const std::string& scratchFolder() const { return scratch; }

    /// Closes the pipe's sending side, which the browser takes as the request to quit, waits for it
    /// at most quitWithin, kills it and its helpers only when it is still running then, reaps it
    /// and removes its scratch folder. Any thread: the first call does this, a later one returns
    /// its outcome (Running while the first is still at it).
    Ending quit();

private:
    BrowserProcess(std::chrono::milliseconds quitWithin) : quitWithin(quitWithin) {}
    void launch(const std::vector<std::string>& arguments);

    const std::chrono::milliseconds quitWithin;
    int socket = -1;
    int child = -1;
    std::string scratch;
    std::atomic<bool> quitting{false};
    std::atomic<Ending> ending{Ending::Running};
};

/// Every browser this process still runs quits (BrowserProcess::quit), one after another.
/// Util::forcedExit calls it just before the process ends, as the WebView2 runtime's browsers
/// end with their host. Any thread.
void endBrowsers();
} // namespace Platform::Chromium
