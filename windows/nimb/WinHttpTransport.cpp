#include "windows/nimb/WinHttpTransport.hpp"

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Util.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WinHttp.hpp"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// Closes a request's handle when its time is up, which cancels the step that waits: the whole
// exchange (connecting, sending, the headers and every read of the body) ends by one deadline,
// however slowly a peer drips its reply. Runs its own thread, which the request's thread starts
// and joins.
class RequestDeadline
{
public:
    RequestDeadline(HINTERNET request, std::chrono::steady_clock::time_point deadline)
        : _request(request)
        , _deadline(deadline)
        , _thread([this] { run(); })
    {
    }
    ~RequestDeadline() { stop(); }
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    /// Ends the wait; true when the deadline came first and closed the request.
    bool stop()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
        }
        _changed.notify_all();
        if (_thread.joinable())
            _thread.join();
        return _expired;
    }

private:
    void run()
    {
        ProcUtil::setThreadName("aihttp_deadline");
        {
            std::unique_lock<std::mutex> lock(_mutex);
            if (_changed.wait_until(lock, _deadline, [this] { return _done; }))
                return;
            _expired = true;
        }
        winHttpCloseHandle(_request);
    }

    // Guards _done and _expired; held alone, never while the handle is closed.
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _done = false;
    bool _expired = false;
    HINTERNET _request;
    std::chrono::steady_clock::time_point _deadline;
    std::thread _thread; // last: it starts once the rest is set
};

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
    const auto start = std::chrono::steady_clock::now();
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
    std::optional<RequestDeadline> deadline;
    try
    {
        if (timeoutSecs > 0)
            deadline.emplace(request.handle, start + std::chrono::seconds(timeoutSecs));
    }
    catch (const std::system_error& error)
    {
        Log::error("HTTP request deadline could not start: ", error.what());
        return result;
    }
    exchange(request.handle, body, result);
    if (deadline && deadline->stop())
    {
        Log::error("HTTP request did not end within ", timeoutSecs, " s: request timed out");
        result.status = 0;
    }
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
