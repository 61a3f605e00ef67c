// Clipboard record files from clients ("setclipboard"): reading never takes
// more than the file holds, and records written from what was read read back
// to the same entries.

#include <sstream>
#include <stdexcept>
#include <string>

#include "fuzz/FuzzCheck.hpp"
#include "kit/ClipboardData.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::istringstream stream{std::string(Fuzz::text(data, size))};
    ClipboardData clipboard;
    try
    {
        clipboard.read(stream);
    }
    catch (const std::length_error&)
    {
        return 0; // a negative length is refused
    }
    Fuzz::check(clipboard.mimeTypes.size() == clipboard.contents.size(), "types and contents differ in number");

    std::string written;
    std::size_t total = 0;
    for (std::size_t i = 0; i < clipboard.contents.size(); ++i)
    {
        const std::string& content = clipboard.contents[i];
        total += content.size();
        written += ClipboardData::record(clipboard.mimeTypes[i], content.data(), content.size());
    }
    Fuzz::check(total <= size, "contents larger than the file");

    std::istringstream again(written);
    ClipboardData reread;
    Fuzz::check(reread.read(again), "written records do not read back");
    Fuzz::check(reread.mimeTypes == clipboard.mimeTypes && reread.contents == clipboard.contents,
                "records read back differently");
    return 0;
}
