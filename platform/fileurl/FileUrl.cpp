#include "platform/fileurl/FileUrl.hpp"

#include <Poco/URI.h>

namespace Platform
{
std::string fileUrlOfPath(std::string_view path, std::string_view host)
{
    std::string url = "file://";
    url += host;
    if (!path.starts_with('/'))
        url += '/';
    // Poco escapes '%', blanks, bytes outside ASCII and its own illegal characters; '?' and '#'
    // would end the path.
    Poco::URI::encode(std::string(path), "?#", url);
    return url;
}
} // namespace Platform
