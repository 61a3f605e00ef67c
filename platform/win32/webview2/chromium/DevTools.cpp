/*
 * Talks the DevTools protocol with one Chromium child over a socket, as JSON messages that each
 * end in a zero byte. A reader thread splits the incoming stream, pairs replies with their calls
 * by id, and hands replies, events and the loss of the pipe to post. Only the pending calls, the
 * id counter and the dead flag are shared with the reader, under mutex; the maps of listeners,
 * claims, popups and window requests have no lock, so post must run its tasks on the thread that
 * calls the other methods. New targets arrive halted and are sorted by onAttached, which also
 * completes the queue of window requests.
 */
#include "platform/win32/webview2/chromium/DevTools.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"

#include <Poco/JSON/Parser.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace Platform::Chromium
{
namespace
{
/// Tries of window.open before a view's window counts as failed.
constexpr int MaxWindowAttempts = 50;

// A stream socket may take only part of the data: if 60 of 100 bytes went, the next send starts at
// byte 60 with 40 left. MSG_NOSIGNAL makes a closed pipe an error here instead of a SIGPIPE that
// would end the program.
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

// The executable must stay first, since BrowserProcess runs arguments[0].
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
    {
        // App windows open from an app window. Every window starts out of sight, until its view
        // places it; the launcher closes before it would ever be placed.
        args.push_back(std::string("--app=") + launcherPage);
        args.push_back(std::string("--window-position=") + offScreen + "," + offScreen);
    }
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
        // One port argument, such as "--remote-debugging-port=9222", is enough to set this for
        // good; later arguments cannot clear it.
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
    // A shared_ptr must own the object before launch starts the reader, which uses weak_from_this.
    std::shared_ptr<DevTools> devTools(new DevTools(std::move(post), options.headless));
    devTools->launch(options);
    Json attach = new Poco::JSON::Object;
    attach->set("autoAttach", true);
    // A new page stays halted until Runtime.runIfWaitingForDebugger is sent to its session, which
    // leaves time to set it up before its scripts run.
    attach->set("waitForDebuggerOnStart", true);
    // Messages of all sessions then share the one pipe, told apart by sessionId; call and dispatch
    // rely on that.
    attach->set("flatten", true);
    devTools->call("Target.setAutoAttach", attach, "");
    return devTools;
}

void DevTools::launch(const LaunchOptions& options)
{
    process = BrowserProcess::start(launchArguments(options), options.quitWithin);
    socket = process->pipe();
    // Started last, because the reader uses socket without a lock.
    reader = std::thread([this] { readLoop(); });
}

DevTools::~DevTools()
{
    // The browser reads the end of its pipe and quits; the reader then sees the pipe close.
    if (process)
        process->quit();
    // No thread exists when the browser's start threw. Tasks the reader posted hold weak pointers,
    // so those still queued find the object gone and do nothing.
    if (reader.joinable())
        reader.join();
}

Ending DevTools::quit()
{
    return process->quit();
}

// Turns false when the reader has seen the pipe end, not already when quit is called.
bool DevTools::alive() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !dead;
}

void DevTools::call(const std::string& method, Json params, const std::string& session, Done done)
{
    int id = 0;
    {
        // Checking dead and adding to pending under one lock matches the swap in lost: a call is
        // either in the map and failed there, or sees dead and fails below, so no callback is
        // lost. It is added before the message is sent, so even the quickest reply finds it.
        std::lock_guard<std::mutex> lock(mutex);
        if (!dead)
        {
            id = nextId++;
            pending[id] = std::move(done);
        }
    }
    // Without an id, done was not moved from and can still be used.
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
    // The zero byte ends the message; JSON text escapes that character, so it cannot occur
    // earlier.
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

// The answer that names a created target and the event that attaches it may come in either order.
// Whichever is first leaves its half in claims or unclaimed, and the other completes the pair;
// when the session is known already, claimed runs before this returns.
void DevTools::claimTarget(const std::string& targetId, std::function<void(const std::string&)> claimed)
{
    auto found = unclaimed.find(targetId);
    if (found == unclaimed.end())
        return void(claims[targetId] = std::move(claimed));
    const std::string session = found->second;
    unclaimed.erase(found);
    claimed(session);
}

// Unlike a claim, the handler stays after its first use and gets each further popup of that
// opener.
void DevTools::onPopup(const std::string& openerTargetId, EventHandler handler)
{
    popupHandlers[openerTargetId] = std::move(handler);
}

void DevTools::forgetTarget(const std::string& targetId)
{
    // A closed window left in this list could be chosen to open the next one.
    std::erase_if(appWindows, [&](const auto& window) { return window.first == targetId; });
    popupHandlers.erase(targetId);
    claims.erase(targetId);
    unclaimed.erase(targetId);
}

// The order of the cases matters: claimed targets, windows asked for by openAppWindow, popups of
// pages, the launcher, then the rest. Whoever is given a session here gets it without the command
// that lets a halted page run, and has to send that itself.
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
    // Before the opener's own popups: a window opened for a view has a view's page as opener.
    if (!opener.empty() && opener == windowOpener && windowOpening && !windowRequests.empty())
    {
        // The queue's state is settled before opened runs, so that it may ask for another window.
        // That request then starts at once, and the openNextWindow call below finds windowOpening
        // set and returns.
        auto opened = std::move(windowRequests.front());
        windowRequests.erase(windowRequests.begin());
        windowOpening = false;
        windowAttempts = 0;
        appWindows.emplace_back(target, session);
        // The launcher has done its part once a view's window can open the next ones.
        if (!launcherSession.empty())
        {
            Json closed = new Poco::JSON::Object;
            closed->set("targetId", launcherTarget);
            call("Target.closeTarget", closed, "");
            // Only the session is cleared. launcherTarget stays set, so no later page is taken for
            // the launcher and openNextWindow still gets past its first check.
            launcherSession.clear();
        }
        opened(target, session, "");
        return openNextWindow();
    }
    if (auto popup = popupHandlers.find(opener); !opener.empty() && popup != popupHandlers.end())
    {
        // Copied, because the handler may forget the target, and with it its own map entry, while
        // it runs.
        auto handler = popup->second;
        return handler("Target.attachedToTarget", params);
    }
    const bool page = info && info->optValue<std::string>("type", "") == "page" && opener.empty();
    // The window the shown browser starts with, out of sight: it opens the first view's window.
    if (page && !headlessMode && launcherTarget.empty())
    {
        launcherTarget = target;
        launcherSession = session;
        call("Runtime.runIfWaitingForDebugger", nullptr, session);
        // Requests made before the launcher attached have been waiting for this.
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

// Opens one window at a time, because onAttached matches a new window to a request only by its
// opener; two under way could not be told apart. For requests A and B, the launcher opens A's
// window and is closed, then A's window opens B's.
void DevTools::openNextWindow()
{
    if (windowOpening || windowRequests.empty() || launcherTarget.empty())
        return;
    // An app window's popups are app windows too: the launcher opens the first, the newest
    // view's window each later one.
    std::string session = launcherSession;
    windowOpener = launcherTarget;
    if (session.empty() && !appWindows.empty())
        std::tie(windowOpener, session) = appWindows.back();
    if (session.empty())
    {
        // The list is emptied first, so a callback that asks again does not change the one being
        // walked.
        for (auto& opened : std::exchange(windowRequests, {}))
            opened("", "", "no window is left to open one from");
        return;
    }
    windowOpening = true;
    std::weak_ptr<DevTools> self = weak_from_this();
    // Ends or repeats the attempt under way; an error that arrives when none is under way is
    // ignored.
    auto failed = [self](const Reply& reply) {
        auto devTools = self.lock();
        if (!devTools || !devTools->windowOpening || devTools->windowRequests.empty())
            return;
        devTools->windowOpening = false;
        // The launcher's first document is still being replaced right after the start: ask again.
        if (++devTools->windowAttempts < MaxWindowAttempts)
            return devTools->openNextWindow();
        devTools->windowAttempts = 0;
        auto opened = std::move(devTools->windowRequests.front());
        devTools->windowRequests.erase(devTools->windowRequests.begin());
        opened("", "", "window.open: " + reply.error);
        devTools->openNextWindow();
    };
    // In a world of its own, out of reach of what the opener's page did to window.open.
    Json world = new Poco::JSON::Object;
    // The target's id serves as the id of its main frame.
    world->set("frameId", windowOpener);
    world->set("worldName", "tarnwick-opener");
    call("Page.createIsolatedWorld", world, session, [self, session, failed](const Reply& reply) {
        auto devTools = self.lock();
        if (!devTools)
            return;
        if (!reply.ok)
            return failed(reply);
        Json script = new Poco::JSON::Object;
        script->set("expression", "window.open('about:blank', '', 'popup,noopener,width=640,height=480'), 1");
        script->set("contextId", reply.result->getValue<int>("executionContextId"));
        // Success is not reported from here: the request is complete only when the new window
        // attaches and onAttached takes it from the queue.
        devTools->call("Runtime.evaluate", script, session, [failed](const Reply& evaluated) {
            if (!evaluated.ok)
                failed(evaluated);
        });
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
        // A read may end inside a message or hold several: from one whole message and half of the
        // next, the first is dispatched and the half stays in buffer until the rest arrives.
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
            // Taken out under the lock, so that lost cannot fail the same call a second time.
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
            // A handler can thus read result without a null check whenever ok is true.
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
        // Only attachments told to the browser's own session are sorted here; those told within a
        // page's session go to that session's listener.
        if (session.empty() && method == "Target.attachedToTarget")
            return devTools->onAttached(params);
        if (method == "Target.detachedFromTarget")
            std::erase_if(devTools->appWindows, [&](const auto& window) { return window.second == session; });
        auto found = devTools->listeners.find(session);
        if (found != devTools->listeners.end())
        {
            EventHandler handler = found->second; // a handler may forget its own session
            handler(method, params);
        }
    });
}

// Runs on the reader thread once the pipe has ended. The callbacks are swapped out under the lock
// and posted after it is released.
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
        // A window attempt that fails after this finds nothing under way and does not ask again.
        devTools->windowOpening = false;
        if (devTools->goneHandler)
        {
            auto handler = devTools->goneHandler;
            handler();
        }
    });
}
} // namespace Platform::Chromium
