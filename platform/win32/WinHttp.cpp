/*
 * Runs synchronous HTTP requests over POCO client sessions behind integer handles. A table maps
 * each handle to a shared object, and each call looks its object up by id and kind, then works on
 * it outside the table's lock. Settings are copied downwards when a connection or request is
 * opened, so later changes above do not reach it. A request must be sent, then received, then
 * queried or read; steps taken too early fail with a handle-state error. Body bytes pass through a
 * buffer in the request, which the availability call fills and the read call empties. Network
 * exceptions become last-error codes.
 */
#include "platform/win32/WinHttp.hpp"
#include "platform/win32/ChunkedBody.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Utf16.hpp"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform
{
namespace
{
// One type serves all three kinds of handle; the fields from verb on matter only to a request. It
// is held by shared_ptr, so a call in progress keeps its object alive after another thread has
// closed the handle.
struct Internet
{
    enum class Kind
    {
        Session,
        Connection,
        Request
    };
    Kind kind = Kind::Session;
    WinHttpTimeouts timeouts;
    std::string host;
    INTERNET_PORT port = 0;
    std::string verb;
    std::string path;
    bool secure = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // Null until winHttpSendRequest makes it, which is how winHttpReceiveResponse recognises a
    // request that was never sent.
    std::unique_ptr<Poco::Net::HTTPClientSession> client;
    // Guards connectionCopy and aborted: the request's thread records its connection, a close on another
    // thread cancels it. Held alone.
    std::mutex socketMutex;
    int connectionCopy = -1; // a duplicate of the connection's descriptor, so that it never names another
    // Never reset: a connection recorded after the close must still be shut down.
    bool aborted = false;

    // Closes only the duplicate; the client session closes its own descriptor.
    ~Internet()
    {
        if (connectionCopy >= 0)
            ::close(connectionCopy);
    }
    // Called with the connection before anything is sent on it.
    void recordSocket(int descriptor)
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        // Only the first call duplicates; later writes find the copy in place. Both descriptors
        // name the same socket, so a shutdown through the copy also ends reads and writes on the
        // original.
        if (connectionCopy < 0)
            connectionCopy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
        // Covers a close that came before there was a connection: abort() found nothing to shut
        // down then and only left the flag.
        if (aborted && connectionCopy >= 0)
            ::shutdown(connectionCopy, SHUT_RDWR);
    }
    // Ends the step that waits on the connection, and every later one.
    void abort()
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        aborted = true;
        // Shutdown wakes a thread blocked on the socket, while the descriptor itself stays open
        // until the destructor, so its number cannot be reused in between.
        if (connectionCopy >= 0)
            ::shutdown(connectionCopy, SHUT_RDWR);
    }
    Poco::Net::HTTPResponse response;
    ChunkedBody::Source connectionBytes; // of the client session
    // Points to a stream owned by the client session, so it must not be used after client is
    // replaced or destroyed.
    std::istream* body = nullptr;
    std::unique_ptr<ChunkedBody> chunked; // read here: POCO's decoding ends silently on a cut chunk
    std::int64_t contentLength = -1;      // of a body of fixed length
    // Counts only bytes read through the body stream; chunked bodies detect their own end.
    std::uint64_t delivered = 0;
    // Set as the last step of a successful receive; header and data queries are refused before
    // that.
    bool received = false;
    std::string chunk;
    // Index of the first byte of chunk not yet handed out; the unread part is chunk.size() -
    // chunkAt bytes.
    std::size_t chunkAt = 0;
};

// Guards table, nextId and lastSent; held with no other lock. Closed handles are
// released after it, and no request runs under it.
std::mutex tableMutex;
std::map<std::uintptr_t, std::shared_ptr<Internet>> table;
std::uintptr_t nextId = 0xC0000;
WinHttpTimeouts lastSent;

// Ids rise by 4 and are not given out again: the first is 0xC0000, the next 0xC0004. A handle kept
// after its close therefore finds nothing instead of a newer object.
HINTERNET add(std::shared_ptr<Internet> object)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    const std::uintptr_t id = nextId;
    nextId += 4;
    table[id] = std::move(object);
    return handleFromId<HINTERNET>(id);
}

// Sets ERROR_INVALID_HANDLE itself for an unknown id and for a handle of another kind, so callers
// can simply return FALSE on null.
std::shared_ptr<Internet> find(HINTERNET handle, Internet::Kind kind)
{
    std::lock_guard<std::mutex> lock(tableMutex);
    auto it = table.find(idFromHandle(handle));
    if (it == table.end() || it->second->kind != kind)
    {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

// A client session whose connection a chunked body reads directly.
// It records its connection with its request before it writes, so that closing the request's
// handle on another thread cancels whatever step waits.
template <class Session> class ReadableSession final : public Session
{
public:
    template <class... Arguments>
    explicit ReadableSession(Internet& request, Arguments&&... arguments)
        : Session(std::forward<Arguments>(arguments)...)
        , _request(request)
    {
    }
    // Reads through the session rather than the socket, because the session may already have
    // buffered body bytes while parsing the headers. End of data and a negative result both come
    // back as 0.
    std::size_t readConnection(char* buffer, std::size_t size)
    {
        const int got = this->read(buffer, static_cast<std::streamsize>(size));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    int write(const char* buffer, std::streamsize length) override
    {
        // Without a connection there is no descriptor to duplicate yet.
        if (this->connected())
            _request.recordSocket(static_cast<int>(this->socket().impl()->sockfd()));
        return Session::write(buffer, length);
    }

private:
    // The request owns this session through client, so the reference outlives it.
    Internet& _request;
};

// Stores the session and a reader for it in the request. The reader keeps a raw pointer taken
// before the move; moving the unique_ptr does not move the session, so the pointer holds as long
// as client does.
template <class Session, class... Arguments> void openSession(Internet& request, Arguments&&... arguments)
{
    auto session = std::make_unique<ReadableSession<Session>>(request, std::forward<Arguments>(arguments)...);
    request.connectionBytes = [raw = session.get()](char* buffer, std::size_t size) {
        return raw->readConnection(buffer, size);
    };
    request.client = std::move(session);
}

// Whether the reply carries a body at all, whatever its headers say.
bool hasBody(const std::string& verb, int status)
{
    // A HEAD reply may announce a Content-Length of 500 and send nothing; treating it as having a
    // body would report it as cut off at 0 bytes.
    return verb != "HEAD" && status >= 200 && status != 204 && status != 304;
}

// Widened first: a time-out of up to INT_MAX ms is valid and must not overflow.
Poco::Timespan milliseconds(int ms) { return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms) * 1000); }

BOOL fail(DWORD error)
{
    setLastError(error);
    return FALSE;
}

// Copies one URL part as URL_COMPONENTS asks for it.
bool putPart(std::u16string_view url, std::size_t at, std::size_t length, char16_t*& pointer, DWORD& size)
{
    // On entry size says how the part is wanted; on return it is the part's length, or the room
    // needed when the result is false.
    if (size == 0)
        return true;
    if (!pointer)
    {
        // The part is not NUL-ended here: it runs on into the rest of the URL, so the caller must
        // use the length.
        pointer = const_cast<char16_t*>(url.data() + at);
        size = static_cast<DWORD>(length);
        return true;
    }
    // Counts the NUL: "localhost" has 9 characters, so a size of 9 fails and becomes 10, while a
    // size of 10 succeeds and becomes 9.
    if (length + 1 > size)
    {
        size = static_cast<DWORD>(length + 1);
        return false;
    }
    std::memcpy(pointer, url.data() + at, length * sizeof(char16_t));
    pointer[length] = 0;
    size = static_cast<DWORD>(length);
    return true;
}

// Built on the first https send and shared by all later ones; initialisation of a function's
// static is thread-safe.
Poco::Net::Context::Ptr clientContext()
{
    // Verifies the server against the system's certificate authorities.
    static Poco::Net::Context::Ptr context = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED, 9, true);
    return context;
}

// Matches by dynamic_cast, so derived exceptions count too, such as a failed certificate check
// under SSLException. Whatever has no case of its own, including the NetExceptions thrown here for
// a cut-off body, becomes ERROR_WINHTTP_CONNECTION_ERROR.
DWORD errorOf(const Poco::Exception& error)
{
    if (dynamic_cast<const Poco::TimeoutException*>(&error))
        return ERROR_WINHTTP_TIMEOUT;
    if (dynamic_cast<const Poco::Net::SSLException*>(&error))
        return ERROR_WINHTTP_SECURE_FAILURE;
    if (dynamic_cast<const Poco::Net::HostNotFoundException*>(&error) ||
        dynamic_cast<const Poco::Net::NoAddressFoundException*>(&error))
        return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&error))
        return ERROR_WINHTTP_CANNOT_CONNECT;
    return ERROR_WINHTTP_CONNECTION_ERROR;
}

// Runs one network step, turning its exceptions into the WinHTTP error.
template <typename Step> BOOL network(Step step)
{
    // Poco::Exception is itself a std::exception, so its handler has to come first, or time-outs
    // and name failures would lose their own codes.
    try
    {
        step();
        return TRUE;
    }
    catch (const Poco::Exception& error)
    {
        return fail(errorOf(error));
    }
    catch (const std::exception&)
    {
        return fail(ERROR_WINHTTP_CONNECTION_ERROR);
    }
}

// Stores the full byte count in size whether or not the data fits, so a caller can ask with a null
// buffer, allocate, and call again.
bool copyBytes(const void* data, std::size_t bytes, void* buffer, DWORD* size)
{
    const bool fits = buffer && *size >= bytes;
    if (fits)
        std::memcpy(buffer, data, bytes);
    *size = static_cast<DWORD>(bytes);
    return fits;
}

std::string rawHeaders(const Poco::Net::HTTPResponse& response)
{
    std::string text = response.getVersion() + " " + std::to_string(static_cast<int>(response.getStatus())) + " " +
                       response.getReason() + "\r\n";
    for (const auto& [name, value] : response)
        text += name + ": " + value + "\r\n";
    // The extra CR LF ends the block with an empty line, as on the wire.
    return text + "\r\n";
}

BOOL queryText(const std::string& text, void* buffer, DWORD* size)
{
    // The NUL counts towards the room needed but not towards the length returned: "200" needs 8
    // bytes, and size is 6 after success but 8 after failure.
    const std::u16string wide = utf8ToUtf16(text) + u'\0';
    if (copyBytes(wide.data(), wide.size() * sizeof(char16_t), buffer, size))
    {
        *size -= sizeof(char16_t);
        return TRUE;
    }
    return fail(ERROR_INSUFFICIENT_BUFFER);
}
} // namespace

BOOL winHttpCrackUrl(const char16_t* url, DWORD length, DWORD, URL_COMPONENTS* parts)
{
    if (!url || !parts)
        return fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view text(url, length ? length : std::char_traits<char16_t>::length(url));
    const std::size_t colon = text.find(u"://");
    if (colon == std::u16string_view::npos)
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const std::string scheme = utf16ToUtf8(text.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const std::size_t hostAt = colon + 3;
    // With no path, query or fragment the search gives npos, which min turns into the end of the
    // text and so into an empty path.
    const std::size_t pathAt = std::min(text.find_first_of(u"/?#", hostAt), text.size());
    std::size_t hostEnd = pathAt;
    INTERNET_PORT port = scheme == "https" ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const std::size_t portColon = text.substr(hostAt, pathAt - hostAt).rfind(u':');
    if (portColon != std::u16string_view::npos)
    {
        hostEnd = hostAt + portColon;
        const std::string digits = utf16ToUtf8(text.substr(hostEnd + 1, pathAt - hostEnd - 1));
        // The five-digit limit keeps std::stoul from overflowing, and the digit test before it
        // keeps it from throwing; "70000" passes both and is stopped by the range check.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(digits) > 65535)
            return fail(ERROR_WINHTTP_INVALID_URL);
        port = static_cast<INTERNET_PORT>(std::stoul(digits));
    }
    if (hostEnd == hostAt)
        return fail(ERROR_WINHTTP_INVALID_URL);
    const std::size_t queryAt = std::min(text.find_first_of(u"?#", pathAt), text.size());
    const bool extraAsked = parts->dwExtraInfoLength != 0;
    // With extra info asked for, the path stops at the first '?' or '#'; otherwise it keeps
    // everything to the end.
    const std::size_t pathEnd = extraAsked ? queryAt : text.size();
    parts->nScheme = scheme == "https" ? INTERNET_SCHEME_HTTPS : INTERNET_SCHEME_HTTP;
    parts->nPort = port;
    // Stops at the first part that does not fit, so the parts after it are left as they were,
    // while nScheme and nPort are already set.
    const bool fits = putPart(text, 0, colon, parts->lpszScheme, parts->dwSchemeLength) &&
                      putPart(text, hostAt, hostEnd - hostAt, parts->lpszHostName, parts->dwHostNameLength) &&
                      putPart(text, pathAt, pathEnd - pathAt, parts->lpszUrlPath, parts->dwUrlPathLength) &&
                      putPart(text, queryAt, text.size() - queryAt, parts->lpszExtraInfo, parts->dwExtraInfoLength);
    return fits ? TRUE : fail(ERROR_INSUFFICIENT_BUFFER);
}

// Agent, proxy and flags are ignored; the session starts with the default time-outs.
HINTERNET winHttpOpen(const char16_t*, DWORD, const char16_t*, const char16_t*, DWORD)
{
    if (shouldFail("WinHttpOpen"))
    {
        setLastError(ERROR_WINHTTP_INTERNAL_ERROR);
        return nullptr;
    }
    return add(std::make_shared<Internet>());
}

WinHttpTimeouts lastSentTimeouts()
{
    std::lock_guard<std::mutex> lock(tableMutex);
    return lastSent;
}

// The resolve time-out is ignored. Call it before winHttpConnect: connections already opened keep
// the values they copied.
BOOL winHttpSetTimeouts(HINTERNET handle, int, int connectMs, int sendMs, int receiveMs)
{
    auto session = find(handle, Internet::Kind::Session);
    if (!session)
        return FALSE;
    session->timeouts = WinHttpTimeouts{connectMs, sendMs, receiveMs};
    return TRUE;
}

HINTERNET winHttpConnect(HINTERNET sessionHandle, const char16_t* host, INTERNET_PORT port, DWORD)
{
    auto session = find(sessionHandle, Internet::Kind::Session);
    if (!session || !host || shouldFail("WinHttpConnect"))
    {
        // A bad handle takes precedence; a null host and a forced failure both report
        // ERROR_WINHTTP_INVALID_URL.
        setLastError(session ? ERROR_WINHTTP_INVALID_URL : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Copies what it needs and keeps no link to the session, so closing the session's handle
    // leaves the connection usable.
    auto connection = std::make_shared<Internet>();
    connection->kind = Internet::Kind::Connection;
    connection->timeouts = session->timeouts;
    connection->host = utf16ToUtf8(host);
    connection->port = port;
    return add(connection);
}

HINTERNET winHttpOpenRequest(HINTERNET connectionHandle, const char16_t* verb, const char16_t* path,
                             const char16_t*, const char16_t*, const char16_t**, DWORD flags)
{
    auto connection = find(connectionHandle, Internet::Kind::Connection);
    if (!connection || shouldFail("WinHttpOpenRequest"))
    {
        setLastError(connection ? ERROR_WINHTTP_INTERNAL_ERROR : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto request = std::make_shared<Internet>();
    request->kind = Internet::Kind::Request;
    request->timeouts = connection->timeouts;
    request->host = connection->host;
    request->port = connection->port;
    request->verb = verb ? utf16ToUtf8(verb) : "GET";
    request->path = path && *path ? utf16ToUtf8(path) : "/";
    // Only this flag selects TLS; neither the port nor the connection decides it.
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    return add(request);
}

// Appends and does not replace, whatever the modifiers say, so a repeated name is sent repeatedly.
BOOL winHttpAddRequestHeaders(HINTERNET handle, const char16_t* headers, DWORD length, DWORD)
{
    auto request = find(handle, Internet::Kind::Request);
    if (!request || !headers)
        return request ? fail(ERROR_INVALID_PARAMETER) : FALSE;
    const std::string text = utf16ToUtf8(
        length == static_cast<DWORD>(-1) ? std::u16string_view(headers) : std::u16string_view(headers, length));
    std::size_t at = 0;
    while (at < text.size())
    {
        const std::size_t end = std::min(text.find("\r\n", at), text.size());
        const std::string line = text.substr(at, end - at);
        // Splits at the first colon, so a value may contain more of them. In "Accept: text/html"
        // the colon is at 6 and the value starts at 8. Lines without a colon are skipped.
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
        {
            const std::size_t valueAt = line.find_first_not_of(' ', colon + 1);
            request->headers.emplace_back(line.substr(0, colon),
                                          valueAt == std::string::npos ? "" : line.substr(valueAt));
        }
        // Steps over the CR LF; after a last line without one it lands past the end, which ends
        // the loop.
        at = end + 2;
    }
    return TRUE;
}

BOOL winHttpSendRequest(HINTERNET handle, const char16_t* headers, DWORD headersLength, const void* optional,
                        DWORD optionalLength, DWORD, std::uintptr_t)
{
    auto request = find(handle, Internet::Kind::Request);
    if (!request)
        return FALSE;
    if (headers && headersLength != 0)
        winHttpAddRequestHeaders(handle, headers, headersLength, WINHTTP_ADDREQ_FLAG_ADD);
    {
        // Recorded before connecting, so a failed send counts as well. The lock ends with this
        // block, since holding it over the network step would stall every other handle.
        std::lock_guard<std::mutex> lock(tableMutex);
        lastSent = request->timeouts;
    }
    return network([&] {
        if (request->secure)
            openSession<Poco::Net::HTTPSClientSession>(*request, request->host, request->port, clientContext());
        else
            openSession<Poco::Net::HTTPClientSession>(*request, request->host, request->port);
        const WinHttpTimeouts& t = request->timeouts;
        // Must precede sendRequest, which opens the connection.
        request->client->setTimeout(milliseconds(t.connectMs), milliseconds(t.sendMs), milliseconds(t.receiveMs));
        Poco::Net::HTTPRequest message(request->verb, request->path, Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& [name, value] : request->headers)
            message.add(name, value);
        // Set after the caller's headers, so the real body size replaces a Content-Length given
        // among them; without a body it is 0.
        message.setContentLength(optionalLength);
        std::ostream& out = request->client->sendRequest(message);
        if (optional && optionalLength > 0)
            out.write(static_cast<const char*>(optional), optionalLength);
        // Stream writes report failure through the stream's state, not by an exception, so the
        // data is flushed out and the state turned into one.
        out.flush();
        if (!out)
            throw Poco::Net::NetException("sending the body failed");
    });
}

BOOL winHttpReceiveResponse(HINTERNET handle, void*)
{
    auto request = find(handle, Internet::Kind::Request);
    if (!request)
        return FALSE;
    if (!request->client)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (shouldFail("WinHttpReceiveResponse"))
        return fail(ERROR_WINHTTP_TIMEOUT);
    return network([&] {
        request->body = &request->client->receiveResponse(request->response);
        const Poco::Net::HTTPResponse& response = request->response;
        // Without a body, contentLength stays -1 and chunked null, which turns off the cut-off
        // checks when reading.
        if (hasBody(request->verb, static_cast<int>(response.getStatus())))
        {
            if (response.getChunkedTransferEncoding())
                request->chunked = std::make_unique<ChunkedBody>(request->connectionBytes);
            else if (response.hasContentLength())
                request->contentLength = response.getContentLength64();
        }
        request->received = true;
    });
}

BOOL winHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, const char16_t* name, void* buffer, DWORD* size, DWORD*)
{
    auto request = find(handle, Internet::Kind::Request);
    if (!request)
        return FALSE;
    if (!request->received || !size)
        return fail(request->received ? ERROR_INVALID_PARAMETER : ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The low 16 bits pick the item, the high ones are flags; WINHTTP_QUERY_CUSTOM is 0xFFFF and
    // just fits the mask.
    const DWORD level = infoLevel & 0xFFFF;
    const int status = static_cast<int>(request->response.getStatus());
    if (level == WINHTTP_QUERY_STATUS_CODE && (infoLevel & WINHTTP_QUERY_FLAG_NUMBER))
    {
        const DWORD number = static_cast<DWORD>(status);
        return copyBytes(&number, sizeof number, buffer, size) ? TRUE : fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (level == WINHTTP_QUERY_STATUS_CODE)
        return queryText(std::to_string(status), buffer, size);
    if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF)
        return queryText(rawHeaders(request->response), buffer, size);
    // Tested with has() first because get() throws for a missing name, and nothing here would
    // catch it.
    if (level == WINHTTP_QUERY_CUSTOM && name && request->response.has(utf16ToUtf8(name)))
        return queryText(request->response.get(utf16ToUtf8(name)), buffer, size);
    return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
}

BOOL winHttpQueryDataAvailable(HINTERNET handle, DWORD* available)
{
    auto request = find(handle, Internet::Kind::Request);
    if (!request)
        return FALSE;
    if (!request->received || !available)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // Unread bytes are reported without touching the network, so asking twice loses nothing.
    if (request->chunkAt < request->chunk.size())
    {
        *available = static_cast<DWORD>(request->chunk.size() - request->chunkAt);
        return TRUE;
    }
    return network([&] {
        request->chunk.resize(8192);
        std::size_t got = 0;
        if (request->chunked)
        {
            // A result of 0 means either the proper end or a broken body; failed() tells them
            // apart.
            got = request->chunked->read(request->chunk.data(), request->chunk.size());
            if (got == 0 && request->chunked->failed())
                throw Poco::Net::NetException("the chunked body was cut off or broken");
        }
        else
        {
            // Waits for a full buffer or the end of the body. A short last read sets the stream's
            // fail bit, which is normal, so only bad() is tested below.
            request->body->read(request->chunk.data(), static_cast<std::streamsize>(request->chunk.size()));
            got = static_cast<std::size_t>(request->body->gcount());
            if (got == 0 && request->body->bad())
                throw Poco::Net::NetException("reading the body failed");
            // The length is checked only once nothing more comes, so the caller first gets what
            // did arrive: of 10000 bytes cut at 9000 it reads 8192, then 808, then gets the error.
            request->delivered += got;
            // A connection that ends short of the announced length cut the body off.
            if (got == 0 && request->contentLength >= 0 &&
                request->delivered < static_cast<std::uint64_t>(request->contentLength))
                throw Poco::Net::NetException("the body was cut off");
        }
        request->chunk.resize(got);
        request->chunkAt = 0;
        *available = static_cast<DWORD>(got);
    });
}

BOOL winHttpReadData(HINTERNET handle, void* buffer, DWORD size, DWORD* read)
{
    auto request = find(handle, Internet::Kind::Request);
    if (!request)
        return FALSE;
    DWORD available = 0;
    // Refills only when the buffer is used up, so one call returns at most one buffer's rest. With
    // 8192 bytes buffered and a size of 5000, two calls return 5000 and 3192; callers loop until
    // 0.
    if (request->chunkAt >= request->chunk.size() && !winHttpQueryDataAvailable(handle, &available))
        return FALSE;
    const std::size_t count = std::min<std::size_t>(size, request->chunk.size() - request->chunkAt);
    std::memcpy(buffer, request->chunk.data() + request->chunkAt, count);
    request->chunkAt += count;
    if (read)
        *read = static_cast<DWORD>(count);
    return TRUE;
}

BOOL winHttpCloseHandle(HINTERNET handle)
{
    std::shared_ptr<Internet> object;
    {
        std::lock_guard<std::mutex> lock(tableMutex);
        auto it = table.find(idFromHandle(handle));
        if (it == table.end())
            return fail(ERROR_INVALID_HANDLE);
        // Taken out under the lock but released after it, because destroying the object may close
        // a connection. A call still running on another thread holds its own reference, and the
        // last holder frees it.
        object = std::move(it->second);
        table.erase(it);
    }
    // As WinHTTP does, closing a request cancels the call that waits on it on another thread.
    if (object->kind == Internet::Kind::Request)
        object->abort();
    return TRUE;
}
} // namespace Platform
