// Load stamps sent by the kit and clients: what is read is written and read
// back to the same text.

#include <string>

#include "common/LoadStamps.hpp"
#include "fuzz/FuzzCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    LoadStamps stamps;
    stamps.addFromMessage(Fuzz::text(data, size));
    const std::string written = stamps.toMessage("stamps:");

    LoadStamps again;
    again.addFromMessage(written);
    Fuzz::check(again.toMessage("stamps:") == written, "stamps do not read back");
    return 0;
}
