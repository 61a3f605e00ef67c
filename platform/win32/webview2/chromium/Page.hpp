#pragma once
// One browser target shown as a web view: navigation, scripts, messages both ways,
// load events, bounds, resource interception and new-window requests, over the
// target's flat session. Made, used and destroyed on the DevTools owner thread; every
// event handler runs there.

#include "platform/win32/webview2/chromium/DevTools.hpp"

#include <optional>
#include <set>
#include <utility>

namespace Platform::Chromium
{
/// A request held by the browser until answered; continued unchanged when dropped unanswered.
class ResourceRequest
{
public:
    ResourceRequest(std::weak_ptr<DevTools> devTools, std::string session, std::string id, std::string url,
                    std::string method, std::vector<std::pair<std::string, std::string>> headers);
    ~ResourceRequest();
    ResourceRequest(const ResourceRequest&) = delete;
    ResourceRequest& operator=(const ResourceRequest&) = delete;

    const std::string& url() const { return requestUrl; }
    const std::string& method() const { return requestMethod; }
    /// The header's value, matched without regard to case.
    std::optional<std::string> header(const std::string& name) const;
    void fulfil(int status, const std::string& reason, const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body);
    void proceed();

private:
    std::weak_ptr<DevTools> devTools;
    std::string session;
    std::string id;
    std::string requestUrl;
    std::string requestMethod;
    std::vector<std::pair<std::string, std::string>> headers;
    bool answered = false;
};

/// A window a page opened, held paused until a page adopts it; resumed as it is when dropped.
class NewWindowRequest
{
public:
    NewWindowRequest(std::weak_ptr<DevTools> devTools, std::string target, std::string session, std::string url);
    ~NewWindowRequest();
    NewWindowRequest(const NewWindowRequest&) = delete;
    NewWindowRequest& operator=(const NewWindowRequest&) = delete;
    const std::string& url() const { return requestUrl; }

private:
    friend class Page;
    std::weak_ptr<DevTools> devTools;
    std::string target;
    std::string session;
    std::string requestUrl;
    bool adopted = false;
};

struct KeyEvent
{
    bool down = true;
    unsigned virtualKey = 0;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    std::string json; // as the page reported it, for dispatching it again
};

struct PageEvents
{
    std::function<void()> domContentLoaded;
    std::function<void(bool success)> navigationCompleted;
    /// json always; text only when the page posted a string.
    std::function<void(const std::string& json, const std::optional<std::string>& text)> webMessage;
    std::function<void(bool on)> fullScreenChanged;
    std::function<void()> closeRequested;
    /// Returns true when the host handled the key; otherwise the page gets it.
    std::function<bool(const KeyEvent&)> acceleratorKey;
    std::function<void(const std::shared_ptr<ResourceRequest>&)> resourceRequested;
    std::function<void(const std::shared_ptr<NewWindowRequest>&)> newWindowRequested;
    /// The target went without close() (its window closed, or it crashed).
    std::function<void()> gone;
    /// The user pressed ("down"), dragged ("move"), let go ("up") or double-clicked ("double") on the
    /// page's drag region (app-region: drag), the pointer at that point of the screen.
    std::function<void(const std::string& phase, int x, int y)> captionDrag;
    /// The top document's script wrote an error on its console (its arguments' texts, by blanks).
    std::function<void(const std::string& text)> consoleError;
};

class Page : public std::enable_shared_from_this<Page>
{
public:
    using Created = std::function<void(std::shared_ptr<Page> page, const std::string& error)>;
    using Evaluated = std::function<void(bool ok, const std::string& jsonOrError)>;

    /// Opens a blank target, in an app window of its own when the browser is shown; created
    /// gets the page or, when that failed, the error.
    static void create(std::shared_ptr<DevTools> devTools, Created created);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    PageEvents events;

    /// False once the target is gone (closed, crashed, or the browser died).
    bool alive() const;
    const std::string& url() const { return currentUrl; }
    bool containsFullScreen() const { return fullScreen; }
    const std::string& targetId() const { return target; }
    const std::string& sessionId() const { return session; }

    void navigate(const std::string& url);
    void evaluate(const std::string& script, Evaluated done);
    /// False (and nothing sent) when the text is not JSON.
    bool postJson(const std::string& json);
    void postString(const std::string& text);
    void setBounds(int x, int y, int width, int height);
    void setVisible(bool visible);
    /// Intercepts requests matching the pattern ('*' any run of characters).
    void addFilter(const std::string& pattern);
    /// Shows the request's new window in this page instead of its own target.
    void adopt(const std::shared_ptr<NewWindowRequest>& request, std::function<void(bool ok)> done);
    void close();

private:
    Page(std::shared_ptr<DevTools> devTools, std::string target);
    void attach(std::string session);
    void prepare(std::function<void(bool ok, const std::string& error)> done);
    void onEvent(const std::string& method, const Json& params);
    void onBinding(const Json& params);
    void onConsole(const Json& params);
    void onKey(const Json& key);
    void onRequestPaused(const Json& params);
    void onAttached(const Json& params);
    void onFrameNavigated(const Json& params);
    void onContextCreated(const Json& params);
    void call(const std::string& method, Json params, DevTools::Done done = nullptr);

    std::shared_ptr<DevTools> devTools;
    std::string target;
    std::string session;
    bool lost = false;
    bool fullScreen = false;
    bool errorPage = false;
    std::string currentUrl = "about:blank";
    std::vector<std::string> filters;
    std::string openedUrl; // what the page last passed to window.open
    // Only the top document's own scripts speak to the host, as in WebView2: its frame, and
    // the script contexts of that frame's main world.
    std::string mainFrame;
    std::set<int> topContexts;
};
} // namespace Platform::Chromium
