// The office core's HTTP functions for linguistic components: blocking requests over POCO
// (http and https), reading JSON replies and form-encoding texts. Safe to call from any thread;
// each call uses its own connection. Nothing of a request or a reply is logged.
#pragma once

#include "platform/componentrt/OUString.hpp"

#include <boost/property_tree/ptree_fwd.hpp>

#include <optional>
#include <vector>

namespace linguistic::http
{
struct Request
{
    rtl::OUString url;                 // http or https
    rtl::OString body;
    rtl::OString contentType;          // sent only when non-empty
    std::vector<rtl::OString> headers; // "Name: value" lines
    bool verifyCertificate = true;     // against the system's certificate authorities
    sal_Int32 timeout = 10;            // seconds for the whole exchange
    sal_Int32 connectTimeout = 3;      // seconds for the connection
};

// The largest reply body kept. A checker's answer to a paragraph is some kilobytes; a larger
// one is refused, unread when its length is announced, and counts as no answer.
inline constexpr std::size_t MAX_REPLY_BYTES = 4 << 20;

struct Response
{
    bool success = false; // a complete answer with a 2xx status
    sal_Int32 status = 0; // 0 when no complete HTTP answer arrived (a time-out or a refused size included)
    rtl::OString body;
    rtl::OString error; // why the exchange failed; never holds request or reply data
};

COMPONENTRT_PUBLIC Response post(const Request& request);
COMPONENTRT_PUBLIC Response get(const Request& request);

// The tree of a JSON text, or nothing when the text is not JSON.
COMPONENTRT_PUBLIC std::optional<boost::property_tree::ptree> parseJson(std::string_view body);

// The UTF-8 bytes of the text with everything but ASCII letters, digits and "-._~" as %XX.
COMPONENTRT_PUBLIC rtl::OString percentEncode(std::u16string_view text);
} // namespace linguistic::http
