/*
 * Settles a server's authority and path prefix, then builds endpoint URLs on that prefix. The
 * constructor takes the given host, lets a usable proxy prefix replace it, and only then checks
 * the port, so that the check covers whichever authority won. A final port that is no number from
 * 1 to 65535 is cut off and logged.
 */
#include "common/ServerURL.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/Log.hpp"
#include "common/Uri.hpp"

namespace
{
// The leading decimal of text, or nothing when there is none or it is out of the 32-bit range.
std::optional<int32_t> readInt32(std::string_view text)
{
    std::size_t pos = 0;
    const auto [value, status] = Util::parseInt32(text, pos);
    // Relies on the order of the status values: those up to ParseTrailing still count as a number
    // read.
    if (status > Util::ParseTrailing)
        return std::nullopt;
    return value;
}
} // namespace

ServerURL::ServerURL(std::string host, const std::string& proxyPrefix)
    : _authority(std::move(host))
{
    applyProxyPrefix(proxyPrefix);
    sanitizeAuthority();
}

void ServerURL::applyProxyPrefix(const std::string& proxyPrefix)
{
    if (proxyPrefix.empty())
        return;

    const std::size_t schemeEnd = proxyPrefix.find("://");
    if (proxyPrefix.size() < 3 || schemeEnd == std::string::npos)
    {
        Log::error("No http[s]:// in unusual proxy prefix '", proxyPrefix, '\'');
        return;
    }

    const std::size_t hostStart = schemeEnd + 3;
    const std::size_t slash = proxyPrefix.find('/', hostStart);
    if (hostStart >= proxyPrefix.size() || slash == std::string::npos)
    {
        Log::error("Unusual proxy prefix '", proxyPrefix, '\'');
        return;
    }

    _authority = proxyPrefix.substr(hostStart, slash - hostStart);
    _pathPrefix = proxyPrefix.substr(slash);
}

void ServerURL::sanitizeAuthority()
{
    const std::string before = _authority;
    if (stripInvalidPort())
        Log::warn("Stripped invalid port from authority [", before, "], using [", _authority, ']');
}

bool ServerURL::stripInvalidPort()
{
    std::string scheme;
    std::string host;
    std::string port;
    if (!net::parseUri(_authority, scheme, host, port) || port.empty())
        return false;

    // No value, as for a number beyond 32 bits, is handled like 0 or 70000: "h:70000" becomes "h".
    const std::optional<int32_t> value = readInt32(port);
    if (value && *value >= 1 && *value <= 65535)
        return false;

    // Only a port that ends the authority is cut; a malformed host with a path stays whole.
    const std::string suffix = ':' + port;
    if (!_authority.ends_with(suffix))
        return false;
    _authority.erase(_authority.size() - suffix.size());
    return true;
}

std::string ServerURL::endpointURL(const std::string& path) const
{
    // The parts are joined as they are, with no slash added between them.
    return "mirl:" + _pathPrefix + path;
}
