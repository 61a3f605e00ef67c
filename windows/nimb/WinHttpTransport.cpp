#include "windows/nimb/WinHttpTransport.hpp"

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Util.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WinHttp.hpp"

#include <climits>
#include <memory>
#include <system_error>

using namespace Platform;

namespace
{
constexpr DWORD HostNameBufferSize = 256;
constexpr DWORD PathBufferSize = 8192;

struct CrackedUrl
{
    bool secure = false;
    INTERNET_PORT port = 0;
    std::u16string host;
    std::u16string path;
};

bool crackUrl(const std::string& url, CrackedUrl& cracked)
{
    const std::u16string wide = Util::utf8ToWide(url);
    std::u16string host(HostNameBufferSize, u'\0');
    std::u16string path(PathBufferSize, u'\0');
    URL_COMPONENTS parts;
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = HostNameBufferSize;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = PathBufferSize;
    if (!winHttpCrackUrl(wide.c_str(), 0, 0, &parts))
        return false;
    cracked.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    cracked.port = parts.nPort;
    cracked.host.assign(host.data(), parts.dwHostNameLength);
    cracked.path.assign(path.data(), parts.dwUrlPathLength);
    return true;
}

// Closes a WinHTTP handle when its scope ends.
struct InternetHandle
{
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    ~InternetHandle()
    {
        if (handle)
            winHttpCloseHandle(handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
};

std::u16string requestHeaders(const std::string& authorization)
{
    std::u16string headers = u"Content-Type: application/json\r\n";
    if (!authorization.empty())
        headers += u"Authorization: " + Util::utf8ToWide(authorization) + u"\r\n";
    return headers;
}

// The status of a request whose network step failed: 0 for a time-out, else -1.
int failedStatus(DWORD error) { return error == ERROR_WINHTTP_TIMEOUT ? 0 : -1; }

// Sends, receives and reads the whole reply of an open request.
void exchange(HINTERNET request, const std::string& body, HttpResult& result)
{
    const DWORD length = static_cast<DWORD>(body.size());
    if (!winHttpSendRequest(request, nullptr, 0, body.empty() ? nullptr : body.data(), length, length, 0) ||
        !winHttpReceiveResponse(request, nullptr))
    {
        result.status = failedStatus(getLastError());
        return;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    winHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                        nullptr);
    result.status = static_cast<int>(status);
    DWORD available = 0;
    while (winHttpQueryDataAvailable(request, &available))
    {
        if (available == 0)
            return;
        if (available > MaxHttpReplyBytes - result.body.size())
        {
            // A provider (or whatever answers at its address) cannot fill the memory.
            Log::error("HTTP reply with status ", status, " is larger than ", MaxHttpReplyBytes,
                       " bytes: request failed");
            result.status = -1;
            return;
        }
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (!winHttpReadData(request, chunk.data(), available, &read))
            break;
        result.body.append(chunk.data(), read);
    }
    // A part of a reply is no reply: the request fails like any other on the network.
    const DWORD error = getLastError();
    Log::error("HTTP reply with status ", status, " broke off after ", result.body.size(), " bytes (error ", error,
               "): request failed");
    result.status = failedStatus(error);
}
} // namespace

HttpResult winHttpRequest(const std::u16string& verb, const std::string& url, const std::string& authorization,
                          const std::string& body, int timeoutSecs)
{
    HttpResult result;
    CrackedUrl cracked;
    if (!crackUrl(url, cracked))
        return result;
    InternetHandle session(winHttpOpen(u"NIMB", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0));
    if (!session.handle)
        return result;
    if (timeoutSecs > 0)
    {
        // A huge setting saturates instead of overflowing into a negative time-out.
        const int ms = timeoutSecs > INT_MAX / 1000 ? INT_MAX : timeoutSecs * 1000;
        winHttpSetTimeouts(session.handle, ms, ms, ms, ms);
    }
    InternetHandle connection(winHttpConnect(session.handle, cracked.host.c_str(), cracked.port, 0));
    if (!connection.handle)
        return result;
    InternetHandle request(winHttpOpenRequest(connection.handle, verb.c_str(), cracked.path.c_str(), nullptr, nullptr,
                                              nullptr, cracked.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request.handle)
        return result;
    winHttpAddRequestHeaders(request.handle, requestHeaders(authorization).c_str(), static_cast<DWORD>(-1),
                             WINHTTP_ADDREQ_FLAG_ADD);
    exchange(request.handle, body, result);
    if (result.status <= 0)
        result.body.clear();
    return result;
}

void aiHttpThreadMain(AIHttpJob job)
{
    ProcUtil::setThreadName("aihttp");
    HttpResult result = winHttpRequest(u"POST", job.request.url, job.request.authorization, job.request.body,
                                       job.request.timeoutSecs);
    job.done(result.status, result.body);
}

void registerAIHttpTransport()
{
    setAIHttpTransport([](AIHttpRequest request, AIHttpCompletion done) {
        auto job = std::make_shared<AIHttpJob>(AIHttpJob{std::move(request), std::move(done)});
        try
        {
            beginDetachedThread([job] { aiHttpThreadMain(std::move(*job)); });
        }
        catch (const std::system_error& error)
        {
            Log::error("AI HTTP request thread could not start: ", error.what());
            job->done(-1, std::string());
        }
    });
}
