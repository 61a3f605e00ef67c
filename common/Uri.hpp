#pragma once
// URI helpers shared by the server, the kit and storage: percent-coding, path
// escaping, URL splitting, the read-only permission test and the hiding of
// credentials in logged URIs. Stateless; any thread.

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace Poco
{
class URI;
}

namespace Uri
{
/// Percent-encodes text, also encoding every character of reserved.
std::string encode(const std::string& text, const std::string& reserved = ",/?:@&=+$#");

/// Percent-decodes text; '+' stays '+'. Throws Poco::SyntaxException on a bad escape.
std::string decode(const std::string& text);

/// Escapes only '%', '?' and '#', so a local path can stand as a file URI's path.
std::string encodePathChars(std::string_view text);

/// Appends byte as '%' and two upper-case hexadecimal digits.
void appendPercentEncoded(std::string& out, unsigned char byte);

/// text with its control characters (below 0x20, and 0x7F) percent-encoded, all else as it was:
/// a URI that stays on one line and in one field.
std::string encodeControlCharacters(std::string_view text);

/// The file name of url without its extension.
std::string getFilenameFromURL(const std::string& url);

/// The (name, value) pairs of a raw query, decoded with '+' as a blank, in
/// their order; a pair with a malformed escape is skipped, never thrown.
std::vector<std::pair<std::string, std::string>> queryParameters(std::string_view rawQuery);

/// True when url's query holds permission=readonly. Throws Poco::SyntaxException on a bad URI.
bool hasReadonlyPermission(const std::string& url);

/// True for the query parameters that carry a credential.
bool isCredentialParam(std::string_view name);

/// What a log line may show of a query parameter's value.
std::string_view loggableParamValue(std::string_view name, std::string_view value);

/// uri with the values of its credential parameters replaced, for log lines.
std::string hideCredentials(std::string_view uri);

/// True for a file URI's host that names this machine: none, or "localhost" in any case.
bool isLocalHost(std::string_view host);

/// The local file a parsed "file:" URI names, with '/' separators: a host other than
/// this machine makes it a network path ("//host/share/a"), a drive path loses its
/// leading '/' ("/C:/a" -> "C:/a").
std::string localPathOfFileUri(const Poco::URI& uri);
} // namespace Uri

namespace Util
{
/// Splits url into (base, name, extension, query); see Uri.cpp for the rules.
std::tuple<std::string, std::string, std::string, std::string> splitUrl(std::string_view url);
} // namespace Util

// Lives here until the net layer has a home for it.
namespace net
{
/// Splits a URL or authority into scheme (with "://"), host, port and path with
/// query, without decoding. True when a non-empty host was found.
bool parseUri(std::string uri, std::string& scheme, std::string& host, std::string& port,
              std::string& pathAndQuery);

/// As above, dropping the path and query.
bool parseUri(std::string uri, std::string& scheme, std::string& host, std::string& port);
} // namespace net
