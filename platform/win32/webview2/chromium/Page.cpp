/*
 * Drives one browser target as a web view by turning method calls into protocol commands and
 * protocol events into the host's callbacks. A page is created on a fresh target, attached to its
 * session and then prepared, and the target's own scripts run only after that setup. Replies come
 * back through callbacks and events through onEvent, which keeps the address, error state and
 * top-frame script contexts that later handlers rely on. Adopting a popup repeats attach and
 * prepare on the popup's target. Once the lost flag is set, commands on the page's session fail at
 * once instead of being sent.
 */
#include "platform/win32/webview2/chromium/Page.hpp"
#include "platform/win32/webview2/chromium/PageShim.hpp"

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>

#include <sstream>

namespace Platform::Chromium
{
namespace
{
// Builds command parameters inline; calls can be nested, as fulfil does for its header list and
// setBounds for its bounds.
Json object(std::initializer_list<std::pair<const char*, Poco::Dynamic::Var>> members)
{
    Json json = new Poco::JSON::Object;
    for (const auto& [name, value] : members)
        json->set(name, value);
    return json;
}

// Encodes a response body of any bytes, zeros included, as one unbroken line; for example "a"
// becomes "YQ==".
std::string base64(const std::string& data)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // Zero turns off the encoder's line breaks, which would otherwise end up inside the JSON
    // string.
    encoder.rdbuf()->setLineLength(0);
    encoder << data;
    // Closing writes the last incomplete group and its padding; reading the stream before this
    // could lose the final bytes.
    encoder.close();
    return out.str();
}

std::string stringify(const Json& json)
{
    std::ostringstream out;
    json->stringify(out);
    return out.str();
}
} // namespace

// The browser is held weakly, so a request the host keeps for long does not keep the browser
// running.
ResourceRequest::ResourceRequest(std::weak_ptr<DevTools> devTools, std::string session, std::string id,
                                 std::string url, std::string method,
                                 std::vector<std::pair<std::string, std::string>> headers)
    : devTools(std::move(devTools)), session(std::move(session)), id(std::move(id)), requestUrl(std::move(url)),
      requestMethod(std::move(method)), headers(std::move(headers))
{
}

// Letting the last reference go is an answer too: without it the browser would hold the request
// forever. After fulfil or an explicit proceed this does nothing.
ResourceRequest::~ResourceRequest()
{
    proceed();
}

// With a repeated name the first match wins; "content-type" finds "Content-Type". An absent header
// gives nullopt, which differs from one present with an empty value.
std::optional<std::string> ResourceRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
    {
        if (Poco::icompare(key, name) == 0)
            return value;
    }
    return std::nullopt;
}

// Answers the request from the host's own data instead of the network. The first answer wins: a
// later fulfil or proceed, or one after the browser object is gone, is silently ignored.
void ResourceRequest::fulfil(int status, const std::string& reason,
                             const std::vector<std::pair<std::string, std::string>>& responseHeaders,
                             const std::string& body)
{
    auto browser = devTools.lock();
    if (answered || !browser)
        return;
    answered = true;
    // A list of name and value pairs rather than one object, so a name that occurs twice, such as
    // Set-Cookie, keeps both values.
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto& [name, value] : responseHeaders)
        list->add(object({{"name", name}, {"value", value}}));
    Json params = object({{"requestId", id}, {"responseCode", status}, {"responseHeaders", list},
                          {"body", base64(body)}});
    // The phrase is optional in the protocol and left out when empty.
    if (!reason.empty())
        params->set("responsePhrase", reason);
    browser->call("Fetch.fulfillRequest", params, session);
}

void ResourceRequest::proceed()
{
    auto browser = devTools.lock();
    if (answered || !browser)
        return;
    answered = true;
    browser->call("Fetch.continueRequest", object({{"requestId", id}}), session);
}

NewWindowRequest::NewWindowRequest(std::weak_ptr<DevTools> devTools, std::string target, std::string session,
                                   std::string url)
    : devTools(std::move(devTools)), target(std::move(target)), session(std::move(session)),
      requestUrl(std::move(url))
{
}

// A new window is attached paused, so one that no page adopted has to be resumed here or it would
// stay frozen. An adopted one is resumed by Page::prepare instead, after its setup commands.
NewWindowRequest::~NewWindowRequest()
{
    auto browser = devTools.lock();
    if (!adopted && browser)
        browser->call("Runtime.runIfWaitingForDebugger", nullptr, session);
}

// Until the first navigation is reported, the target's id stands in for its main frame's id. The
// parameter is copied into target and only then moved into mainFrame; this relies on target being
// declared before mainFrame in the class.
Page::Page(std::shared_ptr<DevTools> devTools, std::string target)
    : devTools(std::move(devTools)), target(target), mainFrame(std::move(target))
{
}

Page::~Page()
{
    close();
}

// Two ways to a blank target: a shown browser opens an app window, a headless one creates the
// target and waits for its session. Both then run attach and prepare. The page is handed over only
// when setup succeeded; the callbacks hold it until then, and if setup fails its destructor closes
// the target.
void Page::create(std::shared_ptr<DevTools> devTools, Created created)
{
    if (!devTools->headless())
    {
        devTools->openAppWindow([devTools, created](const std::string& target, const std::string& session,
                                                    const std::string& error) {
            if (target.empty())
                return created(nullptr, error);
            std::shared_ptr<Page> page(new Page(devTools, target));
            page->attach(session);
            page->prepare([page, created](bool ok, const std::string& failure) {
                created(ok ? page : nullptr, failure);
            });
        });
        return;
    }
    Json params = object({{"url", "about:blank"}});
    devTools->call("Target.createTarget", params, "", [devTools, created](const Reply& reply) {
        if (!reply.ok)
            return created(nullptr, "Target.createTarget: " + reply.error);
        // The shared pointer must exist before attach is called, since attach takes a weak pointer
        // to the page.
        std::shared_ptr<Page> page(new Page(devTools, reply.result->getValue<std::string>("targetId")));
        devTools->claimTarget(page->target, [page, created](const std::string& session) {
            page->attach(session);
            page->prepare([page, created](bool ok, const std::string& error) { created(ok ? page : nullptr, error); });
        });
    });
}

// Points the page at a session, the first one or that of an adopted window. The handlers hold the
// page weakly, so being registered does not keep it alive.
void Page::attach(std::string newSession)
{
    // Otherwise events of the replaced target would still reach onEvent, and its crash could mark
    // the new target lost.
    if (!session.empty())
        devTools->forget(session);
    session = std::move(newSession);
    lost = false;
    // Context ids belong to the old session; a leftover id could match an embedded frame's context
    // in the new one.
    topContexts.clear();
    std::weak_ptr<Page> self = weak_from_this();
    devTools->listen(session, [self](const std::string& method, const Json& params) {
        if (auto page = self.lock())
            page->onEvent(method, params);
    });
    devTools->onPopup(target, [self](const std::string&, const Json& params) {
        if (auto page = self.lock())
            page->onAttached(params);
    });
}

// Sends the setup commands in order while the target is still paused, so the binding and the shim
// are in place before the page's first script.
void Page::prepare(std::function<void(bool ok, const std::string& error)> done)
{
    call("Page.enable", nullptr);
    call("Runtime.enable", nullptr);
    call("Runtime.addBinding", object({{"name", shimBinding}}));
    call("Page.addScriptToEvaluateOnNewDocument", object({{"source", pageShim()}}));
    if (!filters.empty())
    {
        // A new session has no interception yet, so the patterns are sent again. The list is
        // emptied first because addFilter appends: with patterns a and b, it sends a, then a and
        // b, and the list ends as it began.
        auto patterns = filters;
        filters.clear();
        for (const auto& pattern : patterns)
            addFilter(pattern);
    }
    // Has to follow the setup above: from here on the page's scripts run.
    call("Runtime.runIfWaitingForDebugger", nullptr);
    // Commands of a session are answered in order: the last answer closes the setup.
    call("Runtime.evaluate", object({{"expression", "1"}}), [done](const Reply& reply) {
        done(reply.ok, reply.ok ? "" : "page setup: " + reply.error);
    });
}

// Sends on the page's own session. When the target is gone, done runs before this returns, so a
// caller must be ready for its callback at once.
void Page::call(const std::string& method, Json params, DevTools::Done done)
{
    if (lost)
    {
        if (done)
            done(Reply{false, nullptr, "the page's target is gone"});
        return;
    }
    devTools->call(method, std::move(params), session, std::move(done));
}

bool Page::alive() const
{
    return !lost && devTools->alive();
}

void Page::navigate(const std::string& url)
{
    // Held weakly, so a reply still on its way neither keeps the page alive nor calls into a
    // destroyed one.
    std::weak_ptr<Page> self = weak_from_this();
    call("Page.navigate", object({{"url", url}}), [self](const Reply& reply) {
        auto page = self.lock();
        // A failure that shows no error page raises no load: report it here.
        if (page && !reply.ok && page->events.navigationCompleted)
            page->events.navigationCompleted(false);
    });
}

// Runs a script and hands back its result as JSON text. There are three outcomes: the command
// failed, the script threw, or it gave a value, with "null" standing in when no value came back.
void Page::evaluate(const std::string& script, Evaluated done)
{
    Json params = object({{"expression", evaluateToJsonExpression(script)}, {"returnByValue", true}});
    call("Runtime.evaluate", params, [done](const Reply& reply) {
        if (!done)
            return;
        if (!reply.ok)
            return done(false, reply.error);
        // A script that throws still gets a successful reply; the exception is reported inside the
        // result. Text "Uncaught" with description "Error: boom" becomes "Uncaught Error: boom".
        if (auto exception = reply.result->getObject("exceptionDetails"))
        {
            Json thrown = exception->getObject("exception");
            std::string text = exception->optValue<std::string>("text", "exception");
            if (thrown)
                text += " " + thrown->optValue<std::string>("description", "");
            return done(false, text);
        }
        Json result = reply.result->getObject("result");
        done(true, result ? result->optValue<std::string>("value", "null") : "null");
    });
}

// True means that the text parsed, not that the page received it: the reply to the delivery is not
// looked at.
bool Page::postJson(const std::string& json)
{
    // The text becomes part of a script expression, so anything that is not JSON must stop here
    // rather than be run as code.
    try
    {
        Poco::JSON::Parser().parse(json);
    }
    catch (const std::exception&)
    {
        return false;
    }
    call("Runtime.evaluate", object({{"expression", deliverMessageExpression(json)}}));
    return true;
}

// Quoting makes any text a valid JSON string, so no parse check is needed.
void Page::postString(const std::string& text)
{
    call("Runtime.evaluate", object({{"expression", deliverMessageExpression(jsonQuote(text))}}));
}

void Page::setBounds(int x, int y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return; // a zero-sized override is refused by the browser; the old size stands
    // Without a real window, the size is imposed on the page itself and the position is ignored.
    if (devTools->headless())
    {
        call("Emulation.setDeviceMetricsOverride",
             object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}));
        return;
    }
    // Moving a window takes two steps, its id and then its bounds, both sent to the browser
    // session. The callback captures the browser and not the page, so it still works if the page
    // is destroyed in between.
    auto browser = devTools;
    devTools->call("Browser.getWindowForTarget", object({{"targetId", target}}), "",
                   [browser, x, y, width, height](const Reply& reply) {
                       if (!reply.ok)
                           return;
                       Json bounds = object({{"left", x}, {"top", y}, {"width", width}, {"height", height}});
                       browser->call("Browser.setWindowBounds",
                                     object({{"windowId", reply.result->getValue<int>("windowId")}, {"bounds", bounds}}),
                                     "");
                   });
}

// Hiding minimizes the window and showing restores it to normal. A headless browser has no window
// to change, so the call does nothing there.
void Page::setVisible(bool visible)
{
    if (devTools->headless())
        return;
    auto browser = devTools;
    devTools->call("Browser.getWindowForTarget", object({{"targetId", target}}), "",
                   [browser, visible](const Reply& reply) {
                       if (!reply.ok)
                           return;
                       Json bounds = object({{"windowState", visible ? "normal" : "minimized"}});
                       browser->call("Browser.setWindowBounds",
                                     object({{"windowId", reply.result->getValue<int>("windowId")}, {"bounds", bounds}}),
                                     "");
                   });
}

// Each call sends the whole list, not just the new pattern. Filters are remembered so that prepare
// can apply them to an adopted window's session.
void Page::addFilter(const std::string& pattern)
{
    filters.push_back(pattern);
    Poco::JSON::Array::Ptr patterns = new Poco::JSON::Array;
    for (const auto& each : filters)
        patterns->add(object({{"urlPattern", each}, {"requestStage", "Request"}}));
    call("Fetch.enable", object({{"patterns", patterns}}));
}

// Swaps the page's target for the popup's while the host keeps the same Page object, its event
// handlers and its filters. Fails without changing anything when the request is null or already
// adopted, or when this page's target is gone.
void Page::adopt(const std::shared_ptr<NewWindowRequest>& request, std::function<void(bool ok)> done)
{
    if (!request || request->adopted || lost)
    {
        if (done)
            done(false);
        return;
    }
    // Set before anything else so that dropping the request no longer resumes the window; prepare
    // does that once the setup is in.
    request->adopted = true;
    devTools->call("Target.closeTarget", object({{"targetId", target}}), "");
    // The old id must be released before target is overwritten below.
    devTools->forgetTarget(target);
    target = request->target;
    // Needed before attach and prepare, because onContextCreated compares each new context's frame
    // with this one.
    mainFrame = target;
    currentUrl = request->requestUrl;
    attach(request->session);
    prepare([done](bool ok, const std::string&) {
        if (done)
            done(ok);
    });
}

// Does nothing on a second call, or before a session was attached. As the listener is removed and
// lost is set, a close by the host does not raise events.gone.
void Page::close()
{
    if (lost || session.empty())
        return;
    devTools->call("Target.closeTarget", object({{"targetId", target}}), "");
    devTools->forget(session);
    devTools->forgetTarget(target);
    lost = true;
}

void Page::onEvent(const std::string& method, const Json& params)
{
    if (method == "Page.domContentEventFired")
    {
        if (events.domContentLoaded)
            events.domContentLoaded();
    }
    else if (method == "Page.loadEventFired")
    {
        // The load event also fires for the browser's error page, so success depends on what
        // onFrameNavigated last recorded.
        if (events.navigationCompleted)
            events.navigationCompleted(!errorPage);
    }
    else if (method == "Page.frameNavigated")
        onFrameNavigated(params);
    else if (method == "Runtime.executionContextCreated")
        onContextCreated(params);
    else if (method == "Runtime.executionContextDestroyed")
        topContexts.erase(params->optValue<int>("executionContextId", 0));
    else if (method == "Runtime.executionContextsCleared")
        topContexts.clear();
    else if (method == "Runtime.bindingCalled")
        onBinding(params);
    else if (method == "Runtime.consoleAPICalled")
        onConsole(params);
    else if (method == "Fetch.requestPaused")
        onRequestPaused(params);
    else if (method == "Target.detachedFromTarget" || method == "Inspector.targetCrashed" ||
             method == "Inspector.detached")
    {
        // Several of these events may arrive for one target; the old value makes sure gone is
        // raised just once. The flag is set first, so alive() is already false inside the handler.
        const bool wasAlive = !lost;
        lost = true;
        if (wasAlive && events.gone)
            events.gone();
    }
}

void Page::onFrameNavigated(const Json& params)
{
    Json frame = params->getObject("frame");
    // A frame with a parent is embedded; its navigations must not change the page's address or
    // error state.
    if (!frame || frame->has("parentId"))
        return;
    mainFrame = frame->optValue<std::string>("id", mainFrame);
    // On an error page the frame's own url is the browser's, so the address that could not be
    // reached is kept as the current one.
    errorPage = frame->has("unreachableUrl");
    currentUrl = frame->optValue<std::string>(errorPage ? "unreachableUrl" : "url", currentUrl);
}

// Records the main-world contexts of the top frame. Isolated worlds are not default and embedded
// frames have another frame id, so neither gets in, and onConsole and onBinding ignore them.
void Page::onContextCreated(const Json& params)
{
    Json context = params->getObject("context");
    Json aux = context ? context->getObject("auxData") : nullptr;
    if (aux && aux->optValue<bool>("isDefault", false) && aux->optValue<std::string>("frameId", "") == mainFrame)
        topContexts.insert(context->optValue<int>("id", 0));
}

void Page::onConsole(const Json& params)
{
    if (!events.consoleError || params->optValue<std::string>("type", "") != "error" ||
        !topContexts.contains(params->optValue<int>("executionContextId", 0)))
        return;
    std::string text;
    if (const auto args = params->getArray("args"))
    {
        for (std::size_t i = 0; i < args->size(); ++i)
        {
            const Json arg = args->getObject(static_cast<unsigned>(i));
            if (!arg)
                continue;
            // Plain values are printed as they are and objects by their description: an error
            // logged with "a" and 5 gives "a 5".
            const std::string each = arg->has("value") ? arg->get("value").toString()
                                                       : arg->optValue<std::string>("description", "");
            text += (text.empty() ? "" : " ") + each;
        }
    }
    events.consoleError(text);
}

// Receives what the shim reports through the binding and routes it by its kind. Unknown kinds, and
// kinds whose handler is not set, are dropped.
void Page::onBinding(const Json& params)
{
    if (params->optValue<std::string>("name", "") != shimBinding)
        return;
    // The binding exists in every frame: an embedded frame's calls are not the page's.
    if (!topContexts.contains(params->optValue<int>("executionContextId", 0)))
        return;
    Json report;
    try
    {
        report = Poco::JSON::Parser().parse(params->optValue<std::string>("payload", "")).extract<Json>();
    }
    catch (const std::exception&)
    {
        return; // the page called the binding itself with something else
    }
    const std::string kind = report->optValue<std::string>("kind", "");
    if (kind == "message" && events.webMessage)
    {
        // Stays unset unless the report has a text member, so the host can tell a posted empty
        // string from a posted object.
        std::optional<std::string> text;
        if (report->has("text"))
            text = report->optValue<std::string>("text", "");
        events.webMessage(report->optValue<std::string>("json", "null"), text);
    }
    else if (kind == "fullscreen")
    {
        // Stored even without a handler, because containsFullScreen answers from it.
        fullScreen = report->optValue<bool>("on", false);
        if (events.fullScreenChanged)
            events.fullScreenChanged(fullScreen);
    }
    else if (kind == "open")
        openedUrl = report->optValue<std::string>("url", "");
    else if (kind == "close" && events.closeRequested)
        events.closeRequested();
    else if (kind == "key")
        onKey(report);
    else if (kind == "caption" && events.captionDrag)
        events.captionDrag(report->optValue<std::string>("phase", ""), report->optValue<int>("x", 0),
                           report->optValue<int>("y", 0));
}

// Offers a key to the host first; if there is no handler or it declines, the key is dispatched
// again in the page. Any type other than "keydown" counts as a release.
void Page::onKey(const Json& key)
{
    KeyEvent event;
    event.down = key->optValue<std::string>("type", "") == "keydown";
    event.virtualKey = key->optValue<unsigned>("keyCode", 0);
    event.ctrl = key->optValue<bool>("ctrlKey", false);
    event.shift = key->optValue<bool>("shiftKey", false);
    event.alt = key->optValue<bool>("altKey", false);
    Json copy = new Poco::JSON::Object(*key);
    // The kind only served onBinding's routing and is no part of the key; removing it from a copy
    // leaves the report untouched.
    copy->remove("kind");
    event.json = stringify(copy);
    const bool handled = events.acceleratorKey && events.acceleratorKey(event);
    if (!handled)
        call("Runtime.evaluate", object({{"expression", redispatchKeyExpression(event.json)}}));
}

// Wraps the held request in an object that owns the duty to answer. If no handler is set, or the
// handler keeps no reference, it is destroyed on return and the request continues; a handler may
// also keep it and answer later.
void Page::onRequestPaused(const Json& params)
{
    Json request = params->getObject("request");
    std::vector<std::pair<std::string, std::string>> headers;
    if (Json list = request ? request->getObject("headers") : nullptr)
    {
        for (const auto& [name, value] : *list)
            headers.emplace_back(name, value.toString());
    }
    auto paused = std::make_shared<ResourceRequest>(
        devTools, session, params->optValue<std::string>("requestId", ""),
        request ? request->optValue<std::string>("url", "") : "",
        request ? request->optValue<std::string>("method", "GET") : "GET", std::move(headers));
    if (events.resourceRequested)
        events.resourceRequested(paused);
}

void Page::onAttached(const Json& params)
{
    Json info = params->getObject("targetInfo");
    const std::string child = params->optValue<std::string>("sessionId", "");
    std::string url = info ? info->optValue<std::string>("url", "") : "";
    // A popup is often attached before it has navigated, so its address is still blank; the one
    // the page gave to window.open is used instead. Taking it also clears it, so the next popup
    // cannot inherit it.
    if (url.empty() || url == "about:blank")
        url = std::exchange(openedUrl, "");
    auto request = std::make_shared<NewWindowRequest>(devTools, info ? info->optValue<std::string>("targetId", "") : "",
                                                      child, url.empty() ? "about:blank" : url);
    // Unwanted, it runs on as the browser's own window when the request drops.
    if (events.newWindowRequested)
        events.newWindowRequested(request);
}
} // namespace Platform::Chromium
