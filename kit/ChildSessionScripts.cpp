// ChildSession's scripts: "executescript" runs a client's script through the
// office object and answers "executescriptresult: "; the script's console
// lines go out as "consolemsg " and its calls to the page as "proxycall: ",
// whose answers come back with "proxyreturn".

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"

namespace
{
constexpr std::string_view ExecuteScriptKeyword = "executescript ";
constexpr std::string_view ProxyReturnKeyword = "proxyreturn ";

const char* orEmpty(const char* text) { return text ? text : ""; }

/// The script's number as strtol reads it; 1 when there is none or it leaves the 32-bit range.
int scriptNumber(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 1;
    return static_cast<int>(value);
}

/// Console output of a running script, to the page.
void scriptConsole(void* data, const char* first, const char* second)
{
    auto* session = static_cast<ChildSession*>(data);
    session->sendTextFrame(std::string("consolemsg ") + orEmpty(first) + '\n' + orEmpty(second));
}

/// A call that a running script makes to the page (may come on a core thread):
/// its "callId" stays pending until "proxyreturn" answers it.
void proxiedCallCallback(void* data, const char* json)
{
    auto* session = static_cast<ChildSession*>(data);
    const std::string text = orEmpty(json);
    try
    {
        const Poco::JSON::Object::Ptr object = JsonUtil::parseObject(text);
        if (object->has("callId"))
            session->addPendingProxyCall(object->get("callId").convert<std::string>());
    }
    catch (const std::exception& exc)
    {
        Log::warn(session->getLogPrefix(), "Proxied call without a readable callId: ", exc.what());
    }
    session->sendTextFrame("proxycall: " + text);
}
} // namespace

std::string ChildSession::scriptResultReply(std::string_view id, const TOKitScriptResult& result)
{
    std::string reply = "executescriptresult: {\"id\":\"" + JsonUtil::escapeJSONString(id) + '"';
    if (result.err)
    {
        const std::string& err = *result.err;
        reply += ",\"err\":";
        reply += !err.empty() && err.front() == '{' ? err : '"' + JsonUtil::escapeJSONString(err) + '"';
    }
    else if (result.ok)
        reply += ",\"ok\":" + *result.ok;
    if (result.legacyApi)
        reply += ",\"legacyUnoApi\":true";
    return reply + '}';
}

bool ChildSession::executeScript(const char* buffer, int length, const StringVector& tokens)
{
    const auto syntaxError = [this]
    {
        sendTextFrameAndLogError("error: cmd=executescript kind=syntax");
        return false;
    };
    const std::string_view message(buffer ? buffer : "", buffer && length > 0 ? static_cast<std::size_t>(length) : 0);
    if (tokens.size() < 4 || message.size() <= ExecuteScriptKeyword.size())
        return syntaxError();

    const std::size_t idStart = ExecuteScriptKeyword.size();
    const std::size_t idEnd = message.find(' ', idStart);
    if (idEnd == std::string_view::npos || idEnd + 1 >= message.size())
        return syntaxError();
    const std::size_t numberEnd = message.find(' ', idEnd + 1);
    if (numberEnd == std::string_view::npos)
        return syntaxError();
    const std::size_t headerEnd = message.find('\n', numberEnd + 1);
    if (headerEnd == std::string_view::npos)
        return syntaxError();

    const std::string_view id = message.substr(idStart, idEnd - idStart);
    const int number = scriptNumber(std::string(message.substr(idEnd + 1, numberEnd - idEnd - 1)));
    const std::string header(message.substr(numberEnd + 1, headerEnd - numberEnd - 1));
    const std::string script(message.substr(headerEnd + 1));

    getDocManager()->getQVKitDocument()->switchToView(viewId);

    TOKitScriptResult result;
    getDocManager()->getQVKit()->runScript(result, script.c_str(), header.c_str(), number, scriptConsole, this,
                                           proxiedCallCallback, this);

    sendTextFrame(scriptResultReply(id, result));
    return true;
}

bool ChildSession::proxyReturn(const char* buffer, int length)
{
    const std::string_view message(buffer ? buffer : "", buffer && length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t blank =
        message.size() > ProxyReturnKeyword.size() ? message.find(' ', ProxyReturnKeyword.size()) : std::string_view::npos;
    if (blank == std::string_view::npos)
    {
        sendTextFrameAndLogError("error: cmd=proxyreturn kind=syntax");
        return false;
    }

    const std::string callId(message.substr(ProxyReturnKeyword.size(), blank - ProxyReturnKeyword.size()));
    const std::string_view answer = message.substr(blank + 1);

    // The pending set's lock is released before the office object is called.
    if (removePendingProxyCall(callId))
        getDocManager()->getQVKit()->returnProxyCall(callId, answer);
    else
        Log::warn(getLogPrefix(), "Ignoring proxyreturn for call [", callId, "] not pending in this session");
    return true;
}
