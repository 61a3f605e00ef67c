#include "platform/win32/webview2/chromium/DevTools.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <Poco/JSON/Parser.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform::Chromium
{
namespace
{
constexpr int CommandFd = 3;
constexpr int ReplyFd = 4;
/// Leaves room in a socket path (108 bytes) for the browser's own folder and socket names.
constexpr std::size_t MaxScratchPath = 60;
/// Tries of window.open in the launcher before a view's window counts as failed.
constexpr int MaxWindowAttempts = 50;

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(int end, int parent, char* const* argv, char* const* envp)
{
    // The parent's death (even a kill) takes the browser with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Its helper processes share its group, so they can be ended with it.
    setpgid(0, 0);
    if (getppid() != parent)
        _exit(126);
    const int high = fcntl(end, F_DUPFD, 10);
    if (high < 0 || dup2(high, CommandFd) < 0 || dup2(high, ReplyFd) < 0)
        _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0)
    {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    syscall(SYS_close_range, ReplyFd + 1, ~0U, 0);
    execve(argv[0], argv, envp);
    _exit(127);
}

void sendAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the reader sees the closed pipe and fails what is pending
        done += static_cast<std::size_t>(n);
    }
}
} // namespace

bool noDisplay()
{
    return ProcessEnvironment::value("DISPLAY").empty();
}

std::vector<std::string> launchArguments(const LaunchOptions& options)
{
    std::vector<std::string> args{options.executable,
                                  "--remote-debugging-pipe",
                                  "--user-data-dir=" + options.userDataDir,
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync"};
    if (options.headless)
        args.push_back("--headless");
    else
        args.push_back(std::string("--app=") + launcherPage); // app windows open from an app window
    // A page's window.open always reaches the host, as a web view's does.
    args.push_back("--disable-popup-blocking");
    // The browser refuses to start as root with its sandbox on.
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    bool debuggingPort = false;
    for (const auto& arg : options.arguments)
    {
        if (arg.rfind("--remote-debugging-address", 0) == 0)
            continue; // the port is never opened beyond this machine
        debuggingPort = debuggingPort || arg.rfind("--remote-debugging-port=", 0) == 0;
        args.push_back(arg);
    }
    if (debuggingPort)
        args.push_back("--remote-debugging-address=127.0.0.1");
    return args;
}

DevTools::DevTools(Post post, bool headless) : post(std::move(post)), headlessMode(headless) {}

std::shared_ptr<DevTools> DevTools::start(const LaunchOptions& options, Post post)
{
    if (access(options.executable.c_str(), X_OK) != 0)
        throw std::runtime_error("Chromium not found at " + options.executable);
    std::shared_ptr<DevTools> devTools(new DevTools(std::move(post), options.headless));
    devTools->launch(options);
    Json attach = new Poco::JSON::Object;
    attach->set("autoAttach", true);
    attach->set("waitForDebuggerOnStart", true);
    attach->set("flatten", true);
    devTools->call("Target.setAutoAttach", attach, "");
    return devTools;
}

void DevTools::launch(const LaunchOptions& options)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("Cannot make the browser's pipe: ") + std::strerror(errno));
    const std::vector<std::string> args = launchArguments(options);
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The browser's scratch files stay in its data folder, also when it is killed; but its
    // singleton socket lives there too, and socket paths are short: a long folder keeps TMPDIR.
    const std::string scratch = options.userDataDir + "/tmp";
    const bool ownScratch = scratch.size() <= MaxScratchPath;
    std::vector<std::string> environment;
    if (ownScratch)
    {
        std::error_code ignored;
        std::filesystem::create_directories(scratch, ignored);
        environment.push_back("TMPDIR=" + scratch);
    }
    for (std::string& each : ProcessEnvironment::entries())
    {
        if (!ownScratch || !each.starts_with("TMPDIR="))
            environment.push_back(std::move(each));
    }
    std::vector<char*> envp;
    for (auto& each : environment)
        envp.push_back(each.data());
    envp.push_back(nullptr);
    const int parent = getpid();
    child = fork();
    if (child == 0)
        execChild(ends[1], parent, argv.data(), envp.data());
    close(ends[1]);
    if (child < 0)
    {
        close(ends[0]);
        throw std::runtime_error(std::string("Cannot start Chromium: ") + std::strerror(errno));
    }
    socket = ends[0];
    reader = std::thread([this] { readLoop(); });
}

DevTools::~DevTools()
{
    if (socket >= 0)
        shutdown(socket, SHUT_RDWR); // the browser reads the end of its pipe and quits
    if (reader.joinable())
        reader.join();
    if (socket >= 0)
        close(socket);
    stopChild();
}

void DevTools::stopChild()
{
    if (child <= 0)
        return;
    // A browser that quits cleanly removes its scratch files; a killed one leaves them.
    // It is reaped only after its group is ended: until then its id cannot be reused.
    siginfo_t info{};
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i)
    {
        info.si_pid = 0;
        ended = waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
        if (!ended)
            usleep(20000);
    }
    // Helpers that outlive the browser would still write into its data folder.
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
}

bool DevTools::alive() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !dead;
}

void DevTools::call(const std::string& method, Json params, const std::string& session, Done done)
{
    int id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!dead)
        {
            id = nextId++;
            pending[id] = std::move(done);
        }
    }
    if (id == 0)
    {
        if (done)
            post([done] { done(Reply{false, nullptr, "Chromium has gone"}); });
        return;
    }
    Poco::JSON::Object message;
    message.set("id", id);
    message.set("method", method);
    message.set("params", params ? params : Json(new Poco::JSON::Object));
    if (!session.empty())
        message.set("sessionId", session);
    std::ostringstream text;
    message.stringify(text);
    text << '\0';
    sendAll(socket, text.str());
}

void DevTools::listen(const std::string& session, EventHandler handler)
{
    listeners[session] = std::move(handler);
}

void DevTools::forget(const std::string& session)
{
    listeners.erase(session);
}

void DevTools::claimTarget(const std::string& targetId, std::function<void(const std::string&)> claimed)
{
    auto found = unclaimed.find(targetId);
    if (found == unclaimed.end())
        return void(claims[targetId] = std::move(claimed));
    const std::string session = found->second;
    unclaimed.erase(found);
    claimed(session);
}

void DevTools::onPopup(const std::string& openerTargetId, EventHandler handler)
{
    popupHandlers[openerTargetId] = std::move(handler);
}

void DevTools::forgetTarget(const std::string& targetId)
{
    popupHandlers.erase(targetId);
    claims.erase(targetId);
    unclaimed.erase(targetId);
}

void DevTools::onAttached(const Json& params)
{
    Json info = params->getObject("targetInfo");
    const std::string session = params->optValue<std::string>("sessionId", "");
    const std::string target = info ? info->optValue<std::string>("targetId", "") : "";
    const std::string opener = info ? info->optValue<std::string>("openerId", "") : "";
    if (auto claim = claims.find(target); claim != claims.end())
    {
        auto claimed = std::move(claim->second);
        claims.erase(claim);
        return claimed(session);
    }
    if (auto popup = popupHandlers.find(opener); !opener.empty() && popup != popupHandlers.end())
    {
        auto handler = popup->second;
        return handler("Target.attachedToTarget", params);
    }
    if (!opener.empty() && opener == launcherTarget && windowOpening && !windowRequests.empty())
    {
        auto opened = std::move(windowRequests.front());
        windowRequests.erase(windowRequests.begin());
        windowOpening = false;
        windowAttempts = 0;
        opened(target, session, "");
        return openNextWindow();
    }
    const bool page = info && info->optValue<std::string>("type", "") == "page" && opener.empty();
    // The window the shown browser starts with: kept out of sight, it opens the app windows.
    if (page && !headlessMode && launcherTarget.empty())
    {
        launcherTarget = target;
        launcherSession = session;
        Json minimized = new Poco::JSON::Object;
        minimized->set("windowState", "minimized");
        std::weak_ptr<DevTools> self = weak_from_this();
        Json forTarget = new Poco::JSON::Object;
        forTarget->set("targetId", target);
        call("Browser.getWindowForTarget", forTarget, "", [self, minimized](const Reply& reply) {
            auto devTools = self.lock();
            if (!devTools || !reply.ok)
                return;
            Json bounds = new Poco::JSON::Object;
            bounds->set("windowId", reply.result->getValue<int>("windowId"));
            bounds->set("bounds", minimized);
            devTools->call("Browser.setWindowBounds", bounds, "");
        });
        call("Runtime.runIfWaitingForDebugger", nullptr, session);
        return openNextWindow();
    }
    // Ours when the creation's answer comes; anything else goes on unheld.
    if (page)
        unclaimed[target] = session;
    else
        call("Runtime.runIfWaitingForDebugger", nullptr, session);
}

void DevTools::openAppWindow(WindowOpened opened)
{
    windowRequests.push_back(std::move(opened));
    openNextWindow();
}

void DevTools::openNextWindow()
{
    if (windowOpening || windowRequests.empty() || launcherSession.empty())
        return;
    windowOpening = true;
    Json script = new Poco::JSON::Object;
    script->set("expression", "window.open('about:blank', '', 'popup,noopener,width=640,height=480'), 1");
    std::weak_ptr<DevTools> self = weak_from_this();
    call("Runtime.evaluate", script, launcherSession, [self](const Reply& reply) {
        auto devTools = self.lock();
        if (!devTools || reply.ok || !devTools->windowOpening || devTools->windowRequests.empty())
            return;
        devTools->windowOpening = false;
        // The launcher's first document is still being replaced right after the start: ask again.
        if (++devTools->windowAttempts < MaxWindowAttempts)
            return devTools->openNextWindow();
        devTools->windowAttempts = 0;
        auto opened = std::move(devTools->windowRequests.front());
        devTools->windowRequests.erase(devTools->windowRequests.begin());
        devTools->windowOpening = false;
        opened("", "", "window.open: " + reply.error);
        devTools->openNextWindow();
    });
}

void DevTools::onGone(std::function<void()> handler)
{
    goneHandler = std::move(handler);
}

void DevTools::readLoop()
{
    std::string buffer;
    char chunk[65536];
    for (;;)
    {
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1)
            dispatch(buffer.substr(start, end - start));
        buffer.erase(0, start);
    }
    lost();
}

void DevTools::dispatch(const std::string& text)
{
    Json message;
    try
    {
        message = Poco::JSON::Parser().parse(text).extract<Json>();
    }
    catch (const std::exception&)
    {
        return; // not one of the protocol's messages: nothing waits for it
    }
    std::weak_ptr<DevTools> self = weak_from_this();
    if (message->has("id"))
    {
        Done done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = pending.find(message->getValue<int>("id"));
            if (found == pending.end())
                return;
            done = std::move(found->second);
            pending.erase(found);
        }
        if (!done)
            return;
        Reply reply;
        if (auto error = message->getObject("error"))
            reply.error = error->optValue<std::string>("message", "error");
        else
        {
            reply.ok = true;
            reply.result = message->getObject("result");
            if (!reply.result)
                reply.result = new Poco::JSON::Object;
        }
        post([done, reply] { done(reply); });
        return;
    }
    const std::string method = message->optValue<std::string>("method", "");
    std::string session = message->optValue<std::string>("sessionId", "");
    Json params = message->getObject("params");
    if (!params)
        params = new Poco::JSON::Object;
    // A detach is told to the parent session; the detached session's own page needs it.
    if (method == "Target.detachedFromTarget")
        session = params->optValue<std::string>("sessionId", session);
    post([self, method, session, params] {
        auto devTools = self.lock();
        if (!devTools)
            return;
        if (session.empty() && method == "Target.attachedToTarget")
            return devTools->onAttached(params);
        auto found = devTools->listeners.find(session);
        if (found != devTools->listeners.end())
        {
            EventHandler handler = found->second; // a handler may forget its own session
            handler(method, params);
        }
    });
}

void DevTools::lost()
{
    std::map<int, Done> failed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dead = true;
        failed.swap(pending);
    }
    for (auto& [id, done] : failed)
    {
        if (done)
            post([done = std::move(done)] { done(Reply{false, nullptr, "Chromium has gone"}); });
    }
    std::weak_ptr<DevTools> self = weak_from_this();
    post([self] {
        auto devTools = self.lock();
        if (!devTools)
            return;
        for (auto& opened : std::exchange(devTools->windowRequests, {}))
            opened("", "", "Chromium has gone");
        devTools->windowOpening = false;
        if (devTools->goneHandler)
        {
            auto handler = devTools->goneHandler;
            handler();
        }
    });
}
} // namespace Platform::Chromium
