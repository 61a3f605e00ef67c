/*
 * Takes a request URI apart into fields and query parameters, and turns the document URI it finds
 * there into a document key. The constructor does the whole parse: a hex segment is decoded in
 * place, then processURI fills the parameters, path segments and fields, with later steps reading
 * what earlier ones stored. The key is worked out only on request: the stored document URI is
 * sanitized, a local path is resolved against the file system, and the resulting path is encoded.
 * A URI that cannot be used ends in an exception, from Poco's parser or as std::runtime_error.
 */
#include "wsd/RequestDetails.hpp"

#include <stdexcept>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "common/FileAccess.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "common/Uri.hpp"
#include "wsd/DocumentFile.hpp"

namespace
{
/// Pairs of hexadecimal digits as bytes; empty for an odd length or a non-hex digit.
std::string decodeHex(const std::string& token)
{
    if (token.size() % 2 != 0)
        return std::string();
    std::string bytes;
    for (std::size_t i = 0; i < token.size(); i += 2)
    {
        const int high = Util::hexDigitValue(token[i]);
        const int low = Util::hexDigitValue(token[i + 1]);
        if (high < 0 || low < 0)
            return std::string();
        // Two digits make one byte: "6a" gives 6 * 16 + 10 = 106, the letter 'j'.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

/// '/mirl/0x<hex>/...' -> '/mirl/<bytes>/...', in place. Only the server's own
/// route is decoded: the same text inside a document's URL is part of its file path.
void decodeHexSegment(std::string& uri)
{
    constexpr std::string_view route = "/mirl/0x";
    if (std::string_view(uri).substr(0, route.size()) != route)
        return;
    const std::size_t slash = uri.find('/', route.size());
    const std::string token =
        uri.substr(route.size(), slash == std::string::npos ? std::string::npos : slash - route.size());
    // The "0x" is dropped by keeping two characters less than the route, so "/mirl/0x6162/ws"
    // becomes "/mirl/ab/ws". A token that is not valid hex leaves an empty segment: "/mirl//ws".
    uri = uri.substr(0, route.size() - 2) + decodeHex(token) + (slash == std::string::npos ? "" : uri.substr(slash));
}

std::string loggable(const std::string& name, const std::string& value)
{
    return std::string(Uri::loggableParamValue(name, Uri::hideCredentials(value)));
}

/// The query parameters of uri; for a repeated name the first value wins.
std::map<std::string, std::string> parseParams(const std::string& uri)
{
    std::map<std::string, std::string> params;
    for (auto& [name, value] : Poco::URI(uri).getQueryParameters())
    {
        if (name.empty())
            continue;
        Log::trace("Found param [", name, "] = [", loggable(name, value), ']');
        // The value is already decoded here, so finding it verbatim in the raw URI means it was
        // sent unencoded. This only warns; the parameter is still kept.
        if (name == "WOPISrc" && uri.find(value) != std::string::npos)
            Log::warn("WOPISrc validation error: unencoded WOPISrc [", loggable(name, value),
                      "] in URL: ", Uri::hideCredentials(uri));
        // emplace leaves an existing entry alone, which is what makes the first value win. The
        // strings are moved from, so the logging has to come before.
        params.emplace(std::move(name), std::move(value));
    }
    return params;
}

/// The first segment and the text after it.
std::pair<std::string, std::string> splitType(const std::string& uri)
{
    // A leading slash is skipped: "/mirl/doc/ws" and "mirl/doc/ws" both give "mirl" and "doc/ws".
    const std::size_t first = uri.find('/');
    if (first == std::string::npos)
        return {uri, std::string()};
    if (first != 0)
        return {uri.substr(0, first), uri.substr(first + 1)};
    const std::size_t second = uri.find('/', 1);
    if (second == std::string::npos)
        return {uri.substr(1), std::string()};
    return {uri.substr(1, second - 1), uri.substr(second + 1)};
}

StringVector pathSegments(const std::string& uri)
{
    std::vector<StringToken> tokens;
    // Cut at the '?', so that slashes in the query make no segments; without a query, find gives
    // npos and the minimum is the full length.
    StringVector::tokenizeInto(uri.data(), std::min(uri.find('?'), uri.size()), '/', tokens);
    return StringVector(uri, std::move(tokens));
}
} // namespace

RequestDetails::RequestDetails(std::string uri)
    : _uriString(std::move(uri))
{
    decodeHexSegment(_uriString);
    processURI();
}

std::string RequestDetails::getParam(const std::string& name) const
{
    const auto it = _params.find(name);
    // A missing parameter and one with an empty value look the same to the caller.
    return it != _params.end() ? it->second : std::string();
}

std::string RequestDetails::getDocKey() const { return getDocKey(sanitizeURI(getField(Field::DocumentURI))); }

void RequestDetails::processURI()
{
    // Parameters and segments come first because the steps below choose their branch by them.
    // WOPISrc must be stored before setSocketDocumentURI, which builds on it and replaces the
    // document URI and parameters set just before.
    _params = parseParams(_uriString);
    _pathSegs = pathSegments(_uriString);

    auto [type, remainder] = splitType(_uriString);
    setField(Field::Type, std::move(type));
    const bool socketForm = _pathSegs.size() >= 2 && _pathSegs.equals(0, "mirl") && _pathSegs.equals(1, "ws");

    setDocumentURI(remainder);
    _docUriParams = parseParams(getField(Field::DocumentURI));
    setField(Field::WOPISrc, getParam("WOPISrc"));
    if (socketForm)
        setSocketDocumentURI();
    setCompat(remainder, socketForm);
}

void RequestDetails::setDocumentURI(const std::string& remainder)
{
    // The document must be percent-encoded into one segment, since the first raw '/' or '?' ends
    // it: "%2Ftmp%2Fa.odt/ws" gives "/tmp/a.odt". Decoding before the cut would split the path.
    if (_pathSegs.equals(0, "mirl") || _pathSegs.equals(0, "wasm"))
        setField(Field::DocumentURI, Uri::decode(remainder.substr(0, remainder.find_first_of("/?"))));
    else
        setField(Field::DocumentURI, _uriString);
}

void RequestDetails::setSocketDocumentURI()
{
    _docUriParams = _params;
    for (const char* name : {"WOPISrc", "compat", "ReconnectToken"})
        _docUriParams.erase(name);

    std::string documentUri = getField(Field::WOPISrc);
    char separator = '?';
    // The map is sorted by name, so the order of the request's parameters does not matter:
    // WOPISrc=S with b=1 and a=2 gives "S?a=2&b=1". Values were decoded when parsed and are
    // encoded again here.
    for (const auto& [name, value] : _docUriParams)
    {
        documentUri += separator + name + '=' + Uri::encode(value);
        separator = '&';
    }
    setField(Field::DocumentURI, std::move(documentUri));
}

void RequestDetails::setCompat(const std::string& remainder, bool socketForm)
{
    std::string compat = getParam("compat");
    if (!compat.empty())
        setField(Field::Compat, compat);
    // Outside the socket form, the text after the first "/ws" replaces the parameter as the source
    // of the tokens, while Field::Compat keeps the parameter's value.
    if (!socketForm && remainder.size() >= 3)
    {
        const std::size_t pos = remainder.find("/ws");
        if (pos != std::string::npos)
            compat = remainder.substr(pos + 3);
    }

    const StringVector tokens = StringVector::tokenize(std::move(compat), '/');
    const Field tokenFields[] = {Field::CompatToken1, Field::CompatToken2, Field::CompatToken3};
    // With fewer than three tokens the remaining fields are not set; tokens beyond the third are
    // ignored.
    for (std::size_t i = 0; i < std::size(tokenFields) && i < tokens.size(); ++i)
        setField(tokenFields[i], tokens[i]);
}

Poco::URI RequestDetails::sanitizeURI(const std::string& uri)
{
    const std::string decoded = Uri::decode(uri);
    if (decoded.starts_with('/') || decoded.starts_with("file://"))
        return sanitizeLocalPath(decoded);

    Poco::URI result(decoded);
    if (result.getPath().empty())
        throw std::runtime_error("Invalid URI.");

    // The token reaches us encoded once more than the rest of the query.
    Poco::URI::QueryParameters params = result.getQueryParameters();
    for (auto& [name, value] : params)
        if (name == "access_token")
            value = Uri::decode(value);
    // Writes the parameters back encoded. The list keeps their order and repeated names, unlike
    // the map from parseParams.
    result.setQueryParameters(params);

    Log::debug("Sanitized URI [", Uri::hideCredentials(uri), "] to [", Uri::hideCredentials(result.toString()), ']');
    return result;
}

Poco::URI RequestDetails::sanitizeLocalPath(const std::string& path)
{
    Poco::URI result(Uri::encodePathChars(path));
    if (result.isRelative() || result.getScheme() == "file")
    {
        // ".." after a symbolic link leads where the link's target is: the system resolves it, text does not.
        std::string resolved;
        if (!FileUtil::resolveParentSteps(result.getPath(), resolved))
            throw std::runtime_error("Invalid URI.");
        if (resolved != result.getPath())
        {
            // setPath decodes what it is given.
            std::string encoded;
            Poco::URI::encode(resolved, "", encoded);
            result.setPath(encoded);
        }
        // Must follow the resolving above, as normalize works on text alone: with /a/link pointing
        // to /x/y, it would turn /a/link/../b into /a/b, where the system opens /x/b.
        result.normalize();
    }
    if (result.getPath().empty())
        throw std::runtime_error("Invalid URI.");

    Log::debug("Sanitized local path [", Uri::hideCredentials(path), "] to [",
               Uri::hideCredentials(result.toString()), ']');
    return result;
}

std::string RequestDetails::getDocKey(const Poco::URI& uri)
{
    const bool local = uri.getScheme().empty() || uri.getScheme() == "file";
    // Only the path enters the key, so requests that differ just in their query, such as in
    // access_token, share one. Encoding it lets isSameDocument decode the key back into a path.
    const std::string key = Uri::encode(local ? DocumentFile::resolvedPath(uri.getPath()) : uri.getPath());
    Log::info("DocKey from URI [", Uri::hideCredentials(uri.toString()), "] => [", key, ']');
    return key;
}

bool RequestDetails::isSameDocument(const std::string& docKeyA, const std::string& docKeyB)
{
    if (docKeyA == docKeyB)
        return true;
    try
    {
        // Different keys can still lead to one file, so the decoded paths are compared as files.
        return DocumentFile::sameFile(Uri::decode(docKeyA), Uri::decode(docKeyB));
    }
    catch (const Poco::Exception&)
    {
        // Not a key of ours: it names no file.
        return false;
    }
}
