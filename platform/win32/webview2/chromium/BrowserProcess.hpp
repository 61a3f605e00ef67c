#pragma once
// One browser child: started with its debugging pipe and a short scratch folder of its own,
// and at the end asked to quit, given a short time, and killed only when it does not. Owned
// by its DevTools; the process's end (endBrowsers) reaches every running one from any thread.
// While it runs, this process holds a lock on its scratch folder and on the data folder its
// browser uses, so that other starts know both are taken.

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
    /// folder (after removing those of ended runs); throws std::runtime_error when that fails.
    /// A data folder ("--user-data-dir=") that another running browser of ours holds is replaced
    /// by a profile of its own in the scratch folder.
    static std::shared_ptr<BrowserProcess> start(std::vector<std::string> arguments,
                                                 std::chrono::milliseconds quitWithin);
    /// Quits it when that was not done yet, then closes the pipe.
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    /// This side's end of the pipe, open until the object goes.
    int pipe() const { return socket; }
    int pid() const { return child; }
    const std::string& scratchFolder() const { return scratch; }
    /// The data folder was taken by another browser: this one has a profile in its scratch folder.
    bool hasPrivateProfile() const { return privateProfile; }

    /// Closes the pipe's sending side, which the browser takes as the request to quit, waits for it
    /// at most quitWithin, kills it and its helpers only when it is still running then, reaps it
    /// and removes its scratch folder. Any thread: the first call does this, a later one waits
    /// for its outcome.
    Ending quit();

private:
    BrowserProcess(std::chrono::milliseconds quitWithin) : quitWithin(quitWithin) {}
    void launch(std::vector<std::string> arguments);
    void claimDataFolder(std::vector<std::string>& arguments);
    /// Removes the scratch folder, then lets go of the folders' locks.
    void dropFolders();

    const std::chrono::milliseconds quitWithin;
    int socket = -1;
    int child = -1;
    std::string scratch;
    int scratchLock = -1;
    int dataLock = -1;
    bool privateProfile = false;
    std::atomic<bool> quitting{false};
    std::atomic<Ending> ending{Ending::Running};
};

/// Removes the scratch folders, in the folder where this process makes its own, of runs that
/// have ended (no process holds their lock); returns how many went. Any thread.
std::size_t pruneEndedScratchFolders();

/// Every browser this process still runs quits (BrowserProcess::quit), one after another.
/// Util::forcedExit calls it just before the process ends, as the WebView2 runtime's browsers
/// end with their host. Any thread.
void endBrowsers();
} // namespace Platform::Chromium
