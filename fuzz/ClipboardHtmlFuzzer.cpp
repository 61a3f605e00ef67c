// HTML clipboard data from other programs: reading the fragment never takes
// bytes from beyond the data, and HTML that the host wraps reads back to a
// piece of that HTML.

#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "windows/nimb/ClipboardHtml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input = Fuzz::text(data, size);

    const std::string fragment = readClipboardHtmlFragment(input);
    Fuzz::check(fragment.size() <= input.substr(0, input.find('\0')).size(), "fragment larger than the data");
    Fuzz::check(fragment.empty() || input.find(fragment) != std::string_view::npos, "fragment not taken from the data");

    if (input.find('\0') == std::string_view::npos)
    {
        const std::string wrapped = makeClipboardHtml(input);
        const std::string back = readClipboardHtmlFragment(wrapped);
        Fuzz::check(back.empty() || input.find(back) != std::string_view::npos, "wrapped fragment not from the HTML");
        Fuzz::check(input.empty() || !back.empty(), "wrapped HTML lost its fragment");
    }
    return 0;
}
