/*
 * Escapes, splits and searches URI text, leaving general percent-coding to Poco. A malformed
 * escape throws out of decode, while queryParameters skips the pair and hideCredentials falls back
 * to the raw name. Both ways of preparing a value for the log, loggableParamValue and
 * hideCredentials, ask isCredentialParam, so the credential names are kept in one place. splitUrl
 * and parseUri only cut the text and decode nothing.
 */
#include "common/Uri.hpp"

#include <algorithm>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/Log.hpp"
#include "common/Util.hpp"

namespace
{
constexpr std::string_view CredentialPlaceholder = "<hidden>";

/// An unencoded '+' in a query stands for a blank.
std::string plusAsBlank(std::string_view text)
{
    std::string result(text);
    std::replace(result.begin(), result.end(), '+', ' ');
    return result;
}

/// A query name as the URI library reads it ('+' as blank); the raw text when it is malformed.
std::string decodeQueryName(const std::string& raw)
{
    std::string decoded;
    try
    {
        Poco::URI::decode(raw, decoded, true);
    }
    catch (const Poco::SyntaxException&)
    {
        // A name that cannot be decoded is still compared, as it stands, by hideCredentials, and
        // logging never throws because of it.
        return raw;
    }
    return decoded;
}
} // namespace

namespace Uri
{
std::string encode(const std::string& text, const std::string& reserved)
{
    std::string encoded;
    Poco::URI::encode(text, reserved, encoded);
    return encoded;
}

std::string decode(const std::string& text)
{
    std::string decoded;
    Poco::URI::decode(text, decoded);
    return decoded;
}

std::string encodePathChars(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text)
    {
        // One pass over the input, so the '%' of an escape just written is not escaped again:
        // "50%?" becomes "50%25%3F".
        switch (c)
        {
            case '%': result += "%25"; break;
            case '?': result += "%3F"; break;
            case '#': result += "%23"; break;
            default: result += c; break;
        }
    }
    return result;
}

void appendPercentEncoded(std::string& out, unsigned char byte)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    out += '%';
    // High half first: 0x1F is written as "%1F".
    out += Hex[byte >> 4];
    out += Hex[byte & 0xF];
}

std::string encodeControlCharacters(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text)
    {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20;
        // the cast lets UTF-8 text through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            appendPercentEncoded(result, byte);
        else
            result += c;
    }
    return result;
}

std::string getFilenameFromURL(const std::string& url)
{
    return std::get<1>(Util::splitUrl(url));
}

std::vector<std::pair<std::string, std::string>> queryParameters(std::string_view rawQuery)
{
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t at = 0;
    while (at < rawQuery.size())
    {
        const std::size_t end = std::min(rawQuery.find('&', at), rawQuery.size());
        const std::string_view param = rawQuery.substr(at, end - at);
        // For the last parameter this lands one past the size, which ends the loop.
        at = end + 1;
        if (param.empty())
            continue;
        // Only the first '=' separates, so "a=b=c" is the name "a" with the value "b=c". Without
        // one, substr takes the whole parameter as the name and the value stays empty.
        const std::size_t equal = param.find('=');
        std::string name;
        std::string value;
        try
        {
            // Blanks are put in before decoding so that an escaped plus survives: "a+b%2Bc"
            // becomes "a b+c".
            Poco::URI::decode(plusAsBlank(param.substr(0, equal)), name);
            if (equal != std::string_view::npos)
                Poco::URI::decode(plusAsBlank(param.substr(equal + 1)), value);
        }
        catch (const Poco::SyntaxException&)
        {
            Log::debug("Skipping a query parameter with a malformed escape");
            continue;
        }
        params.emplace_back(std::move(name), std::move(value));
    }
    return params;
}

bool hasReadonlyPermission(const std::string& url)
{
    const Poco::URI uri(url);
    for (const auto& [name, value] : uri.getQueryParameters())
    {
        if (name.empty())
            continue;
        Log::trace("Query param: [", name, "], value: [", loggableParamValue(name, value), ']');
        // The comparison is exact and case-sensitive. The first match ends the scan, so later
        // parameters are not logged.
        if (name == "permission" && value == "readonly")
            return true;
    }
    return false;
}

bool isCredentialParam(std::string_view name)
{
    // Expects a decoded name and compares it case-sensitively; a name added here is hidden by
    // every caller at once.
    return name == "access_token" || name == "access_header";
}

std::string_view loggableParamValue(std::string_view name, std::string_view value)
{
    // The result may point into value's own storage, so it must not outlive the text the caller
    // passed.
    return isCredentialParam(name) ? CredentialPlaceholder : value;
}

std::string hideCredentials(std::string_view uri)
{
    const std::size_t queryStart = uri.find('?');
    if (queryStart == std::string_view::npos)
        return std::string(uri);

    std::size_t queryEnd = uri.find('#', queryStart);
    if (queryEnd == std::string_view::npos)
        queryEnd = uri.size();

    std::string result(uri.substr(0, queryStart + 1));
    std::size_t pos = queryStart + 1;
    for (;;)
    {
        // A '?' inside the query starts the query of an unencoded nested URI.
        std::size_t end = uri.find_first_of("&?", pos);
        // A delimiter found beyond queryEnd belongs to the fragment, and npos means that none is
        // left; in both cases this parameter is the last one.
        if (end == std::string_view::npos || end > queryEnd)
            end = queryEnd;

        const std::string_view param = uri.substr(pos, end - pos);
        const std::size_t equal = param.find('=');
        const std::string_view rawName = param.substr(0, equal);
        // The decoded name decides, so "access%5Ftoken=abc" is hidden too, but the raw spelling is
        // what gets written back. A parameter without '=' has no value to hide and is copied
        // whole.
        if (equal != std::string_view::npos && isCredentialParam(decodeQueryName(std::string(rawName))))
        {
            result += rawName;
            result += '=';
            result += CredentialPlaceholder;
        }
        else
            result += param;

        // Also ends a query with a trailing '&': the last round then handles an empty parameter
        // and adds nothing.
        if (end == queryEnd)
            break;
        result += uri[end];
        pos = end + 1;
    }
    result += uri.substr(queryEnd);
    return result;
}

bool isLocalHost(std::string_view host) { return host.empty() || Util::toLower(std::string(host)) == "localhost"; }

std::string localPathOfFileUri(const Poco::URI& uri)
{
    const std::string& path = uri.getPath();
    if (!isLocalHost(uri.getHost()))
        return "//" + uri.getHost() + path;
    // The shortest drive path that loses its slash has four characters, such as "/C:/"; "/C:"
    // alone stays as it is.
    if (path.size() >= 4 && path[0] == '/' && path[2] == ':')
        return path.substr(1);
    return path;
}
} // namespace Uri

namespace Util
{
// The query starts at the first '?'. The name follows the path's last '/'; a
// path without one, or ending in one, is all name. The extension starts at the
// name's last '.'.
std::tuple<std::string, std::string, std::string, std::string> splitUrl(std::string_view url)
{
    const std::size_t queryStart = std::min(url.find('?'), url.size());
    std::string query(url.substr(queryStart));
    const std::string_view path = url.substr(0, queryStart);

    std::string base(path);
    std::string name;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos)
    {
        base = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
    if (name.empty())
        std::swap(base, name);

    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos)
    {
        // Copied with its dot before the name is cut at the same place.
        extension = name.substr(dot);
        name.erase(dot);
    }
    return { std::move(base), std::move(name), std::move(extension), std::move(query) };
}
} // namespace Util

namespace net
{
bool parseUri(std::string uri, std::string& scheme, std::string& host, std::string& port,
              std::string& pathAndQuery)
{
    const std::size_t schemeEnd = uri.find("://");
    if (schemeEnd != std::string::npos)
    {
        scheme = uri.substr(0, schemeEnd + 3);
        uri.erase(0, schemeEnd + 3);
    }
    else
        scheme.clear();

    // Must follow the removal of the scheme, whose own slashes would match here. Colons and '@'
    // after this slash no longer affect the host.
    const std::size_t slash = uri.find('/');
    if (slash != std::string::npos)
    {
        pathAndQuery = uri.substr(slash);
        uri.erase(slash);
    }
    else
        pathAndQuery.clear();

    if (uri.empty())
    {
        host.clear();
        port.clear();
        return false;
    }

    // User information is refused.
    if (uri.find('@') != std::string::npos)
        return false;

    // Brackets mark an IPv6 address whose colons are not port separators: "[::1]:9980" gives the
    // host "::1", without brackets, and the port "9980". After ']' only the end or a ':' is
    // accepted.
    if (uri.front() == '[')
    {
        const std::size_t close = uri.find(']');
        if (close == std::string::npos)
            return false;
        host = uri.substr(1, close - 1);
        if (close + 1 == uri.size())
            port.clear();
        else if (uri[close + 1] == ':')
            port = uri.substr(close + 2);
        else
            return false;
        return !host.empty();
    }

    // Exactly one colon separates a port; "::1" has two and is taken whole as the host. "h:"
    // succeeds with an empty port.
    const std::size_t colon = uri.find(':');
    if (colon == std::string::npos || uri.find(':', colon + 1) != std::string::npos)
    {
        // No port, or a bare IPv6 address.
        host = uri;
        port.clear();
    }
    else
    {
        host = uri.substr(0, colon);
        port = uri.substr(colon + 1);
    }
    return !host.empty();
}

bool parseUri(std::string uri, std::string& scheme, std::string& host, std::string& port)
{
    std::string pathAndQuery;
    return parseUri(std::move(uri), scheme, host, port, pathAndQuery);
}
} // namespace net
