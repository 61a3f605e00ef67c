// ChildSession's "uno" handler: posts a dispatch command or macro URL to the
// core in the session's view, asking for the result where the client or the
// broker waits for one (the broker's save included). Runs on "qvkit_runloop".

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/TOKit.hpp"

namespace
{
bool isOneOf(std::string_view command, const auto& names)
{
    for (std::string_view name : names)
        if (command == name)
            return true;
    return false;
}

/// Whether the core must answer with the command's result.
bool needsNotify(std::string_view command)
{
    static constexpr std::array<std::string_view, 11> notified = {
        ".uno:Save",  ".uno:Undo",  ".uno:Redo",         ".uno:Copy",          ".uno:Cut",         ".uno:CopySlide",
        ".uno:OpenHyperlink", ".uno:Paste", ".uno:PasteSpecial", ".uno:CalculateSheet", ".uno:CalculateHard",
    };
    return isOneOf(command, notified) || command.starts_with("vnd.kelt.varn.script:") ||
           command.starts_with(".uno:AddToWordbook");
}

/// Commands whose clipboard change the relay forwards to the client.
bool copiesToClipboard(std::string_view command)
{
    static constexpr std::array<std::string_view, 4> copying = {
        ".uno:Cut", ".uno:Copy", ".uno:CopySlide", ".uno:CopyHyperlinkLocation",
    };
    return isOneOf(command, copying);
}
} // namespace

bool ChildSession::unoCommand(const StringVector& tokens)
{
    if (tokens.size() < 2)
    {
        sendTextFrameAndLogError("error: cmd=uno kind=syntax");
        return false;
    }

    const std::string command = tokens[1];
    // Undo, redo and the like change everybody's work, whatever the core's view may do.
    if (!mayEdit() && Protocol::isUnoRefusedToReaders(command))
        return refuseReadOnly("uno");

    const bool notify = needsNotify(command);
    // The arguments as received, blanks kept: the core reads them, not the kit.
    const std::string arguments = tokens.spanText(2, tokens.size());
    // Signing keys and passwords travel in the arguments; the log never shows them.
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace(getLogPrefix(), "uno command ", command, ' ', Protocol::redactSecrets(arguments), " notify: ",
                   notify ? "true" : "false");

    const std::shared_ptr<TOKitDocument> document = documentInView();

    if (copiesToClipboard(command))
        copyingToClipboard = true;

    if (command == ".uno:Paste" && insertFilesFromClipboard())
        return true;

    document->postUnoCommand(command.c_str(), arguments.c_str(), notify);
    return true;
}
