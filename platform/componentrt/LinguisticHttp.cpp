/*
 * Sends one HTTP or HTTPS request per call and offers helpers for JSON answers and URL parts. post
 * and get both run exchange, which opens a new session, sends the request, reads the answer within
 * a size limit and fills a Response. Failures inside that sequence are caught and become the text
 * in response.error. One deadline covers the whole exchange: SocketDeadline shuts down the
 * connection, and readBody checks the clock between blocks.
 */
#include "platform/componentrt/LinguisticHttp.hpp"

#include "platform/componentrt/SocketDeadline.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace linguistic::http
{
namespace
{
using Poco::Net::HTTPClientSession;
using SteadyClock = std::chrono::steady_clock;

// The deepest nesting of arrays and objects a reply may have; the parser recurses per level.
constexpr int MaxJsonDepth = 256;

// Carries a failure found by this code itself. exchange catches it as a std::exception and copies
// its text to response.error.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void initializeTls()
{
    // If initializeSSL throws, the flag stays unset and the next HTTPS request tries again.
    static std::once_flag once;
    std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

// A session whose connection the deadline watch shuts down at the deadline, armed as soon as the
// connection stands: a TLS handshake, the head and the body all end by the deadline.
class WatchedSession final : public HTTPClientSession
{
public:
    WatchedSession(const Poco::URI& uri, SocketDeadline& watch)
        : HTTPClientSession(uri.getHost(), uri.getPort()), m_watch(watch)
    {
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        HTTPSession::connect(address);
        // The descriptor exists only after the connect. Until then the session's connect timeout
        // is what limits the wait.
        m_watch.arm(socket().impl()->sockfd());
    }

private:
    SocketDeadline& m_watch;
};

class WatchedTlsSession final : public Poco::Net::HTTPSClientSession
{
public:
    WatchedTlsSession(const Poco::URI& uri, Poco::Net::Context::Ptr context, SocketDeadline& watch)
        : HTTPSClientSession(uri.getHost(), uri.getPort(), context), m_watch(watch)
    {
    }

protected:
    // The handshake waits until the watch is armed; the peer's certificate is then checked as a
    // handshake at connection would check it.
    void connect(const Poco::Net::SocketAddress& address) override
    {
        // Poco sockets are handles to a shared implementation, so settings made through tls apply
        // to the session's own socket.
        Poco::Net::SecureStreamSocket tls(socket());
        tls.setPeerHostName(getHost());
        // Without this, the connect below would run the handshake itself, before the watch could
        // end a stalled one.
        tls.setLazyHandshake(true);
        HTTPSession::connect(address);
        m_watch.arm(socket().impl()->sockfd());
        if (tls.completeHandshake() != 1)
            throw Failure("the secure connection could not be made");
        tls.verifyPeerCertificate();
    }

private:
    SocketDeadline& m_watch;
};

std::unique_ptr<HTTPClientSession> openSession(const Poco::URI& uri, const Request& request, SocketDeadline& watch)
{
    if (uri.getScheme() == "http")
        return std::make_unique<WatchedSession>(uri, watch);
    if (uri.getScheme() != "https")
        throw Failure("not an http or https URL");
    initializeTls();
    Poco::Net::Context::Params params;
    // One request flag sets both the verification mode and the loading of the default CAs, as
    // verification needs authorities to check against.
    params.verificationMode =
        request.verifyCertificate ? Poco::Net::Context::VERIFY_RELAXED : Poco::Net::Context::VERIFY_NONE;
    params.loadDefaultCAs = request.verifyCertificate;
    // Context::Ptr counts references and owns the new object; the session keeps its own reference.
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    return std::make_unique<WatchedTlsSession>(uri, context, watch);
}

// Splits "Name: value"; a line that could end the header early is refused.
void addHeaderLine(Poco::Net::HTTPRequest& message, std::string_view line)
{
    const auto colon = line.find(':');
    // A line needs a name before the first colon, while the value may be empty. "X-Id:  7" gives
    // the name "X-Id" and the value "7"; later colons stay in the value.
    if (colon == std::string_view::npos || colon == 0 || line.find_first_of("\r\n") != std::string_view::npos)
        throw Failure("malformed header line");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    message.add(std::string(line.substr(0, colon)), std::string(value));
}

std::string readBody(std::istream& in, const Poco::Net::HTTPResponse& head, SteadyClock::time_point deadline)
{
    // Refuses an oversized answer before reading it. Chunked answers announce no length and are
    // caught by the count in the loop.
    if (head.hasContentLength() && head.getContentLength64() > static_cast<Poco::Int64>(MAX_REPLY_BYTES))
        throw Failure("the answer is too large");
    std::string body;
    char buffer[8192];
    // The last block is usually short, which makes read fail while gcount is still positive. A
    // body of 10000 bytes arrives as 8192 and then 1808, and the next read ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        // Tested before the append, so body never grows beyond MAX_REPLY_BYTES.
        if (body.size() + static_cast<std::size_t>(in.gcount()) > MAX_REPLY_BYTES)
            throw Failure("the answer is too large");
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
        // The socket's receive timeout starts anew with each receive, so a slow trickle of data
        // would not trip it.
        if (SteadyClock::now() > deadline)
            throw Poco::TimeoutException("the answer took too long");
    }
    if (in.bad())
        throw Failure("the answer could not be read");
    // A closed connection looks like a normal end of stream; only the announced length shows that
    // bytes are missing.
    if (head.hasContentLength() && static_cast<std::streamsize>(body.size()) != head.getContentLength64())
        throw Failure("the answer ended early");
    return body;
}

Response exchange(const std::string& method, const Request& request)
{
    Response response;
    // Fixed before the URL is parsed, so connecting, sending and reading all draw on the same
    // allowance.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(request.timeout);
    // Declared before the watch, so that the watch has ended before the socket closes.
    std::unique_ptr<HTTPClientSession> session;
    SocketDeadline watch(deadline);
    try
    {
        const Poco::URI uri(std::string(request.url.toUtf8().view()));
        session = openSession(uri, request, watch);
        const Poco::Timespan whole(request.timeout, 0);
        // The order is connect, send, receive. The last two each get the full time, and the watch
        // limits their sum.
        session->setTimeout(Poco::Timespan(request.connectTimeout, 0), whole, whole);

        Poco::Net::HTTPRequest message(method, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& line : request.headers)
            addHeaderLine(message, line.view());
        if (!request.contentType.isEmpty())
            message.setContentType(std::string(request.contentType.view()));
        if (method == Poco::Net::HTTPRequest::HTTP_POST)
            message.setContentLength64(request.body.getLength());
        session->sendRequest(message).write(request.body.getStr(), request.body.getLength());

        Poco::Net::HTTPResponse head;
        std::istream& in = session->receiveResponse(head);
        std::string body = readBody(in, head, deadline);
        // Set only after the body was read, so a broken transfer does not report the status of its
        // head.
        response.status = head.getStatus();
        response.body = rtl::OString(body);
        // A redirect is not followed: 302 counts as a failure with the error "HTTP status 302".
        // The body is kept in such cases, as it may explain the status.
        response.success = response.status >= 200 && response.status < 300;
        if (!response.success)
            response.error = rtl::OString("HTTP status " + std::to_string(response.status));
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so it has to be caught first for
        // displayText, which adds the detail message, to be used.
        response.error = rtl::OString(e.displayText());
    }
    catch (const std::exception& e)
    {
        response.error = rtl::OString(e.what());
    }
    // A connection shut down at the deadline may have read as a short answer that looks whole.
    if (watch.finish())
    {
        response = Response{};
        response.error = "the answer took too long";
    }
    return response;
}

// False when arrays and objects nest deeper than the parser should follow.
bool shallowEnough(std::string_view text)
{
    // Arrays and objects share one count: 256 open levels pass and the 257th is refused. Whether
    // brackets match is left to the parser.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            // Skips the escaped character, so that \" does not end the string. Brackets inside
            // strings are not counted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > MaxJsonDepth)
            return false;
        else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
} // namespace

Response post(const Request& request) { return exchange(Poco::Net::HTTPRequest::HTTP_POST, request); }

Response get(const Request& request) { return exchange(Poco::Net::HTTPRequest::HTTP_GET, request); }

std::optional<boost::property_tree::ptree> parseJson(std::string_view body)
{
    // Has to run before read_json, because a stack exhausted by recursion cannot be caught as an
    // exception.
    if (!shallowEnough(body))
        return std::nullopt;
    try
    {
        std::istringstream in{std::string(body)};
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        return tree;
    }
    catch (const boost::property_tree::ptree_error&)
    {
        // Malformed text is reported as no value, the same as text nested too deeply.
        return std::nullopt;
    }
}

// Encodes each UTF-8 byte outside the unreserved set, so "ä b" becomes "%C3%A4%20b". Slashes,
// ampersands and equals signs are encoded too, so pass single URL parts, not a whole URL.
rtl::OString percentEncode(std::u16string_view text)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    const rtl::OString utf8 = rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8);
    std::string encoded;
    encoded.reserve(static_cast<std::size_t>(utf8.getLength()));
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a signed char could
    // give a negative index.
    for (const unsigned char c : utf8.view())
    {
        if (unreserved(c))
            encoded += static_cast<char>(c);
        else
            encoded.append({'%', Hex[c >> 4], Hex[c & 15]});
    }
    return rtl::OString(encoded);
}
} // namespace linguistic::http
