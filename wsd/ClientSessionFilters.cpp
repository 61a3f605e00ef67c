// Which page commands may reach the kit (downloads by purpose, prints only
// to PDF) and which of them change the document. Broker thread.

#include <algorithm>
#include <array>
#include <string_view>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "wsd/ClientSession.hpp"

namespace
{
/// The value of token index when it is name=value, else empty.
std::string valueAt(const StringVector& tokens, std::size_t index, std::string_view name)
{
    // An index past the last token leaves this empty, so a short message reads the same as one
    // with an empty value.
    std::string value;
    if (index < tokens.size())
        Protocol::getTokenString(tokens.view(index), name, value);
    return value;
}

template <std::size_t N> bool isOneOf(std::string_view text, const std::array<std::string_view, N>& list)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}
} // namespace

bool ClientSession::filterMessage(const std::string& message) const
{
    const StringVector tokens = StringVector::tokenize(message, ' ');
    if (tokens.empty() || !tokens.equals(0, "downloadas"))
        return true;

    // Places are fixed: in "downloadas name=a id=print format=pdf" token 1 is not looked at, token
    // 2 must be the id and token 3 the format. An id standing elsewhere counts as missing and is
    // refused.
    const std::string id = valueAt(tokens, 2, "id");
    if (!filterDownloadAs(id))
        return false;
    if (id != "print")
        return true;
    const std::string format = valueAt(tokens, 3, "format");
    if (format == "pdf")
        return true;
    Log::warn(getName(), ": Refusing a print to format [", format, ']');
    return false;
}

// Used in both directions: filterMessage checks the page's request with it and routeKitMessage the
// kit's "downloadas:" answer. An id added here is therefore let through both ways.
bool ClientSession::filterDownloadAs(const std::string& id) const
{
    if (id.empty())
    {
        Log::warn(getName(), ": No value of id in downloadas message");
        return false;
    }
    if (id == "slideshow" || id == "export" || id == "print")
        return true;
    Log::warn(getName(), ": Unknown downloadas id [", id, ']');
    return false;
}

bool isModifyingCommand(const StringVector& tokens)
{
    // The size must equal the number of entries. A larger one would leave empty views at the end,
    // and an empty command would then match.
    static constexpr std::array<std::string_view, 16> Modifying{
        "key", "paste", "insertfile", "slideimport", "outlinestate", "insertfilelist", "inplaceobjectarea",
        "textinput", "windowkey", "windowmouse", "windowgesture", "insertobjectgluepoint", "deleteobjectgluepoint",
        "setobjectgluepointwayout", "setobjectgluepointdistance", "setobjectgluepointfrom"};
    // UNO commands that only change the view or read the document.
    static constexpr std::array<std::string_view, 8> ViewOnly{
        ".uno:SidebarHide", ".uno:SidebarShow", ".uno:Copy",      ".uno:Save",
        ".uno:InvertBackground", ".uno:ChangeTheme", ".uno:ShowRuler", ".uno:CopySlide"};

    const std::string_view command = tokens.view(0);
    if (isOneOf(command, Modifying))
        return true;
    if (tokens.size() < 2 || command != "uno")
        return false;
    const std::string_view uno = tokens.view(1);
    // An unlisted UNO command counts as modifying, so a new view-only command must be added to the
    // list. The list needs the whole token to match, while the two prefixes also cover names with
    // something after them.
    return !isOneOf(uno, ViewOnly) && !uno.starts_with(".uno:ToolbarMode") && !uno.starts_with(".uno:QuickFind");
}
