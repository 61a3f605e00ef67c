#pragma once
// Stand-in for the synchronous WinHTTP calls, over POCO's HTTP and HTTPS client
// sessions. Handles are ids for sessions, connections and requests; nothing touches
// the network before sending. HTTPS verifies the server's certificate and name
// against the system's certificate store. Failures set the calling thread's last
// error to the WinHTTP code (12002 for a time-out). Any thread; one request per thread.

#include "platform/win32/Types.hpp"

namespace Platform
{
struct InternetObject;
using HINTERNET = InternetObject*;
using INTERNET_PORT = std::uint16_t;

constexpr int INTERNET_SCHEME_HTTP = 1;
constexpr int INTERNET_SCHEME_HTTPS = 2;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

/// A part asked for with a buffer (pointer and size in characters) is copied there
/// with a NUL and its length stored; one asked for with a null pointer and a nonzero
/// size is pointed into the URL; a size of 0 skips the part.
struct URL_COMPONENTS
{
    DWORD dwStructSize = sizeof(URL_COMPONENTS);
    char16_t* lpszScheme = nullptr;
    DWORD dwSchemeLength = 0;
    int nScheme = 0;
    char16_t* lpszHostName = nullptr;
    DWORD dwHostNameLength = 0;
    INTERNET_PORT nPort = 0;
    char16_t* lpszUserName = nullptr;
    DWORD dwUserNameLength = 0;
    char16_t* lpszPassword = nullptr;
    DWORD dwPasswordLength = 0;
    char16_t* lpszUrlPath = nullptr;
    DWORD dwUrlPathLength = 0;
    char16_t* lpszExtraInfo = nullptr;
    DWORD dwExtraInfoLength = 0;
};

/// Splits an http or https URL (length 0: up to the NUL). Without an extra-info part
/// asked for, the query stays in the path. ERROR_INSUFFICIENT_BUFFER for a part that
/// does not fit its buffer with its NUL.
BOOL winHttpCrackUrl(const char16_t* url, DWORD length, DWORD flags, URL_COMPONENTS* parts);
HINTERNET winHttpOpen(const char16_t* agent, DWORD accessType, const char16_t* proxy, const char16_t* bypass,
                      DWORD flags);
/// The time-outs in milliseconds that a request is sent with (0: none).
struct WinHttpTimeouts
{
    int connectMs = 60000;
    int sendMs = 30000;
    int receiveMs = 30000;
    bool operator==(const WinHttpTimeouts&) const = default;
};

/// Test seam: the time-outs of the request sent last in the process (the defaults before any).
WinHttpTimeouts lastSentTimeouts();

/// Time-outs in milliseconds for the session's requests (0: none).
BOOL winHttpSetTimeouts(HINTERNET handle, int resolveMs, int connectMs, int sendMs, int receiveMs);
HINTERNET winHttpConnect(HINTERNET session, const char16_t* host, INTERNET_PORT port, DWORD reserved);
HINTERNET winHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* path,
                             const char16_t* version, const char16_t* referrer, const char16_t** acceptTypes,
                             DWORD flags);
/// Adds "Name: value" lines separated by CR LF; length (DWORD)-1: up to the NUL.
BOOL winHttpAddRequestHeaders(HINTERNET request, const char16_t* headers, DWORD length, DWORD modifiers);
/// Connects and sends the request with the optional data as its body.
BOOL winHttpSendRequest(HINTERNET request, const char16_t* headers, DWORD headersLength, const void* optional,
                        DWORD optionalLength, DWORD totalLength, std::uintptr_t context);
/// Fails with ERROR_WINHTTP_TIMEOUT when the test seam makes "WinHttpReceiveResponse" fail.
BOOL winHttpReceiveResponse(HINTERNET request, void* reserved);
/// The status code (as a number with WINHTTP_QUERY_FLAG_NUMBER, else as text), all
/// headers, or one named header (WINHTTP_QUERY_CUSTOM). size is in bytes.
BOOL winHttpQueryHeaders(HINTERNET request, DWORD infoLevel, const char16_t* name, void* buffer, DWORD* size,
                         DWORD* index);
/// Bytes that can be read at once; 0 at the end of the body. A body that the connection cuts off
/// short of its Content-Length or its last chunk fails with ERROR_WINHTTP_CONNECTION_ERROR.
BOOL winHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL winHttpReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read);
/// Closing a request cancels the call that waits on it on another thread, which then fails.
BOOL winHttpCloseHandle(HINTERNET handle);
} // namespace Platform
