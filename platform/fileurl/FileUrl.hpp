#pragma once
// The one way a local path becomes a "file://" URL: every byte the URL reader would take as
// syntax ('%', '?', '#', a blank, a byte outside ASCII) is percent-encoded and nothing is
// decoded first, so that reading the URL back (Poco::URI's path, the core's and the kit's
// decoding) gives exactly the path's bytes. Stateless; any thread.

#include <string>
#include <string_view>

namespace Platform
{
/// The "file://" URL of an absolute path ('/' separators). A path that does not start with
/// '/' (a drive path, "C:/a") gets one, as such URLs have it. host names a network path's
/// server; empty for this machine.
std::string fileUrlOfPath(std::string_view path, std::string_view host = {});
} // namespace Platform
