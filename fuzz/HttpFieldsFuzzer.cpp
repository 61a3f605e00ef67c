// HTTP header fields from outside (names and values that requests and
// storage hand on): a field that is accepted cannot split the header, so the
// written header holds exactly one line per field.

#include <algorithm>
#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "net/Buffer.hpp"
#include "net/HttpRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string_view input = Fuzz::text(data, size);
    http::Header header;
    bool useSet = false;
    while (!input.empty())
    {
        const auto [line, rest] = Fuzz::splitFirstLine(input);
        input = rest;
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const std::string value(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1));
        const bool accepted = useSet ? header.set(name, value) : header.add(std::string(name), value);
        useSet = !useSet;
        Fuzz::check(accepted == (http::isValidHeaderText(name) && http::isValidHeaderText(value)),
                    "acceptance differs from the byte rule");
    }

    Buffer out;
    header.appendTo(out);
    const std::string written(out.begin(), out.end());
    std::size_t lines = 0;
    for (std::size_t at = written.find("\r\n"); at != std::string::npos; at = written.find("\r\n", at + 2))
        ++lines;
    Fuzz::check(lines == header.fields().size(), "a field splits the header");
    Fuzz::check(std::count(written.begin(), written.end(), '\n') == static_cast<long>(lines), "stray line feed");
    Fuzz::check(std::count(written.begin(), written.end(), '\r') == static_cast<long>(lines), "stray carriage return");
    return 0;
}
