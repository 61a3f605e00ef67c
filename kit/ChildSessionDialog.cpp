// ChildSession handler for the client's actions on the core's dialogs.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"

namespace
{
/// Leading blanks skipped, then digits up to the first other character;
/// nothing without a digit or beyond 64 bits.
std::optional<uint64_t> readWindowId(std::string_view text)
{
    std::size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos || text[i] < '0' || text[i] > '9')
        return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}
} // namespace

bool ChildSession::dialogEvent(const StringVector& tokens)
{
    const std::optional<uint64_t> windowId = tokens.size() < 3 ? std::nullopt : readWindowId(tokens.view(1));
    if (!windowId)
    {
        sendTextFrameAndLogError("error: cmd=dialogevent kind=syntax");
        return false;
    }

    // Blanks inside the JSON arguments stay as the client sent them.
    const std::string arguments = tokens.spanText(2, std::string::npos);
    if (isDocLoaded)
    {
        documentInView()->postDialogEvent(*windowId, arguments.c_str());
    }
    else
        getDocManager()->getQVKit()->postOfficeDialogEvent(*windowId, arguments.c_str());
    return true;
}
