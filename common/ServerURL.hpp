#pragma once
// The server's address as one client connection sees it: the authority under
// which the client reached the server and the path prefix of its endpoints.
// Built and used by the client session on its own thread.

#include <string>

class ServerURL
{
public:
    /// From the request's host and the proxy prefix that a reverse proxy announced (may be empty).
    ServerURL(std::string host, const std::string& proxyPrefix);

    /// A prefix "scheme://authority/path" replaces both parts; anything else is logged and ignored.
    void applyProxyPrefix(const std::string& proxyPrefix);

    /// Drops an invalid port from the authority, with a warning.
    void sanitizeAuthority();

    /// Removes a port that is not 1 to 65535; true when the authority changed.
    bool stripInvalidPort();

    /// "mirl:" + path prefix + path.
    std::string endpointURL(const std::string& path) const;
    /// The URL of a service path of this server: the same form.
    std::string urlForPath(const std::string& path) const { return endpointURL(path); }

    const std::string& getAuthority() const { return _authority; }
    const std::string& getPathPrefix() const { return _pathPrefix; }

private:
    std::string _authority;
    std::string _pathPrefix;
};
