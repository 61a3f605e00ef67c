#pragma once
// The few HTTP messages the server still writes: header fields with byte
// validation, status line, response, the plain error response, and the
// request record that the kit-connection upgrade is handed. Built and
// written by one thread at a time; no locking.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Buffer;
class StreamSocket;

namespace http
{
/// Ordered header fields; names compare without regard to ASCII case.
class Header
{
public:
    using Field = std::pair<std::string, std::string>;

    /// Replaces the first field of that name or appends one. An invalid byte
    /// refuses the field and drops an existing one of that name.
    bool set(std::string_view name, std::string value);
    /// Appends a field even when the name is present. Refused on an invalid byte.
    bool add(std::string name, std::string value);
    /// "name: value" CR LF per field, in order.
    void appendTo(Buffer& out) const;

    const std::vector<Field>& fields() const { return _fields; }

private:
    std::vector<Field> _fields;
};

/// True when every byte may appear in a header name or value.
bool isValidHeaderText(std::string_view text);

class StatusLine
{
public:
    explicit StatusLine(int statusCode);
    void appendTo(Buffer& out) const;

    const std::string& httpVersion() const { return _httpVersion; }
    int versionMajor() const { return _versionMajor; }
    int versionMinor() const { return _versionMinor; }
    int statusCode() const { return _statusCode; }
    const std::string& reasonPhrase() const { return _reasonPhrase; }

private:
    std::string _httpVersion;
    int _versionMajor;
    int _versionMinor;
    int _statusCode;
    std::string _reasonPhrase;
};

class Response
{
public:
    enum class State
    {
        New = 0,
        Incomplete = 1,
        Error = 2,
        Timeout = 3,
        Complete = 4
    };

    /// Starts with "Date" and "Server" fields.
    Response(StatusLine statusLine, int fd);
    explicit Response(int statusCode, int fd = -1);

    bool set(std::string_view name, std::string value) { return _header.set(name, std::move(value)); }
    /// Stores the body with its "Content-Length" and, when not empty, its "Content-Type".
    void setBody(std::string body, const std::string& contentType);
    /// Status line, fields, blank line, body.
    bool appendTo(Buffer& out) const;

    const StatusLine& statusLine() const { return _statusLine; }
    const Header& header() const { return _header; }
    State state() const { return _state; }
    const std::string& body() const { return _body; }
    int fd() const { return _fd; }

private:
    StatusLine _statusLine;
    Header _header;
    State _state = State::New;
    std::string _body;
    int _fd;
};

/// The request record of a request parser.
class Request
{
public:
    Header& header() { return _header; }
    const Header& header() const { return _header; }
    const std::string& getVerb() const { return _verb; }
    const std::string& getUrl() const { return _url; }
    const std::string& getVersion() const { return _version; }
    void setVerb(std::string verb) { _verb = std::move(verb); }
    void setUrl(std::string url) { _url = std::move(url); }
    void setVersion(std::string version) { _version = std::move(version); }

private:
    Header _header;
    std::string _verb;
    std::string _url;
    std::string _version;
};

class RequestParser
{
public:
    Request& getRequest() { return _request; }
    const Request& getRequest() const { return _request; }

private:
    Request _request;
};

/// The phrase of a status code, or "Unknown".
const char* getReasonPhraseForCode(int code);

/// The "Server" field's text, decided once per process from the configuration.
const std::string& getServerString();

/// Sends a plain error response; lines of extraHeader must end with CR LF.
void sendErrorResponse(int statusCode, const std::shared_ptr<StreamSocket>& socket, std::string_view body = {},
                       std::string_view extraHeader = {});
/// The same with "Connection: close", then asks the socket to close.
void sendErrorResponseAndClose(int statusCode, const std::shared_ptr<StreamSocket>& socket,
                               std::string_view body = {}, std::string_view extraHeader = {});
} // namespace http
