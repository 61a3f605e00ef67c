#pragma once
// One Chromium child and its debugging pipe. The owner thread (the one that calls
// start) sends commands; a reader thread parses replies and events and hands each to
// the owner's post function, so every callback runs on the owner thread. Destroying
// the object (on the owner thread) has the child quit (BrowserProcess::quit).

#include "platform/win32/webview2/chromium/BrowserProcess.hpp"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Chromium
{
using Post = std::function<void(std::function<void()>)>;
using Json = Poco::JSON::Object::Ptr;

struct LaunchOptions
{
    std::string executable = "/usr/bin/chromium";
    std::string userDataDir;
    bool headless = true;
    std::vector<std::string> arguments; // added after the fixed ones
    /// How long the browser has to quit at the end before it is killed.
    std::chrono::milliseconds quitWithin{5000};
};

/// The page of the window a shown browser starts with: the first view's app window opens from it.
inline constexpr const char* launcherPage = "data:text/html,";
/// Where a shown browser's windows start, on neither axis of any screen.
inline constexpr const char* offScreen = "-32000";

/// The arguments a launch passes, the executable first.
std::vector<std::string> launchArguments(const LaunchOptions& options);

/// True when no display is set, so the browser runs headless.
bool noDisplay();

struct Reply
{
    bool ok = false;
    Json result;       // the command's result when ok
    std::string error; // the protocol's message otherwise, or why the browser is gone
};

class DevTools : public std::enable_shared_from_this<DevTools>
{
public:
    using Done = std::function<void(const Reply&)>;
    using EventHandler = std::function<void(const std::string& method, const Json& params)>;

    /// Starts the child; throws std::runtime_error when it cannot be started.
    static std::shared_ptr<DevTools> start(const LaunchOptions& options, Post post);
    ~DevTools();
    DevTools(const DevTools&) = delete;
    DevTools& operator=(const DevTools&) = delete;

    /// Sends one command (session empty for the browser itself); done runs on the owner
    /// thread, with a failure when the browser is or goes away first.
    void call(const std::string& method, Json params, const std::string& session, Done done = nullptr);
    /// Events of one session ("" for the browser); one handler a session.
    void listen(const std::string& session, EventHandler handler);
    void forget(const std::string& session);
    /// Runs on the owner thread once the pipe has closed (the browser died or quit).
    void onGone(std::function<void()> handler);
    bool alive() const;

    /// Every new target is attached paused (so a page's setup precedes its first script).
    /// claimTarget gets the session of a target this side created, now or once attached.
    void claimTarget(const std::string& targetId, std::function<void(const std::string& session)> claimed);
    /// Windows opened by the target's page: the attach event's params (sessionId, targetInfo).
    void onPopup(const std::string& openerTargetId, EventHandler handler);
    void forgetTarget(const std::string& targetId);
    using WindowOpened = std::function<void(const std::string& target, const std::string& session,
                                            const std::string& error)>;
    /// A shown browser: opens an app window (no address bar, no tab strip), one at a time, from
    /// the launcher window, which then closes, and later from the newest of these windows still
    /// open; opened gets its target and held session, or an error.
    void openAppWindow(WindowOpened opened);
    bool headless() const { return headlessMode; }
    int pid() const { return process->pid(); }
    const std::string& scratchFolder() const { return process->scratchFolder(); }
    /// Has the browser quit now (BrowserProcess::quit); any thread. Nothing is sent after.
    Ending quit();

private:
    DevTools(Post post, bool headless);
    void launch(const LaunchOptions& options);
    void readLoop();
    void dispatch(const std::string& text);
    void lost();
    void onAttached(const Json& params);
    void openNextWindow();

    Post post;
    bool headlessMode;
    std::shared_ptr<BrowserProcess> process;
    int socket = -1; // the process's pipe
    std::thread reader;
    // Guards what the reader shares: nextId, pending, dead. Held with no other
    // lock; replies are posted after it.
    mutable std::mutex mutex;
    int nextId = 1;
    std::map<int, Done> pending;
    bool dead = false;
    // Owner thread only.
    std::map<std::string, EventHandler> listeners;
    std::function<void()> goneHandler;
    std::map<std::string, std::string> unclaimed; // target id to session
    std::map<std::string, std::function<void(const std::string&)>> claims;
    std::map<std::string, EventHandler> popupHandlers;
    std::string launcherTarget;
    std::string launcherSession; // empty once the launcher is closed
    std::vector<std::pair<std::string, std::string>> appWindows; // target and session, oldest first
    std::string windowOpener; // the target whose page opens the window being opened
    std::vector<WindowOpened> windowRequests; // the first is opening once windowOpening is set
    bool windowOpening = false;
    int windowAttempts = 0;
};
} // namespace Platform::Chromium
