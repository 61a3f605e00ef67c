/*
 * Builds HTTP/1.1 responses by two routes. A Response gathers a status line, header fields and a
 * body, and its appendTo writes them to a Buffer in wire order; the sendErrorResponse functions
 * assemble one string and hand it straight to the socket. Both routes look up reason phrases in
 * the same table and test field text with the same byte rule. Header applies that rule when a
 * field goes in, so writing it out checks nothing again.
 */
#include "net/HttpRequest.hpp"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "common/ConfigUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "common/Version.hpp"
#include "net/Buffer.hpp"
#include "net/StreamSocket.hpp"

namespace http
{
namespace
{
constexpr std::string_view CRLF = "\r\n";

// Refuses the control bytes, CR, LF and NUL among them, so accepted text can't end its own header
// line. Tab passes, and so do the bytes from 128 up.
bool isValidHeaderByte(unsigned char byte)
{
    return byte == '\t' || (byte >= 32 && byte != 127);
}

bool sameName(std::string_view a, std::string_view b)
{
    // The sizes must match first: strncasecmp gets a single length, and a string_view need not end
    // in NUL.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string first32(std::string_view text)
{
    return std::string(text.substr(0, 32));
}

/// Hex digits of up to 32 bytes, grouped by 8, then the printable bytes.
std::string hexLine(std::string_view bytes)
{
    bytes = bytes.substr(0, 32);
    std::string line;
    // Room for two digits, the space and the closing NUL.
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (i > 0 && i % 8 == 0)
            line += ' ';
        // Without the cast, a char of 0xE9 could be negative and print as FFFFFFE9, cut short by
        // the buffer.
        std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(bytes[i]));
        line += digits;
    }
    line += " | ";
    for (char byte : bytes)
    {
        const auto c = static_cast<unsigned char>(byte);
        // Unprintable bytes become dots: "A" and a line feed give "41 0A", the separator, then
        // "A.".
        line += c >= 32 && c <= 126 ? byte : '.';
    }
    return line;
}

/// The extra header lines that pass the field byte rules, each ending with CR LF.
std::string validHeaderLines(std::string_view text)
{
    std::string result;
    while (!text.empty())
    {
        const std::size_t end = text.find(CRLF);
        const std::string_view line = text.substr(0, end);
        // A last line without CR LF has to be handled apart: npos + 2 wraps round to 1, and the
        // loop would go on from the second byte of the same text.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + CRLF.size());
        // An empty line copied into the result would end the header early and turn the fields
        // after it into body.
        if (line.empty())
            continue;
        // A lone CR or LF doesn't split lines, so it is still inside the line here and fails the
        // test. Only that line is dropped; the others are kept.
        if (!isValidHeaderText(line))
        {
            Log::warn("Not adding HTTP header field with an invalid byte in it: [", first32(line), "]");
            continue;
        }
        result.append(line);
        result.append(CRLF);
    }
    return result;
}
} // namespace

// Empty text passes, since there is no byte to refuse.
bool isValidHeaderText(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return isValidHeaderByte(static_cast<unsigned char>(byte)); });
}

// Replaces the value of the first field whose name matches in any letter case, keeping its place
// and its spelling, or appends a new field. Further fields of the same name stay as they are.
bool Header::set(std::string_view name, std::string value)
{
    auto it = std::find_if(_fields.begin(), _fields.end(), [name](const Field& f) { return sameName(f.first, name); });
    if (!isValidHeaderText(name) || !isValidHeaderText(value))
    {
        Log::warn("Not setting HTTP header field with an invalid byte in it: [", hexLine(name), "] [",
                  first32(value), "]");
        // A refused value also removes the old field, so the value the caller meant to replace
        // isn't sent in its stead.
        if (it != _fields.end())
            _fields.erase(it);
        return false;
    }
    if (it != _fields.end())
        it->second = std::move(value);
    else
        _fields.emplace_back(std::string(name), std::move(value));
    return true;
}

// Appends without looking for the name, so a field may occur more than once. Refused text leaves
// the present fields untouched, unlike in set.
bool Header::add(std::string name, std::string value)
{
    if (!isValidHeaderText(name) || !isValidHeaderText(value))
    {
        Log::warn("Not adding HTTP header field with an invalid byte in it: [", first32(name), "] [",
                  first32(value), "]");
        return false;
    }
    _fields.emplace_back(std::move(name), std::move(value));
    return true;
}

// Writes the fields in stored order, without the blank line that ends the header;
// Response::appendTo adds that.
void Header::appendTo(Buffer& out) const
{
    for (const auto& [name, value] : _fields)
    {
        out.append(name);
        out.append(": ");
        out.append(value);
        out.append(CRLF);
    }
}

StatusLine::StatusLine(int statusCode)
    : _httpVersion("HTTP/1.1")
    , _versionMajor(1)
    , _versionMinor(1)
    , _statusCode(statusCode)
    , _reasonPhrase(getReasonPhraseForCode(statusCode))
{
}

void StatusLine::appendTo(Buffer& out) const
{
    // For 404 this gives "HTTP/1.1 404 Not Found".
    out.append(_httpVersion + ' ' + std::to_string(_statusCode) + ' ' + _reasonPhrase);
    out.append(CRLF);
}

Response::Response(StatusLine statusLine, int fd)
    : _statusLine(std::move(statusLine))
    , _fd(fd)
{
    // Date is the time of construction, not of sending.
    _header.add("Date", Util::getHttpTimeNow());
    _header.add("Server", getServerString());
}

Response::Response(int statusCode, int fd)
    : Response(StatusLine(statusCode), fd)
{
}

void Response::setBody(std::string body, const std::string& contentType)
{
    // The length below must come from _body, as the parameter has been moved from by then.
    _body = std::move(body);
    set("Content-Length", std::to_string(_body.size()));
    // An empty body still gets Content-Length 0, but no type is set for it.
    if (!_body.empty())
        set("Content-Type", contentType);
}

bool Response::appendTo(Buffer& out) const
{
    _statusLine.appendTo(out);
    _header.appendTo(out);
    // Ends the header, and is needed even when no body follows.
    out.append(CRLF);
    out.append(_body);
    return true;
}

// Never returns null: codes not listed, such as 306, give "Unknown", so callers can append the
// result unchecked.
const char* getReasonPhraseForCode(int code)
{
    switch (code)
    {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm A Teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 440: return "Login Time-out";
        case 449: return "Retry With";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
    }
    return "Unknown";
}

const std::string& getServerString()
{
    // Computed on the first call and kept, so a later change of the setting has no effect. With
    // the signature off, the text is a single space.
    static const std::string text = []
    {
        if (!ConfigUtil::getBool("security.server_signature", false))
            return std::string(" ");
        std::string version, hash;
        Util::getVersionInfo(version, hash);
        return "MIRLWSD HTTP Server " + version;
    }();
    return text;
}

void sendErrorResponse(int statusCode, const std::shared_ptr<StreamSocket>& socket, std::string_view body,
                       std::string_view extraHeader)
{
    std::string text = "HTTP/1.1 " + std::to_string(statusCode) + ' ' + getReasonPhraseForCode(statusCode);
    text += "\r\nDate: " + Util::getHttpTimeNow();
    text += "\r\nContent-Length: " + std::to_string(body.size());
    // Ends with its own CR LF because validHeaderLines returns either nothing or whole lines; the
    // CRLF appended after them is then the blank line before the body.
    text += "\r\nX-Content-Type-Options: nosniff\r\n";
    text += validHeaderLines(extraHeader);
    text += CRLF;
    text += body;
    socket->send(text.data(), static_cast<int>(text.size()), true);
}

void sendErrorResponseAndClose(int statusCode, const std::shared_ptr<StreamSocket>& socket, std::string_view body,
                               std::string_view extraHeader)
{
    sendErrorResponse(statusCode, socket, body, std::string(extraHeader) + "Connection: close\r\n");
    // Comes after the response has been handed to the socket, so that the shutdown is asked for
    // behind it.
    socket->asyncShutdown();
    socket->ignoreInput();
}
} // namespace http
