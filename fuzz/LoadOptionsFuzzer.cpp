// The "load" line's options: every token reaches session state or is skipped;
// only a malformed escape or an opacity that is no number stops the parse.

#include <memory>
#include <string>

#include <Poco/Exception.h>

#include "common/StringVector.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "kit/ChildSession.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string line = "load " + std::string(Fuzz::text(data, size));
    const auto session = std::make_shared<ChildSession>(nullptr, "fuzz", "jail", std::string(), nullptr);
    std::string part;
    try
    {
        session->parseLoadCommand(StringVector::tokenize(line), part);
    }
    catch (const Poco::SyntaxException&)
    {
        return 0;
    }
    const double opacity = session->watermarkOpacity();
    Fuzz::check(opacity >= 0 && opacity <= 1, "watermark opacity outside [0, 1]");
    Fuzz::check(session->thumbnailSizes.size() <= 4, "more than 4 thumbnail sizes");
    for (const auto& [width, height] : session->thumbnailSizes)
        Fuzz::check(width >= 16 && width <= 2048 && height >= 16 && height <= 2048, "thumbnail size out of range");
    return 0;
}
